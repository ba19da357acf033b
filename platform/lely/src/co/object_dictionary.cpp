/*
 * Holds CANopen object dictionary entries and the byte-level rules for them: objects and their
 * sub-objects live in two maps, and every value is a little-endian byte vector checked against its
 * data type. read and write apply the access, length, boolean and limit checks that SDO requests
 * need and report failures as SDO abort codes. set_raw and restore_defaults change values without
 * the access or limit checks. The free functions classify data types and convert between byte
 * vectors and integers.
 */
#include <lely/co/object_dictionary.hpp>
#include <lely/coapp/sdo_error.hpp>

namespace lely {
namespace co {

using canopen::SdoErrc;

bool is_known_type(uint16_t type) noexcept {
  // Codes 0x000E and 0x0017 fall in the gaps and are not accepted.
  return (type >= 0x0001 && type <= 0x000D) || type == 0x000F ||
         (type >= 0x0010 && type <= 0x0016) ||
         (type >= 0x0018 && type <= 0x001B);
}

std::size_t type_size(DataType type) noexcept {
  switch (type) {
    case DataType::BOOLEAN:
    case DataType::INTEGER8:
    case DataType::UNSIGNED8: return 1;
    case DataType::INTEGER16:
    case DataType::UNSIGNED16: return 2;
    case DataType::INTEGER24:
    case DataType::UNSIGNED24: return 3;
    case DataType::INTEGER32:
    case DataType::UNSIGNED32:
    case DataType::REAL32: return 4;
    case DataType::INTEGER40:
    case DataType::UNSIGNED40: return 5;
    case DataType::INTEGER48:
    case DataType::UNSIGNED48:
    case DataType::TIME_OF_DAY:
    case DataType::TIME_DIFF: return 6;
    case DataType::INTEGER56:
    case DataType::UNSIGNED56: return 7;
    case DataType::INTEGER64:
    case DataType::UNSIGNED64:
    case DataType::REAL64: return 8;
    case DataType::VISIBLE_STRING:
    case DataType::OCTET_STRING:
    case DataType::UNICODE_STRING:
    // Variable-length types report 0, which write and set_raw take to mean any length is allowed.
    case DataType::DOMAIN: return 0;
  }
  return 0;
}

bool is_signed_integer(DataType type) noexcept {
  switch (type) {
    case DataType::INTEGER8:
    case DataType::INTEGER16:
    case DataType::INTEGER24:
    case DataType::INTEGER32:
    case DataType::INTEGER40:
    case DataType::INTEGER48:
    case DataType::INTEGER56:
    case DataType::INTEGER64: return true;
    default: return false;
  }
}

bool is_unsigned_integer(DataType type) noexcept {
  switch (type) {
    case DataType::BOOLEAN:
    case DataType::UNSIGNED8:
    case DataType::UNSIGNED16:
    case DataType::UNSIGNED24:
    case DataType::UNSIGNED32:
    case DataType::UNSIGNED40:
    case DataType::UNSIGNED48:
    case DataType::UNSIGNED56:
    case DataType::UNSIGNED64: return true;
    default: return false;
  }
}

bool is_readable(Access access) noexcept { return access != Access::WO; }

bool is_writable(Access access) noexcept {
  return access == Access::WO || access == Access::RW ||
         access == Access::RWR || access == Access::RWW;
}

int64_t decode_signed(const std::vector<uint8_t>& bytes) noexcept {
  const uint64_t raw = decode_unsigned(bytes);
  const std::size_t n = bytes.size();
  // Empty input gives 0, and eight or more bytes are taken as a full 64-bit value with no
  // extension.
  if (n == 0 || n >= 8) return static_cast<int64_t>(raw);
  // Sign extension by xor-and-subtract: for one byte 0xFF, sign is 0x80 and (0xFF ^ 0x80) - 0x80 =
  // 0x7F - 0x80 = -1, while 0x7F stays 127.
  const uint64_t sign = uint64_t{1} << (8 * n - 1);
  return static_cast<int64_t>((raw ^ sign) - sign);
}

uint64_t decode_unsigned(const std::vector<uint8_t>& bytes) noexcept {
  uint64_t value = 0;
  // Bytes past the eighth are ignored, and byte 0 is least significant, so {0x34, 0x12} gives
  // 0x1234.
  const std::size_t n = bytes.size() < 8 ? bytes.size() : 8;
  for (std::size_t i = 0; i < n; ++i)
    value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

std::vector<uint8_t> encode_le(uint64_t value, std::size_t size) {
  std::vector<uint8_t> bytes(size);
  // For a size above 8 the extra bytes stay zero, since a 64-bit value has no more to give.
  for (std::size_t i = 0; i < size && i < 8; ++i)
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

void ObjectDictionary::add_object(uint16_t idx, std::string name,
                                  ObjectCode code) {
  // Re-adding an object drops all its sub-objects. The range key(idx, 0) to key(idx, 0xFF) covers
  // them only if keys order by index before sub-index.
  subs_.erase(subs_.lower_bound(key(idx, 0)), subs_.upper_bound(key(idx, 0xFF)));
  objects_[idx] = ObjectInfo{std::move(name), code};
}

void ObjectDictionary::add_sub(uint16_t idx, uint8_t subidx, SubObject sub) {
  // A sub-object added to an unknown index creates a nameless VAR object for it.
  if (!has_object(idx)) add_object(idx, "", ObjectCode::VAR);
  // The current value starts at the default, whatever value the caller passed.
  sub.value = sub.default_value;
  subs_[key(idx, subidx)] = std::move(sub);
}

bool ObjectDictionary::has_object(uint16_t idx) const noexcept {
  return objects_.count(idx) != 0;
}

const SubObject* ObjectDictionary::find(uint16_t idx,
                                        uint8_t subidx) const noexcept {
  auto it = subs_.find(key(idx, subidx));
  return it == subs_.end() ? nullptr : &it->second;
}

std::string ObjectDictionary::object_name(uint16_t idx) const {
  auto it = objects_.find(idx);
  return it == objects_.end() ? std::string() : it->second.name;
}

std::error_code ObjectDictionary::read(uint16_t idx, uint8_t subidx,
                                       std::vector<uint8_t>& out) const {
  // Errors are checked in this order, and on any error out is left as it was.
  if (!has_object(idx)) return SdoErrc::NO_OBJ;
  const SubObject* sub = find(idx, subidx);
  if (!sub) return SdoErrc::NO_SUB;
  if (!is_readable(sub->access)) return SdoErrc::NO_READ;
  out = sub->value;
  return {};
}

namespace {

// Compares a new value against the limits of an integer sub-object.
std::error_code check_limits(const SubObject& sub,
                             const std::vector<uint8_t>& value) {
  if (is_signed_integer(sub.type)) {
    const int64_t v = decode_signed(value);
    // Each limit is decoded with its own byte length, so limits and value may differ in size.
    // Non-integer types get no limit check.
    if (sub.low_limit && v < decode_signed(*sub.low_limit))
      return SdoErrc::PARAM_LO;
    if (sub.high_limit && v > decode_signed(*sub.high_limit))
      return SdoErrc::PARAM_HI;
  } else if (is_unsigned_integer(sub.type)) {
    const uint64_t v = decode_unsigned(value);
    if (sub.low_limit && v < decode_unsigned(*sub.low_limit))
      return SdoErrc::PARAM_LO;
    if (sub.high_limit && v > decode_unsigned(*sub.high_limit))
      return SdoErrc::PARAM_HI;
  }
  return {};
}

}  // namespace

std::error_code ObjectDictionary::write(uint16_t idx, uint8_t subidx,
                                        const uint8_t* data, std::size_t n) {
  if (!has_object(idx)) return SdoErrc::NO_OBJ;
  auto it = subs_.find(key(idx, subidx));
  if (it == subs_.end()) return SdoErrc::NO_SUB;
  SubObject& sub = it->second;
  if (!is_writable(sub.access)) return SdoErrc::NO_WRITE;
  const std::size_t size = type_size(sub.type);
  // Fixed-size types need an exact length: 3 bytes written to an UNSIGNED16 give TYPE_LEN_HI, and
  // 1 byte gives TYPE_LEN_LO.
  if (size != 0 && n > size) return SdoErrc::TYPE_LEN_HI;
  if (size != 0 && n < size) return SdoErrc::TYPE_LEN_LO;
  std::vector<uint8_t> value(data, data + n);
  // value[0] exists here because a BOOLEAN has size 1, so n is exactly 1.
  if (sub.type == DataType::BOOLEAN && value[0] > 1) return SdoErrc::PARAM_VAL;
  // The stored value changes only after every check passes.
  if (auto ec = check_limits(sub, value)) return ec;
  sub.value = std::move(value);
  return {};
}

bool ObjectDictionary::set_raw(uint16_t idx, uint8_t subidx,
                               const std::vector<uint8_t>& value) {
  // Skips the access and limit checks of write and needs only the sub-object, not has_object. A
  // fixed-size type still needs an exact length.
  auto it = subs_.find(key(idx, subidx));
  if (it == subs_.end()) return false;
  const std::size_t size = type_size(it->second.type);
  if (size != 0 && value.size() != size) return false;
  it->second.value = value;
  return true;
}

uint64_t ObjectDictionary::get_unsigned(uint16_t idx, uint8_t subidx,
                                        uint64_t fallback) const noexcept {
  const SubObject* sub = find(idx, subidx);
  if (!sub) return fallback;
  if (is_unsigned_integer(sub->type)) return decode_unsigned(sub->value);
  // Signed values come back in two's complement, so -1 reads as 0xFFFFFFFFFFFFFFFF, and any
  // non-integer type gives fallback.
  if (is_signed_integer(sub->type))
    return static_cast<uint64_t>(decode_signed(sub->value));
  return fallback;
}

void ObjectDictionary::restore_defaults(uint16_t first, uint16_t last) {
  // Covers indices first through last inclusive, with all sub-indices of each.
  auto end = subs_.upper_bound(key(last, 0xFF));
  for (auto it = subs_.lower_bound(key(first, 0)); it != end; ++it)
    it->second.value = it->second.default_value;
}

}  // namespace co
}  // namespace lely
