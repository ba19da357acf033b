/*
 * Tests rclcpp logging through stderr capture and LogCapture: the line format, capture lifetime
 * and echoing, level inheritance from parent loggers, the once, skip-first, expression and
 * throttle macro forms, and logging from several threads. LoggingTest resets the root logger level
 * after each test, since one test raises it. is_log_line checks the "[LEVEL] [sec.nanos] [logger]:
 * message" shape without fixing the timestamp. ManualClock lets the throttle test choose each
 * call's time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>

#include "ros_fixture.hpp"

using rclcpp::Logger;
using rclcpp::testing::LogCapture;

namespace
{

class LoggingTest : public RosTest
{
protected:
  void TearDown() override
  {
    // LevelsAreInheritedByChildLoggers sets the root logger to Warn. Restoring Info before the
    // base teardown keeps that from affecting later tests.
    rclcpp::get_logger("").set_level(Logger::Level::Info);
    RosTest::TearDown();
  }
};

// Whether line is "[LEVEL] [<seconds>.<9 digits>] [logger]: message".
bool is_log_line(
  const std::string & line, const std::string & level, const std::string & logger,
  const std::string & message)
{
  const std::string head = "[" + level + "] [";
  // The level header must start at index 0, e.g. "[INFO] [".
  if (line.compare(0, head.size(), head) != 0) {
    return false;
  }
  size_t pos = head.size();
  size_t digits = 0;
  while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) {
    ++pos;
    ++digits;
  }
  // At least one seconds digit must be followed by a dot. "[INFO] [.5]" fails because no digits
  // were counted.
  if (digits == 0 || pos >= line.size() || line[pos] != '.') {
    return false;
  }
  ++pos;
  // Exactly nine fraction digits are required. With eight, the ninth check meets ']' and returns
  // false, while "12.000000001" passes.
  for (int i = 0; i < 9; ++i, ++pos) {
    if (pos >= line.size() || !std::isdigit(static_cast<unsigned char>(line[pos]))) {
      return false;
    }
  }
  // The remainder must match exactly, so any trailing newline has to be part of the expected
  // message.
  return line.substr(pos) == "] [" + logger + "]: " + message;
}

// A clock whose time the test sets (the throttle macros only call now()).
struct ManualClock
{
  // The test sets nanoseconds directly before each throttled call.
  int64_t ns = 0;
  rclcpp::Time now() const {return rclcpp::Time(ns, RCL_STEADY_TIME);}
};

TEST_F(LoggingTest, LineOnStderrHasLevelTimeLoggerAndText)
{
  auto node = std::make_shared<rclcpp::Node>("can_bridge");
  ::testing::internal::CaptureStderr();
  // Output is split at the first newline. The INFO part excludes its newline, while the WARN
  // remainder keeps the final one, hence "stream 1.5\n".
  RCLCPP_INFO(node->get_logger(), "text %d", 42);
  RCLCPP_WARN_STREAM(rclcpp::get_logger("main"), "stream " << 1.5);
  const std::string out = ::testing::internal::GetCapturedStderr();
  const auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  EXPECT_TRUE(is_log_line(out.substr(0, newline), "INFO", "can_bridge", "text 42")) << out;
  EXPECT_TRUE(is_log_line(out.substr(newline + 1), "WARN", "main", "stream 1.5\n")) << out;
}

TEST_F(LoggingTest, CaptureRecordsLinesUntilDestroyed)
{
  // With namespace "robot" the node's logger is "robot.worker". get_child("sub") below extends it
  // to "robot.worker.sub".
  auto node = std::make_shared<rclcpp::Node>("worker", "robot");
  {
    LogCapture capture;
    RCLCPP_ERROR(node->get_logger(), "failed: %s", "bus off");
    RCLCPP_FATAL(node->get_logger().get_child("sub"), "fatal");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Logger::Level::Error);
    EXPECT_EQ(lines[0].logger, "robot.worker");
    EXPECT_EQ(lines[0].message, "failed: bus off");
    EXPECT_TRUE(is_log_line(lines[0].text, "ERROR", "robot.worker", "failed: bus off"))
      << lines[0].text;
    EXPECT_EQ(lines[1].level, Logger::Level::Fatal);
    EXPECT_EQ(lines[1].logger, "robot.worker.sub");
    EXPECT_TRUE(capture.contains("bus off"));
    capture.clear();
    // clear empties the recorded lines while the capture stays active.
    EXPECT_TRUE(capture.lines().empty());
  }
  // The test expects a capture created earlier to still record a line logged while a nested
  // echoing capture exists. The echoing capture's true argument also makes the line reach stderr.
  LogCapture later;
  ::testing::internal::CaptureStderr();
  {
    LogCapture echoing(true);
    RCLCPP_INFO(node->get_logger(), "echoed");
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("echoed"));
  EXPECT_EQ(later.messages(), std::vector<std::string>{"echoed"});
}

TEST_F(LoggingTest, LevelsAreInheritedByChildLoggers)
{
  LogCapture capture;
  auto parent = rclcpp::get_logger("levels");
  auto child = parent.get_child("child");
  // Trace: default hides this debug. Parent at Debug lets the child's debug through. Child at
  // Error hides its warn, but the parent still logs debug. Unset child inherits Debug again. Unset
  // parent falls back to the default, hiding debug. Root at Warn hides "other"'s info.
  RCLCPP_DEBUG(parent, "hidden by default");
  parent.set_level(Logger::Level::Debug);
  RCLCPP_DEBUG(child, "child debug");
  child.set_level(Logger::Level::Error);
  RCLCPP_WARN(child, "child warn hidden");
  RCLCPP_DEBUG(parent, "parent debug");
  child.set_level(Logger::Level::Unset);
  RCLCPP_DEBUG(child, "inherits again");
  parent.set_level(Logger::Level::Unset);
  RCLCPP_DEBUG(child, "default again hidden");
  rclcpp::get_logger("").set_level(Logger::Level::Warn);
  RCLCPP_INFO(rclcpp::get_logger("other"), "below default");
  EXPECT_EQ(
    capture.messages(),
    (std::vector<std::string>{"child debug", "parent debug", "inherits again"}));
}

TEST_F(LoggingTest, OnceSkipFirstAndExpressionForms)
{
  LogCapture capture;
  auto logger = rclcpp::get_logger("forms");
  for (int i = 0; i < 3; ++i) {
    // Each macro keeps its own state per call site: ONCE logs only i=0, SKIPFIRST logs i=1 and 2,
    // and EXPRESSION logs only when i == 1. The expected list follows loop order.
    RCLCPP_INFO_ONCE(logger, "once %d", i);
    RCLCPP_INFO_SKIPFIRST(logger, "skipfirst %d", i);
    RCLCPP_INFO_EXPRESSION(logger, i == 1, "expression %d", i);
    RCLCPP_WARN_STREAM_ONCE(logger, "stream once " << i);
  }
  EXPECT_EQ(
    capture.messages(),
    (std::vector<std::string>{"once 0", "stream once 0", "skipfirst 1", "expression 1",
      "skipfirst 2"}));
}

TEST_F(LoggingTest, ThrottleLogsAtMostOncePerPeriod)
{
  LogCapture capture;
  auto logger = rclcpp::get_logger("throttled");
  ManualClock clock;
  const int64_t ms = 1000000;
  // Period 100 ms. At 0 it logs; 10 and 99 fall inside the period; 100 logs since a full period
  // has passed; 150 is suppressed; 250 logs; 260 is suppressed.
  for (int64_t t : {0, 10, 99, 100, 150, 250, 260}) {
    clock.ns = 1000 * ms + t * ms;
    RCLCPP_WARN_THROTTLE(logger, clock, 100, "at %ld", static_cast<long>(t));
  }
  EXPECT_EQ(
    capture.messages(), (std::vector<std::string>{"at 0", "at 100", "at 250"}));

  rclcpp::Clock steady(RCL_STEADY_TIME);
  for (int i = 0; i < 3; ++i) {
    // With a 60 s period on the real steady clock, three back-to-back calls leave only the first
    // logged.
    RCLCPP_ERROR_STREAM_THROTTLE(logger, steady, 60000, "real clock " << i);
  }
  EXPECT_TRUE(capture.contains("real clock 0"));
  EXPECT_FALSE(capture.contains("real clock 1"));
}

TEST_F(LoggingTest, ConcurrentLoggingKeepsEveryLine)
{
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back(
      [t] {
        for (int i = 0; i < 50; ++i) {
          RCLCPP_INFO(rclcpp::get_logger("thread" + std::to_string(t)), "line %d", i);
        }
      });
  }
  // Waits up to 5 s for thread3's last line. After joining, all 4 threads times 50 lines must be
  // present, i.e. 200 lines.
  EXPECT_TRUE(
    capture.wait_for(
      [](const rclcpp::testing::LogLine & line) {
        return line.logger == "thread3" && line.message == "line 49";
      },
      std::chrono::seconds(5)));
  for (auto & thread : threads) {
    thread.join();
  }
  EXPECT_EQ(capture.lines().size(), 200u);
}

}  // namespace
