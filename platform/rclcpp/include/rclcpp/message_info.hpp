/*
 * Wraps the rmw_message_info_t that comes with a received message and gives const and mutable
 * references to it.
 */
#ifndef RCLCPP__MESSAGE_INFO_HPP_
#define RCLCPP__MESSAGE_INFO_HPP_

#include "rmw/types.h"

namespace rclcpp
{

/// Information about a received message.
class MessageInfo
{
public:
  // Value-initialises the C struct, so every field starts zeroed.
  MessageInfo() : rmw_message_info_{} {}
  explicit MessageInfo(const rmw_message_info_t & rmw_message_info)
  : rmw_message_info_(rmw_message_info) {}

  const rmw_message_info_t & get_rmw_message_info() const {return rmw_message_info_;}
  rmw_message_info_t & get_rmw_message_info() {return rmw_message_info_;}

private:
  rmw_message_info_t rmw_message_info_;
};

}  // namespace rclcpp

#endif  // RCLCPP__MESSAGE_INFO_HPP_
