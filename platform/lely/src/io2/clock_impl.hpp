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

namespace lely {
namespace io {
namespace detail {

inline std::chrono::nanoseconds to_duration(const timespec& ts) noexcept {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

inline timespec to_timespec(std::chrono::nanoseconds d) noexcept {
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec.count());
  ts.tv_nsec = static_cast<long>((d - sec).count());
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000L;
    --ts.tv_sec;
  }
  return ts;
}

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_IO2_CLOCK_IMPL_HPP_
