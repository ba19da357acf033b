// CAN frames.
#ifndef LELY_CAN_MSG_H_
#define LELY_CAN_MSG_H_

#include <cstdint>

/// The mask of the 11-bit identifier of a base-format frame.
#define CAN_MASK_BID UINT32_C(0x000007ff)
/// The mask of the 29-bit identifier of an extended-format frame.
#define CAN_MASK_EID UINT32_C(0x1fffffff)

/// The frame has a 29-bit (extended format) identifier.
#define CAN_FLAG_IDE 0x01
/// The frame is a remote frame.
#define CAN_FLAG_RTR 0x02

/// The largest payload of a classic CAN frame.
#define CAN_MAX_LEN 8
/// The size of the payload buffer of #can_msg.
#define CAN_MSG_MAX_LEN 8

/// A classic CAN frame.
struct can_msg {
  /// The identifier (11 bits, or 29 with #CAN_FLAG_IDE).
  uint_least32_t id;
  /// Any combination of #CAN_FLAG_IDE and #CAN_FLAG_RTR.
  uint_least8_t flags;
  /// The number of payload bytes (0 to 8).
  uint_least8_t len;
  /// The payload.
  uint_least8_t data[CAN_MSG_MAX_LEN];
};

/// The static initializer of a #can_msg.
#define CAN_MSG_INIT \
  { 0, 0, 0, { 0, 0, 0, 0, 0, 0, 0, 0 } }

#endif  // LELY_CAN_MSG_H_
