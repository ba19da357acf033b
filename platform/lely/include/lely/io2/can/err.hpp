// C++ names of the CAN controller states and bus errors.
#ifndef LELY_IO2_CAN_ERR_HPP_
#define LELY_IO2_CAN_ERR_HPP_

#include <lely/io2/can/err.h>

namespace lely {
namespace io {

/// The states of a CAN node.
enum class CanState : int {
  ACTIVE = CAN_STATE_ACTIVE,
  PASSIVE = CAN_STATE_PASSIVE,
  BUSOFF = CAN_STATE_BUSOFF,
  SLEEPING = CAN_STATE_SLEEPING,
  STOPPED = CAN_STATE_STOPPED
};

/// The errors seen on a CAN bus.
enum class CanError : int {
  BIT = CAN_ERROR_BIT,
  STUFF = CAN_ERROR_STUFF,
  CRC = CAN_ERROR_CRC,
  FORM = CAN_ERROR_FORM,
  ACK = CAN_ERROR_ACK,
  OTHER = CAN_ERROR_OTHER,
  NONE = 0
};

constexpr CanError operator~(CanError rhs) {
  return static_cast<CanError>(~static_cast<int>(rhs));
}
constexpr CanError operator&(CanError lhs, CanError rhs) {
  return static_cast<CanError>(static_cast<int>(lhs) & static_cast<int>(rhs));
}
constexpr CanError operator|(CanError lhs, CanError rhs) {
  return static_cast<CanError>(static_cast<int>(lhs) | static_cast<int>(rhs));
}

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_CAN_ERR_HPP_
