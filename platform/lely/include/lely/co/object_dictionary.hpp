// The object dictionary of a CANopen device (CiA 301, 7.4): objects addressed
// by a 16-bit index, each with one or more sub-objects addressed by an 8-bit
// sub-index, holding a typed value with an access type and, for numbers,
// optional limits. Values are stored as their CANopen little-endian bytes.
#ifndef LELY_CO_OBJECT_DICTIONARY_HPP_
#define LELY_CO_OBJECT_DICTIONARY_HPP_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace lely {
namespace co {

/// The static data types of CiA 301 (Table 44) that the dictionary stores.
enum class DataType : uint16_t {
  BOOLEAN = 0x0001,
  INTEGER8 = 0x0002,
  INTEGER16 = 0x0003,
  INTEGER32 = 0x0004,
  UNSIGNED8 = 0x0005,
  UNSIGNED16 = 0x0006,
  UNSIGNED32 = 0x0007,
  REAL32 = 0x0008,
  VISIBLE_STRING = 0x0009,
  OCTET_STRING = 0x000A,
  UNICODE_STRING = 0x000B,
  TIME_OF_DAY = 0x000C,
  TIME_DIFF = 0x000D,
  DOMAIN = 0x000F,
  INTEGER24 = 0x0010,
  REAL64 = 0x0011,
  INTEGER40 = 0x0012,
  INTEGER48 = 0x0013,
  INTEGER56 = 0x0014,
  INTEGER64 = 0x0015,
  UNSIGNED24 = 0x0016,
  UNSIGNED40 = 0x0018,
  UNSIGNED48 = 0x0019,
  UNSIGNED56 = 0x001A,
  UNSIGNED64 = 0x001B,
};

/// Returns true for the data types the dictionary knows.
bool is_known_type(uint16_t type) noexcept;

/// The size in bytes of a fixed-size type, or 0 for the variable-size ones
/// (strings and DOMAIN).
std::size_t type_size(DataType type) noexcept;

/// True for the signed integer types.
bool is_signed_integer(DataType type) noexcept;

/// True for BOOLEAN and the unsigned integer types.
bool is_unsigned_integer(DataType type) noexcept;

/// The access types of CiA 306.
enum class Access : uint8_t { RO, WO, RW, RWR, RWW, CONST };

bool is_readable(Access access) noexcept;
bool is_writable(Access access) noexcept;

/// One sub-object.
struct SubObject {
  std::string name;
  DataType type{DataType::UNSIGNED8};
  Access access{Access::RW};
  bool pdo_mapping{false};
  std::vector<uint8_t> value;
  std::vector<uint8_t> default_value;
  std::optional<std::vector<uint8_t>> low_limit;
  std::optional<std::vector<uint8_t>> high_limit;
};

/// The object codes of CiA 301 (Table 42) used by the dictionary.
enum class ObjectCode : uint8_t {
  DOMAIN = 0x02,
  DEFTYPE = 0x05,
  DEFSTRUCT = 0x06,
  VAR = 0x07,
  ARRAY = 0x08,
  RECORD = 0x09
};

/**
 * The dictionary. Not thread-safe: its owner serialises access. Checked
 * access (read(), write()) reports failures as SDO abort codes
 * (lely::canopen::SdoErrc); raw access serves the device's own services.
 */
class ObjectDictionary {
 public:
  /// Adds an object (replacing one with the same index and its sub-objects).
  void add_object(uint16_t idx, std::string name, ObjectCode code);
  /// Adds or replaces a sub-object of an existing object; the value starts
  /// as the default value.
  void add_sub(uint16_t idx, uint8_t subidx, SubObject sub);

  bool has_object(uint16_t idx) const noexcept;
  const SubObject* find(uint16_t idx, uint8_t subidx) const noexcept;
  /// The name of an object, empty when absent.
  std::string object_name(uint16_t idx) const;

  /// Reads a value with the access check of an SDO upload.
  std::error_code read(uint16_t idx, uint8_t subidx,
                       std::vector<uint8_t>& out) const;
  /// Writes a value with the access, size and limit checks of an SDO
  /// download. Fixed-size types take exactly their size.
  std::error_code write(uint16_t idx, uint8_t subidx, const uint8_t* data,
                        std::size_t n);

  /// Sets a value without checks (only the size of fixed-size types is
  /// enforced); false when the sub-object is absent or the size is wrong.
  bool set_raw(uint16_t idx, uint8_t subidx, const std::vector<uint8_t>& value);
  /// The value of an unsigned or signed integer sub-object of up to 64 bits
  /// as an unsigned number; <b>fallback</b> when absent or not an integer.
  uint64_t get_unsigned(uint16_t idx, uint8_t subidx,
                        uint64_t fallback = 0) const noexcept;

  /// Restores the default values of all sub-objects with an index in
  /// [first, last].
  void restore_defaults(uint16_t first, uint16_t last);

  /// Number of sub-objects.
  std::size_t size() const noexcept { return subs_.size(); }

 private:
  static uint32_t key(uint16_t idx, uint8_t subidx) noexcept {
    return (static_cast<uint32_t>(idx) << 8) | subidx;
  }

  struct ObjectInfo {
    std::string name;
    ObjectCode code;
  };

  std::map<uint16_t, ObjectInfo> objects_;
  std::map<uint32_t, SubObject> subs_;
};

/// Decodes a little-endian integer value of a known integer type, sign
/// extended for the signed types.
int64_t decode_signed(const std::vector<uint8_t>& bytes) noexcept;
uint64_t decode_unsigned(const std::vector<uint8_t>& bytes) noexcept;
/// Encodes the low <b>size</b> bytes of a value, little-endian.
std::vector<uint8_t> encode_le(uint64_t value, std::size_t size);

}  // namespace co
}  // namespace lely

#endif  // LELY_CO_OBJECT_DICTIONARY_HPP_
