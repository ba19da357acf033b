/*
 * Checks the logging helpers in two parts. Fields renders key=value pairs joined by single spaces
 * and quotes or escapes any value that would break that shape. log_event, and an EventLogger built
 * around it, write one lang=zh line and, only when both the bilingual switch and the per-call flag
 * are set, a matching lang=en line to an rclcpp logger. The EventLogTest fixture captures what is
 * logged so each test can compare text, level and logger name. read_bilingual_enabled is checked
 * on a node's first and later reads of its parameter.
 */
#include <velmarin_can_bridge/common/bilingual_logger.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmarin_can_bridge::logging
{
namespace
{

using ::testing::ElementsAre;
using LoggerLevel = rclcpp::Logger::Level;

// Wraps one value in a single-pair Fields under key k, so each case compares the whole rendered
// pair as kv writes it.
std::string field(const std::string & value)
{
  return Fields().kv("k", value).str();
}

// Values are quoted only when they would otherwise break the key=value
// format; control characters are escaped so that a value reported by a board
// can neither end the line nor forge fields.
TEST(Fields, ValueQuoting)
{
  // An empty value, a space, '=', a double quote or an escaped byte makes the value quoted; a lone
  // backslash or '%' does not. A double quote becomes backslash-quote. Newline, carriage return
  // and tab get letter escapes, other bytes below 0x20 and 0x7f become lowercase \xNN, and bytes
  // of 0x80 and above pass through unchanged, quoted only when a space also appears.
  const struct
  {
    std::string value;
    std::string expected;
  } cases[] = {
    {"plain", "k=plain"},
    {"", "k=\"\""},
    {"a b", "k=\"a b\""},
    {"a=b", "k=\"a=b\""},
    {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
    {"C:\\dir", "k=C:\\dir"},
    {"a\\\"b", "k=\"a\\\\\"b\""},
    {"100%", "k=100%"},
    {"ok event=forged", "k=\"ok event=forged\""},
    {"line1\nline2", "k=\"line1\\nline2\""},
    {"x\r\ny", "k=\"x\\r\\ny\""},
    {"tab\there", "k=\"tab\\there\""},
    {std::string("nul\0cut", 7), "k=\"nul\\x00cut\""},
    {"\x1b[31mred", "k=\"\\x1b[31mred\""},
    {"del\x7f", "k=\"del\\x7f\""},
    {"\x01\x1f", "k=\"\\x01\\x1f\""},
    {"\xe4\xb8\xad\xe6\x96\x87", "k=\xe4\xb8\xad\xe6\x96\x87"},
    {"\xe4\xb8\xad \xe6\x96\x87", "k=\"\xe4\xb8\xad \xe6\x96\x87\""},
    {"\x80\xff", "k=\x80\xff"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(field(c.value), c.expected);
    // quote_value on its own must give exactly what kv writes, so the static quoter and the
    // chained path cannot drift apart.
    EXPECT_EQ("k=" + Fields::quote_value(c.value), c.expected);
  }
}

TEST(Fields, PairsAndNumbers)
{
  Fields fields;
  EXPECT_EQ(fields.str(), "");
  fields.kv("node_id", int64_t{5});
  EXPECT_EQ(fields.str(), "node_id=5");
  // A null const char * is taken as an empty text, so it renders as "" just like the blank value.
  fields.kv("board", "power_board").kv("empty", static_cast<const char *>(nullptr))
  .kv("blank", "");
  EXPECT_EQ(fields.str(), "node_id=5 board=power_board empty=\"\" blank=\"\"");

  // Every integer width prints in decimal over its full range, int64 minimum and uint64 maximum
  // included; uint8_t 200 prints as a number, not a character.
  EXPECT_EQ(Fields().kv("v", int64_t{-42}).str(), "v=-42");
  EXPECT_EQ(Fields().kv("v", std::numeric_limits<int64_t>::min()).str(),
    "v=-9223372036854775808");
  EXPECT_EQ(Fields().kv("v", std::numeric_limits<uint64_t>::max()).str(),
    "v=18446744073709551615");
  EXPECT_EQ(Fields().kv("v", 7).str(), "v=7");
  EXPECT_EQ(Fields().kv("v", uint8_t{200}).str(), "v=200");
  EXPECT_EQ(Fields().kv("v", int16_t{-3}).str(), "v=-3");
  // The key is taken as it is.
  EXPECT_EQ(Fields().kv("a b", "c").str(), "a b=c");

  // kv_fixed always writes the given number of decimals: precision 0 drops the point, 2.5 at three
  // decimals pads to 2.500, and -0.125 at one decimal gives -0.1.
  EXPECT_EQ(Fields().kv_fixed("t", 3.14159, 0).str(), "t=3");
  EXPECT_EQ(Fields().kv_fixed("t", 3.14159, 2).str(), "t=3.14");
  EXPECT_EQ(Fields().kv_fixed("t", 2.5, 3).str(), "t=2.500");
  EXPECT_EQ(Fields().kv_fixed("t", -0.125, 1).str(), "t=-0.1");
}

// Each test gets a fresh capture; messages() keeps only the text, while capture_.lines() also
// carries the level and logger name.
class EventLogTest : public ::testing::Test
{
protected:
  std::vector<std::string> messages() const {return capture_.messages();}

  rclcpp::Logger logger_ = rclcpp::get_logger("event_log_test");
  rclcpp::testing::LogCapture capture_;
};

// Each line is the bracketed tag, lang, event, then the fields, then the text. Empty fields drop
// their space, but empty text still leaves the space after the fields, hence the trailing blank in
// the no_text lines; the zh line always comes first.
TEST_F(EventLogTest, LineFormat)
{
  log_event(logger_, true, Level::Info, "bridge", "node_ready",
    Fields().kv("node_id", int64_t{16}).kv("board", "power board").str(),
    "节点就绪。", "Node ready.", true);
  log_event(logger_, true, Level::Info, "bridge", "no_fields", "", "文本", "text", true);
  log_event(logger_, true, Level::Info, "bridge", "no_text", "a=1", "", "", true);
  EXPECT_THAT(messages(), ElementsAre(
      "[bridge] lang=zh event=node_ready node_id=16 board=\"power board\" 节点就绪。",
      "[bridge] lang=en event=node_ready node_id=16 board=\"power board\" Node ready.",
      "[bridge] lang=zh event=no_fields 文本",
      "[bridge] lang=en event=no_fields text",
      "[bridge] lang=zh event=no_text a=1 ",
      "[bridge] lang=en event=no_text a=1 "));
  for (const auto & line : capture_.lines()) {
    EXPECT_EQ(line.logger, "event_log_test");
  }
}

// This overload takes separate zh and en tags: the zh line uses the first and is always written,
// the en line uses the second and appears only in the true/true row.
TEST_F(EventLogTest, EnglishLineNeedsBothSwitches)
{
  const struct
  {
    bool bilingual;
    bool en;
    size_t lines;
  } cases[] = {{false, false, 1}, {false, true, 1}, {true, false, 1}, {true, true, 2}};
  for (const auto & c : cases) {
    capture_.clear();
    log_event(logger_, c.bilingual, Level::Warn, "末端工具板", "arm_tools", "grasp", "", "抓取",
      "grasp", c.en);
    const auto lines = messages();
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_EQ(lines[0], "[末端工具板] lang=zh event=grasp 抓取");
    if (c.lines == 2) {
      EXPECT_EQ(lines[1], "[arm_tools] lang=en event=grasp grasp");
    }
  }
}

TEST_F(EventLogTest, LevelsAndLiteralText)
{
  const struct
  {
    int level;
    LoggerLevel expected;
  } levels[] = {
    {0, LoggerLevel::Info}, {1, LoggerLevel::Warn}, {2, LoggerLevel::Error},
    {3, LoggerLevel::Fatal},
  };
  for (const auto & l : levels) {
    capture_.clear();
    // Levels 0 to 3 map onto Info, Warn, Error and Fatal in that order, and the text goes out
    // verbatim, so %s, %d and %n are never expanded.
    log_event(logger_, false, static_cast<Level>(l.level), "t", "e", "", "%s %d %n", "", true);
    const auto lines = capture_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, l.expected);
    EXPECT_EQ(lines[0].message, "[t] lang=zh event=e %s %d %n");
  }

  capture_.clear();
  // Level values outside 0 to 3 write no line in either language.
  for (const int bad : {4, -1, 100}) {
    log_event(logger_, true, static_cast<Level>(bad), "t", "e", "", "x", "x", true);
  }
  EXPECT_TRUE(messages().empty());

  // A logger below the level writes nothing.
  rclcpp::Logger quiet = rclcpp::get_logger("event_log_test_quiet");
  // With the threshold at Error a Warn event yields neither line, and an Error event with
  // bilingual off yields exactly its one zh line.
  quiet.set_level(LoggerLevel::Error);
  log_event(quiet, true, Level::Warn, "t", "e", "", "x", "x", true);
  EXPECT_TRUE(messages().empty());
  log_event(quiet, false, Level::Error, "t", "e", "", "x", "x", true);
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(EventLogTest, EventLoggerMethods)
{
  // bilingual is a plain member read at each call, so setting it after construction affects the
  // next event, and the copy keeps flag and tags; lines[3] is the zh error line.
  EventLogger events(logger_, "canopen", "canopen", false);
  events.info("a", "", "甲", "A", true);
  events.bilingual = true;
  events.warn("b", "x=1", "乙", "B", true);
  const EventLogger copy = events;
  copy.error("c", "", "丙", "C", true);
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].message, "[canopen] lang=zh event=a 甲");
  EXPECT_EQ(lines[0].level, LoggerLevel::Info);
  EXPECT_EQ(lines[1].message, "[canopen] lang=zh event=b x=1 乙");
  EXPECT_EQ(lines[2].message, "[canopen] lang=en event=b x=1 B");
  EXPECT_EQ(lines[2].level, LoggerLevel::Warn);
  EXPECT_EQ(lines[4].message, "[canopen] lang=en event=c C");
  EXPECT_EQ(lines[4].level, LoggerLevel::Error);
}

TEST_F(EventLogTest, SharedLoggerFromSeveralThreads)
{
  // Four threads share one const EventLogger: 4 x 50 events with both lines give 400, and each
  // must match the whole pattern, so no line may be split or mixed with another thread's.
  const EventLogger events(logger_, "canopen", "canopen", true);
  constexpr int kThreads = 4;
  constexpr int kEvents = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&events, t] {
        for (int i = 0; i < kEvents; ++i) {
          events.info("tick", Fields().kv("thread", t).kv("i", i).str(), "滴答", "tick", true);
        }
      });
  }
  for (auto & thread : threads) {
    thread.join();
  }
  const auto lines = messages();
  ASSERT_EQ(lines.size(), size_t{2 * kThreads * kEvents});
  for (const auto & line : lines) {
    EXPECT_THAT(line, ::testing::MatchesRegex(
        "\\[canopen\\] lang=(zh|en) event=tick thread=[0-3] i=[0-9]+ (滴答|tick)"));
  }
}

