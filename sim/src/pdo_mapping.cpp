/*
 * Maps PDO numbers to their communication and mapping indices, reads mapping tables and packs or
 * unpacks PDO payloads bit by bit, least significant bit first. install_pdo_validators registers
 * validators on the receive and transmit PDO indices present in the dictionary. They refuse remote
 * communication writes that set extended frames, change a valid PDO's identifier or choose a
 * reserved transmission type. Mapping writes are allowed only while the PDO is not valid, entry
 * writes only while the count is zero, and a new count must cover existing, mappable entries of at
 * most 64 bits in total.
 */
#include "velmarin_sim/pdo_mapping.hpp"

#include <algorithm>

#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{

namespace
{

constexpr uint8_t kMaxMappedObjects = 8;
constexpr unsigned kMaxPdoBits = 64;

bool pdo_valid(const ObjectDictionary & od, uint16_t comm_index)
{
  // A PDO without sub-index 1 counts as not valid.
  return od.contains(comm_index, 1) && (od.get_uint(comm_index, 1) & kPdoNotValid) == 0;
}

uint32_t check_mapped_object(const ObjectDictionary & od, PdoDirection direction,
  const MappedObject & object)
{
  if (object.bits == 0) {
    return sdo_abort::kNotMappable;
  }
  // Dummy entries only skip bits in received data, so transmit mappings refuse them.
  if (object.dummy()) {
    return direction == PdoDirection::Receive ? sdo_abort::kNone : sdo_abort::kNotMappable;
  }
  const auto * entry = od.find(object.index, object.sub_index);
  if (entry == nullptr) {
    return sdo_abort::kNotMappable;
  }
  const Access access = entry->spec.access;
  const bool readable = access != Access::WriteOnly;
  const bool writable = access == Access::ReadWrite || access == Access::WriteOnly;
  if ((direction == PdoDirection::Transmit && !readable) ||
    (direction == PdoDirection::Receive && !writable))
  {
    return sdo_abort::kNotMappable;
  }
  const size_t fixed = fixed_size(entry->spec.type);
  // Variable-size objects may take up to the full 64 bits, while a 16-bit object may map at most
  // 16.
  const unsigned available = fixed != 0 ? static_cast<unsigned>(8 * fixed) : kMaxPdoBits;
  if (object.bits > available) {
    return sdo_abort::kNotMappable;
  }
  return sdo_abort::kNone;
}

void install_for(ObjectDictionary & od, PdoDirection direction, uint16_t comm, uint16_t map)
{
  if (od.contains_index(comm)) {
    // The validator holds a reference to the dictionary, so the dictionary must outlive it.
    od.add_validator(comm, [&od, direction, comm](uint16_t, uint8_t sub,
      const std::vector<uint8_t> & data) -> uint32_t {
        const auto value = from_le_bytes(data);
        if (sub == 1) {
          if (value & 0x20000000U) {  // extended frames are not supported
            return sdo_abort::kValueRange;
          }
          const auto old = od.get_uint(comm, 1);
          const bool was_valid = (old & kPdoNotValid) == 0;
          const bool stays_valid = (value & kPdoNotValid) == 0;
          // While the PDO stays valid its 11-bit identifier is fixed; to change it, first write a
          // value with kPdoNotValid set, then the new identifier.
          if (was_valid && stays_valid && (old & 0x7FF) != (value & 0x7FF)) {
            return sdo_abort::kValueRange;
          }
        } else if (sub == 2) {
          // Transmit PDOs accept types 252 and 253 but receive PDOs accept neither; values above
          // 253 pass in both directions.
          const bool reserved = direction == PdoDirection::Transmit ?
            (value >= 241 && value <= 251) : (value >= 241 && value <= 253);
          if (reserved) {
            return sdo_abort::kValueRange;
          }
        }
        return sdo_abort::kNone;
      });
  }
  if (od.contains_index(map)) {
    od.add_validator(map, [&od, direction, comm, map](uint16_t, uint8_t sub,
      const std::vector<uint8_t> & data) -> uint32_t {
        if (pdo_valid(od, comm)) {
          return sdo_abort::kUnsupportedAccess;
        }
        if (sub != 0) {
          // Entries can be rewritten only after the count has been set to zero.
          return od.get_uint(map, 0) != 0 ? sdo_abort::kUnsupportedAccess : sdo_abort::kNone;
        }
        const auto count = static_cast<uint8_t>(from_le_bytes(data));
        if (count > kMaxMappedObjects) {
          return sdo_abort::kValueRange;
        }
        unsigned bits = 0;
        // The new count is checked against entries already in the dictionary, so entries must be
        // written before the count is raised.
        for (uint8_t i = 1; i <= count; ++i) {
          if (!od.contains(map, i)) {
            return sdo_abort::kValueRange;
          }
          const auto object = MappedObject::decode(static_cast<uint32_t>(od.get_uint(map, i)));
          const uint32_t code = check_mapped_object(od, direction, object);
          if (code != sdo_abort::kNone) {
            return code;
          }
          bits += object.bits;
        }
        // E.g. four 16-bit entries total 64 bits and pass; adding an 8-bit entry gives 72 bits and
        // is refused.
        return bits > kMaxPdoBits ? sdo_abort::kMappingTooLong : sdo_abort::kNone;
      });
  }
}

}  // namespace

