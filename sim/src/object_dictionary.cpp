/*
 * Stores object-dictionary entries keyed by index and sub-index, each with its spec, live value
 * and factory value, and offers byte-level and integer access to them. Application writes skip the
 * access-right check and the validators but still face the size check, while writes of any other
 * origin must also pass the access rights and the validators registered for the index. Every
 * successful write notifies that index's observers. The spec's value serves as the stored value
 * that reset_range restores; store_all copies live values into it and restore_factory copies
 * factory values into it.
 */
#include "velmarin_sim/object_dictionary.hpp"

#include <algorithm>
#include <cstdio>

#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{

namespace
{

std::string address_text(uint16_t index, uint8_t sub)
{
  char buf[16];
  // Produces text such as 0x1017:0 for error messages; 16 bytes hold the longest form.
  std::snprintf(buf, sizeof(buf), "0x%04X:%u", index, static_cast<unsigned>(sub));
  return buf;
}

bool is_signed(DataType type)
{
  return type == DataType::Integer8 || type == DataType::Integer16 ||
         type == DataType::Integer32 || type == DataType::Integer64;
}

// Fixed-size types get their default padded with zeros or truncated to the type size;
// variable-size types keep the given bytes unchanged.
std::vector<uint8_t> default_value_of(const ObjectSpec & spec)
{
  const size_t size = fixed_size(spec.type);
  if (size == 0) {
    return spec.value;
  }
  std::vector<uint8_t> value = spec.value;
  value.resize(size, 0);
  return value;
}

}  // namespace

size_t fixed_size(DataType type)
{
  switch (type) {
    case DataType::Boolean:
    case DataType::Integer8:
    case DataType::Unsigned8:
      return 1;
    case DataType::Integer16:
    case DataType::Unsigned16:
      return 2;
    case DataType::Unsigned24:
      return 3;
    case DataType::Integer32:
    case DataType::Unsigned32:
    case DataType::Real32:
      return 4;
    case DataType::Unsigned40:
      return 5;
    case DataType::Unsigned48:
      return 6;
    case DataType::Unsigned56:
      return 7;
    case DataType::Integer64:
    case DataType::Unsigned64:
    case DataType::Real64:
      return 8;
    case DataType::VisibleString:
    case DataType::OctetString:
    case DataType::Domain:
      return 0;
  }
  return 0;
}

DataType unsigned_type_of_size(size_t bytes)
{
  static const DataType kBySize[] = {DataType::Domain, DataType::Unsigned8,
    DataType::Unsigned16, DataType::Unsigned24, DataType::Unsigned32, DataType::Unsigned40,
    DataType::Unsigned48, DataType::Unsigned56, DataType::Unsigned64};
  // The byte count indexes the table, so 3 gives Unsigned24; zero and any count above eight give
  // Domain.
  return bytes <= 8 ? kBySize[bytes] : DataType::Domain;
}

std::vector<uint8_t> to_le_bytes(uint64_t v, size_t size)
{
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) {
    // Bytes past the eighth are zero because the value has only eight; e.g. 0x1234 with size 3
    // gives 34 12 00.
    out[i] = i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0;
  }
  return out;
}

uint64_t from_le_bytes(const uint8_t * bytes, size_t size)
{
  uint64_t v = 0;
  // At most eight bytes are read, least significant first; any further bytes are ignored.
  for (size_t i = 0; i < size && i < 8; ++i) {
    v |= uint64_t{bytes[i]} << (8 * i);
  }
  return v;
}

uint64_t from_le_bytes(const std::vector<uint8_t> & bytes)
{
  return from_le_bytes(bytes.data(), bytes.size());
}

ObjectSpec ObjectSpec::integer(uint16_t index, uint8_t sub, DataType type, Access access,
  int64_t v, std::string name)
{
  ObjectSpec spec;
  spec.index = index;
  spec.sub_index = sub;
  spec.type = type;
  spec.access = access;
  // Negative values are stored in two's complement cut to the type size; for variable-size types
  // fixed_size is 0, so the value comes out empty.
  spec.value = to_le_bytes(static_cast<uint64_t>(v), fixed_size(type));
  spec.name = std::move(name);
  return spec;
}

ObjectSpec ObjectSpec::string(uint16_t index, uint8_t sub, Access access,
  const std::string & text, std::string name)
{
  ObjectSpec spec;
  spec.index = index;
  spec.sub_index = sub;
  spec.type = DataType::VisibleString;
  spec.access = access;
  spec.value.assign(text.begin(), text.end());
  // Capacity, the largest size a later write may store, is at least kDefaultVariableCapacity and
  // never smaller than the initial text.
  spec.capacity = std::max(spec.value.size(), kDefaultVariableCapacity);
  spec.name = std::move(name);
  return spec;
}

