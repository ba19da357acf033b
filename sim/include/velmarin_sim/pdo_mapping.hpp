// PDO communication and mapping parameters of a simulated slave (CiA 301).
//
// RPDO n (1..4): communication 0x1400+n-1 (1 COB-ID, 2 transmission type,
// 3 inhibit time, 5 event timer), mapping 0x1600+n-1 (0 count, 1..8 entries).
// TPDO n: communication 0x1800+n-1, mapping 0x1A00+n-1, same layout; sub-index 5
// is the event timer in ms, 3 the inhibit time in 100 us.
// A mapping entry is (index << 16) | (sub-index << 8) | length in bits; the mapped
// values are packed bit by bit, little-endian, from bit 0 of byte 0.
//
// The validators enforce the reconfiguration procedure of CiA 301 as devices do:
// the mapping can only be changed while the PDO is not valid (COB-ID bit 31), its
// entries only while the count is 0, a new count must describe existing,
// accessible objects of at most 64 bits in total, and the CAN-ID of a valid PDO
// cannot be changed.
#pragma once

#include <cstdint>
#include <vector>

#include "velmarin_sim/object_dictionary.hpp"

namespace velmarin_can_bridge::sim
{

constexpr unsigned kPdoCount = 4;
constexpr uint16_t kRpdoCommBase = 0x1400;
constexpr uint16_t kRpdoMapBase = 0x1600;
constexpr uint16_t kTpdoCommBase = 0x1800;
constexpr uint16_t kTpdoMapBase = 0x1A00;
constexpr uint32_t kPdoNotValid = 0x80000000U;
constexpr uint32_t kPdoNoRtr = 0x40000000U;

enum class PdoDirection : uint8_t { Receive, Transmit };

/// One decoded mapping entry.
struct MappedObject
{
  uint16_t index = 0;
  uint8_t sub_index = 0;
  uint8_t bits = 0;

  uint32_t encode() const
  {
    return (uint32_t{index} << 16) | (uint32_t{sub_index} << 8) | bits;
  }
  static MappedObject decode(uint32_t entry)
  {
    return {static_cast<uint16_t>(entry >> 16), static_cast<uint8_t>(entry >> 8),
      static_cast<uint8_t>(entry)};
  }
  /// Indices 0x0001..0x0007 are the dummy entries of the basic data types.
  bool dummy() const { return index >= 0x0001 && index <= 0x0007; }
};

/// Communication and mapping parameter indices of PDO `number` (1-based).
uint16_t pdo_comm_index(PdoDirection direction, unsigned number);
uint16_t pdo_map_index(PdoDirection direction, unsigned number);

/// The active mapping of a PDO as its mapping parameter holds it.
std::vector<MappedObject> read_mapping(const ObjectDictionary & od, uint16_t map_index);
/// Total length in bits.
unsigned mapping_bits(const std::vector<MappedObject> & mapping);

/// Packs the mapped values (application view) into PDO bytes.
std::vector<uint8_t> pack_pdo(const ObjectDictionary & od,
  const std::vector<MappedObject> & mapping);
/// Unpacks PDO bytes into (object, value bytes) pairs, dummies skipped.
std::vector<std::pair<MappedObject, std::vector<uint8_t>>> unpack_pdo(
  const ObjectDictionary & od, const std::vector<MappedObject> & mapping,
  const std::vector<uint8_t> & data);

/// Installs the validators of every PDO parameter object present in `od`.
void install_pdo_validators(ObjectDictionary & od);

}  // namespace velmarin_can_bridge::sim
