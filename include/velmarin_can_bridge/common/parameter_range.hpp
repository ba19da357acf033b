// Range checks of numeric node parameters: a value that cannot work (a zero
// period that spins a core, a pool without workers, a period no timer can
// hold) is refused at start with a text naming the parameter, the value and
// the range, rather than corrected silently or failing later without a name.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmarin_can_bridge::parameter_range
{

/// The longest timer period in whole milliseconds: a wall timer refuses any
/// period whose nanoseconds do not fit in 64 bits.
constexpr int64_t kMaxTimerPeriodMs = std::chrono::nanoseconds::max().count() / 1000000 - 1;

/// "<name> out of range (<lo>-<hi>): <value>"
inline std::string out_of_range_text(
  const std::string & name, int64_t value, int64_t lo, int64_t hi)
{
  return name + " out of range (" + std::to_string(lo) + "-" + std::to_string(hi) + "): " +
         std::to_string(value);
}

/// `value` when lo <= value <= hi.
/// @throws std::invalid_argument with `out_of_range_text` otherwise.
inline int64_t require_in_range(const std::string & name, int64_t value, int64_t lo, int64_t hi)
{
  if (value < lo || value > hi) {
    throw std::invalid_argument(out_of_range_text(name, value, lo, hi));
  }
  return value;
}

}  // namespace velmarin_can_bridge::parameter_range
