// C++ header of the CAN frame.
#ifndef LELY_IO2_CAN_MSG_HPP_
#define LELY_IO2_CAN_MSG_HPP_

#include <lely/can/msg.h>

#endif  // LELY_IO2_CAN_MSG_HPP_
