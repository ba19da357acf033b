#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "vcan_hub/hub_frame.hpp"
#include "vcan_hub/message_framer.hpp"
#include "vcan_hub/unique_fd.hpp"

namespace velmarin_can_bridge::vcan_hub {

/// A plain blocking socketcand client, for tests, benchmarks and diagnostics.
/// Every call that waits takes a time-out; errors throw std::runtime_error.
class HubClient {
 public:
  using Timeout = std::chrono::milliseconds;

  /// Connects to host:port (IPv4), without reading anything.
  HubClient(const std::string& host, std::uint16_t port);

  /// Reads the greeting, opens `bus` and switches to raw mode, checking every
  /// answer.
  void join(const std::string& bus, Timeout timeout = Timeout(2000));

  /// Writes `text` as it stands.
  void send_text(std::string_view text);
  /// Writes "< send ID LEN B0 .. >" (or "< sendrtr ID LEN >").
  void send_frame(const HubFrame& frame);

  /// The next message, as "< ... >" with inner blanks as received, or nothing
  /// when none arrived in time or the hub closed the connection.
  std::optional<std::string> read_message(Timeout timeout);
  /// Waits up to `timeout` for bytes, then reads on while more follow within
  /// `quiet`; returns them exactly as received (empty on time-out).
  std::string read_raw(Timeout timeout, Timeout quiet = Timeout(30));
  /// True once the hub has closed the connection (reading and dropping
  /// anything still in flight), false if it is still open after `timeout`.
  bool wait_closed(Timeout timeout);

  int fd() const { return socket_.get(); }
  /// Closes the connection now.
  void close() { socket_.reset(); }

 private:
  /// Waits for readable data; returns false on time-out.
  bool wait_readable(std::chrono::steady_clock::time_point deadline);
  std::string expect_exact(std::string_view expected, Timeout timeout);

  /// Reads once into the message queue; false when the hub has closed.
  bool receive_messages();

  UniqueFd socket_;
  MessageFramer framer_;
  std::deque<std::string> messages_;
};

/// "ID DATA" of a frame message (e.g. "123 1122" for "< frame 123 1.000000
/// 1122 >"), or the message itself when it is not a frame.
std::string frame_fields(std::string_view message);

}  // namespace velmarin_can_bridge::vcan_hub
