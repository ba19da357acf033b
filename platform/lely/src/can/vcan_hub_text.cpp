/*
 * Implements the text side of the hub protocol. HubTextReader cuts the received byte stream into
 * bracketed messages, parse_hub_frame and parse_cansend_frame turn message text into can_msg
 * values, and append_hub_send does the reverse for writes. All parsing goes through words_of and
 * hex_value, which accept at most eight hexadecimal digits with no prefix. A malformed word makes
 * the whole parse fail rather than yield a partial frame.
 */
#include "can/vcan_hub_text.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace lely {
namespace io {
namespace detail {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool hex_value(std::string_view word, std::uint32_t& value) {
  if (word.empty() || word.size() > 8) return false;
  // A trailing non-hex character makes end fall short, so "7FF" gives 0x7FF while "7FFx" is
  // rejected.
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
  return error == std::errc() && end == word.data() + word.size();
}

bool parse_identifier(std::string_view word, can_msg& msg) {
  std::uint32_t id = 0;
  if (!hex_value(word, id) || id > CAN_MASK_EID) return false;
  msg.id = id;
  // Eight digits force an extended identifier even for a small value: "00000123" is extended
  // 0x123, while "123" is standard.
  if (word.size() == 8 || id > CAN_MASK_BID) msg.flags |= CAN_FLAG_IDE;
  return true;
}

bool append_data(std::string_view word, can_msg& msg) {
  // The length is checked before any byte is written, so a word that would overflow leaves msg.len
  // unchanged; "1122" adds the bytes 0x11 and 0x22.
  if (word.size() % 2 != 0 || msg.len + word.size() / 2 > CAN_MAX_LEN) return false;
  for (std::size_t i = 0; i < word.size(); i += 2) {
    std::uint32_t byte = 0;
    if (!hex_value(word.substr(i, 2), byte)) return false;
    msg.data[msg.len++] = static_cast<uint_least8_t>(byte);
  }
  return true;
}

void append_hex(std::string& out, std::uint32_t value, int min_digits) {
  int digits = 1;
  while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
  if (digits < min_digits) digits = min_digits;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

}  // namespace

void HubTextReader::append(const char* bytes, std::size_t size) {
  // Consumed text is compacted away only when new bytes arrive, which keeps next cheap.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes, size);
}

bool HubTextReader::next(std::string& content) {
  for (;;) {
    const std::size_t open = buffer_.find('<', start_);
    // No '<' left means everything unread lies between messages, so the whole buffer is discarded.
    if (open == std::string::npos) {
      clear();
      return false;
    }
    const std::size_t close = buffer_.find('>', open);
    if (close == std::string::npos) {
      if (buffer_.size() - open > kMaxMessage) {
        clear();  // endless text: drop it and resynchronise on the next '<'
      } else {
        // An incomplete message is kept from its '<' onward so the rest can arrive.
        start_ = open;
      }
      return false;
    }
    // A '<' inside starts the message anew: the text before it was cut off.
    const std::size_t begin = buffer_.rfind('<', close) + 1;
    start_ = close + 1;
    // A message over the limit is skipped, and the loop looks for the next one. For "ab< x <frame
    // 1 >" the content is "frame 1".
    if (close - begin <= kMaxMessage) {
      content.assign(trim(std::string_view(buffer_.data() + begin, close - begin)));
      return true;
    }
  }
}

bool parse_hub_frame(std::string_view content, can_msg& msg) {
  const std::vector<std::string_view> words = words_of(content);
  if (words.size() < 3) return false;
  msg = CAN_MSG_INIT;
  if (words[0] == "rtr") {
    std::uint32_t length = 0;
    // A remote frame carries its length as a fourth hexadecimal word and no data.
    if (words.size() != 4 || !hex_value(words[3], length) || length > CAN_MAX_LEN) return false;
    msg.flags |= CAN_FLAG_RTR;
    msg.len = static_cast<uint_least8_t>(length);
    return parse_identifier(words[1], msg);
  }
  if (words[0] != "frame" || !parse_identifier(words[1], msg)) return false;
  // The third word is the timestamp, which is skipped; data words start at index 3 and may be one
  // word or several.
  for (std::size_t i = 3; i < words.size(); ++i) {
    if (!append_data(words[i], msg)) return false;
  }
  return true;
}

bool parse_cansend_frame(std::string_view text, can_msg& msg) {
  const std::size_t hash = text.find('#');
  // The '#' must follow one to three identifier digits, and IDE is never set here.
  if (hash == std::string_view::npos || hash == 0 || hash > 3) return false;
  std::uint32_t id = 0;
  if (!hex_value(text.substr(0, hash), id)) return false;
  msg.id = id;
  return append_data(text.substr(hash + 1), msg);
}

void append_hub_send(std::string& out, const can_msg& msg) {
  const bool remote = (msg.flags & CAN_FLAG_RTR) != 0;
  out.append(remote ? "< sendrtr " : "< send ");
  if (msg.flags & CAN_FLAG_IDE) {
    append_hex(out, msg.id & CAN_MASK_EID, 8);
  } else {
    append_hex(out, msg.id & CAN_MASK_BID, 3);
  }
  out.push_back(' ');
  // The length is capped at CAN_MAX_LEN so bytes beyond the data array are never read.
  const std::size_t len = msg.len > CAN_MAX_LEN ? CAN_MAX_LEN : msg.len;
  append_hex(out, static_cast<std::uint32_t>(len), 1);
  for (std::size_t i = 0; !remote && i < len; ++i) {
    out.push_back(' ');
    append_hex(out, msg.data[i], 2);
  }
  out.append(" >");
}

}  // namespace detail
}  // namespace io
}  // namespace lely