TEST(ReadBilingualEnabled, DeclaresOnceAndReadsBack)
{
  // The first read declares the parameter with default false; later reads see values set since, a
  // NodeOptions override is honoured, a second read does not trip over the existing declaration,
  // and an integer declaration makes the read throw ParameterTypeException.
  const auto node = std::make_shared<rclcpp::Node>("bilingual_default");
  EXPECT_FALSE(read_bilingual_enabled(*node));
  EXPECT_TRUE(node->has_parameter("can_bridge_bilingual_logging_enabled"));
  node->set_parameter(rclcpp::Parameter("can_bridge_bilingual_logging_enabled", true));
  EXPECT_TRUE(read_bilingual_enabled(*node));

  rclcpp::NodeOptions options;
  options.parameter_overrides({rclcpp::Parameter("can_bridge_bilingual_logging_enabled", true)});
  const auto overridden = std::make_shared<rclcpp::Node>("bilingual_override", options);
  EXPECT_TRUE(read_bilingual_enabled(*overridden));
  EXPECT_TRUE(read_bilingual_enabled(*overridden));

  const auto wrong = std::make_shared<rclcpp::Node>("bilingual_wrong_type");
  wrong->declare_parameter("can_bridge_bilingual_logging_enabled", int64_t{1});
  EXPECT_THROW(read_bilingual_enabled(*wrong), rclcpp::ParameterTypeException);
}

}  // namespace
}  // namespace velmarin_can_bridge::logging
