// Object dictionary of a simulated CANopen slave (CiA 301).
//
// Entries are addressed by (index, sub-index) and carry a data type, an access
// right and a value kept as little-endian bytes, exactly as they travel in SDO and
// PDO frames. Fixed-size types (BOOLEAN, INTEGERn, UNSIGNEDn, REALn) accept only
// writes of their exact size; VISIBLE_STRING, OCTET_STRING and DOMAIN hold any
// length up to their capacity, zero included.
//
// Access is checked by origin: SDO and RPDO writes need rw or wo, SDO reads need
// rw, ro or const; the application (the board's own models and tests) may read and
// write everything. Services veto SDO/RPDO writes through validators and react to
// committed writes through observers, both registered per index.
//
// Not thread-safe: the owning SlaveNode serialises all access.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace velmarin_can_bridge::sim
{

enum class DataType : uint8_t
{
  Boolean,
  Integer8,
  Integer16,
  Integer32,
  Integer64,
  Unsigned8,
  Unsigned16,
  Unsigned24,
  Unsigned32,
  Unsigned40,
  Unsigned48,
  Unsigned56,
  Unsigned64,
  Real32,
  Real64,
  VisibleString,
  OctetString,
  Domain,
};

/// Size in bytes of a fixed-size type; 0 for the variable-size ones.
size_t fixed_size(DataType type);
/// The unsigned type of the given size in bytes (1..8), else Domain.
DataType unsigned_type_of_size(size_t bytes);

enum class Access : uint8_t
{
  ReadWrite,
  ReadOnly,
  WriteOnly,
  Const,
};

/// Who accesses the dictionary; decides which access rights apply.
enum class Origin : uint8_t
{
  Sdo,          ///< a remote SDO client
  Pdo,          ///< a received RPDO
  Application,  ///< the board itself or a test: no access or validator checks
};

/// Capacity of a variable-size entry when none is given.
constexpr size_t kDefaultVariableCapacity = 1024;

/// One row of a dictionary table.
struct ObjectSpec
{
  uint16_t index = 0;
  uint8_t sub_index = 0;
  DataType type = DataType::Unsigned8;
  Access access = Access::ReadWrite;
  std::vector<uint8_t> value;  ///< default (power-on) value; empty: zeros of the type's size
  size_t capacity = kDefaultVariableCapacity;  ///< variable-size types only
  std::string name;

  /// An unsigned or signed integer entry holding `v` (little-endian, type's size).
  static ObjectSpec integer(uint16_t index, uint8_t sub, DataType type, Access access,
    int64_t v, std::string name = {});
  /// A VISIBLE_STRING entry holding `text` (no terminating NUL).
  static ObjectSpec string(uint16_t index, uint8_t sub, Access access, const std::string & text,
    std::string name = {});
  /// A DOMAIN entry holding `bytes`, possibly none.
  static ObjectSpec domain(uint16_t index, uint8_t sub, Access access,
    std::vector<uint8_t> bytes, std::string name = {});
};

using ObjectTable = std::vector<ObjectSpec>;

/// Error of an application-side access to an entry that does not exist or a value
/// of the wrong size.
class ObjectDictionaryError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

class ObjectDictionary
{
public:
  /// Checks an SDO or RPDO write before it is committed; returns an SDO abort
  /// code, 0 to accept.
  using Validator = std::function<uint32_t(uint16_t index, uint8_t sub,
      const std::vector<uint8_t> & data)>;
  /// Told after a write was committed (from any origin).
  using Observer = std::function<void(uint16_t index, uint8_t sub, Origin origin)>;

  struct Entry
  {
    ObjectSpec spec;              ///< spec.value: the value a reset restores (stored)
    std::vector<uint8_t> value;   ///< current value
    std::vector<uint8_t> factory; ///< value as built, for "restore default parameters"
  };

  ObjectDictionary() = default;
  explicit ObjectDictionary(const ObjectTable & table);

  /// Adds an entry or replaces the one at the same address (value reset to its default).
  void insert(const ObjectSpec & spec);
  bool contains(uint16_t index, uint8_t sub) const;
  bool contains_index(uint16_t index) const;
  const Entry * find(uint16_t index, uint8_t sub) const;

  /// Checks that `origin` may read the entry; the abort code or 0.
  uint32_t check_read(uint16_t index, uint8_t sub, Origin origin) const;
  /// Reads for `origin`; on refusal returns the abort code and leaves `out` alone.
  uint32_t read(uint16_t index, uint8_t sub, Origin origin, std::vector<uint8_t> & out) const;
  /// Checks existence, access and, when given, the size of a write (0 or an abort
  /// code); without a size only existence and access are checked.
  uint32_t check_write(uint16_t index, uint8_t sub, Origin origin,
    std::optional<size_t> size) const;
  /// Writes for `origin` (checks, validators, commit, observers); 0 or the abort code.
  uint32_t write(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data, Origin origin);

  /// Application access; throws ObjectDictionaryError for a missing entry or a
  /// fixed-size value of the wrong size.
  std::vector<uint8_t> get(uint16_t index, uint8_t sub) const;
  void set(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data);

  /// Integer view of an entry (little-endian, sign-extended for INTEGERn types).
  int64_t get_int(uint16_t index, uint8_t sub) const;
  uint64_t get_uint(uint16_t index, uint8_t sub) const;
  /// Stores `v` in the entry's own width.
  void set_int(uint16_t index, uint8_t sub, int64_t v);

  /// Changes an entry's power-on and factory value (and its current value); throws
  /// like set().
  void set_default(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data);
  /// Changes an entry's power-on and factory value only: the current value stays
  /// until a reset restores it. Throws like set().
  void set_reset_value(uint16_t index, uint8_t sub, const std::vector<uint8_t> & data);
  /// Makes every current value the one a reset restores ("save all parameters").
  void store_all();
  /// Makes the values as built the ones a reset restores again ("restore default
  /// parameters"); current values stay until the next reset.
  void restore_factory();
  /// Restores every entry with index in [first, last] to its default value; observers are told.
  void reset_range(uint16_t first, uint16_t last);

  void add_validator(uint16_t index, Validator validator);
  void add_observer(uint16_t index, Observer observer);

  const std::map<uint32_t, Entry> & entries() const { return entries_; }

  /// An entry's key in entries(): the index and the sub-index in one number.
  static uint32_t key(uint16_t index, uint8_t sub) { return (uint32_t{index} << 8) | sub; }

private:
  Entry * find_mutable(uint16_t index, uint8_t sub);
  const Entry & require(uint16_t index, uint8_t sub) const;
  /// require(), and that `size` bytes are a value the entry can hold.
  void require_fit(uint16_t index, uint8_t sub, size_t size) const;
  void notify(uint16_t index, uint8_t sub, Origin origin);

  std::map<uint32_t, Entry> entries_;
  std::unordered_map<uint16_t, std::vector<Validator>> validators_;
  std::unordered_map<uint16_t, std::vector<Observer>> observers_;
};

/// Little-endian encoding of the low `size` bytes of `v`.
std::vector<uint8_t> to_le_bytes(uint64_t v, size_t size);
/// Little-endian decoding of up to 8 bytes.
uint64_t from_le_bytes(const std::vector<uint8_t> & bytes);
uint64_t from_le_bytes(const uint8_t * bytes, size_t size);

}  // namespace velmarin_can_bridge::sim
