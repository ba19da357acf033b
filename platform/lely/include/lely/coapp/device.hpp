// The CANopen device description: the local object dictionary, read from an
// EDS or DCF (see lely/co/eds_reader.hpp), with the network-ID and node-ID.
#ifndef LELY_COAPP_DEVICE_HPP_
#define LELY_COAPP_DEVICE_HPP_

#include <lely/co/object_dictionary.hpp>
#include <lely/coapp/sdo_error.hpp>
#include <lely/coapp/type_traits.hpp>
#include <lely/util/mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace lely {
namespace canopen {

/**
 * The CANopen device description. Every access to the local object dictionary
 * honours the access type of the sub-object and checks that the C++ type
 * matches its CANopen data type; failures are SDO abort codes (thrown as
 * #lely::canopen::SdoError with node-ID 0 by the throwing forms).
 */
class Device {
 public:
  /**
   * Creates a device description from file.
   *
   * @param dcf_txt the path of the text EDS or DCF.
   * @param dcf_bin the path of a concise DCF; only an empty path is supported.
   * @param id      the node-ID (1..127, or 255 to take it from the DCF).
   * @param mutex   the mutex to lock while the dictionary is accessed, or
   *                null. It MUST be unlocked when a member function is called.
   *
   * @throws std::system_error if the file cannot be read or is malformed,
   * std::invalid_argument for a concise DCF or an invalid node-ID.
   */
  explicit Device(const ::std::string& dcf_txt,
                  const ::std::string& dcf_bin = "", uint8_t id = 0xff,
                  util::BasicLockable* mutex = nullptr);

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  virtual ~Device();

  /// Returns the network-ID (always 0: one network).
  uint8_t netid() const noexcept;

  /// Returns the node-ID.
  uint8_t id() const noexcept;

  /// Reads a local sub-object. @throws #lely::canopen::SdoError on error.
  template <class T>
  typename ::std::enable_if<is_canopen<T>::value, T>::type Read(
      uint16_t idx, uint8_t subidx) const {
    ::std::error_code ec;
    T value = Read<T>(idx, subidx, ec);
    if (ec) throw_sdo_error(0, idx, subidx, ec, "Read");
    return value;
  }

  /// Reads a local sub-object; on error stores the abort code in <b>ec</b>
  /// and returns an empty value.
  template <class T>
  typename ::std::enable_if<is_canopen<T>::value, T>::type Read(
      uint16_t idx, uint8_t subidx, ::std::error_code& ec) const {
    ::std::vector<uint8_t> bytes;
    ec = ReadBytes(idx, subidx, canopen_traits<T>::index,
                   !::std::is_arithmetic<T>::value, bytes);
    if (ec) return T{};
    return canopen_traits<T>::from_bytes(bytes.data(), bytes.size(), ec);
  }

  /// Writes a local sub-object. @throws #lely::canopen::SdoError on error.
  template <class T>
  typename ::std::enable_if<is_canopen<T>::value>::type Write(uint16_t idx,
                                                              uint8_t subidx,
                                                              const T& value) {
    ::std::error_code ec;
    Write(idx, subidx, value, ec);
    if (ec) throw_sdo_error(0, idx, subidx, ec, "Write");
  }

  /// Writes a local sub-object; on error stores the abort code in <b>ec</b>.
  template <class T>
  typename ::std::enable_if<is_canopen<T>::value>::type Write(
      uint16_t idx, uint8_t subidx, const T& value, ::std::error_code& ec) {
    const auto bytes = canopen_traits<T>::to_bytes(value);
    ec = WriteBytes(idx, subidx, canopen_traits<T>::index,
                    !::std::is_arithmetic<T>::value, bytes.data(),
                    bytes.size());
  }

  /// Writes a VISIBLE_STRING. @throws #lely::canopen::SdoError on error.
  void Write(uint16_t idx, uint8_t subidx, const char* value);
  void Write(uint16_t idx, uint8_t subidx, const char* value,
             ::std::error_code& ec);

  /// Writes an OCTET_STRING or DOMAIN. @throws #lely::canopen::SdoError on
  /// error.
  void Write(uint16_t idx, uint8_t subidx, const void* p, ::std::size_t n);
  void Write(uint16_t idx, uint8_t subidx, const void* p, ::std::size_t n,
             ::std::error_code& ec);

 protected:
  /// Invoked with the mutex held before a write through this class that has
  /// passed the access and type checks; a non-empty result (an SDO abort
  /// code) refuses the value. Services use it to check their objects.
  virtual ::std::error_code OnDictionaryCheck(uint16_t idx, uint8_t subidx,
                                              const uint8_t* p,
                                              ::std::size_t n) noexcept;

  /// Invoked with the mutex held after every successful write through this
  /// class; derived services use it to follow their configuration objects.
  virtual void OnDictionaryWrite(uint16_t idx, uint8_t subidx) noexcept;

  /// The dictionary itself; the caller holds the mutex.
  co::ObjectDictionary& dictionary() noexcept { return od_; }
  const co::ObjectDictionary& dictionary() const noexcept { return od_; }

 private:
  ::std::error_code ReadBytes(uint16_t idx, uint8_t subidx, uint16_t type,
                              bool byte_string,
                              ::std::vector<uint8_t>& out) const;
  ::std::error_code WriteBytes(uint16_t idx, uint8_t subidx, uint16_t type,
                               bool byte_string, const uint8_t* p,
                               ::std::size_t n);

  co::ObjectDictionary od_;
  uint8_t id_{0xff};
  util::BasicLockable* mutex_{nullptr};
};

}  // namespace canopen
}  // namespace lely

#endif  // LELY_COAPP_DEVICE_HPP_
