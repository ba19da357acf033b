// Reading of configuration files and of their single values, with errors that
// name the file, the key and the line.
#include "config_fields.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

namespace velmarin_can_bridge::config_fields
{
namespace
{

namespace fs = std::filesystem;

// Cut length for values quoted in error lines by `shown`; `fail` passes npos instead, so its whole
// text is kept.
constexpr size_t kShownBytes = 80;

// The C0 range and DEL count as control bytes; bytes from 0x80 upward are left to the UTF-8 check.
bool is_control(unsigned char byte)
{
  return byte < 0x20 || byte == 0x7F;
}

/// Length of the UTF-8 sequence that starts at `at`, or 0 when the bytes
/// there are no UTF-8.
size_t utf8_length(const std::string & text, size_t at)
{
  const auto lead = static_cast<unsigned char>(text[at]);
  // Sequence length from the lead byte: below 0x80 one byte, 0xC2–0xDF two, 0xE0–0xEF three,
  // 0xF0–0xF4 four; 0x80–0xC1 and 0xF5 upward give 0. Example: lead 0xC3 gives 2.
  const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 :
    lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // A sequence cut off by the end of the text counts as no UTF-8, so a lone trailing 0xE2 is
  // escaped.
  if (length == 0 || at + length > text.size()) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    // Each continuation byte must match 10xxxxxx; "\xC3\x41" fails here because 0x41 & 0xC0 is
    // 0x40.
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
      return 0;
    }
  }
  return length;
}

/// At most `limit` bytes of `text`, each control byte and each byte that is
/// no UTF-8 written as \xhh.
std::string escaped(const std::string & text, size_t limit)
{
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  size_t at = 0;
  // The limit is checked before each whole sequence, so a multibyte character starting just before
  // the limit is still copied whole and the output may run a few bytes past it.
  while (at < text.size() && at < limit) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const size_t length = utf8_length(text, at);
    // A bad lead byte escapes only that one byte and advances by one, so the next bytes get their
    // own check; 0xFF then 'a' becomes "\xff" then "a".
    if (length == 0 || (length == 1 && is_control(byte))) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
      ++at;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  // "..." marks that bytes past the limit were dropped; with npos as the limit it never appears.
  if (at < text.size()) {
    out += "...";
  }
  return out;
}

/// Position of the first byte that no YAML text holds (a control byte other
/// than TAB, LF and CR, or a byte that is no UTF-8), or npos.
size_t first_binary_byte(const std::string & text)
{
  size_t at = 0;
  // Steps over whole sequences, so a byte inside a valid multibyte character is never reported on
  // its own.
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const size_t length = utf8_length(text, at);
    if (length == 0 ||
      (length == 1 && is_control(byte) && byte != '\t' && byte != '\n' && byte != '\r'))
    {
      return at;
    }
    at += length;
  }
  return std::string::npos;
}

/// "byte 0xhh at line L, column C" of the byte at `at`.
std::string byte_position(const std::string & text, size_t at)
{
  // Searches backward from the byte before `at`, so a newline at `at` itself is not taken as the
  // start of its own line.
  const size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t column = line_start == std::string::npos || at == 0 ? at + 1 : at - line_start;
  const size_t line = 1 + static_cast<size_t>(
    std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  // Only one byte is passed, so the reported control byte or bad lead byte always shows as \xhh.
  return "byte " + escaped(text.substr(at, 1), 1) + " at line " + std::to_string(line) +
         ", column " + std::to_string(column);
}

// Any yaml-cpp conversion failure becomes the shared "is not an integer" error; `fail` throws, so
// that path returns no value.
int64_t read_integer(const YAML::Node & node, const std::string & key, const std::string & place)
{
  try {
    return node.as<int64_t>();
  } catch (const YAML::Exception &) {
    fail(key + " is not an integer in " + place + ": " + value_text(node));
  }
}

}  // namespace

std::string normalize_identity_string(const std::string & s)
{
  std::string out = s;
  // Strips only from the end; a string of padding alone becomes empty.
  while (!out.empty()) {
    const char c = out.back();
    if (c != '\0' && c != '\t' && c != '\n' && c != '\r' && c != ' ') {
      break;
    }
    out.pop_back();
  }
  return out;
}

std::string shown(const std::string & text)
{
  return escaped(text, kShownBytes);
}

std::string value_text(const YAML::Node & node)
{
  if (!node.IsDefined()) {
    return "nothing";
  }
  if (node.IsSequence()) {
    return "a list";
  }
  if (node.IsMap()) {
    return "a map";
  }
  if (node.IsScalar()) {
    return shown(node.Scalar());
  }
  // Reached after undefined, list, map and scalar are ruled out, which leaves yaml-cpp's null
  // type.
  return "null";
}

std::string where(const std::string & path, const YAML::Node & node)
{
  if (!node.IsDefined()) {
    return path;
  }
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) {
    return path;
  }
  // yaml-cpp counts mark lines from 0, hence the +1; nodes built in code rather than parsed carry
  // a null mark and give the path alone.
  return path + ":" + std::to_string(mark.line + 1);
}

void fail(const std::string & text)
{
  // Escaping again leaves text already passed through `shown` as it is, since the \xhh sequences
  // it wrote are plain ASCII.
  throw std::runtime_error("ConfigLoader: " + escaped(text, std::string::npos));
}

