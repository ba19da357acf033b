// EMCY producer of a simulated slave (CiA 301).
//
// An emergency message is COB-ID 0x1014 (default 0x80+id) with 8 bytes: the error
// code (little-endian), the error register 0x1001 and five manufacturer-specific
// bytes. Raising an error sets the register (bit 0 generic plus the bit of the
// code's class unless a register value is given) and pushes the code onto the
// pre-defined error field 0x1003 (newest at sub-index 1); the code 0 is the error
// reset: register and error field are cleared.
//
// Codes of the robot's boards (device specific, 0xFFxx).
//
// Not thread-safe: the owning SlaveNode serialises all access.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "velmarin_sim/frame.hpp"
#include "velmarin_sim/object_dictionary.hpp"

namespace velmarin_can_bridge::sim
{

/// EMCY codes that the robot's boards send (the texts depend on the board).
namespace board_emcy
{
constexpr uint16_t kErrorReset = 0x0000;
constexpr uint16_t kEmergencyStop = 0xFF01;       ///< e-stop input / "Emergency stop"
constexpr uint16_t kEmergencyStopNmt = 0xFF02;    ///< self-clean: held by NMT 0x10
constexpr uint16_t kEmergencyStopHeartbeat = 0xFF03;
constexpr uint16_t kEmergencyStopOvercurrent = 0xFF04;
constexpr uint16_t kMotorFault = 0x6010;          ///< tools board: CiA 402 fault state
}  // namespace board_emcy

using ManufacturerBytes = std::array<uint8_t, 5>;

class EmcyProducer
{
public:
  /// Uses 0x1001 (required) and, when present, 0x1003 and 0x1014 of `od`.
  EmcyProducer(ObjectDictionary & od, uint8_t node_id);

  /// Updates 0x1001/0x1003 and returns the EMCY frame to send.
  Frame raise(uint16_t code, const ManufacturerBytes & mef = {},
    std::optional<uint8_t> error_register = std::nullopt);
  uint32_t cob_id() const;
  /// False when 0x1014 marks the EMCY as not valid (bit 31).
  bool enabled() const;

  /// Register bits of a code's class (bit 0 always, then current/voltage/... bits).
  static uint8_t register_bits_of(uint16_t code);

private:
  void push_error_field(uint16_t code, const ManufacturerBytes & mef);

  ObjectDictionary & od_;
  uint8_t node_id_;
};

}  // namespace velmarin_can_bridge::sim
