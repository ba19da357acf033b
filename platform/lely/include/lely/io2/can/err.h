// The error indication of a CAN channel.
#ifndef LELY_IO2_CAN_ERR_H_
#define LELY_IO2_CAN_ERR_H_

#include <lely/can/err.h>

/// An error indication: a controller state change or an error frame.
struct can_err {
  /// The state of the CAN node (#CAN_STATE_ACTIVE, #CAN_STATE_PASSIVE or #CAN_STATE_BUSOFF).
  int state;
  /// The bus errors (any combination of the CAN_ERROR_* flags).
  int error;
};

/// The static initializer of a #can_err.
#define CAN_ERR_INIT \
  { 0, 0 }

#endif  // LELY_IO2_CAN_ERR_H_
