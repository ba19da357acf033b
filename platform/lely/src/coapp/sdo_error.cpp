/*
 * Gives SDO abort codes their own std::error_category, whose messages come from a fixed table of
 * abort texts with a hex fallback. It also builds SdoError exceptions whose what() text carries
 * the node id, index and sub-index in hex. The constructors taking an int or a const char* all
 * funnel into two core constructors. sdo_errc() maps any error_code back to an abort code and
 * translates a few generic conditions. The exception helpers build an SdoError only when the code
 * belongs to the SDO category; any other code becomes a plain std::system_error without the object
 * address.
 */
#include <lely/coapp/sdo_error.hpp>

#include <cerrno>
#include <cstdio>
#include <new>

namespace lely {
namespace canopen {

namespace {

// The 32-bit code is cast to SdoErrc and matched against each listed abort. A value that matches
// no case leaves the switch and returns nullptr, which message() treats as unknown.
const char* abort_text(uint32_t code) noexcept {
  switch (static_cast<SdoErrc>(code)) {
    case SdoErrc::TOGGLE: return "Toggle bit not altered";
    case SdoErrc::TIMEOUT: return "SDO protocol timed out";
    case SdoErrc::NO_CS:
      return "Client/server command specifier not valid or unknown";
    case SdoErrc::BLK_SIZE: return "Invalid block size";
    case SdoErrc::BLK_SEQ: return "Invalid sequence number";
    case SdoErrc::BLK_CRC: return "CRC error";
    case SdoErrc::NO_MEM: return "Out of memory";
    case SdoErrc::NO_ACCESS: return "Unsupported access to an object";
    case SdoErrc::NO_READ: return "Attempt to read a write only object";
    case SdoErrc::NO_WRITE: return "Attempt to write a read only object";
    case SdoErrc::NO_OBJ:
      return "Object does not exist in the object dictionary";
    case SdoErrc::NO_PDO: return "Object cannot be mapped to the PDO";
    case SdoErrc::PDO_LEN:
      return "The number and length of the objects to be mapped would exceed "
             "the PDO length";
    case SdoErrc::PARAM: return "General parameter incompatibility reason";
    case SdoErrc::COMPAT:
      return "General internal incompatibility in the device";
    case SdoErrc::HARDWARE: return "Access failed due to a hardware error";
    case SdoErrc::TYPE_LEN:
      return "Data type does not match, length of service parameter does not "
             "match";
    case SdoErrc::TYPE_LEN_HI:
      return "Data type does not match, length of service parameter too high";
    case SdoErrc::TYPE_LEN_LO:
      return "Data type does not match, length of service parameter too low";
    case SdoErrc::NO_SUB: return "Sub-index does not exist";
    case SdoErrc::PARAM_VAL: return "Invalid value for parameter";
    case SdoErrc::PARAM_HI: return "Value of parameter written too high";
    case SdoErrc::PARAM_LO: return "Value of parameter written too low";
    case SdoErrc::PARAM_RANGE:
      return "Maximum value is less than minimum value";
    case SdoErrc::NO_SDO: return "Resource not available: SDO connection";
    case SdoErrc::ERROR: return "General error";
    case SdoErrc::DATA:
      return "Data cannot be transferred or stored to the application";
    case SdoErrc::DATA_CTL:
      return "Data cannot be transferred or stored to the application because "
             "of local control";
    case SdoErrc::DATA_DEV:
      return "Data cannot be transferred or stored to the application because "
             "of the present device state";
    case SdoErrc::NO_OD:
      return "Object dictionary dynamic generation fails or no object "
             "dictionary is present";
    case SdoErrc::NO_VAL: return "No data available";
  }
  // The switch has no default, so only codes missing from the cases above reach this line.
  return nullptr;
}

// SdoCategory() hands out one static instance. error_code equality compares categories by address,
// so a second instance would make equal codes compare unequal.
class SdoErrorCategory : public ::std::error_category {
 public:
  const char* name() const noexcept override { return "SDO"; }

