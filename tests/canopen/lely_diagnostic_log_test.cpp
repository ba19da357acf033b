// The Lely library's diagnostic messages in the event log: levels, fields and
// texts, the process-wide handlers, and the messages of a running master.
#include <gtest/gtest.h>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>

#include <cerrno>
#include <string>

#include "stack_fixture.hpp"
#include "velmarin_can_bridge/canopen/lely_diagnostic_log.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Level = rclcpp::Logger::Level;

// Lowers the named logger to Debug so that Debug-level diagnostics reach the capture instead of
// being filtered out.
rclcpp::Logger debug_logger(const std::string & name)
{
  rclcpp::Logger logger = rclcpp::get_logger(name);
  logger.set_level(Level::Debug);
  return logger;
}

// Lely's DEBUG and INFO both log at Debug, WARNING at Warn, and ERROR and FATAL at Error, while
// the severity word in the text keeps the five apart.
TEST(LelyDiagnosticLog, SeveritiesBecomeEventLevels)
{
  const struct
  {
    diag_severity severity;
    Level level;
    const char * word;
  } cases[] = {
    {DIAG_DEBUG, Level::Debug, "debug"},
    {DIAG_INFO, Level::Debug, "info"},
    {DIAG_WARNING, Level::Warn, "warning"},
    {DIAG_ERROR, Level::Error, "error"},
    {DIAG_FATAL, Level::Error, "fatal"},
  };
  const rclcpp::Logger logger = debug_logger("lely_diag_levels");
  // The final true is the bilingual switch: each diagnostic becomes a Chinese line followed by an
  // English one with the same fields.
  LelyDiagnosticLog log(logging::EventLogger(logger, "canopen", "canopen", true));
  for (const auto & c : cases) {
    rclcpp::testing::LogCapture capture;
    // diag formats printf-style, so "%d" with 3 ends both lines in "node 3".
    diag(c.severity, 0, "NMT: heartbeat time out occurred for node %d", 3);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u) << c.word << ": the Chinese and the English line";
    EXPECT_EQ(lines[0].level, c.level) << c.word;
    EXPECT_EQ(lines[0].logger, "lely_diag_levels");
    EXPECT_EQ(lines[0].message,
      std::string("[canopen] lang=zh event=lely_diagnostic severity=") + c.word +
      " Lely 库诊断：NMT: heartbeat time out occurred for node 3");
    EXPECT_EQ(lines[1].message,
      std::string("[canopen] lang=en event=lely_diagnostic severity=") + c.word +
      " Lely diagnostic: NMT: heartbeat time out occurred for node 3");
  }
}

TEST(LelyDiagnosticLog, APlaceAndAnErrorNumberAreKept)
{
  const rclcpp::Logger logger = debug_logger("lely_diag_place");
  LelyDiagnosticLog log(logging::EventLogger(logger, "canopen", "canopen", false));
  rclcpp::testing::LogCapture capture;
  // The place is rendered as "at=nmt.c:2097" ahead of the text; the third field, 0, does not
  // appear.
  const floc at{"nmt.c", 2097, 0};
  diag_at(DIAG_DEBUG, 0, &at, "NMT: received command specifier %d", 129);
  // A nonzero error number appends ": " and its system text, so EPERM turns "CanController" into
  // "CanController: Operation not permitted".
  diag(DIAG_ERROR, EPERM, "CanController");
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u) << "one line each without the bilingual switch";
  EXPECT_EQ(messages[0],
    "[canopen] lang=zh event=lely_diagnostic severity=debug at=nmt.c:2097 "
    "Lely 库诊断：NMT: received command specifier 129");
  EXPECT_EQ(messages[1],
    "[canopen] lang=zh event=lely_diagnostic severity=error "
    "Lely 库诊断：CanController: Operation not permitted");
}

// The diag handlers are process-wide. The newest live instance receives messages; destroying it
// hands them back to the older one, and destroying the last restores Lely's defaults.
TEST(LelyDiagnosticLog, TheNewestInstanceWritesAndTheLastOnePutsTheHandlersBack)
{
  diag_handler_t * handler = nullptr;
  diag_at_handler_t * at_handler = nullptr;
  {
    rclcpp::testing::LogCapture capture;
    auto first = std::make_unique<LelyDiagnosticLog>(
      logging::EventLogger(rclcpp::get_logger("lely_diag_first"), "canopen", "canopen", false));
    {
      LelyDiagnosticLog second(
        logging::EventLogger(rclcpp::get_logger("lely_diag_second"), "canopen", "canopen", false));
      diag(DIAG_WARNING, 0, "to the second");
    }
    diag(DIAG_WARNING, 0, "to the first");
    diag_get_handler(&handler, nullptr);
    // The default is checked while the first instance still lives, so the handlers only return to
    // the defaults once no instance remains.
    EXPECT_NE(handler, &default_diag_handler) << "the first still lives";
    first.reset();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].logger, "lely_diag_second");
    EXPECT_EQ(lines[1].logger, "lely_diag_first");
  }
  diag_get_handler(&handler, nullptr);
  diag_at_get_handler(&at_handler, nullptr);
  EXPECT_EQ(handler, &default_diag_handler);
  EXPECT_EQ(at_handler, &default_diag_at_handler);
}

// What the master itself reports reaches the log: a board whose heartbeats
// stop.
TEST_F(StackTest, TheMastersDiagnosticsReachTheEventLog)
{
  const rclcpp::Logger logger = debug_logger("lely_diag_stack");
  LelyDiagnosticLog log(logging::EventLogger(logger, "canopen", "canopen", false));
  rclcpp::testing::LogCapture capture;
  sim::NodeOptions options;
  // The simulated board sends a heartbeat every 20 ms.
  options.communication.heartbeat_ms = 20;
  auto board = add_board(10, options);
  start_stack();
  // The board's boot-up after the master's reset stops the consumer until the
  // next heartbeat, as in the library: the consumer is set up after it, so
  // that the heartbeat it reports is the last thing before the silence.
  ASSERT_TRUE(events.wait_for("bootup 10"));
  // A 100 ms consumer time is five producer periods, so only a board that really stops sending
  // times out.
  ASSERT_TRUE(stack->configure_heartbeat_consumer(10, 100ms));
  // Waiting for the consumer's first state change ensures a heartbeat was seen before drop_out, so
  // the later timeout is the one caused by the silence.
  ASSERT_TRUE(capture.wait_for("heartbeat state change occurred for node 10",
    std::chrono::seconds(10)));
  board->drop_out();
  // The master reports the timeout as DIAG_INFO, which the first test maps to Debug with the word
  // "info".
  EXPECT_TRUE(capture.wait_for([](const rclcpp::testing::LogLine & line) {
      return line.level == Level::Debug &&
             line.message.find("severity=info Lely 库诊断：NMT: heartbeat time out occurred for "
             "node 10") != std::string::npos;
    }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
