// Internals of the RCLCPP_* logging macros; not part of the public API.
#ifndef RCLCPP__DETAIL__LOGGING_BACKEND_HPP_
#define RCLCPP__DETAIL__LOGGING_BACKEND_HPP_

#include <atomic>
#include <cstdint>
#include <string>

#include "rclcpp/logger.hpp"

namespace rclcpp
{
namespace testing
{
class LogCapture;
}  // namespace testing

namespace detail
{
namespace logging
{

/// Severities, as numbers shared with Logger::Level.
enum Severity : int
{
  SEVERITY_DEBUG = 10,
  SEVERITY_INFO = 20,
  SEVERITY_WARN = 30,
  SEVERITY_ERROR = 40,
  SEVERITY_FATAL = 50,
};

/// Whether a message of this severity on this logger is written.
bool is_enabled_for(const Logger & logger, int severity);

/// Formats printf-style and writes one line.
void log_format(const Logger & logger, int severity, const char * format, ...)
__attribute__((format(printf, 3, 4)));

/// Writes one line with the given text.
void log_text(const Logger & logger, int severity, const std::string & text);

/// Sets the level of a named logger (Unset: inherit); "" is the default level.
void set_logger_level(const std::string & name, int level);

/// Forgets every logger level and restores the default level INFO.
void reset_logger_levels();

/// Parses "debug", "INFO", ... into a severity; false when unknown.
bool parse_severity(const std::string & text, int & severity);

/// Capture sinks (see rclcpp/testing/log_capture.hpp).
void register_capture(rclcpp::testing::LogCapture * capture);
void unregister_capture(rclcpp::testing::LogCapture * capture);

/// Remembers the time of the last line of a throttled call site.
class ThrottleGate
{
public:
  /// True when the first time, or when at least period_ns passed since the last pass.
  bool pass(int64_t now_ns, int64_t period_ns)
  {
    int64_t last = last_ns_.load(std::memory_order_relaxed);
    if (initialized_.load(std::memory_order_acquire) && now_ns < last + period_ns) {
      return false;
    }
    // Let one thread win the slot; a concurrent caller stays silent.
    if (initialized_.load(std::memory_order_acquire) &&
      !last_ns_.compare_exchange_strong(last, now_ns))
    {
      return false;
    }
    last_ns_.store(now_ns, std::memory_order_relaxed);
    initialized_.store(true, std::memory_order_release);
    return true;
  }

private:
  std::atomic<int64_t> last_ns_{0};
  std::atomic<bool> initialized_{false};
};

}  // namespace logging
}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__LOGGING_BACKEND_HPP_
