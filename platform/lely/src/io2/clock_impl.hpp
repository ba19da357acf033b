// The implementation side of clocks: a POSIX clock by default; the clock of a
// user-defined timer overrides all three operations.
#ifndef LELY_SRC_IO2_CLOCK_IMPL_HPP_
#define LELY_SRC_IO2_CLOCK_IMPL_HPP_

#include <lely/io2/clock.hpp>

#include <chrono>
#include <ctime>
#include <system_error>

struct io_clock_t {
  using duration = std::chrono::nanoseconds;

  explicit io_clock_t(clockid_t clockid_) noexcept : clockid(clockid_) {}
  io_clock_t(const io_clock_t&) = delete;
  io_clock_t& operator=(const io_clock_t&) = delete;
  virtual ~io_clock_t() = default;

  virtual duration getres(std::error_code& ec) const noexcept;
  virtual duration gettime(std::error_code& ec) const noexcept;
  virtual void settime(duration t, std::error_code& ec) noexcept;

  /// The POSIX clock read and set by the default operations.
  const clockid_t clockid;
};

#endif  // LELY_SRC_IO2_CLOCK_IMPL_HPP_
