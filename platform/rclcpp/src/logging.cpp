// Logger levels, line formatting and output of the RCLCPP_* macros.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rclcpp/detail/logging_backend.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/testing/log_capture.hpp"

namespace rclcpp
{
namespace detail
{
namespace logging
{
namespace
{

constexpr int kDefaultSeverity = SEVERITY_INFO;

// Holds the process-wide severity threshold, a default plus overrides for individual logger names.
struct LevelRegistry
{
  std::mutex mutex;
  // Read without the lock while no logger has a level of its own (the usual
  // case), so that disabled debug statements stay cheap on busy threads.
  std::atomic<int> default_level{kDefaultSeverity};
  // Mirrors !levels.empty(); every writer updates it under mutex after changing the map.
  std::atomic<bool> has_levels{false};
  std::unordered_map<std::string, int> levels;  // explicitly set, never Unset

  // Tries the full name and then each shorter dotted prefix; for example, "a.b.c" tries "a.b.c",
  // "a.b" and "a", then falls back to the default.
  int effective_level(const char * name)
  {
    if (!has_levels.load(std::memory_order_acquire)) {
      return default_level.load(std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::string current = name;
    while (!current.empty()) {
      auto it = levels.find(current);
      if (it != levels.end()) {
        return it->second;
      }
      auto dot = current.rfind('.');
      current = dot == std::string::npos ? std::string() : current.substr(0, dot);
    }
    return default_level.load(std::memory_order_relaxed);
  }
};

LevelRegistry & registry()
{
  static LevelRegistry instance;
  return instance;
}

struct Sinks
{
  std::mutex mutex;
  // Raw pointers; each LogCapture adds itself on construction and removes itself in its
  // destructor.
  std::vector<rclcpp::testing::LogCapture *> captures;
};

Sinks & sinks()
{
  static Sinks instance;
  return instance;
}

const char * severity_name(int severity)
{
  switch (severity) {
    case SEVERITY_DEBUG: return "DEBUG";
    case SEVERITY_INFO: return "INFO";
    case SEVERITY_WARN: return "WARN";
    case SEVERITY_ERROR: return "ERROR";
    case SEVERITY_FATAL: return "FATAL";
  }
  return "UNKNOWN";
}

}  // namespace

// A logger without a name is never enabled; otherwise a severity passes when it is at or above the
// effective level.
bool is_enabled_for(const Logger & logger, int severity)
{
  const char * name = logger.get_name();
  if (name == nullptr) {
    return false;
  }
  return severity >= registry().effective_level(name);
}

// Level 0 means unset: with an empty name it restores the INFO default, and for a named logger it
// removes the override so the name inherits from its prefixes again.
void set_logger_level(const std::string & name, int level)
{
  auto & reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (name.empty()) {
    reg.default_level.store(level == 0 ? kDefaultSeverity : level);
  } else if (level == 0) {
    reg.levels.erase(name);
  } else {
    reg.levels[name] = level;
  }
  reg.has_levels.store(!reg.levels.empty(), std::memory_order_release);
}

void reset_logger_levels()
{
  auto & reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.default_level.store(kDefaultSeverity);
  reg.levels.clear();
  reg.has_levels.store(false, std::memory_order_release);
}

// Matching ignores case, "WARNING" is accepted for WARN, and "UNSET" maps to 0; severity is left
// untouched when false is returned.
bool parse_severity(const std::string & text, int & severity)
{
  std::string upper;
  for (char c : text) {
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  static const std::pair<const char *, int> names[] = {
    {"DEBUG", SEVERITY_DEBUG}, {"INFO", SEVERITY_INFO}, {"WARN", SEVERITY_WARN},
    {"WARNING", SEVERITY_WARN}, {"ERROR", SEVERITY_ERROR}, {"FATAL", SEVERITY_FATAL},
    {"UNSET", 0}};
  for (const auto & entry : names) {
    if (upper == entry.first) {
      severity = entry.second;
      return true;
    }
  }
  return false;
}

void log_text(const Logger & logger, int severity, const std::string & message)
{
  const char * name = logger.get_name();
  if (name == nullptr) {
    return;
  }
  const int64_t stamp_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
  char stamp[48];
  // Prints seconds and a nine-digit fraction; for example, 12345678901 ns prints as
  // "12.345678901".
  std::snprintf(
    stamp, sizeof(stamp), "%lld.%09lld",
    static_cast<long long>(stamp_ns / 1000000000), static_cast<long long>(stamp_ns % 1000000000));
  std::string line;
  line.reserve(message.size() + 64);
  line += "[";
  line += severity_name(severity);
  line += "] [";
  line += stamp;
  line += "] [";
  line += name;
  line += "]: ";
  line += message;

  // With no captures registered every line goes to stderr; otherwise it goes there only if at
  // least one capture asks for echo.
  bool echo = true;
  {
    auto & s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.captures.empty()) {
      echo = false;
      rclcpp::testing::LogLine captured{
        static_cast<Logger::Level>(severity), name, message, stamp_ns, line};
      for (auto * capture : s.captures) {
        capture->add(captured);
        echo = echo || capture->echo();
      }
    }
  }
  if (echo) {
    line += '\n';
    // One write per line keeps lines of concurrent threads whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void log_format(const Logger & logger, int severity, const char * format, ...)
{
  va_list args;
  va_start(args, format);
  // The first vsnprintf consumes args, so a copy is kept for a second pass when the text does not
  // fit in 512 bytes.
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int needed = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string text;
  if (needed < 0) {
    // On a formatting error, the raw format string is logged instead.
    text = format;
  } else if (static_cast<size_t>(needed) < sizeof(small)) {
    text.assign(small, static_cast<size_t>(needed));
  } else {
    // Room for the terminating null that vsnprintf writes, which the next resize drops again.
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(&text[0], text.size(), format, copy);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(copy);
  log_text(logger, severity, text);
}

void register_capture(rclcpp::testing::LogCapture * capture)
{
  auto & s = sinks();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.captures.push_back(capture);
}

void unregister_capture(rclcpp::testing::LogCapture * capture)
{
  auto & s = sinks();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.captures.begin(); it != s.captures.end(); ++it) {
    if (*it == capture) {
      s.captures.erase(it);
      break;
    }
  }
}

}  // namespace logging
}  // namespace detail

Logger get_logger(const std::string & name)
{
  return Logger(name);
}

// The child of an unnamed logger is unnamed; otherwise the names are joined with '.', which the
// prefix lookup in effective_level relies on.
Logger Logger::get_child(const std::string & suffix)
{
  if (!name_) {
    return Logger();
  }
  return Logger(*name_ + "." + suffix);
}

void Logger::set_level(Level level)
{
  if (!name_) {
    return;
  }
  // The level is passed straight through as an int, and log_text casts severities back to
  // Logger::Level, so both sets of values must share their numbering.
  detail::logging::set_logger_level(*name_, static_cast<int>(level));
}

// Two unnamed loggers are equal, and an unnamed logger never equals a named one.
bool Logger::operator==(const Logger & other) const
{
  if (!name_ || !other.name_) {
    return !name_ && !other.name_;
  }
  return *name_ == *other.name_;
}

namespace testing
{

LogCapture::LogCapture(bool echo)
: echo_(echo)
{
  detail::logging::register_capture(this);
}

LogCapture::~LogCapture()
{
  detail::logging::unregister_capture(this);
}

void LogCapture::add(const LogLine & line)
{
  // The hook is copied under mutex_ and called outside it, so it can call lines() or contains() on
  // this capture without deadlocking.
  std::function<void(const LogLine &)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    hook = hook_;
  }
  changed_.notify_all();
  if (hook) {
    hook(line);
  }
}

void LogCapture::set_line_hook(std::function<void(const LogLine &)> hook)
{
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<LogLine> LogCapture::lines() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto & line : lines_) {
    out.push_back(line.message);
  }
  return out;
}

bool LogCapture::contains(const std::string & text) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto & line : lines_) {
    if (line.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool LogCapture::wait_for(
  const std::function<bool(const LogLine &)> & predicate, std::chrono::nanoseconds timeout) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  // checked persists across wakeups, so each line is tested only once; lines already present
  // before the call count too. The result is false on timeout.
  size_t checked = 0;
  return changed_.wait_for(
    lock, timeout, [&] {
      for (; checked < lines_.size(); ++checked) {
        if (predicate(lines_[checked])) {
          return true;
        }
      }
      return false;
    });
}

bool LogCapture::wait_for(const std::string & text, std::chrono::nanoseconds timeout) const
{
  return wait_for(
    [&text](const LogLine & line) {return line.message.find(text) != std::string::npos;},
    timeout);
}

void LogCapture::clear()
{
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace testing
}  // namespace rclcpp
