// The implementation side of CAN channels: what CanChannelBase forwards to,
// and the receive queue both kinds of channel keep. The channel on a bus
// interface (linux/can.hpp) and the user-defined channel (user/can.hpp)
// implement it.
#ifndef LELY_SRC_IO2_CAN_CHANNEL_IMPL_HPP_
#define LELY_SRC_IO2_CAN_CHANNEL_IMPL_HPP_

#include <lely/io2/can.hpp>

#include "io2/device.hpp"

#include <cstddef>
#include <ctime>
#include <system_error>
#include <vector>

struct io_can_chan_t : io_dev_t {
  /// The bus flags (CanBusFlag); EBADF if the channel is not open.
  virtual int get_flags(std::error_code& ec) const noexcept = 0;
  virtual void submit(io_can_chan_read& read) noexcept = 0;
  virtual void write(const can_msg& msg, int timeout, std::error_code& ec) noexcept = 0;
  /// The time-out (ms, -1: none) of the writes that submit_write() makes.
  virtual int async_write_timeout() const noexcept { return -1; }
};

namespace lely {
namespace io {
namespace detail {

/// A received frame or error indication waiting for a read.
struct RxEntry {
  bool is_error;
  can_msg msg;
  can_err err;
  timespec ts;
};

/// A fixed-size ring of received entries.
class RxQueue {
 public:
  explicit RxQueue(std::size_t capacity) : entries_(capacity) {}

  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == entries_.size(); }

  void push(const RxEntry& entry) noexcept {
    entries_[(head_ + size_) % entries_.size()] = entry;
    ++size_;
  }

  RxEntry& front() noexcept { return entries_[head_]; }

  void pop() noexcept {
    head_ = (head_ + 1) % entries_.size();
    --size_;
  }

  void clear() noexcept { head_ = size_ = 0; }

 private:
  std::vector<RxEntry> entries_;
  std::size_t head_{0};
  std::size_t size_{0};
};

/// Fills in the result of a read and posts its task.
inline void complete_read(ev_task* task, int result, int errc) noexcept {
  io_can_chan_read* read = io_can_chan_read_from_task(task);
  read->r.result = result;
  read->r.errc = errc;
  complete_task(task);
}

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_IO2_CAN_CHANNEL_IMPL_HPP_
