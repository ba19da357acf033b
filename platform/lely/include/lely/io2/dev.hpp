// The abstract I/O device.
#ifndef LELY_IO2_DEV_HPP_
#define LELY_IO2_DEV_HPP_

#include <lely/ev/exec.hpp>
#include <lely/io2/ctx.hpp>

#include <cstddef>

/// The implementation of an I/O device.
struct io_dev_t;

namespace lely {
namespace io {

/// A reference to an I/O device (a wrapper around `io_dev_t*`).
class Device {
 public:
  explicit Device(io_dev_t* dev_) noexcept : dev(dev_) {}

  operator io_dev_t*() const noexcept { return dev; }

  /// The context of the device.
  ContextBase get_ctx() const noexcept;

  /// The executor to which the device posts completions by default.
  ev::Executor get_executor() const noexcept;

  /// Cancels the pending operation whose task is `task`: it completes with
  /// std::errc::operation_canceled. Returns whether it was pending.
  bool cancel(ev_task& task) noexcept;

  /// Cancels every pending operation. Returns their number.
  std::size_t cancel_all() noexcept;

  /// Removes the pending operation whose task is `task` without completing it.
  bool abort(ev_task& task) noexcept;

  /// Removes every pending operation without completing it.
  std::size_t abort_all() noexcept;

 protected:
  io_dev_t* dev{nullptr};
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_DEV_HPP_
