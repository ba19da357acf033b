/*
 * Checks the lookup helpers for CANopen emergency codes against tables of expected results, with
 * one check per row. emcy_message picks a text table by board name. Names it does not know,
 * including the empty name, get the generic CiA 301 table. Named boards get only their own rows,
 * plus class-level fallbacks that add the code in hex. emcy_mef_hex and emcy_severity_from_code
 * depend only on their arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "velmarin_can_bridge/canopen/emcy_texts.hpp"

namespace velmarin_can_bridge
{
namespace
{

// One expected row: board name, 16-bit EMCY code, and the exact text emcy_message must return for
// them.
struct MessageCase
{
  const char * board;
  uint16_t code;
  const char * text;
};

TEST(EmcyMessageTest, TextsFollowTheBoardsOwnTable)
{
  // A code with no exact row falls back to its class text with the code appended, e.g. 0x2011
  // gives "Current error (0x2011)". Codes in no known class, such as 0xA000, give "Unknown EMCY
  // error". "Tools_Board" gets the generic texts, so board names match case-sensitively, and two
  // names reach the self-clean table.
  const MessageCase cases[] = {
    // Generic CiA 301 table: unknown and empty board names.
    {"", 0x0000, "Error reset"},
    {"", 0x8130, "Heartbeat/lifeguard error"},
    {"", 0x9100, "Additional modules error"},
    {"some_board", 0x2330, "Overcurrent on output stage C"},
    {"some_board", 0x8260, "PDO COB-ID collision"},
    {"some_board", 0xFF01, "Device specific error (0xFF01)"},
    {"some_board", 0x2011, "Current error (0x2011)"},
    {"some_board", 0x7000, "Additional modules error (0x7000)"},
    {"some_board", 0x0001, "Unknown EMCY error (0x0001)"},
    {"some_board", 0xA000, "Unknown EMCY error (0xA000)"},
    {"some_board", 0xEFFF, "Unknown EMCY error (0xEFFF)"},
    // Tools board: its own table only, never a generic row.
    {"tools_board", 0xFF01, "Emergency stop"},
    {"tools_board", 0xFF04, "CAN bus off"},
    {"tools_board", 0x6010, "Motor FAULT (CiA402 fault state)"},
    {"tools_board", 0x2310, "Motor overcurrent"},
    {"tools_board", 0x1000, "Generic error (0x1000)"},
    {"tools_board", 0x0000, "Unknown EMCY error (0x0000)"},
    {"Tools_Board", 0xFF01, "Device specific error (0xFF01)"},
    {"Tools_Board", 0x2310, "Overcurrent on output stage A"},
    // Self-clean board under both of its names.
    {"selfclean_board", 0xFF01, "Emergency stop (PE4)"},
    {"EVT1_SelfClean", 0xFF01, "Emergency stop (PE4)"},
    {"EVT1_SelfClean", 0xFF04, "Emergency stop (overcurrent)"},
    {"selfclean_board", 0x2100, "Earth fault / PE4 emergency"},
    {"selfclean_board", 0x8130, "Communication monitoring error (0x8130)"},
    {"selfclean_board", 0x2310, "Current error (0x2310)"},
    // Power board: one code.
    {"power_board", 0xFF01, "Emergency stop (DI)"},
    {"power_board", 0x0000, "Unknown EMCY error (0x0000)"},
    {"power_board", 0xFF02, "Device specific error (0xFF02)"},
    {"power_board", 0x8130, "Communication monitoring error (0x8130)"},
  };
  for (const MessageCase & c : cases) {
    // The board and the hex code are streamed so a failure names its row, since one loop covers
    // every row.
    EXPECT_EQ(emcy_message(c.board, c.code), c.text)
      << "board '" << c.board << "' code " << std::hex << c.code;
  }
}

TEST(EmcyMefHexTest, FiveBytesLowerCaseColonSeparated)
{
  // Each byte becomes two zero-padded lower-case hex digits joined by colons, so five bytes give
  // 5*2 + 4 = 14 characters.
  EXPECT_EQ(emcy_mef_hex({0x01, 0xAB, 0x00, 0x00, 0xFF}), "01:ab:00:00:ff");
  EXPECT_EQ(emcy_mef_hex({0, 0, 0, 0, 0}), "00:00:00:00:00");
  EXPECT_EQ(emcy_mef_hex({0x01, 0xAB, 0x00, 0x00, 0xFF}).size(), 14u);
}

TEST(EmcySeverityTest, GradesByClass)
{
  // The rows agree with a grade by top hex digit: 0x0000 alone is 0; other 0x0nnn and classes 1,
  // 3, 4, 7, A, E give 1; classes 2, 5, 6, 8, 9, F give 2, e.g. 0x4210 gives 1 and 0x2310 gives 2.
  const struct
  {
    uint16_t code;
    uint8_t severity;
  } cases[] = {
    {0x0000, 0},
    {0x0001, 1}, {0x1000, 1}, {0x3000, 1}, {0x4210, 1}, {0x7000, 1},
    {0xA000, 1}, {0xE123, 1},
    {0x2310, 2}, {0x5000, 2}, {0x6100, 2}, {0x8130, 2}, {0x9000, 2},
    {0xFF01, 2}, {0xFFFF, 2},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(emcy_severity_from_code(c.code), c.severity) << std::hex << c.code;
  }
}

}  // namespace
}  // namespace velmarin_can_bridge
