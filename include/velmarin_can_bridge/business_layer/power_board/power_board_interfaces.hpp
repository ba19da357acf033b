// Three power rails (arm, tool, chassis) switched by a Bool topic each; every
// message is one "set_bit" operation of the power board's "power_control"
// device. Outcomes show only in the log ("power_board").
//
// Each topic has a lane of its own (CommandLanes): its callback takes the
// message at once and the lane writes the bits, in the order they came, off
// the executor's threads; a message the lane refuses is logged as failed.
#pragma once

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>

#include "velmarin_can_bridge/business_layer/command_lanes.hpp"
#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace velmarin_can_bridge::business_layer::power_board
{

class PowerBoardInterfaces
{
public:
  /// Subscribes to "/robot/power_board/{arm,tool,chassis}_power"; sends nothing.
  PowerBoardInterfaces(rclcpp::Node & node, std::shared_ptr<IBridgeGateway> gateway);

  /// Writes `value` into bit `bit_index` of sub-index `sub_index`; bits 6 and
  /// 7 are left to the bridge's safety handling and only logged.
  void set_power_bit(uint8_t sub_index, uint8_t bit_index, bool value);

private:
  void log_failure(uint8_t sub_index, uint8_t bit_index, bool value, const std::string & reason);
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr subscribe(
    const std::string & topic, uint8_t bit_index);

  rclcpp::Node & node_;
  logging::EventLogger logger_;
  std::shared_ptr<IBridgeGateway> gateway_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr arm_power_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr tool_power_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr chassis_power_sub_;
  /// Last: stopped first when the interfaces go, it writes every bit taken
  /// while the gateway is still there.
  CommandLanes command_lanes_;
};

}  // namespace velmarin_can_bridge::business_layer::power_board
