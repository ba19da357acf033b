// Test support of the rclcpp stand-in (not part of ROS 2): captures the lines
// that the RCLCPP_* macros write, so that tests can check them.
//
//   rclcpp::testing::LogCapture capture;          // installed until it goes out of scope
//   RCLCPP_WARN(node->get_logger(), "low battery");
//   auto lines = capture.lines();                  // {level, logger, message}
//   EXPECT_TRUE(capture.wait_for("low battery", std::chrono::seconds(1)));
//
// Every installed capture receives every written line; thread-safe.
#ifndef RCLCPP__TESTING__LOG_CAPTURE_HPP_
#define RCLCPP__TESTING__LOG_CAPTURE_HPP_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/logger.hpp"

namespace rclcpp
{
namespace testing
{

struct LogLine
{
  rclcpp::Logger::Level level;
  std::string logger;   // logger name, e.g. "can_bridge"
  std::string message;  // the text after "]: "
  int64_t stamp_ns;     // wall-clock time of the line
  std::string text;     // the whole line as written, without the newline
};

class LogCapture
{
public:
  /// Installs the capture; with echo, lines are still written to stderr too.
  explicit LogCapture(bool echo = false);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture & operator=(const LogCapture &) = delete;

  /// The lines captured so far, oldest first.
  std::vector<LogLine> lines() const;
  /// The messages (text after "]: ") captured so far.
  std::vector<std::string> messages() const;
  /// Whether some captured message contains the text.
  bool contains(const std::string & text) const;
  /// Waits until a captured line satisfies the predicate; false on time-out.
  bool wait_for(
    const std::function<bool(const LogLine &)> & predicate, std::chrono::nanoseconds timeout) const;
  /// Waits until some captured message contains the text; false on time-out.
  bool wait_for(const std::string & text, std::chrono::nanoseconds timeout) const;
  void clear();
  /// Calls `hook` with every line this capture receives, on the writing
  /// thread, after the line is stored; empty removes it. Tests use it to hold
  /// a thread at a given line. It runs under the logging backend's lock, as
  /// real rclcpp runs its output handler: while it blocks, every other thread
  /// that writes a line waits.
  void set_line_hook(std::function<void(const LogLine &)> hook);

  bool echo() const {return echo_;}
  /// Called by the logging backend for each written line.
  void add(const LogLine & line);

private:
  const bool echo_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogLine> lines_;
  std::function<void(const LogLine &)> hook_;
};

}  // namespace testing
}  // namespace rclcpp

#endif  // RCLCPP__TESTING__LOG_CAPTURE_HPP_
