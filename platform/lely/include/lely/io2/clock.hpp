// The abstract clock: a system clock (lely/io2/sys/clock.hpp) or the clock of
// a user-defined timer (lely/io2/user/timer.hpp).
#ifndef LELY_IO2_CLOCK_HPP_
#define LELY_IO2_CLOCK_HPP_

#include <chrono>
#include <system_error>

/// The implementation of a clock.
struct io_clock_t;

namespace lely {
namespace io {

/**
 * A reference to a clock (a wrapper around `io_clock_t*`), modelled after the
 * POSIX clock_getres(), clock_gettime() and clock_settime().
 */
class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;

  explicit constexpr Clock(io_clock_t* clock) noexcept : clock_(clock) {}

  operator io_clock_t*() const noexcept { return clock_; }

  /**
   * The resolution of the clock. That of a user-defined clock is not
   * constant: it is the interval between its last two updates.
   */
  duration getres(std::error_code& ec) const noexcept;
  /// @throws std::system_error ("getres: ...") on failure.
  duration getres() const;

  /// The current time of the clock.
  time_point gettime(std::error_code& ec) const noexcept;
  /// @throws std::system_error ("gettime: ...") on failure.
  time_point gettime() const;

  /**
   * Sets the time of the clock. A system clock needs privileges for that
   * (EPERM without them; the monotonic clock cannot be set at all, EINVAL).
   * Setting the clock of a user-defined timer lets that timer expire.
   */
  void settime(const time_point& t, std::error_code& ec) noexcept;
  /// @throws std::system_error ("settime: ...") on failure.
  void settime(const time_point& t);

 private:
  io_clock_t* clock_{nullptr};
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_CLOCK_HPP_
