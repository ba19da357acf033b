#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "vcan_hub/hub_frame.hpp"

namespace velmarin_can_bridge::vcan_hub {

/// The hub's answers of the handshake. They are sent exactly as they stand,
/// with nothing after them: some clients compare a whole read against them.
inline constexpr std::string_view kGreeting = "< hi >";
inline constexpr std::string_view kOk = "< ok >";

// Every message ends with " >" and nothing after it, as socketcand writes
// them: a client that parses a batch of messages finds no stray text between
// or after them.

/// Appends "< frame ID SECONDS.MICROS DATA >" (DATA: contiguous upper-case
/// hexadecimal pairs, empty for an empty frame) or, for a remote request,
/// "< rtr ID SECONDS.MICROS LEN >". The identifier has three digits for a
/// standard frame and eight for an extended one.
void append_frame_message(std::string& out, const HubFrame& frame, const timespec& stamp);

/// Appends "< error TEXT >".
void append_error_message(std::string& out, std::string_view text);

/// Appends "< echo >".
void append_echo_message(std::string& out);

}  // namespace velmarin_can_bridge::vcan_hub
