// Texts and severities of CANopen emergency (EMCY) messages.
//
// Each board type defines its own error codes: the tools board and the
// self-clean board have tables of their own, the power board knows a single
// code, and every other board is read against the CiA 301 generic codes. A
// code missing from its board's table is described by its class (the top four
// bits) and the code itself. The functions keep no state; any thread may call
// them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velmarin_can_bridge
{

/// Text of an EMCY error code as the board named `board_name` defines it.
/// Unknown codes give "<class text> (0xNNNN)".
std::string emcy_message(const std::string & board_name, uint16_t code);

/// The five manufacturer-specific bytes as "xx:xx:xx:xx:xx" (lower case).
std::string emcy_mef_hex(const std::array<uint8_t, 5> & bytes);

/// Severity of an error code: 0 for an error reset, 2 for current, hardware,
/// software, communication, external and device-specific errors, 1 otherwise.
uint8_t emcy_severity_from_code(uint16_t code);

}  // namespace velmarin_can_bridge
