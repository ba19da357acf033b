// What a master wrote to a node by SDO, read back from the frames on the bus.
#pragma once

#include <cstdint>
#include <vector>

#include "node_manager/fake_node_master.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"

namespace velmarin_can_bridge::testing
{

/// The expedited SDO downloads a master made to `node`, in order. An attempt
/// the master itself aborted (its SDO time-out, before it tries again) is left
/// out, so that a retry under load does not count as a second write.
inline std::vector<SdoWrite> sdo_writes(const std::vector<can_msg> & frames, uint8_t node)
{
  std::vector<SdoWrite> writes;
  bool last_write_open = false;  // no other request to `node` since the last write
  for (const can_msg & msg : frames) {
    if (msg.id != 0x600u + node || msg.len != 8) {
      continue;
    }
    const uint16_t index = static_cast<uint16_t>(msg.data[1] | (msg.data[2] << 8));
    const uint8_t sub = msg.data[3];
    if (msg.data[0] == 0x80) {  // abort by the client
      if (last_write_open && writes.back().index == index && writes.back().sub == sub) {
        writes.pop_back();
      }
      last_write_open = false;
      continue;
    }
    last_write_open = false;
    if ((msg.data[0] >> 5) != 1 || (msg.data[0] & 0x03) != 0x03) {
      continue;
    }
    const std::size_t size = 4 - ((msg.data[0] >> 2) & 0x03);
    writes.push_back(SdoWrite{node, index, sub,
        std::vector<uint8_t>(msg.data + 4, msg.data + 4 + size)});
    last_write_open = true;
  }
  return writes;
}

}  // namespace velmarin_can_bridge::testing