ObjectSpec ObjectSpec::domain(uint16_t index, uint8_t sub, Access access,
  std::vector<uint8_t> bytes, std::string name)
{
  ObjectSpec spec;
  spec.index = index;
  spec.sub_index = sub;
  spec.type = DataType::Domain;
  spec.access = access;
  spec.value = std::move(bytes);
  spec.capacity = std::max(spec.value.size(), kDefaultVariableCapacity);
  spec.name = std::move(name);
  return spec;
}

ObjectDictionary::ObjectDictionary(const ObjectTable & table)
{
  for (const auto & spec : table) {
    insert(spec);
  }
}

void ObjectDictionary::insert(const ObjectSpec & spec)
{
  // The stored and factory copies both start from the padded default; inserting an existing
  // address replaces the earlier entry.
  Entry entry{spec, default_value_of(spec), {}};
  entry.spec.value = entry.value;
  entry.factory = entry.value;
  entries_[key(spec.index, spec.sub_index)] = std::move(entry);
}

bool ObjectDictionary::contains(uint16_t index, uint8_t sub) const
{
  return entries_.count(key(index, sub)) != 0;
}

bool ObjectDictionary::contains_index(uint16_t index) const
{
  // The index sits above an 8-bit sub-index in each key, so the first key at or after index:0
  // belongs to this index only if its upper bits match.
  auto it = entries_.lower_bound(key(index, 0));
  return it != entries_.end() && (it->first >> 8) == index;
}

const ObjectDictionary::Entry * ObjectDictionary::find(uint16_t index, uint8_t sub) const
{
  auto it = entries_.find(key(index, sub));
  return it == entries_.end() ? nullptr : &it->second;
}

ObjectDictionary::Entry * ObjectDictionary::find_mutable(uint16_t index, uint8_t sub)
{
  auto it = entries_.find(key(index, sub));
  return it == entries_.end() ? nullptr : &it->second;
}

const ObjectDictionary::Entry & ObjectDictionary::require(uint16_t index, uint8_t sub) const
{
  const Entry * entry = find(index, sub);
  if (entry == nullptr) {
    throw ObjectDictionaryError("no object " + address_text(index, sub));
  }
  return *entry;
}

uint32_t ObjectDictionary::check_read(uint16_t index, uint8_t sub, Origin origin) const
{
  const Entry * entry = find(index, sub);
  if (entry == nullptr) {
    // A missing sub-index of an existing index gets a different abort code than a missing index.
    return contains_index(index) ? sdo_abort::kNoSubIndex : sdo_abort::kNoObject;
  }
  // The application may read write-only objects.
  if (origin != Origin::Application && entry->spec.access == Access::WriteOnly) {
    return sdo_abort::kWriteOnly;
  }
  return sdo_abort::kNone;
}

uint32_t ObjectDictionary::read(uint16_t index, uint8_t sub, Origin origin,
  std::vector<uint8_t> & out) const
{
  const uint32_t abort = check_read(index, sub, origin);
  if (abort == sdo_abort::kNone) {
    out = find(index, sub)->value;
  }
  return abort;
}

uint32_t ObjectDictionary::check_write(uint16_t index, uint8_t sub, Origin origin,
  std::optional<size_t> size) const
{
  const Entry * entry = find(index, sub);
  if (entry == nullptr) {
    return contains_index(index) ? sdo_abort::kNoSubIndex : sdo_abort::kNoObject;
  }
  const Access access = entry->spec.access;
  if (origin != Origin::Application && (access == Access::ReadOnly || access == Access::Const)) {
    return sdo_abort::kReadOnly;
  }
  // With no size given, only existence and access are checked.
  if (!size) {
    return sdo_abort::kNone;
  }
  const size_t fixed = fixed_size(entry->spec.type);
  // Fixed-size types need the exact size: a 2-byte write to an Unsigned32 is too low and a 5-byte
  // one too high; variable-size types accept any size up to capacity, including empty.
  if (fixed != 0) {
    if (*size > fixed) {
      return sdo_abort::kLengthTooHigh;
    }
    if (*size < fixed) {
      return sdo_abort::kLengthTooLow;
    }
  } else if (*size > entry->spec.capacity) {
    return sdo_abort::kLengthTooHigh;
  }
  return sdo_abort::kNone;
}

