// The clock of a timer.
#ifndef LELY_IO2_CLOCK_HPP_
#define LELY_IO2_CLOCK_HPP_

#include <chrono>
#include <ctime>

namespace lely {
namespace io {

/// A POSIX clock (CLOCK_MONOTONIC or CLOCK_REALTIME).
class Clock {
 public:
  using rep = std::chrono::nanoseconds::rep;
  using period = std::chrono::nanoseconds::period;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;

  explicit Clock(clockid_t clockid) noexcept : clockid_(clockid) {}

  clockid_t get_clockid() const noexcept { return clockid_; }

  /// The current time of the clock.
  time_point gettime() const noexcept {
    timespec ts{};
    clock_gettime(clockid_, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }

 private:
  clockid_t clockid_;
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_CLOCK_HPP_
