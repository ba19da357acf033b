#pragma once

#include <lely/can/msg.h>
#include <lely/io2/linux/can.hpp>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "lely/io_test_support.hpp"

namespace velmarin_can_bridge::vcan_hub::testing {

/// Points VCAN_HUB at a hub for the lifetime of the object.
class HubEnvironment {
 public:
  explicit HubEnvironment(const std::string& value) { ::setenv("VCAN_HUB", value.c_str(), 1); }
  ~HubEnvironment() { ::unsetenv("VCAN_HUB"); }
};

using ChannelStack = lely_io_test::IoStack;
using lely_io_test::run_until;

/// Keeps a read pending on a channel and records what it reads, on the
/// thread that runs `loop`.
class ChannelReader {
 public:
  ChannelReader(lely::io::CanChannel& channel, lely::ev::Loop& loop)
      : channel_(channel), loop_(loop) {
    submit();
  }
  /// Cancels the pending read and lets its completion run before the read goes.
  ~ChannelReader() {
    if (pending_ && channel_.cancel_read(read_)) {
      run_until(loop_, [this] { return !pending_; });
    }
  }

  std::vector<can_msg> frames;
  std::vector<can_err> errors;

 private:
  void submit() {
    pending_ = true;
    channel_.submit_read(read_);
  }
  void on_read(int result, std::error_code ec) {
    pending_ = false;
    if (ec) return;  // canceled or closed: stop reading
    if (result == 1) frames.push_back(msg_);
    if (result == 0) errors.push_back(err_);
    submit();
  }

  lely::io::CanChannel& channel_;
  lely::ev::Loop& loop_;
  bool pending_ = false;
  can_msg msg_ = CAN_MSG_INIT;
  can_err err_ = CAN_ERR_INIT;
  lely::io::CanChannelRead read_{&msg_, &err_, nullptr,
                                 [this](int result, std::error_code ec) { on_read(result, ec); }};
};

/// A frame with the given CAN_FLAG_* flags.
inline can_msg can_frame(std::uint32_t id, std::initializer_list<std::uint8_t> data,
                         std::uint8_t flags = 0) {
  can_msg msg = lely_io_test::frame(id, data);
  msg.flags = flags;
  return msg;
}

/// "ID DATA" with flags, for readable comparisons: "123 0102", "1ABCDEF0x ", "701r 1".
inline std::string describe(const can_msg& msg) {
  char id[16];
  std::snprintf(id, sizeof id, "%X%s%s", static_cast<unsigned>(msg.id),
                (msg.flags & CAN_FLAG_IDE) ? "x" : "", (msg.flags & CAN_FLAG_RTR) ? "r" : "");
  std::string text = std::string(id) + " ";
  if (msg.flags & CAN_FLAG_RTR) return text + std::to_string(msg.len);
  for (int i = 0; i < msg.len; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", msg.data[i]);
    text += byte;
  }
  return text;
}

}  // namespace velmarin_can_bridge::vcan_hub::testing