uint32_t ObjectDictionary::write(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data,
  Origin origin)
{
  const uint32_t abort = check_write(index, sub, origin, data.size());
  if (abort != sdo_abort::kNone) {
    return abort;
  }
  // Validators run in registration order and the first refusal wins; they see the new data while
  // the dictionary still holds the old value.
  if (origin != Origin::Application) {
    auto it = validators_.find(index);
    if (it != validators_.end()) {
      for (const auto & validator : it->second) {
        const uint32_t code = validator(index, sub, data);
        if (code != sdo_abort::kNone) {
          return code;
        }
      }
    }
  }
  // check_write has already confirmed that the entry exists, so find_mutable finds it here.
  find_mutable(index, sub)->value = data;
  notify(index, sub, origin);
  return sdo_abort::kNone;
}

std::vector<uint8_t> ObjectDictionary::get(uint16_t index, uint8_t sub) const
{
  return require(index, sub).value;
}

void ObjectDictionary::require_fit(uint16_t index, uint8_t sub, size_t size) const
{
  // require throws for a missing object first, so check_write can only fail here on size.
  require(index, sub);
  if (check_write(index, sub, Origin::Application, size) != sdo_abort::kNone) {
    throw ObjectDictionaryError("value of " + std::to_string(size) +
      " bytes does not fit object " + address_text(index, sub));
  }
}

void ObjectDictionary::set(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data)
{
  require_fit(index, sub, data.size());
  write(index, sub, data, Origin::Application);
}

void ObjectDictionary::set_default(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data)
{
  set(index, sub, data);
  // The live value is set first, which notifies observers; then the stored and factory values are
  // set, so later resets and restore_factory return to these bytes.
  set_reset_value(index, sub, data);
}

void ObjectDictionary::set_reset_value(uint16_t index, uint8_t sub,
  const std::vector<uint8_t> & data)
{
  require_fit(index, sub, data.size());
  Entry * entry = find_mutable(index, sub);
  entry->spec.value = data;
  entry->factory = data;
}

int64_t ObjectDictionary::get_int(uint16_t index, uint8_t sub) const
{
  const Entry & entry = require(index, sub);
  const size_t size = std::min<size_t>(entry.value.size(), 8);
  uint64_t v = from_le_bytes(entry.value.data(), size);
  // Sign-extends short signed values: an Integer16 holding FF FF reads as 0xFFFF, bit 15 is set,
  // so the upper bits are filled and the result is -1.
  if (is_signed(entry.spec.type) && size > 0 && size < 8 && (v >> (8 * size - 1)) & 1U) {
    v |= ~uint64_t{0} << (8 * size);
  }
  return static_cast<int64_t>(v);
}

uint64_t ObjectDictionary::get_uint(uint16_t index, uint8_t sub) const
{
  const Entry & entry = require(index, sub);
  return from_le_bytes(entry.value);
}

void ObjectDictionary::set_int(uint16_t index, uint8_t sub, int64_t v)
{
  const Entry & entry = require(index, sub);
  size_t size = fixed_size(entry.spec.type);
  // Variable-size objects keep their current length, so an empty domain receives zero bytes.
  if (size == 0) {
    size = entry.value.size();
  }
  set(index, sub, to_le_bytes(static_cast<uint64_t>(v), size));
}

void ObjectDictionary::store_all()
{
  for (auto & [key, entry] : entries_) {
    // Only the stored values change; live values stay as they are and no observer is called.
    entry.spec.value = entry.value;
  }
}

void ObjectDictionary::restore_factory()
{
  for (auto & [key, entry] : entries_) {
    // Factory values become the stored values; live values stay as they are until reset_range
    // copies them over.
    entry.spec.value = entry.factory;
  }
}

void ObjectDictionary::reset_range(uint16_t first, uint16_t last)
{
  // Walks every entry from index first through index last inclusive, in key order.
  for (auto it = entries_.lower_bound(key(first, 0));
    it != entries_.end() && (it->first >> 8) <= last; ++it)
  {
    // Observers hear only of entries whose live value actually changes, and these are reported as
    // application writes.
    if (it->second.value != it->second.spec.value) {
      it->second.value = it->second.spec.value;
      notify(it->second.spec.index, it->second.spec.sub_index, Origin::Application);
    }
  }
}

void ObjectDictionary::add_validator(uint16_t index, Validator validator)
{
  validators_[index].push_back(std::move(validator));
}

void ObjectDictionary::add_observer(uint16_t index, Observer observer)
{
  observers_[index].push_back(std::move(observer));
}

void ObjectDictionary::notify(uint16_t index, uint8_t sub, Origin origin)
{
  auto it = observers_.find(index);
  if (it == observers_.end()) {
    return;
  }
  // Observers run synchronously in registration order, after the value has been stored.
  for (const auto & observer : it->second) {
    observer(index, sub, origin);
  }
}

}  // namespace velmarin_can_bridge::sim
