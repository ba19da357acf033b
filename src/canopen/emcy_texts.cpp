/*
 * Turns CANopen emergency codes into readable text and a severity. emcy_message looks the exact
 * code up in one table, chosen by board name. Only if that table lacks the code does it build a
 * text from the code's class (its top four bits) followed by the code in hex. A board's table
 * replaces the generic table rather than adding to it. emcy_severity_from_code goes by the class
 * alone, and emcy_mef_hex formats the five manufacturer bytes.
 */
#include "velmarin_can_bridge/canopen/emcy_texts.hpp"

#include <cstdio>

namespace velmarin_can_bridge
{
namespace
{

// One row maps an exact code to a string literal, so the returned pointers stay valid for the
// whole program.
struct EmcyText
{
  uint16_t code;
  const char * text;
};

// CiA 301 emergency error codes.
constexpr EmcyText kGenericTexts[] = {
  {0x0000, "Error reset"},
  {0x1000, "Generic error"},
  {0x2000, "Current error"},
  {0x2010, "Current inside device"},
  {0x2020, "Current on output side"},
  {0x2100, "Earth fault current"},
  {0x2310, "Overcurrent on output stage A"},
  {0x2320, "Overcurrent on output stage B"},
  {0x2330, "Overcurrent on output stage C"},
  {0x3000, "Voltage error"},
  {0x3010, "Voltage inside device"},
  {0x3120, "Output voltage error"},
  {0x4000, "Temperature error"},
  {0x4100, "Environment temperature error"},
  {0x4210, "Drive temperature error"},
  {0x5000, "Device hardware error"},
  {0x5110, "Hardware configuration error"},
  {0x6000, "Device software error"},
  {0x6100, "Internal software error"},
  {0x6200, "User software error"},
  {0x6300, "Dataset error"},
  {0x8000, "Monitoring error"},
  {0x8100, "Communication error"},
  {0x8110, "CAN overrun (objects lost)"},
  {0x8120, "CAN error passive"},
  {0x8130, "Heartbeat/lifeguard error"},
  {0x8140, "Recovered from bus off"},
  {0x8150, "CAN ID collision"},
  {0x8200, "PDO not processed"},
  {0x8210, "PDO length exceeded"},
  {0x8220, "PDO length too short"},
  {0x8230, "SYNC message timeout"},
  {0x8240, "RPDO timeout"},
  {0x8250, "SYNC length error"},
  {0x8260, "PDO COB-ID collision"},
  {0x9000, "External error"},
  {0x9100, "Additional modules error"},
};

constexpr EmcyText kToolsBoardTexts[] = {
  {0x2310, "Motor overcurrent"},
  {0x2320, "Motor overcurrent channel 2"},
  {0x5000, "Motor hardware fault"},
  {0x5010, "Motor communication fault"},
  {0x6010, "Motor FAULT (CiA402 fault state)"},
  {0x6020, "Servo communication fault"},
  {0xFF01, "Emergency stop"},
  {0xFF02, "Motor heartbeat timeout"},
  {0xFF03, "Motor TPDO lost"},
  {0xFF04, "CAN bus off"},
};

constexpr EmcyText kSelfCleanBoardTexts[] = {
  {0x2000, "Overcurrent"},
  {0x2010, "Motor overcurrent"},
  {0x2100, "Earth fault / PE4 emergency"},
  {0xFF01, "Emergency stop (PE4)"},
  {0xFF02, "Emergency stop (NMT)"},
  {0xFF03, "Emergency stop (heartbeat timeout)"},
  {0xFF04, "Emergency stop (overcurrent)"},
};

constexpr EmcyText kPowerBoardTexts[] = {
  {0xFF01, "Emergency stop (DI)"},
};

// Indexed by the class, the top four bits of the code.
constexpr const char * kClassTexts[16] = {
  "Unknown EMCY error",
  "Generic error",
  "Current error",
  "Voltage error",
  "Temperature error",
  "Device hardware error",
  "Device software error",
  "Additional modules error",
  "Communication monitoring error",
  "External error",
  "Unknown EMCY error",
  "Unknown EMCY error",
  "Unknown EMCY error",
  "Unknown EMCY error",
  "Unknown EMCY error",
  "Device specific error",
};

// Classes of severity 2, one bit per class: 0x2, 0x5, 0x6, 0x8, 0x9 and 0xF.
constexpr uint16_t kSevereClassMask = 0x8364;

// Linear scan that returns the first row with an equal code, or nullptr when no row has it.
template<std::size_t N>
const char * find_text(const EmcyText (&table)[N], uint16_t code)
{
  for (const EmcyText & row : table) {
    if (row.code == code) {
      return row.text;
    }
  }
  return nullptr;
}

// Two board names share the self-clean table, and any unknown name uses the generic table.
const char * board_text(const std::string & board_name, uint16_t code)
{
  if (board_name == "tools_board") {
    return find_text(kToolsBoardTexts, code);
  }
  if (board_name == "selfclean_board" || board_name == "EVT1_SelfClean") {
    return find_text(kSelfCleanBoardTexts, code);
  }
  if (board_name == "power_board") {
    return find_text(kPowerBoardTexts, code);
  }
  return find_text(kGenericTexts, code);
}

}  // namespace

// For example, tools_board with 0x8130 misses its own table and never reaches the generic table.
// It falls back to class 8 and gives "Communication monitoring error (0x8130)".
std::string emcy_message(const std::string & board_name, uint16_t code)
{
  if (const char * text = board_text(board_name, code)) {
    return text;
  }
  char buffer[64];
  // The longest class text plus " (0xXXXX)" is 39 characters, well inside the 64-byte buffer, and
  // code >> 12 is always 0 to 15.
  std::snprintf(buffer, sizeof(buffer), "%s (0x%04X)", kClassTexts[code >> 12],
    static_cast<unsigned>(code));
  return buffer;
}

std::string emcy_mef_hex(const std::array<uint8_t, 5> & bytes)
{
  // Five two-digit bytes and four colons make 14 characters plus the terminator, within 16.
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%02x:%02x:%02x:%02x:%02x",
    bytes[0], bytes[1], bytes[2], bytes[3], bytes[4]);
  return buffer;
}

uint8_t emcy_severity_from_code(uint16_t code)
{
  if (code == 0) {
    return 0;
  }
  // For example, 0x2310 is class 2, whose bit is set, so it gives 2. 0x3000 is class 3, whose bit
  // is clear, so it gives 1. A nonzero code of class 0, such as 0x0001, also gives 1.
  return ((kSevereClassMask >> (code >> 12)) & 1U) ? 2 : 1;
}

}  // namespace velmarin_can_bridge
