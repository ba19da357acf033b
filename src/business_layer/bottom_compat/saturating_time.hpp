// Arithmetic on configured durations that cannot overflow: a huge setting
// means "practically never", not a wrapped negative deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

namespace velmarin_can_bridge::business_layer::bottom_compat::detail
{

inline int64_t saturating_mul(int64_t a, int64_t b)
{
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) {
    return product;
  }
  return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() :
         std::numeric_limits<int64_t>::max();
}

inline int64_t saturating_add(int64_t a, int64_t b)
{
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) {
    return sum;
  }
  return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

inline int64_t ms_to_ns(int64_t ms)
{
  return saturating_mul(ms, 1000000);
}

inline int64_t steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Blocks for `ms` milliseconds (nothing for 0 or less); sleep_until resumes
/// after signals by itself.
inline void sleep_ms(int64_t ms)
{
  if (ms <= 0) {
    return;
  }
  const int64_t deadline = saturating_add(steady_now_ns(), ms_to_ns(ms));
  std::this_thread::sleep_until(
    std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
}

}  // namespace velmarin_can_bridge::business_layer::bottom_compat::detail
