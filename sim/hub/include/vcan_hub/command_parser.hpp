#pragma once

#include <string>
#include <string_view>

#include "vcan_hub/hub_frame.hpp"

namespace velmarin_can_bridge::vcan_hub {

/// Longest bus name a client may open (the limit of a network interface name).
inline constexpr std::size_t kMaxBusNameLength = 16;

/// The client commands of socketcand's protocol that the hub serves.
enum class CommandKind {
  kOpen,     ///< "open BUS": join a bus (BCM mode: may send, receives nothing)
  kRawMode,  ///< "rawmode": receive every frame of the bus
  kBcmMode,  ///< "bcmmode": stop receiving frames
  kSend,     ///< "send ID LEN B0 .." and "sendrtr ID LEN": one frame to the bus
  kEcho,     ///< "echo": answered with "echo"
};

struct Command {
  CommandKind kind = CommandKind::kEcho;
  std::string bus;  ///< kOpen only
  HubFrame frame;   ///< kSend only
};

/// Outcome of parsing one message: a command, or the reason it was refused.
struct ParsedCommand {
  bool ok = false;
  Command command;
  std::string error;
};

/// Parses the content of one message (the text between '<' and '>').
///
/// Numbers are hexadecimal, as in socketcand: an identifier of up to eight
/// digits (eight digits, or a value above 0x7FF, make it extended), a length of
/// 0 to 8 and exactly that many data bytes of one or two digits each.
ParsedCommand parse_command(std::string_view content);

}  // namespace velmarin_can_bridge::vcan_hub
