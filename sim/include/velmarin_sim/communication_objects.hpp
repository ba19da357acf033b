// Standard communication objects (0x1000-0x1FFF) of a simulated slave (CiA 301),
// with sensible defaults:
//   0x1000 device type, 0x1001 error register, 0x1003 pre-defined error field
//   (8 entries), 0x1010/0x1011 store and restore parameters ("save"/"load"
//   signatures; stored values survive resets), 0x1014 EMCY COB-ID (0x80+id),
//   0x1016 heartbeat consumer (4 entries, unused), 0x1017 heartbeat producer
//   time, 0x1018 identity (vendor, product, revision, serial), 0x1200 server SDO
//   parameter, 0x1400-0x1403/0x1600-0x1603 RPDO and 0x1800-0x1803/0x1A00-0x1A03
//   TPDO communication and mapping parameters with the COB-IDs of the predefined
//   connection set. A PDO without default mapping starts not valid (bit 31).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "velmarin_sim/frame.hpp"
#include "velmarin_sim/object_dictionary.hpp"
#include "velmarin_sim/pdo_mapping.hpp"

namespace velmarin_can_bridge::sim
{

/// Identity of a device (0x1000 and 0x1018).
struct DeviceIdentity
{
  uint32_t device_type = 0;
  uint32_t vendor_id = 0;
  uint32_t product_code = 0;
  uint32_t revision_number = 0;
  uint32_t serial_number = 0;
};

/// Power-on defaults of one PDO.
struct PdoDefaults
{
  std::vector<MappedObject> mapping;  ///< default mapping; empty: PDO starts not valid
  uint8_t transmission_type = 255;
  uint16_t inhibit_time_100us = 0;
  uint16_t event_timer_ms = 0;
  /// COB-ID without flags; 0: the predefined connection set's id for the node.
  uint32_t cob_id = 0;
  /// Valid at power-on; when unset, valid exactly when a mapping is given.
  std::optional<bool> valid;
};

/// Power-on defaults of the communication objects.
struct CommunicationDefaults
{
  DeviceIdentity identity;
  uint16_t heartbeat_ms = 0;  ///< 0x1017
  std::array<PdoDefaults, kPdoCount> rpdo{};
  std::array<PdoDefaults, kPdoCount> tpdo{};
};

/// The communication objects of node `node_id` with the given defaults.
ObjectTable communication_objects(uint8_t node_id, const CommunicationDefaults & defaults);

}  // namespace velmarin_can_bridge::sim
