/*
 * Formats the hub's outgoing text messages, CAN frames, errors and echo replies, by appending to a
 * caller's string, so that one buffer can be reused.
 */
#include "vcan_hub/wire_text.hpp"

#include <cstdint>

namespace velmarin_can_bridge::vcan_hub {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes exactly `digits` uppercase nibbles, most significant first, and drops higher bits. For
// example, 0x123 with 3 digits gives "123".
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

// Collects digits least significant first, pads with zeros to min_digits, then writes the digits
// in reverse; 20 places fit any 64-bit value. 5000 ns becomes 5 µs and is written as "000005".
void append_decimal(std::string& out, std::uint64_t value, int min_digits) {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = count; i < min_digits; ++i) {
    out.push_back('0');
  }
  while (count > 0) {
    out.push_back(digits[--count]);
  }
}

}  // namespace

void append_frame_message(std::string& out, const HubFrame& frame, const timespec& stamp) {
  out.append(frame.remote ? "< rtr " : "< frame ");
  // Standard ids take 3 hex digits and extended ids take 8.
  append_hex(out, frame.id, frame.extended ? 8 : 3);
  out.push_back(' ');
  append_decimal(out, static_cast<std::uint64_t>(stamp.tv_sec), 1);
  out.push_back('.');
  append_decimal(out, static_cast<std::uint64_t>(stamp.tv_nsec / 1000), 6);
  out.push_back(' ');
  if (frame.remote) {
    // A remote frame carries no data, so its requested length is written as a single hex digit.
    append_hex(out, frame.length, 1);
  } else {
    for (std::size_t i = 0; i < frame.length; ++i) {
      append_hex(out, frame.data[i], 2);
    }
  }
  out.append(" >");
}

void append_error_message(std::string& out, std::string_view text) {
  out.append("< error ");
  out.append(text);
  out.append(" >");
}

void append_echo_message(std::string& out) { out.append("< echo >"); }

}  // namespace velmarin_can_bridge::vcan_hub