void throw_out_of_range(
  const std::string & key, int64_t lo, int64_t hi, const std::string & where,
  const std::string & value)
{
  // The value is the raw scalar text, not the converted number, so "0x80" appears as written.
  fail(key + " out of range (" + std::to_string(lo) + "-" + std::to_string(hi) + ") in " +
    where + ": " + shown(value));
}

YAML::Node load_yaml_file(const std::string & path, const std::string & failure)
{
  const auto refuse = [&](const std::string & why) {
      fail(failure + " " + path + ": " + why);
    };
  std::error_code error;
  // The error_code form turns a missing path or denied access into a message rather than a
  // filesystem_error.
  const fs::file_status status = fs::status(path, error);
  if (error) {
    refuse(error.message());
  }
  if (fs::is_directory(status)) {
    refuse("a folder, not a file");
  }
  if (!fs::is_regular_file(status)) {
    refuse("not a regular file");
  }
  // Binary mode keeps every byte, CR included, for the binary check.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    refuse(std::string("cannot be opened: ") + std::strerror(errno));
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    refuse("cannot be read");
  }
  // Control bytes are refused before parsing so the error gives a line and column instead of a
  // parser message about a binary file.
  const size_t binary = first_binary_byte(text);
  if (binary != std::string::npos) {
    refuse("not a YAML text: " + byte_position(text, binary));
  }
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception & e) {
    refuse(e.what());
  }
  // Reached by no path, as `refuse` throws each time it is called; the lambda itself carries no
  // noreturn mark.
  return {};
}

std::string join_key(const std::string & prefix, const std::string & name)
{
  return prefix.empty() ? name : prefix + "." + name;
}

std::vector<YAML::Node> list_elements(
  const YAML::Node & node, const std::string & key, const std::string & place)
{
  std::vector<YAML::Node> elements;
  // A missing key yields no elements; a scalar or null passes both checks below and also yields
  // none.
  if (!node.IsDefined()) {
    return elements;
  }
  if (node.IsMap()) {
    fail(key + " must be a list in " + place);
  }
  if (node.IsSequence()) {
    for (const YAML::Node & element : node) {
      elements.push_back(element);
    }
  }
  return elements;
}

void refuse_repeated_keys(
  const YAML::Node & map, const std::string & prefix, const std::string & path)
{
  // Key text to the 1-based line it was first seen on, for the error's "first at line".
  std::unordered_map<std::string, int> first_line;
  for (const auto & entry : map) {
    // Keys that are lists or maps are not compared.
    if (!entry.first.IsScalar()) {
      continue;
    }
    const std::string & name = entry.first.Scalar();
    // emplace keeps the first line on a repeat and reports added as false, so the error names the
    // second occurrence.
    const auto [first, added] = first_line.emplace(name, entry.first.Mark().line + 1);
    if (!added) {
      fail(join_key(prefix, name) + " given twice in " + where(path, entry.first) +
        " (first at line " + std::to_string(first->second) + ")");
    }
  }
}

std::string read_text(
  const YAML::Node & node, const std::string & key, const std::string & place)
{
  // Lists and maps are refused without trying the conversion; scalars and null go to yaml-cpp, and
  // any failure falls through to the error.
  if (!node.IsSequence() && !node.IsMap()) {
    try {
      return node.as<std::string>();
    } catch (const YAML::Exception &) {
    }
  }
  fail(key + " is not a text in " + place + ": " + value_text(node));
}

bool read_bool(const YAML::Node & node, const std::string & key, const std::string & place)
{
  try {
    return node.as<bool>();
  } catch (const YAML::Exception &) {
    fail(key + " is not true or false in " + place + ": " + value_text(node));
  }
}

int64_t read_int_in_range(
  const YAML::Node & node, const std::string & key, int64_t lo, int64_t hi,
  const std::string & place)
{
  const int64_t value = read_integer(node, key, place);
  // Example: lo 1, hi 127 and text "0x80" convert to 128 and are refused.
  if (value < lo || value > hi) {
    throw_out_of_range(key, lo, hi, place, node.Scalar());
  }
  return value;
}

uint32_t read_unsigned(
  const YAML::Node & node, const std::string & key, uint32_t max, const std::string & place)
{
  const int64_t value = read_integer(node, key, place);
  // yaml-cpp refuses a sign on an unsigned value, "-0" included.
  if (node.Scalar().rfind('-', 0) == 0 || value < 0 || value > int64_t{max}) {
    throw_out_of_range(key, 0, max, place, node.Scalar());
  }
  return static_cast<uint32_t>(value);
}

uint32_t read_unsigned_field(
  const YAML::Node & node, const std::string & key, int bits, const std::string & place)
{
  const int64_t value = read_integer(node, key, place);
  // For 16 bits: max 0xFFFF, lowest_negative -32768. bits must lie in 1..62 for these shifts to
  // stay in range.
  const int64_t max = (int64_t{1} << bits) - 1;
  const int64_t lowest_negative = -(int64_t{1} << (bits - 1));
  if (value < lowest_negative || value > max) {
    throw_out_of_range(key, 0, max, place, node.Scalar());
  }
  // The mask turns a negative into the field's two's complement: -1 with 16 bits becomes 0xFFFF,
  // -32768 becomes 0x8000.
  return static_cast<uint32_t>(value) & static_cast<uint32_t>(max);
}

}  // namespace velmarin_can_bridge::config_fields
