// The C++ types that stand for CANopen data types, and their conversion to
// and from the little-endian bytes of an SDO transfer.
#ifndef LELY_COAPP_TYPE_TRAITS_HPP_
#define LELY_COAPP_TYPE_TRAITS_HPP_

#include <lely/coapp/sdo_error.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace lely {
namespace canopen {

/// The CANopen data type codes (CiA 301, Table 44) of the supported types.
namespace co_type {
constexpr uint16_t BOOLEAN = 0x0001;
constexpr uint16_t INTEGER8 = 0x0002;
constexpr uint16_t INTEGER16 = 0x0003;
constexpr uint16_t INTEGER32 = 0x0004;
constexpr uint16_t UNSIGNED8 = 0x0005;
constexpr uint16_t UNSIGNED16 = 0x0006;
constexpr uint16_t UNSIGNED32 = 0x0007;
constexpr uint16_t REAL32 = 0x0008;
constexpr uint16_t VISIBLE_STRING = 0x0009;
constexpr uint16_t OCTET_STRING = 0x000A;
constexpr uint16_t DOMAIN = 0x000F;
constexpr uint16_t REAL64 = 0x0011;
constexpr uint16_t INTEGER64 = 0x0015;
constexpr uint16_t UNSIGNED64 = 0x001B;
}  // namespace co_type

namespace detail {

template <class T, uint16_t Index>
struct basic_traits {
  static constexpr uint16_t index = Index;

  static ::std::vector<uint8_t> to_bytes(const T& value) {
    using U = typename ::std::conditional<
        sizeof(T) == 1, uint8_t,
        typename ::std::conditional<
            sizeof(T) == 2, uint16_t,
            typename ::std::conditional<sizeof(T) == 4, uint32_t,
                                        uint64_t>::type>::type>::type;
    U raw;
    ::std::memcpy(&raw, &value, sizeof(T));
    ::std::vector<uint8_t> bytes(sizeof(T));
    for (::std::size_t i = 0; i < sizeof(T); ++i)
      bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(raw) >> (8 * i));
    return bytes;
  }

  static T from_bytes(const uint8_t* p, ::std::size_t n, ::std::error_code& ec) {
    T value{};
    if (n < sizeof(T)) {
      ec = SdoErrc::TYPE_LEN_LO;
      return value;
    }
    if (n > sizeof(T)) {
      ec = SdoErrc::TYPE_LEN_HI;
      return value;
    }
    uint64_t raw = 0;
    for (::std::size_t i = 0; i < sizeof(T); ++i)
      raw |= static_cast<uint64_t>(p[i]) << (8 * i);
    if (sizeof(T) == 1) {
      uint8_t r = static_cast<uint8_t>(raw);
      ::std::memcpy(&value, &r, 1);
    } else if (sizeof(T) == 2) {
      uint16_t r = static_cast<uint16_t>(raw);
      ::std::memcpy(&value, &r, 2);
    } else if (sizeof(T) == 4) {
      uint32_t r = static_cast<uint32_t>(raw);
      ::std::memcpy(&value, &r, 4);
    } else {
      ::std::memcpy(&value, &raw, 8);
    }
    ec.clear();
    return value;
  }
};

}  // namespace detail

/// Conversion of a C++ type to and from a CANopen value. Undefined for types
/// that do not stand for a CANopen type.
template <class T>
struct canopen_traits;

template <>
struct canopen_traits<bool> : detail::basic_traits<bool, co_type::BOOLEAN> {};
template <>
struct canopen_traits<int8_t> : detail::basic_traits<int8_t, co_type::INTEGER8> {};
template <>
struct canopen_traits<int16_t>
    : detail::basic_traits<int16_t, co_type::INTEGER16> {};
template <>
struct canopen_traits<int32_t>
    : detail::basic_traits<int32_t, co_type::INTEGER32> {};
template <>
struct canopen_traits<int64_t>
    : detail::basic_traits<int64_t, co_type::INTEGER64> {};
template <>
struct canopen_traits<uint8_t>
    : detail::basic_traits<uint8_t, co_type::UNSIGNED8> {};
template <>
struct canopen_traits<uint16_t>
    : detail::basic_traits<uint16_t, co_type::UNSIGNED16> {};
template <>
struct canopen_traits<uint32_t>
    : detail::basic_traits<uint32_t, co_type::UNSIGNED32> {};
template <>
struct canopen_traits<uint64_t>
    : detail::basic_traits<uint64_t, co_type::UNSIGNED64> {};
template <>
struct canopen_traits<float> : detail::basic_traits<float, co_type::REAL32> {};
template <>
struct canopen_traits<double> : detail::basic_traits<double, co_type::REAL64> {};

template <>
struct canopen_traits<::std::string> {
  static constexpr uint16_t index = co_type::VISIBLE_STRING;
  static ::std::vector<uint8_t> to_bytes(const ::std::string& value) {
    return ::std::vector<uint8_t>(value.begin(), value.end());
  }
  static ::std::string from_bytes(const uint8_t* p, ::std::size_t n,
                                  ::std::error_code& ec) {
    ec.clear();
    return ::std::string(reinterpret_cast<const char*>(p), n);
  }
};

template <>
struct canopen_traits<::std::vector<uint8_t>> {
  static constexpr uint16_t index = co_type::OCTET_STRING;
  static ::std::vector<uint8_t> to_bytes(const ::std::vector<uint8_t>& value) {
    return value;
  }
  static ::std::vector<uint8_t> from_bytes(const uint8_t* p, ::std::size_t n,
                                           ::std::error_code& ec) {
    ec.clear();
    return ::std::vector<uint8_t>(p, p + n);
  }
};

namespace detail {
template <class T, class = void>
struct has_canopen_traits : ::std::false_type {};
template <class T>
struct has_canopen_traits<T, ::std::void_t<decltype(canopen_traits<T>::index)>>
    : ::std::true_type {};
}  // namespace detail

/// True for the C++ types of the CANopen basic (fixed-size) types.
template <class T>
struct is_canopen_basic
    : ::std::integral_constant<bool, detail::has_canopen_traits<T>::value &&
                                         ::std::is_arithmetic<T>::value> {};

/// True for every C++ type that stands for a CANopen type.
template <class T>
struct is_canopen : detail::has_canopen_traits<T> {};

/// True when a value of CANopen type <b>type</b> can be read or written as
/// C++ type <b>T</b>: the same type, or byte strings for the string and
/// domain types.
template <class T>
constexpr bool is_canopen_same(uint16_t type) noexcept {
  if (type == canopen_traits<T>::index) return true;
  if (::std::is_arithmetic<T>::value) return false;
  return type == co_type::VISIBLE_STRING || type == co_type::OCTET_STRING ||
         type == co_type::DOMAIN;
}

}  // namespace canopen
}  // namespace lely

#endif  // LELY_COAPP_TYPE_TRAITS_HPP_
