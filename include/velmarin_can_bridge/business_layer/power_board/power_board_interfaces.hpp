// Three power rails (arm, tool, chassis) switched by a Bool topic each; every
// message is one "set_bit" operation of the power board's "power_control"
// device. Outcomes show only in the log ("power_board").
//
// The callbacks run in the node's default callback group and block their
// executor thread until the gateway answers.
#pragma once

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>

#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"

#include <cstdint>
#include <memory>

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
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr subscribe(
    const std::string & topic, uint8_t bit_index);

  rclcpp::Node & node_;
  logging::EventLogger logger_;
  std::shared_ptr<IBridgeGateway> gateway_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr arm_power_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr tool_power_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr chassis_power_sub_;
};

}  // namespace velmarin_can_bridge::business_layer::power_board
