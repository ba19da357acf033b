// Frame types and identifiers shared by every user of the CANopen master.
#pragma once

#include <array>
#include <cstdint>

namespace velmarin_can_bridge
{

/// One classic CAN data frame with an 11-bit COB-ID. Bytes at and beyond `len`
/// are 0 in every frame the master builds.
struct CanFrame
{
  uint32_t id = 0;
  uint8_t len = 0;  ///< 0 to 8
  uint8_t data[8] = {};
};

/// NMT command specifiers, as sent in byte 0 of an NMT frame (identifier 0).
/// Other CiA 301 specifiers (0x02 stop, 0x80 pre-operational, 0x81 reset node,
/// 0x82 reset communication) may be passed as values of this type as well.
enum class NmtCommand : uint8_t
{
  Start = 0x01,             ///< CiA 301 start remote node
  EnterPreOperational = 0x80,  ///< CiA 301 enter pre-operational
  EmergencyStop = 0x10,     ///< the robot's boards enter their emergency-stop state
  EmergencyRecover = 0x11,  ///< the robot's boards leave the emergency-stop state
};

/// COB-ID bases of TPDO 1..4 (node to master), indexed by PDO number - 1.
inline constexpr std::array<uint32_t, 4> kTpdoCobBase = {0x180, 0x280, 0x380, 0x480};
/// COB-ID bases of RPDO 1..4 (master to node), indexed by PDO number - 1.
inline constexpr std::array<uint32_t, 4> kRpdoCobBase = {0x200, 0x300, 0x400, 0x500};

/// The NMT frame {command, node} on identifier 0; node 0 addresses all nodes.
inline CanFrame make_nmt_frame(NmtCommand command, uint8_t node)
{
  CanFrame frame;
  frame.id = 0x000;
  frame.len = 2;
  frame.data[0] = static_cast<uint8_t>(command);
  frame.data[1] = node;
  return frame;
}

}  // namespace velmarin_can_bridge
