// The implementation side of timers: what TimerBase forwards to. The system
// timer (sys/timer.hpp) and the user-defined timer (user/timer.hpp) implement
// it.
#ifndef LELY_SRC_IO2_TIMER_IMPL_HPP_
#define LELY_SRC_IO2_TIMER_IMPL_HPP_

#include <lely/io2/timer.hpp>

#include "io2/device.hpp"

#include <chrono>
#include <system_error>
#include <utility>

struct io_timer_t : io_dev_t {
  using duration = std::chrono::nanoseconds;

  virtual io_clock_t* get_clock() const noexcept = 0;
  virtual int getoverrun() const noexcept = 0;
  /// The time until the next expiration (zero if disarmed) and the period.
  virtual std::pair<duration, duration> gettime() const noexcept = 0;
  /// Arms the timer (`absolute`: `expiry` is a time of its clock) or
  /// disarms it (`expiry` zero); returns the previous gettime().
  virtual std::pair<duration, duration> settime(bool absolute, duration expiry, duration period,
                                                std::error_code& ec) noexcept = 0;
  virtual void submit(io_timer_wait& wait) noexcept = 0;
};

namespace lely {
namespace io {
namespace detail {

/// Fills in the result of a wait and posts its task.
inline void complete_wait(ev_task* task, int result, int errc) noexcept {
  io_timer_wait* wait = io_timer_wait_from_task(task);
  wait->r.result = result;
  wait->r.errc = errc;
  complete_task(task);
}

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_IO2_TIMER_IMPL_HPP_
