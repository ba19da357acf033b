// The CANopen master as seen by the per-board controllers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "velmarin_can_bridge/canopen/can_frame.hpp"

namespace velmarin_can_bridge
{

/// Abstract CANopen master. Every operation may be called from any thread and
/// concurrently; none throws for a bus or protocol failure, each reports
/// refusal or failure by returning false. The frame-writing operations return
/// false at once while the bus health flag is false.
///
/// SDO transfers block the caller: never call them on the master's event-loop
/// thread (any of its callbacks), where they could only end by time-out.
class ICanOpenStack
{
public:
  virtual ~ICanOpenStack() = default;

  /// Uploads index:sub_index from the node. True when at least one byte was
  /// read; `out` then holds exactly the uploaded bytes.
  virtual bool sdo_read(uint8_t node, uint16_t index, uint8_t sub_index,
    std::vector<uint8_t> & out) = 0;
  /// Downloads `data` to index:sub_index of the node; empty data is refused.
  virtual bool sdo_write(uint8_t node, uint16_t index, uint8_t sub_index,
    const std::vector<uint8_t> & data) = 0;
  /// Writes RPDO `pdo_number` (1..4) of the node: one frame with identifier
  /// kRpdoCobBase[pdo_number - 1] + node and the first `length` bytes.
  virtual bool send_rpdo(uint8_t node, uint8_t pdo_number,
    const std::array<uint8_t, 8> & data, uint8_t length) = 0;
  /// Writes the NMT frame {command, node}; node 0 addresses all nodes.
  virtual bool send_nmt(NmtCommand command, uint8_t node) = 0;
  /// Writes the NMT frame {0x10, 0}: every board enters emergency stop.
  virtual bool send_nmt_emergency_stop() = 0;
  /// Writes the NMT frame {0x11, 0}: every board leaves emergency stop.
  virtual bool send_nmt_emergency_recover() = 0;
  /// The bus health flag.
  virtual bool is_bus_ok() const = 0;
  /// Writes one frame as it is.
  virtual bool write_raw_frame(const CanFrame & frame) = 0;
};

}  // namespace velmarin_can_bridge
