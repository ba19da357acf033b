// Conversions of device-data doubles to integers that never leave the range
// where the conversion is defined.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace velmarin_can_bridge::business_layer
{

/// True when `value` truncated or rounded lies within int64 (NaN and
/// infinities do not). 2^63 itself is excluded; -2^63 is included.
inline bool fits_int64(double value)
{
  return value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

/// `value` truncated toward zero; nothing when it has no int64 value.
inline std::optional<int64_t> truncated_int64(double value)
{
  if (!fits_int64(value)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

/// `value` rounded to the nearest integer, halves away from zero; nothing
/// when it has no int64 value.
inline std::optional<int64_t> rounded_int64(double value)
{
  if (!fits_int64(value)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(std::llround(value));
}

}  // namespace velmarin_can_bridge::business_layer