  ::std::string message(int ev) const override {
    // The int is converted back to uint32_t modulo 2^32, so every abort code survives the round
    // trip through error_code, e.g. -1 becomes 0xFFFFFFFF.
    const char* text = abort_text(static_cast<uint32_t>(ev));
    if (text) return text;
    // The buffer holds 19 characters of text, at most 8 hex digits for an unsigned 32-bit value,
    // and the terminator: 28 bytes, within 32.
    char buf[32];
    ::std::snprintf(buf, sizeof(buf), "Unknown abort code %08X",
                    static_cast<unsigned>(ev));
    return buf;
  }
};

::std::string prefix(uint8_t id, uint16_t idx, uint8_t subidx) {
  // The result is at most 20 characters plus the terminator. For example id 0x05, index 0x1018 and
  // sub-index 1 give "SdoError: 05:1018:01".
  char buf[40];
  ::std::snprintf(buf, sizeof(buf), "SdoError: %02X:%04X:%02X",
                  static_cast<unsigned>(id), static_cast<unsigned>(idx),
                  static_cast<unsigned>(subidx));
  return buf;
}

::std::string prefix(uint8_t id, uint16_t idx, uint8_t subidx,
                     const ::std::string& what_arg) {
  // The caller's text comes first, e.g. "read: SdoError: 05:1018:01".
  return what_arg + ": " + prefix(id, idx, subidx);
}

}  // namespace

// This is the core constructor; the others delegate here or to the what_arg variant. It stores the
// address so that it can be read back after a catch.
SdoError::SdoError(uint8_t id, uint16_t idx, uint8_t subidx,
                   ::std::error_code ec)
    : ::std::system_error(ec, prefix(id, idx, subidx)),
      id_(id),
      idx_(idx),
      subidx_(subidx) {}

SdoError::SdoError(uint8_t id, uint16_t idx, uint8_t subidx,
                   ::std::error_code ec, const ::std::string& what_arg)
    : ::std::system_error(ec, prefix(id, idx, subidx, what_arg)),
      id_(id),
      idx_(idx),
      subidx_(subidx) {}

// Converts the C string and delegates to the std::string overload.
SdoError::SdoError(uint8_t id, uint16_t idx, uint8_t subidx,
                   ::std::error_code ec, const char* what_arg)
    : SdoError(id, idx, subidx, ec, ::std::string(what_arg)) {}

// A bare int is always taken as a code in the SDO category.
SdoError::SdoError(uint8_t id, uint16_t idx, uint8_t subidx, int ev)
    : SdoError(id, idx, subidx, ::std::error_code(ev, SdoCategory())) {}

SdoError::SdoError(uint8_t id, uint16_t idx, uint8_t subidx, int ev,
                   const ::std::string& what_arg)
    : SdoError(id, idx, subidx, ::std::error_code(ev, SdoCategory()),
               what_arg) {}

SdoError::SdoError(uint8_t id, uint16_t idx, uint8_t subidx, int ev,
                   const char* what_arg)
    : SdoError(id, idx, subidx, ::std::error_code(ev, SdoCategory()),
               what_arg) {}

// The function-local static is initialized once, thread-safely under C++11 and later, and lives
// until exit. Every call therefore returns the same address.
const ::std::error_category& SdoCategory() noexcept {
  static const SdoErrorCategory category;
  return category;
}

::std::error_code make_error_code(SdoErrc e) noexcept {
  // The code keeps the enum's numeric value, e.g. SdoErrc::TIMEOUT keeps its abort code unchanged.
  return {static_cast<int>(e), SdoCategory()};
}

::std::error_condition make_error_condition(SdoErrc e) noexcept {
  return {static_cast<int>(e), SdoCategory()};
}

// An empty code maps to 0, meaning no abort. SDO-category codes pass through unchanged. Other
// codes are compared against generic conditions, so a system-category timeout also yields TIMEOUT;
// cancellation maps to DATA_CTL and anything else maps to ERROR.
SdoErrc sdo_errc(::std::error_code ec) {
  if (!ec) return static_cast<SdoErrc>(0);
  if (ec.category() == SdoCategory()) return static_cast<SdoErrc>(ec.value());
  // Comparing with std::errc uses the code category's equivalence, not a raw value match.
  if (ec == ::std::errc::timed_out) return SdoErrc::TIMEOUT;
  if (ec == ::std::errc::not_enough_memory) return SdoErrc::NO_MEM;
  if (ec == ::std::errc::operation_canceled) return SdoErrc::DATA_CTL;
  return SdoErrc::ERROR;
}

::std::exception_ptr make_sdo_exception_ptr(uint8_t id, uint16_t idx,
                                            uint8_t subidx,
                                            ::std::error_code ec) noexcept {
  // Building the exception can throw, for instance allocating its string. Under noexcept, the
  // catch returns that exception instead, so the caller always gets a non-null pointer.
  try {
    if (ec.category() == SdoCategory())
      return ::std::make_exception_ptr(SdoError(id, idx, subidx, ec));
    // A non-SDO code drops id, index and sub-index; only the error code is kept.
    return ::std::make_exception_ptr(::std::system_error(ec));
  } catch (...) {
    return ::std::current_exception();
  }
}

::std::exception_ptr make_sdo_exception_ptr(
    uint8_t id, uint16_t idx, uint8_t subidx, ::std::error_code ec,
    const ::std::string& what_arg) noexcept {
  try {
    if (ec.category() == SdoCategory())
      return ::std::make_exception_ptr(
          SdoError(id, idx, subidx, ec, what_arg));
    return ::std::make_exception_ptr(::std::system_error(ec, what_arg));
  } catch (...) {
    return ::std::current_exception();
  }
}

::std::exception_ptr make_sdo_exception_ptr(uint8_t id, uint16_t idx,
                                            uint8_t subidx,
                                            ::std::error_code ec,
                                            const char* what_arg) noexcept {
  // The string conversion can throw bad_alloc; it is caught and returned like any other failure.
  try {
    return make_sdo_exception_ptr(id, idx, subidx, ec,
                                  ::std::string(what_arg));
  } catch (...) {
    return ::std::current_exception();
  }
}

// Uses the same category split as make_sdo_exception_ptr(), but throws directly.
void throw_sdo_error(uint8_t id, uint16_t idx, uint8_t subidx,
                     ::std::error_code ec) {
  if (ec.category() == SdoCategory()) throw SdoError(id, idx, subidx, ec);
  throw ::std::system_error(ec);
}

void throw_sdo_error(uint8_t id, uint16_t idx, uint8_t subidx,
                     ::std::error_code ec, const ::std::string& what_arg) {
  if (ec.category() == SdoCategory())
    throw SdoError(id, idx, subidx, ec, what_arg);
  throw ::std::system_error(ec, what_arg);
}

void throw_sdo_error(uint8_t id, uint16_t idx, uint8_t subidx,
                     ::std::error_code ec, const char* what_arg) {
  // Converts the C string and delegates to the std::string overload.
  throw_sdo_error(id, idx, subidx, ec, ::std::string(what_arg));
}

}  // namespace canopen
}  // namespace lely
