// CAN controller states and bus error flags.
#ifndef LELY_CAN_ERR_H_
#define LELY_CAN_ERR_H_

/// The states of a CAN node.
enum {
  /// Error active: the node takes part in bus communication.
  CAN_STATE_ACTIVE,
  /// Error passive: the node sends passive error flags.
  CAN_STATE_PASSIVE,
  /// Bus off: the node does not take part in bus communication.
  CAN_STATE_BUSOFF,
  /// The node is sleeping.
  CAN_STATE_SLEEPING,
  /// The node is stopped.
  CAN_STATE_STOPPED
};

/// The errors seen on a CAN bus (flags).
enum {
  /// A single bit error.
  CAN_ERROR_BIT = 1u << 0,
  /// A bit stuffing error.
  CAN_ERROR_STUFF = 1u << 1,
  /// A CRC sequence error.
  CAN_ERROR_CRC = 1u << 2,
  /// A form error.
  CAN_ERROR_FORM = 1u << 3,
  /// An acknowledgment error.
  CAN_ERROR_ACK = 1u << 4,
  /// Any other error.
  CAN_ERROR_OTHER = 1u << 5
};

#endif  // LELY_CAN_ERR_H_
