// Bilingual structured event logging.
//
// An event is one line in Chinese, always written, and, when bilingual logging
// is on, the same line in English:
//
//   [<tag>] lang=zh event=<key> <fields> <Chinese text>
//   [<tag>] lang=en event=<key> <fields> <English text>
//
// Fields are key=value pairs joined by single spaces and built with Fields.
// Nothing here keeps global state; each owner reads the switch
// "can_bridge_bilingual_logging_enabled" once (read_bilingual_enabled) and
// keeps it in its EventLogger. Safe to use from any thread.
#pragma once

#include <rclcpp/rclcpp.hpp>

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace velmarin_can_bridge::logging
{

enum class Level : int32_t
{
  /// Detail for diagnosis (written at ROS 2 DEBUG severity).
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  Fatal = 3,
};

/// Builder of the fields text of one event.
class Fields
{
public:
  Fields & kv(const std::string & key, const std::string & value)
  {
    return append(key, quote_value(value));
  }

  /// A null pointer counts as the empty string.
  Fields & kv(const std::string & key, const char * value)
  {
    return kv(key, std::string(value != nullptr ? value : ""));
  }

  Fields & kv(const std::string & key, int64_t value)
  {
    return append(key, std::to_string(value));
  }

  Fields & kv(const std::string & key, uint64_t value)
  {
    return append(key, std::to_string(value));
  }

  /// Other integer types, written as the signed or unsigned 64-bit value.
  template<typename T,
    typename std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
    !std::is_same_v<T, int64_t> && !std::is_same_v<T, uint64_t>, int> = 0>
  Fields & kv(const std::string & key, T value)
  {
    if constexpr (std::is_signed_v<T>) {
      return kv(key, static_cast<int64_t>(value));
    } else {
      return kv(key, static_cast<uint64_t>(value));
    }
  }

  /// The value in fixed-point notation with `precision` decimals.
  Fields & kv_fixed(const std::string & key, double value, int precision)
  {
    std::ostringstream out;
    out << std::fixed << std::setprecision(precision) << value;
    return append(key, quote_value(out.str()));
  }

  /// The text written after "=" for `value`: unchanged when it holds no
  /// space, double quote, equals sign or control character; otherwise in
  /// double quotes, with a backslash before each inner double quote and
  /// control characters written as \n, \r, \t or \xhh, so that a value can
  /// neither end the line nor forge fields. Backslashes are kept as they are;
  /// bytes from 0x80 up (UTF-8) are copied unchanged. Empty gives "".
  static std::string quote_value(const std::string & value)
  {
    if (value.empty()) {
      return "\"\"";
    }
    bool needs_quotes = false;
    for (const char c : value) {
      if (c == ' ' || c == '"' || c == '=' || is_control(c)) {
        needs_quotes = true;
        break;
      }
    }
    if (!needs_quotes) {
      return value;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (const char c : value) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (is_control(c)) {
            const auto byte = static_cast<unsigned char>(c);
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
          } else {
            out.push_back(c);
          }
      }
    }
    out.push_back('"');
    return out;
  }

  const std::string & str() const {return text_;}

private:
  static bool is_control(char c)
  {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  }

  Fields & append(const std::string & key, const std::string & value_text)
  {
    if (!text_.empty()) {
      text_.push_back(' ');
    }
    text_ += key;
    text_.push_back('=');
    text_ += value_text;
    return *this;
  }

  std::string text_;
};

namespace detail
{

/// Writes `text` as one record at `level`; other level values write nothing.
inline void emit(const rclcpp::Logger & logger, Level level, const std::string & text)
{
  switch (level) {
    case Level::Debug:
      RCLCPP_DEBUG(logger, "%s", text.c_str());
      break;
    case Level::Info:
      RCLCPP_INFO(logger, "%s", text.c_str());
      break;
    case Level::Warn:
      RCLCPP_WARN(logger, "%s", text.c_str());
      break;
    case Level::Error:
      RCLCPP_ERROR(logger, "%s", text.c_str());
      break;
    case Level::Fatal:
      RCLCPP_FATAL(logger, "%s", text.c_str());
      break;
  }
}

inline std::string event_line(
  const std::string & tag, const char * marker, const std::string & event,
  const std::string & fields, const std::string & text)
{
  std::string line;
  line.reserve(tag.size() + event.size() + fields.size() + text.size() + 24);
  line += "[";
  line += tag;
  line += marker;
  line += event;
  if (!fields.empty()) {
    line.push_back(' ');
    line += fields;
  }
  line.push_back(' ');
  line += text;
  return line;
}

}  // namespace detail

/// Writes the Chinese line, then the English line when `bilingual` and `en`.
inline void log_event(
  const rclcpp::Logger & logger, bool bilingual, Level level, const std::string & tag_zh,
  const std::string & tag_en, const std::string & event, const std::string & fields,
  const std::string & text_zh, const std::string & text_en, bool en)
{
  detail::emit(
    logger, level, detail::event_line(tag_zh, "] lang=zh event=", event, fields, text_zh));
  if (bilingual && en) {
    detail::emit(
      logger, level, detail::event_line(tag_en, "] lang=en event=", event, fields, text_en));
  }
}

/// The same with one tag for both lines.
inline void log_event(
  const rclcpp::Logger & logger, bool bilingual, Level level, const std::string & tag,
  const std::string & event, const std::string & fields, const std::string & text_zh,
  const std::string & text_en, bool en)
{
  log_event(logger, bilingual, level, tag, tag, event, fields, text_zh, text_en, en);
}

/// A component's logging handle: logger, the two line tags and the switch.
struct EventLogger
{
  EventLogger(const rclcpp::Logger & logger_in, std::string tag_zh_in, std::string tag_en_in,
    bool bilingual_in)
  : logger(logger_in), tag_zh(std::move(tag_zh_in)), tag_en(std::move(tag_en_in)),
    bilingual(bilingual_in)
  {
  }

  void info(
    const std::string & event, const std::string & fields, const std::string & text_zh,
    const std::string & text_en, bool en) const
  {
    log_event(logger, bilingual, Level::Info, tag_zh, tag_en, event, fields, text_zh, text_en, en);
  }

  void warn(
    const std::string & event, const std::string & fields, const std::string & text_zh,
    const std::string & text_en, bool en) const
  {
    log_event(logger, bilingual, Level::Warn, tag_zh, tag_en, event, fields, text_zh, text_en, en);
  }

  void error(
    const std::string & event, const std::string & fields, const std::string & text_zh,
    const std::string & text_en, bool en) const
  {
    log_event(
      logger, bilingual, Level::Error, tag_zh, tag_en, event, fields, text_zh, text_en, en);
  }

  rclcpp::Logger logger;
  std::string tag_zh;
  std::string tag_en;
  bool bilingual;
};

/// The node's "can_bridge_bilingual_logging_enabled", declared (bool, default
/// false) when the node does not have it yet.
inline bool read_bilingual_enabled(rclcpp::Node & node)
{
  static const char * const kName = "can_bridge_bilingual_logging_enabled";
  if (node.has_parameter(kName)) {
    return node.get_parameter(kName).as_bool();
  }
  return node.declare_parameter<bool>(kName, false);
}

}  // namespace velmarin_can_bridge::logging
