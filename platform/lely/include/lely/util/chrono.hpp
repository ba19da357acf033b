// Conversions between std::chrono durations and POSIX time values.
#ifndef LELY_UTIL_CHRONO_HPP_
#define LELY_UTIL_CHRONO_HPP_

#include <chrono>
#include <ctime>

namespace lely {
namespace util {

/// The duration of a time value (since its clock's epoch).
inline std::chrono::nanoseconds from_timespec(const timespec& ts) noexcept {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

/// The time value of a duration; a negative one has a negative tv_sec and a
/// tv_nsec in [0, 1e9).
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

}  // namespace util
}  // namespace lely

#endif  // LELY_UTIL_CHRONO_HPP_
