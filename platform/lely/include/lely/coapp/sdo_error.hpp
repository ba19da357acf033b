// SDO abort codes (CiA 301, 7.2.4.3.17) and the exception that carries them.
#ifndef LELY_COAPP_SDO_ERROR_HPP_
#define LELY_COAPP_SDO_ERROR_HPP_

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef ERROR
#undef ERROR
#endif

namespace lely {
namespace canopen {

/// The SDO abort codes.
enum class SdoErrc : uint32_t {
  /// Toggle bit not altered.
  TOGGLE = UINT32_C(0x05030000),
  /// SDO protocol timed out.
  TIMEOUT = UINT32_C(0x05040000),
  /// Client/server command specifier not valid or unknown.
  NO_CS = UINT32_C(0x05040001),
  /// Invalid block size (block mode only).
  BLK_SIZE = UINT32_C(0x05040002),
  /// Invalid sequence number (block mode only).
  BLK_SEQ = UINT32_C(0x05040003),
  /// CRC error (block mode only).
  BLK_CRC = UINT32_C(0x05040004),
  /// Out of memory.
  NO_MEM = UINT32_C(0x05040005),
  /// Unsupported access to an object.
  NO_ACCESS = UINT32_C(0x06010000),
  /// Attempt to read a write only object.
  NO_READ = UINT32_C(0x06010001),
  /// Attempt to write a read only object.
  NO_WRITE = UINT32_C(0x06010002),
  /// Object does not exist in the object dictionary.
  NO_OBJ = UINT32_C(0x06020000),
  /// Object cannot be mapped to the PDO.
  NO_PDO = UINT32_C(0x06040041),
  /// The number and length of the objects to be mapped would exceed the PDO
  /// length.
  PDO_LEN = UINT32_C(0x06040042),
  /// General parameter incompatibility reason.
  PARAM = UINT32_C(0x06040043),
  /// General internal incompatibility in the device.
  COMPAT = UINT32_C(0x06040047),
  /// Access failed due to a hardware error.
  HARDWARE = UINT32_C(0x06060000),
  /// Data type does not match, length of service parameter does not match.
  TYPE_LEN = UINT32_C(0x06070010),
  /// Data type does not match, length of service parameter too high.
  TYPE_LEN_HI = UINT32_C(0x06070012),
  /// Data type does not match, length of service parameter too low.
  TYPE_LEN_LO = UINT32_C(0x06070013),
  /// Sub-index does not exist.
  NO_SUB = UINT32_C(0x06090011),
  /// Invalid value for parameter (download only).
  PARAM_VAL = UINT32_C(0x06090030),
  /// Value of parameter written too high (download only).
  PARAM_HI = UINT32_C(0x06090031),
  /// Value of parameter written too low (download only).
  PARAM_LO = UINT32_C(0x06090032),
  /// Maximum value is less than minimum value (download only).
  PARAM_RANGE = UINT32_C(0x06090036),
  /// Resource not available: SDO connection.
  NO_SDO = UINT32_C(0x060a0023),
  /// General error.
  ERROR = UINT32_C(0x08000000),
  /// Data cannot be transferred or stored to the application.
  DATA = UINT32_C(0x08000020),
  /// Data cannot be transferred or stored because of local control.
  DATA_CTL = UINT32_C(0x08000021),
  /// Data cannot be transferred or stored because of the present device state.
  DATA_DEV = UINT32_C(0x08000022),
  /// No object dictionary is present.
  NO_OD = UINT32_C(0x08000023),
  /// No data available.
  NO_VAL = UINT32_C(0x08000024)
};

/**
 * The exception of a failed SDO request: a std::system_error whose code is the
 * abort code (category SdoCategory()), with the node-ID, index and sub-index
 * of the request.
 */
class SdoError : public ::std::system_error {
 public:
  SdoError(uint8_t id, uint16_t idx, uint8_t subidx, ::std::error_code ec);
  SdoError(uint8_t id, uint16_t idx, uint8_t subidx, ::std::error_code ec,
           const ::std::string& what_arg);
  SdoError(uint8_t id, uint16_t idx, uint8_t subidx, ::std::error_code ec,
           const char* what_arg);
  SdoError(uint8_t id, uint16_t idx, uint8_t subidx, int ev);
  SdoError(uint8_t id, uint16_t idx, uint8_t subidx, int ev,
           const ::std::string& what_arg);
  SdoError(uint8_t id, uint16_t idx, uint8_t subidx, int ev,
           const char* what_arg);

  /// Returns the node-ID.
  uint8_t id() const noexcept { return id_; }
  /// Returns the object index.
  uint16_t idx() const noexcept { return idx_; }
  /// Returns the object sub-index.
  uint8_t subidx() const noexcept { return subidx_; }

 private:
  uint8_t id_{0};
  uint16_t idx_{0};
  uint8_t subidx_{0};
};

/// Returns the error category of SDO abort codes.
const ::std::error_category& SdoCategory() noexcept;

/// Creates an error code holding an SDO abort code.
::std::error_code make_error_code(SdoErrc e) noexcept;

/// Creates an error condition holding an SDO abort code.
::std::error_condition make_error_condition(SdoErrc e) noexcept;

/// Returns the SDO abort code of an error code: the value itself for SDO
/// errors, a best match for system errors, SdoErrc::ERROR otherwise.
SdoErrc sdo_errc(::std::error_code ec);

/// Creates an exception pointer to an SdoError when <b>ec</b> is an SDO error,
/// else to a std::system_error.
::std::exception_ptr make_sdo_exception_ptr(uint8_t id, uint16_t idx,
                                            uint8_t subidx,
                                            ::std::error_code ec) noexcept;
::std::exception_ptr make_sdo_exception_ptr(
    uint8_t id, uint16_t idx, uint8_t subidx, ::std::error_code ec,
    const ::std::string& what_arg) noexcept;
::std::exception_ptr make_sdo_exception_ptr(uint8_t id, uint16_t idx,
                                            uint8_t subidx,
                                            ::std::error_code ec,
                                            const char* what_arg) noexcept;

/// Throws an SdoError when <b>ec</b> is an SDO error, else a std::system_error.
[[noreturn]] void throw_sdo_error(uint8_t id, uint16_t idx, uint8_t subidx,
                                  ::std::error_code ec);
[[noreturn]] void throw_sdo_error(uint8_t id, uint16_t idx, uint8_t subidx,
                                  ::std::error_code ec,
                                  const ::std::string& what_arg);
[[noreturn]] void throw_sdo_error(uint8_t id, uint16_t idx, uint8_t subidx,
                                  ::std::error_code ec, const char* what_arg);

}  // namespace canopen
}  // namespace lely

namespace std {
template <>
struct is_error_code_enum<::lely::canopen::SdoErrc> : true_type {};
}  // namespace std

#endif  // LELY_COAPP_SDO_ERROR_HPP_
