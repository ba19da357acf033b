#pragma once

#include <lely/can/msg.h>
#include <lely/ev/loop.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace velmarin_can_bridge::vcan_hub::testing {

/// Points VCAN_HUB at a hub for the lifetime of the object.
class HubEnvironment {
 public:
  explicit HubEnvironment(const std::string& value) { ::setenv("VCAN_HUB", value.c_str(), 1); }
  ~HubEnvironment() { ::unsetenv("VCAN_HUB"); }
};

/// The I/O objects a user of lely creates, and a channel reading into lists.
struct ChannelStack {
  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::io::Poll poll{ctx};
  lely::ev::Loop loop{poll.get_poll()};
};

/// Keeps a read pending on a channel and records what it reads.
class ChannelReader {
 public:
  explicit ChannelReader(lely::io::CanChannel& channel) : channel_(channel) { submit(); }
  ~ChannelReader() { channel_.cancel_read(read_); }

  std::vector<can_msg> frames;
  std::vector<can_err> errors;

 private:
  void submit() { channel_.submit_read(read_); }
  void on_read(int result, std::error_code ec) {
    if (ec) return;  // canceled or closed: stop reading
    if (result == 1) frames.push_back(msg_);
    if (result == 0) errors.push_back(err_);
    submit();
  }

  lely::io::CanChannel& channel_;
  can_msg msg_ = CAN_MSG_INIT;
  can_err err_ = CAN_ERR_INIT;
  lely::io::CanChannelRead read_{&msg_, &err_, nullptr,
                                 [this](int result, std::error_code ec) { on_read(result, ec); }};
};

/// Runs `loop` until `pred()` holds or `timeout` passes; returns whether it holds.
template <class Pred>
bool run_until(lely::ev::Loop& loop, Pred pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (loop.run_one_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(20))) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

inline can_msg can_frame(std::uint32_t id, std::initializer_list<std::uint8_t> data,
                         std::uint8_t flags = 0) {
  can_msg msg = CAN_MSG_INIT;
  msg.id = id;
  msg.flags = flags;
  for (std::uint8_t byte : data) msg.data[msg.len++] = byte;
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
