// Helpers shared by the units of the configuration loader: identity-string
// normalisation and range-checked reads of numbers that are stored narrower
// than they are written.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmarin_can_bridge::config_fields
{

/// Copy of `s` without trailing NUL, TAB, LF, CR and SPACE (what boards pad
/// their identity strings with). Leading characters, VT and FF stay.
inline std::string normalize_identity_string(const std::string & s)
{
  std::string out = s;
  while (!out.empty()) {
    const char c = out.back();
    if (c != '\0' && c != '\t' && c != '\n' && c != '\r' && c != ' ') {
      break;
    }
    out.pop_back();
  }
  return out;
}

/// "ConfigLoader: <key> out of range (<lo>-<hi>) in <where>: <value>"
[[noreturn]] inline void throw_out_of_range(
  const std::string & key, int64_t lo, int64_t hi, const std::string & where,
  const std::string & value)
{
  throw std::runtime_error(
          "ConfigLoader: " + key + " out of range (" + std::to_string(lo) + "-" +
          std::to_string(hi) + ") in " + where + ": " + value);
}

/// Reads `node` with yaml-cpp's int conversion (errors pass through) and
/// refuses a value outside [lo, hi], quoting the value as written.
inline int read_int_in_range(
  const YAML::Node & node, const std::string & key, int64_t lo, int64_t hi,
  const std::string & where)
{
  const int value = node.as<int>();
  if (value < lo || value > hi) {
    throw_out_of_range(key, lo, hi, where, node.Scalar());
  }
  return value;
}

/// An unsigned field of `bits` bits written as an int: 0 to 2^bits - 1, or a
/// negative value that the field's two's complement holds (so -1 is all ones,
/// 0xFFFF for an object index). Anything else is refused with the field's
/// unsigned range.
inline uint32_t read_unsigned_field(
  const YAML::Node & node, const std::string & key, int bits, const std::string & where)
{
  const int value = node.as<int>();
  const int64_t max = (int64_t{1} << bits) - 1;
  const int64_t lowest_negative = -(int64_t{1} << (bits - 1));
  if (value < lowest_negative || value > max) {
    throw_out_of_range(key, 0, max, where, node.Scalar());
  }
  return static_cast<uint32_t>(value) & static_cast<uint32_t>(max);
}

inline uint16_t read_od_index(
  const YAML::Node & node, const std::string & key, const std::string & where)
{
  return static_cast<uint16_t>(read_unsigned_field(node, key, 16, where));
}

inline uint8_t read_sub_index(
  const YAML::Node & node, const std::string & key, const std::string & where)
{
  return static_cast<uint8_t>(read_unsigned_field(node, key, 8, where));
}

}  // namespace velmarin_can_bridge::config_fields
