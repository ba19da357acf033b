/*
 * Builds the standard communication entries for one node: device type, error register and history,
 * store and restore, EMCY and SDO COB-IDs, heartbeat producer and consumers, identity, and the
 * receive and transmit PDO records. Node-dependent COB-IDs come from fixed bases plus the node ID,
 * and all other values come from the defaults.
 */
#include "velmarin_sim/communication_objects.hpp"

namespace velmarin_can_bridge::sim
{

namespace
{

// Sets how many history sub-indexes 0x1003 gets; EmcyProducer finds this depth by probing the
// dictionary.
constexpr uint8_t kErrorFieldDepth = 8;
constexpr uint8_t kMappingEntries = 8;
constexpr uint8_t kConsumerEntries = 4;

// Adds a communication record with sub-indexes 0 to 5 and a mapping record with eight entries. The
// default COB-ID is base + 0x100 × (number − 1) + node ID, so node 5's second transmit PDO gets
// kTpdo1 + 0x105.
void add_pdo(ObjectTable & table, PdoDirection direction, unsigned number, uint8_t node_id,
  const PdoDefaults & pdo)
{
  const uint16_t comm = pdo_comm_index(direction, number);
  const uint16_t map = pdo_map_index(direction, number);
  const uint32_t base = direction == PdoDirection::Transmit ? cob::kTpdo1 : cob::kRpdo1;
  uint32_t cob_id = pdo.cob_id != 0 ? pdo.cob_id : base + 0x100 * (number - 1) + node_id;
  // Without an explicit setting, a PDO is valid only if it has mappings; otherwise the not-valid
  // flag is set in its COB-ID.
  if (!pdo.valid.value_or(!pdo.mapping.empty())) {
    cob_id |= kPdoNotValid;
  }
  using A = Access;
  using T = DataType;
  table.push_back(ObjectSpec::integer(comm, 0, T::Unsigned8, A::Const, 5, "highest sub-index"));
  table.push_back(ObjectSpec::integer(comm, 1, T::Unsigned32, A::ReadWrite, cob_id, "COB-ID"));
  table.push_back(ObjectSpec::integer(comm, 2, T::Unsigned8, A::ReadWrite,
    pdo.transmission_type, "transmission type"));
  table.push_back(ObjectSpec::integer(comm, 3, T::Unsigned16, A::ReadWrite,
    pdo.inhibit_time_100us, "inhibit time"));
  table.push_back(ObjectSpec::integer(comm, 4, T::Unsigned8, A::ReadWrite, 0, "reserved"));
  table.push_back(ObjectSpec::integer(comm, 5, T::Unsigned16, A::ReadWrite,
    pdo.event_timer_ms, "event timer"));
  table.push_back(ObjectSpec::integer(map, 0, T::Unsigned8, A::ReadWrite,
    static_cast<int64_t>(pdo.mapping.size()), "number of mapped objects"));
  for (uint8_t i = 0; i < kMappingEntries; ++i) {
    // Slots beyond the configured mappings are zero, and sub-index 0 holds the real count.
    const uint32_t entry = i < pdo.mapping.size() ? pdo.mapping[i].encode() : 0;
    table.push_back(ObjectSpec::integer(map, static_cast<uint8_t>(i + 1), T::Unsigned32,
      A::ReadWrite, entry, "mapped object"));
  }
}

}  // namespace

// The number-of-errors entry is writable so it can be cleared, while the history fields themselves
// are read-only.
ObjectTable communication_objects(uint8_t node_id, const CommunicationDefaults & defaults)
{
  using A = Access;
  using T = DataType;
  const DeviceIdentity & id = defaults.identity;
  ObjectTable table = {
    ObjectSpec::integer(0x1000, 0, T::Unsigned32, A::ReadOnly, id.device_type, "device type"),
    ObjectSpec::integer(0x1001, 0, T::Unsigned8, A::ReadOnly, 0, "error register"),
    ObjectSpec::integer(0x1003, 0, T::Unsigned8, A::ReadWrite, 0, "number of errors"),
    ObjectSpec::integer(0x1010, 0, T::Unsigned8, A::Const, 1, "highest sub-index"),
    ObjectSpec::integer(0x1010, 1, T::Unsigned32, A::ReadWrite, 1, "save all parameters"),
    ObjectSpec::integer(0x1011, 0, T::Unsigned8, A::Const, 1, "highest sub-index"),
    ObjectSpec::integer(0x1011, 1, T::Unsigned32, A::ReadWrite, 1,
      "restore all default parameters"),
    ObjectSpec::integer(0x1014, 0, T::Unsigned32, A::ReadWrite, cob::kEmcy + node_id,
      "COB-ID EMCY"),
    ObjectSpec::integer(0x1017, 0, T::Unsigned16, A::ReadWrite, defaults.heartbeat_ms,
      "producer heartbeat time"),
    ObjectSpec::integer(0x1018, 0, T::Unsigned8, A::Const, 4, "highest sub-index"),
    ObjectSpec::integer(0x1018, 1, T::Unsigned32, A::ReadOnly, id.vendor_id, "vendor-ID"),
    ObjectSpec::integer(0x1018, 2, T::Unsigned32, A::ReadOnly, id.product_code, "product code"),
    ObjectSpec::integer(0x1018, 3, T::Unsigned32, A::ReadOnly, id.revision_number,
      "revision number"),
    ObjectSpec::integer(0x1018, 4, T::Unsigned32, A::ReadOnly, id.serial_number,
      "serial number"),
    ObjectSpec::integer(0x1200, 0, T::Unsigned8, A::Const, 2, "highest sub-index"),
    ObjectSpec::integer(0x1200, 1, T::Unsigned32, A::ReadOnly, cob::kSdoRx + node_id,
      "COB-ID client to server"),
    ObjectSpec::integer(0x1200, 2, T::Unsigned32, A::ReadOnly, cob::kSdoTx + node_id,
      "COB-ID server to client"),
  };
  table.push_back(ObjectSpec::integer(0x1016, 0, T::Unsigned8, A::Const, kConsumerEntries,
    "highest sub-index"));
  for (uint8_t i = 1; i <= kConsumerEntries; ++i) {
    table.push_back(ObjectSpec::integer(0x1016, i, T::Unsigned32, A::ReadWrite, 0,
      "consumer heartbeat time"));
  }
  for (uint8_t i = 1; i <= kErrorFieldDepth; ++i) {
    table.push_back(ObjectSpec::integer(0x1003, i, T::Unsigned32, A::ReadOnly, 0,
      "standard error field"));
  }
  // Receive and transmit records are interleaved per number, and both default arrays are indexed n
  // − 1, so each must hold kPdoCount entries.
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    add_pdo(table, PdoDirection::Receive, n, node_id, defaults.rpdo[n - 1]);
    add_pdo(table, PdoDirection::Transmit, n, node_id, defaults.tpdo[n - 1]);
  }
  return table;
}

}  // namespace velmarin_can_bridge::sim
