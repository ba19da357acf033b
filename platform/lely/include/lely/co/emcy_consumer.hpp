// The EMCY consumer (CiA 301, 7.2.7; object 0x1028 Emergency consumer: sub-
// index n holds the COB-ID on which node n sends its EMCY messages; bit 31
// set means the entry is not valid, bit 29 marks a 29-bit identifier).
//
// An EMCY message carries the error code (bytes 0-1, little-endian), the
// error register (byte 2) and five manufacturer-specific bytes (3-7); bytes
// missing from a short frame read as 0.
#ifndef LELY_CO_EMCY_CONSUMER_HPP_
#define LELY_CO_EMCY_CONSUMER_HPP_

#include <lely/can/msg.h>

#include <array>
#include <cstdint>
#include <map>

namespace lely {
namespace co {

/// One decoded EMCY message.
struct EmcyMessage {
  uint16_t eec{0};
  uint8_t er{0};
  uint8_t msef[5]{};
};

/// Decodes an EMCY frame; missing bytes read as 0.
EmcyMessage decode_emcy(const can_msg& msg) noexcept;

class EmcyConsumer {
 public:
  /// Sets the 0x1028 entry of node <b>id</b> (1..127).
  void configure(uint8_t id, uint32_t entry);

  /// Forgets every entry.
  void clear() noexcept;

  /// The node whose valid entry names the identifier of <b>msg</b>, or 0.
  uint8_t node_of(const can_msg& msg) const noexcept;

 private:
  void erase(uint8_t id) noexcept;

  std::array<uint8_t, 0x800> base_{};          // 11-bit COB-ID -> node-ID
  std::map<uint32_t, uint8_t> extended_;       // 29-bit COB-ID -> node-ID
};

}  // namespace co
}  // namespace lely

#endif  // LELY_CO_EMCY_CONSUMER_HPP_
