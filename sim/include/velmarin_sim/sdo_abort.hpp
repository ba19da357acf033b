// SDO abort codes of CiA 301 used by the simulated boards.
#pragma once

#include <cstdint>

namespace velmarin_can_bridge::sim::sdo_abort
{
constexpr uint32_t kNone = 0;
constexpr uint32_t kToggleNotAlternated = 0x05030000;
constexpr uint32_t kTimeout = 0x05040000;
constexpr uint32_t kUnknownCommand = 0x05040001;
constexpr uint32_t kInvalidBlockSize = 0x05040002;
constexpr uint32_t kInvalidSequence = 0x05040003;
constexpr uint32_t kCrcError = 0x05040004;
constexpr uint32_t kUnsupportedAccess = 0x06010000;
constexpr uint32_t kWriteOnly = 0x06010001;  ///< read of a write-only object
constexpr uint32_t kReadOnly = 0x06010002;   ///< write of a read-only or constant object
constexpr uint32_t kNoObject = 0x06020000;
constexpr uint32_t kNotMappable = 0x06040041;
constexpr uint32_t kMappingTooLong = 0x06040042;
constexpr uint32_t kParameterIncompatible = 0x06040043;
constexpr uint32_t kLengthMismatch = 0x06070010;
constexpr uint32_t kLengthTooHigh = 0x06070012;
constexpr uint32_t kLengthTooLow = 0x06070013;
constexpr uint32_t kNoSubIndex = 0x06090011;
constexpr uint32_t kValueRange = 0x06090030;
constexpr uint32_t kGeneralError = 0x08000000;
constexpr uint32_t kCannotStore = 0x08000020;  ///< data cannot be transferred or stored
constexpr uint32_t kDeviceState = 0x08000022;
}  // namespace velmarin_can_bridge::sim::sdo_abort
