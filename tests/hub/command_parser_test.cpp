/*
 * Checks parse_command against command text written the way socketcand clients write it, and
 * checks the wire_text formatters against socketcand's output. Each case table runs in a loop
 * under SCOPED_TRACE, so a failing entry names its input. A parse either succeeds with a command
 * kind, bus and frame, or fails with a fixed reason string.
 */
#include <gtest/gtest.h>

#include <string>

#include "vcan_hub/command_parser.hpp"
#include "vcan_hub/wire_text.hpp"

namespace velmarin_can_bridge::vcan_hub {
namespace {

// data lists all eight bytes, unused ones zero, because the whole array is compared.
struct FrameCase {
  const char* text;
  std::uint32_t id;
  bool extended;
  bool remote;
  std::uint8_t length;
  std::array<std::uint8_t, 8> data;
};

TEST(CommandParser, ParsesFramesAsSocketcandClientsWriteThem) {
  // A frame is extended when its id is above 0x7FF or written with eight digits: "800" is extended
  // with three digits, "00000001" with the value 1. sendrtr takes a length but no data bytes.
  const FrameCase cases[] = {
      {" send 123 0 ", 0x123, false, false, 0, {}},
      {" send 1AAAAAAA 2 1 F1 ", 0x1AAAAAAA, true, false, 2, {0x01, 0xF1}},
      // python-can writes lower-case data without padding
      {" send 7FF 8 0 1 2 3 4 5 a bc ", 0x7FF, false, false, 8, {0, 1, 2, 3, 4, 5, 0xA, 0xBC}},
      {"send 800 1 ff", 0x800, true, false, 1, {0xFF}},        // above 11 bits: extended
      {" send 00000001 0 ", 0x1, true, false, 0, {}},          // eight digits: extended
      {" sendrtr 701 1 ", 0x701, false, true, 1, {}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedCommand parsed = parse_command(c.text);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.command.kind, CommandKind::kSend);
    const HubFrame& frame = parsed.command.frame;
    EXPECT_EQ(frame.id, c.id);
    EXPECT_EQ(frame.extended, c.extended);
    EXPECT_EQ(frame.remote, c.remote);
    EXPECT_EQ(frame.length, c.length);
    EXPECT_EQ(frame.data, c.data);
  }
}

TEST(CommandParser, ParsesSessionCommands) {
  const ParsedCommand open = parse_command(" open can0 ");
  ASSERT_TRUE(open.ok);
  EXPECT_EQ(open.command.kind, CommandKind::kOpen);
  EXPECT_EQ(open.command.bus, "can0");
  EXPECT_EQ(parse_command(" rawmode ").command.kind, CommandKind::kRawMode);
  EXPECT_EQ(parse_command(" bcmmode ").command.kind, CommandKind::kBcmMode);
  EXPECT_EQ(parse_command(" echo ").command.kind, CommandKind::kEcho);
}

// Reasons are compared as exact strings. 20000000 is one past the largest 29-bit id, 123456789 has
// nine digits, and "0102" fails because each data byte must be its own token.
TEST(CommandParser, RefusesMalformedCommandsWithAReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty message"},
      {" frobnicate ", "unknown command"},
      {" add 1 0 123 0 ", "unknown command"},
      {" send ", "missing identifier or length"},
      {" send 123 ", "missing identifier or length"},
      {" send xyz 0 ", "bad identifier"},
      {" send 20000000 0 ", "bad identifier"},
      {" send 123456789 0 ", "bad identifier"},
      {" send -1 0 ", "bad identifier"},
      {" send 123 9 1 2 3 4 5 6 7 8 9 ", "bad length"},
      {" send 123 2 1 ", "data does not match length"},
      {" send 123 1 1 2 ", "data does not match length"},
      {" send 123 1 100 ", "bad data byte"},
      {" send 123 1 g ", "bad data byte"},
      {" send 123 2 0102 ", "data does not match length"},
      {" sendrtr 123 1 55 ", "data does not match length"},
      {" open ", "bad bus name"},
      {" open a b ", "bad bus name"},
      {" open ../etc ", "bad bus name"},
      {" open name_longer_than_16 ", "bad bus name"},
      {" rawmode now ", "unexpected arguments"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const ParsedCommand parsed = parse_command(text);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error, reason);
  }
}

TEST(WireText, FormatsFramesAsSocketcandDoes) {
  // 42000 ns prints as six-digit microseconds, ".000042", after the seconds.
  const timespec stamp{1700000000, 42000};
  struct Case {
    HubFrame frame;
    const char* text;
  };
  // Standard ids are padded to three hex digits (005) and extended ids to eight. Data is
  // upper-case with no separators, empty data leaves two spaces before the closing mark, and an
  // rtr message carries its length instead of data.
  const Case cases[] = {
      {HubFrame{0x123, false, false, 4, {0x11, 0x22, 0xAB, 0x0C}},
       "< frame 123 1700000000.000042 1122AB0C >"},
      {HubFrame{0x5, false, false, 0, {}}, "< frame 005 1700000000.000042  >"},
      {HubFrame{0x1ABCDEF0, true, false, 1, {0xFF}}, "< frame 1ABCDEF0 1700000000.000042 FF >"},
      {HubFrame{0x701, false, true, 1, {}}, "< rtr 701 1700000000.000042 1 >"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_frame_message(out, c.frame, stamp);
    EXPECT_EQ(out, c.text);
  }
  // Appended messages follow each other with no separator.
  std::string answers;
  append_error_message(answers, "bad length");
  append_echo_message(answers);
  EXPECT_EQ(answers, "< error bad length >< echo >");
}

}  // namespace
}  // namespace velmarin_can_bridge::vcan_hub
