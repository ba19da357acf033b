/*
 * Turns three Bool topics into power_board power_control set_bit operations: arm, tool and chassis
 * power map to bits 0, 1 and 2 under sub-index 1. Each message is posted as work to a command lane
 * keyed by its topic name. A refusal or throw while posting is logged as a failure, and so is a
 * failed or throwing operation. None of these is propagated.
 */
#include "velmarin_can_bridge/business_layer/power_board/power_board_interfaces.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmarin_can_bridge::business_layer::power_board
{

namespace
{

constexpr char kTag[] = "power_board";
// This sub-index is used for every topic-driven write.
constexpr uint8_t kTopicSubIndex = 1;

}  // namespace

PowerBoardInterfaces::PowerBoardInterfaces(
  rclcpp::Node & node, std::shared_ptr<IBridgeGateway> gateway)
: node_(node),
  logger_(node.get_logger(), kTag, kTag, logging::read_bilingual_enabled(node)),
  gateway_(std::move(gateway))
{
  arm_power_sub_ = subscribe("/robot/power_board/arm_power", 0);
  tool_power_sub_ = subscribe("/robot/power_board/tool_power", 1);
  chassis_power_sub_ = subscribe("/robot/power_board/chassis_power", 2);
}

rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr PowerBoardInterfaces::subscribe(
  const std::string & topic, uint8_t bit_index)
{
  return node_.create_subscription<std_msgs::msg::Bool>(
    topic, rclcpp::SystemDefaultsQoS(),
    [this, topic, bit_index](std_msgs::msg::Bool::ConstSharedPtr msg) {
      const bool value = msg->data;
      std::optional<std::string> refusal;
      try {
        // Only the bool and the bit are captured, so the work does not depend on the message
        // object staying alive.
        refusal = command_lanes_.post(
          topic, [this, bit_index, value] {set_power_bit(kTopicSubIndex, bit_index, value);});
      } catch (const std::exception & e) {
        refusal = e.what();
      }
      if (refusal) {
        log_failure(kTopicSubIndex, bit_index, value, *refusal);
      }
    });
}

void PowerBoardInterfaces::set_power_bit(uint8_t sub_index, uint8_t bit_index, bool value)
{
  const char * value_text = value ? "1" : "0";
  // Bits 6 and 7 never reach the gateway; they are only logged as mocked. No subscription here
  // uses them, but set_power_bit itself accepts any bit index.
  if (bit_index == 6 || bit_index == 7) {
    logger_.warn(
      "power_set_bit_mocked",
      logging::Fields().kv("sub_index", sub_index).kv("bit_index", bit_index)
      .kv("value", value_text).str(),
      "power_control.set_bit 将被桥侧安全接管。",
      "power_control.set_bit will be safety-mocked by the bridge.", true);
    return;
  }
  // The payload is three bytes: sub-index, bit and value. For example, true on tool_power gives
  // {1, 1, 1}.
  const std::vector<uint8_t> payload = {sub_index, bit_index, static_cast<uint8_t>(value ? 1 : 0)};
  OperateResult result;
  try {
    result = gateway_->operate("power_board", "power_control", "set_bit", payload);
  } catch (const std::exception & e) {
    // The callback must not throw; an exception is a failure like any other.
    result = OperateResult{false, {}, e.what()};
  }
  if (!result.success) {
    log_failure(sub_index, bit_index, value, result.message);
  }
}

void PowerBoardInterfaces::log_failure(
  uint8_t sub_index, uint8_t bit_index, bool value, const std::string & reason)
{
  logger_.warn(
    "power_set_bit_failed",
    logging::Fields().kv("sub_index", sub_index).kv("bit_index", bit_index)
    .kv("value", value ? "1" : "0").kv("reason", reason).str(),
    "power_control.set_bit 执行失败。", "power_control.set_bit failed.", true);
}

}  // namespace velmarin_can_bridge::business_layer::power_board