uint16_t pdo_comm_index(PdoDirection direction, unsigned number)
{
  const uint16_t base = direction == PdoDirection::Transmit ? kTpdoCommBase : kRpdoCommBase;
  // Numbers start at 1, so PDO 1 uses the base index itself.
  return static_cast<uint16_t>(base + (number - 1));
}

uint16_t pdo_map_index(PdoDirection direction, unsigned number)
{
  return static_cast<uint16_t>(pdo_comm_index(direction, number) + 0x200);
}

std::vector<MappedObject> read_mapping(const ObjectDictionary & od, uint16_t map_index)
{
  std::vector<MappedObject> mapping;
  if (!od.contains(map_index, 0)) {
    return mapping;
  }
  const auto count = static_cast<uint8_t>(od.get_uint(map_index, 0));
  // Reading stops at the first missing entry, so a count larger than the entries present yields a
  // shorter mapping.
  for (uint8_t i = 1; i <= count && od.contains(map_index, i); ++i) {
    mapping.push_back(MappedObject::decode(static_cast<uint32_t>(od.get_uint(map_index, i))));
  }
  return mapping;
}

unsigned mapping_bits(const std::vector<MappedObject> & mapping)
{
  unsigned bits = 0;
  for (const auto & object : mapping) {
    bits += object.bits;
  }
  return bits;
}

std::vector<uint8_t> pack_pdo(const ObjectDictionary & od,
  const std::vector<MappedObject> & mapping)
{
  // The payload is clipped at 64 bits and rounded up to whole bytes; e.g. 12 mapped bits give a
  // 2-byte payload whose top four bits are zero.
  const unsigned total = std::min(mapping_bits(mapping), kMaxPdoBits);
  std::vector<uint8_t> out((total + 7) / 8, 0);
  unsigned bit = 0;
  for (const auto & object : mapping) {
    uint64_t value = 0;
    // Objects absent from the dictionary pack as zero bits.
    if (const auto * entry = od.find(object.index, object.sub_index)) {
      value = from_le_bytes(entry->value);
    }
    for (unsigned i = 0; i < object.bits && bit < total; ++i, ++bit) {
      // Bit i of the value lands at payload position bit, least significant first within each
      // byte; widths above 64 are padded with zero bits.
      if (i < 64 && ((value >> i) & 1U)) {
        out[bit / 8] |= static_cast<uint8_t>(1U << (bit % 8));
      }
    }
  }
  return out;
}

std::vector<std::pair<MappedObject, std::vector<uint8_t>>> unpack_pdo(
  const ObjectDictionary & od, const std::vector<MappedObject> & mapping,
  const std::vector<uint8_t> & data)
{
  std::vector<std::pair<MappedObject, std::vector<uint8_t>>> values;
  unsigned bit = 0;
  for (const auto & object : mapping) {
    uint64_t value = 0;
    // bit also advances for dummy and missing objects, so they still take up their width in the
    // payload.
    for (unsigned i = 0; i < object.bits; ++i, ++bit) {
      // Bits past the end of the data read as zero, so a short frame yields zero-filled values
      // rather than an error.
      if (bit / 8 < data.size() && i < 64 && ((data[bit / 8] >> (bit % 8)) & 1U)) {
        value |= uint64_t{1} << i;
      }
    }
    if (object.dummy()) {
      continue;
    }
    const auto * entry = od.find(object.index, object.sub_index);
    if (entry == nullptr) {
      continue;
    }
    size_t size = fixed_size(entry->spec.type);
    if (size == 0) {
      // Variable-size targets get just enough bytes for the mapped width; e.g. 12 bits become 2
      // bytes.
      size = (object.bits + 7U) / 8U;
    }
    values.emplace_back(object, to_le_bytes(value, size));
  }
  return values;
}

void install_pdo_validators(ObjectDictionary & od)
{
  // install_for checks contains_index when it registers, so PDO objects must already be in the
  // dictionary when this runs.
  for (unsigned n = 1; n <= kPdoCount; ++n) {
    install_for(od, PdoDirection::Receive, pdo_comm_index(PdoDirection::Receive, n),
      pdo_map_index(PdoDirection::Receive, n));
    install_for(od, PdoDirection::Transmit, pdo_comm_index(PdoDirection::Transmit, n),
      pdo_map_index(PdoDirection::Transmit, n));
  }
}

}  // namespace velmarin_can_bridge::sim
