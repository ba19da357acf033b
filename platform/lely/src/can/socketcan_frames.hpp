// Conversions between the kernel's CAN frames and the library's frames and
// error indications.
#ifndef LELY_SRC_CAN_SOCKETCAN_FRAMES_HPP_
#define LELY_SRC_CAN_SOCKETCAN_FRAMES_HPP_

#include <lely/can/msg.h>
#include <lely/io2/can/err.h>

#include <linux/can.h>
#include <linux/can/error.h>

#include <cstring>

namespace lely {
namespace io {
namespace detail {

// Expects msg.len to be at most 8, the size of frame.data. Extended identifiers keep 29 bits plus
// CAN_EFF_FLAG, standard ones keep 11 bits, and higher bits are dropped.
inline can_frame to_frame(const can_msg& msg) {
  can_frame frame{};
  frame.can_id = (msg.flags & CAN_FLAG_IDE) ? ((msg.id & CAN_MASK_EID) | CAN_EFF_FLAG)
                                            : (msg.id & CAN_MASK_BID);
  if (msg.flags & CAN_FLAG_RTR) frame.can_id |= CAN_RTR_FLAG;
  frame.can_dlc = msg.len;
  std::memcpy(frame.data, msg.data, msg.len);
  return frame;
}

inline can_msg to_msg(const can_frame& frame) {
  can_msg msg = CAN_MSG_INIT;
  if (frame.can_id & CAN_EFF_FLAG) {
    msg.id = frame.can_id & CAN_EFF_MASK;
    msg.flags |= CAN_FLAG_IDE;
  } else {
    msg.id = frame.can_id & CAN_SFF_MASK;
  }
  if (frame.can_id & CAN_RTR_FLAG) msg.flags |= CAN_FLAG_RTR;
  // Clamps the kernel's length byte so the copy never runs past msg.data.
  msg.len = frame.can_dlc > CAN_MAX_LEN ? CAN_MAX_LEN : frame.can_dlc;
  std::memcpy(msg.data, frame.data, msg.len);
  return msg;
}

// Translates a kernel error frame; `state` carries the controller state over
// from one error frame to the next.
inline can_err to_err(const can_frame& frame, int& state) {
  // Later checks override earlier ones: a frame with both CAN_ERR_BUSOFF and CAN_ERR_RESTARTED
  // leaves the state ACTIVE. A frame with none of these bits leaves the state as it was.
  if (frame.can_id & CAN_ERR_BUSOFF) state = CAN_STATE_BUSOFF;
  if (frame.can_id & CAN_ERR_RESTARTED) state = CAN_STATE_ACTIVE;
  if (frame.can_id & CAN_ERR_CRTL) {
    if (frame.data[1] & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE))
      state = CAN_STATE_PASSIVE;
#ifdef CAN_ERR_CRTL_ACTIVE
    // Compiled only where the kernel headers define this flag.
    if (frame.data[1] & CAN_ERR_CRTL_ACTIVE) state = CAN_STATE_ACTIVE;
#endif
  }
  int error = 0;
  if (frame.can_id & CAN_ERR_PROT) {
    if (frame.data[2] & (CAN_ERR_PROT_BIT | CAN_ERR_PROT_BIT0 | CAN_ERR_PROT_BIT1))
      error |= CAN_ERROR_BIT;
    if (frame.data[2] & CAN_ERR_PROT_FORM) error |= CAN_ERROR_FORM;
    if (frame.data[2] & CAN_ERR_PROT_STUFF) error |= CAN_ERROR_STUFF;
    // The CRC case is judged from the location byte, not the type byte.
    if (frame.data[3] == CAN_ERR_PROT_LOC_CRC_SEQ || frame.data[3] == CAN_ERR_PROT_LOC_CRC_DEL)
      error |= CAN_ERROR_CRC;
    // A protocol error of no recognised type still counts, as CAN_ERROR_OTHER. For example,
    // data[2] holding only CAN_ERR_PROT_FORM gives CAN_ERROR_FORM alone.
    if (!error) error |= CAN_ERROR_OTHER;
  }
  if (frame.can_id & CAN_ERR_ACK) error |= CAN_ERROR_ACK;
  if (frame.can_id & (CAN_ERR_TX_TIMEOUT | CAN_ERR_LOSTARB | CAN_ERR_TRX)) error |= CAN_ERROR_OTHER;
  return can_err{state, error};
}

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_CAN_SOCKETCAN_FRAMES_HPP_
