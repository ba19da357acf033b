// Helpers shared by the units of the configuration loader: identity-string
// normalisation, reading a YAML file, and reads of single values whose errors
// name the file, the key and the line.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmarin_can_bridge::config_fields
{

/// Copy of `s` without trailing NUL, TAB, LF, CR and SPACE (what boards pad
/// their identity strings with). Leading characters, VT and FF stay.
std::string normalize_identity_string(const std::string & s);

/// `text` as an error line may carry it: control bytes and bytes that are no
/// UTF-8 written as \xhh, and cut after 80 bytes with "..." (a value can be a
/// whole binary file).
std::string shown(const std::string & text);

/// What a node holds, for an error line: its text, "null", "a list" or "a map".
std::string value_text(const YAML::Node & node);

/// "<path>:<line>" of `node` (lines counted from 1), or `path` alone for a
/// node without a place in the file.
std::string where(const std::string & path, const YAML::Node & node);

/// Throws std::runtime_error("ConfigLoader: " + text), with any byte of the
/// file that the text quotes escaped as by `shown`.
[[noreturn]] void fail(const std::string & text);

/// "ConfigLoader: <key> out of range (<lo>-<hi>) in <where>: <value>"
[[noreturn]] void throw_out_of_range(
  const std::string & key, int64_t lo, int64_t hi, const std::string & where,
  const std::string & value);

/// The one YAML document of the file at `path`. A file that is no regular
/// file, cannot be read, is no text or does not parse is refused as
/// "ConfigLoader: <failure> <path>: <why>".
YAML::Node load_yaml_file(const std::string & path, const std::string & failure);

/// `prefix` + "." + `name`, or `name` alone for an empty prefix.
std::string join_key(const std::string & prefix, const std::string & name);

/// The elements of a value that holds a list: a sequence's elements, none
/// for a scalar or null; a map is refused naming `key` and `place`.
std::vector<YAML::Node> list_elements(
  const YAML::Node & node, const std::string & key, const std::string & place);

/// Refuses a key that `map` holds twice (YAML keeps the first in silence).
void refuse_repeated_keys(
  const YAML::Node & map, const std::string & prefix, const std::string & path);

/// yaml-cpp's reads of one value, each refusing what does not convert with
/// an error naming `key` and `place` (the file and the line, as `where`
/// gives them; for a value of a map, the line of its key).
std::string read_text(
  const YAML::Node & node, const std::string & key, const std::string & place);
bool read_bool(const YAML::Node & node, const std::string & key, const std::string & place);

/// An int of the file (base from the prefix, octal after a leading 0) that
/// must lie in [lo, hi].
int64_t read_int_in_range(
  const YAML::Node & node, const std::string & key, int64_t lo, int64_t hi,
  const std::string & place);

/// An unsigned value: no sign, at most `max`.
uint32_t read_unsigned(
  const YAML::Node & node, const std::string & key, uint32_t max, const std::string & place);

/// An unsigned field of `bits` bits written as an int: 0 to 2^bits - 1, or a
/// negative value that the field's two's complement holds (so -1 is all ones,
/// 0xFFFF for an object index). Anything else is refused with the field's
/// unsigned range.
uint32_t read_unsigned_field(
  const YAML::Node & node, const std::string & key, int bits, const std::string & place);

inline uint16_t read_od_index(
  const YAML::Node & node, const std::string & key, const std::string & place)
{
  return static_cast<uint16_t>(read_unsigned_field(node, key, 16, place));
}

inline uint8_t read_sub_index(
  const YAML::Node & node, const std::string & key, const std::string & place)
{
  return static_cast<uint8_t>(read_unsigned_field(node, key, 8, place));
}

}  // namespace velmarin_can_bridge::config_fields
