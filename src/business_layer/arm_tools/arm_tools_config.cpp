/*
 * Reads the arm-tools settings from node parameters into one bundle: the board and servo
 * configuration, the list of status fields that must all arrive before a status is published, and
 * the topic and service names. Every value goes through declare_or_get_business_param with the
 * struct field's existing value as the default, so the struct initialisers decide what an unset
 * parameter yields. Only the servo1 position maximum is range-checked here; it is clamped into
 * 1–4096 with a warning.
 */
#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_config.hpp"

#include "velmarin_can_bridge/business_layer/business_params.hpp"

namespace velmarin_can_bridge::business_layer::arm_tools
{

namespace
{

constexpr int64_t kServo1PositionMaxLow = 1;
constexpr int64_t kServo1PositionMaxHigh = 4096;

// Passes the field's current value as the parameter default and overwrites the field with whatever
// the node returns, whether newly declared or already set.
template<typename T>
void read_into(rclcpp::Node & node, const std::string & name, T & value)
{
  value = declare_or_get_business_param<T>(node, name, value);
}

// Clamps into 1–4096 and warns only when clamping happened; for example 5000 becomes 4096 and 0
// becomes 1, while 2048 returns early without any log.
void read_servo1_position_max(rclcpp::Node & node, int64_t & value)
{
  read_into(node, "arm_tools_servo1_position_max", value);
  // The read value is kept apart so the warning can show both the requested and the clamped
  // number.
  const int64_t read = value;
  if (read < kServo1PositionMaxLow) {
    value = kServo1PositionMaxLow;
  } else if (read > kServo1PositionMaxHigh) {
    value = kServo1PositionMaxHigh;
  } else {
    return;
  }
  RCLCPP_WARN(
    node.get_logger(), "arm_tools_servo1_position_max=%lld out of range (1-4096), clamping to %lld",
    static_cast<long long>(read), static_cast<long long>(value));
}

ArmToolsConfig read_config(rclcpp::Node & node)
{
  ArmToolsConfig c;
  read_into(node, "arm_tools_board_name", c.board_name);
  read_into(node, "arm_tools_tool_id_di_field", c.tool_id_di_field);
  read_into(node, "arm_tools_tool_id_di_mask", c.tool_id_di_mask);
  read_into(node, "arm_tools_tool_id_unknown", c.tool_id_unknown);
  read_into(node, "arm_tools_tool_id_map", c.tool_id_map);
  read_into(node, "arm_tools_default_servo_channel", c.default_servo_channel);
  read_into(node, "arm_tools_servo0_angle_min_deg", c.servo0_angle_min_deg);
  read_into(node, "arm_tools_servo0_angle_max_deg", c.servo0_angle_max_deg);
  read_into(node, "arm_tools_servo1_angle_min_deg", c.servo1_angle_min_deg);
  read_into(node, "arm_tools_servo1_angle_max_deg", c.servo1_angle_max_deg);
  read_into(node, "arm_tools_servo_auto_enable_on_angle", c.servo_auto_enable_on_angle);
  // The speed comes before the maximum and is never clamped here.
  read_into(node, "arm_tools_servo1_default_speed", c.servo1_default_speed);
  // Clamped here so the orchestrator starts with a maximum that set_servo1_position_max would also
  // accept at run time.
  read_servo1_position_max(node, c.servo1_position_max);
  read_into(node, "arm_tools_tool_status_pos_source", c.tool_status_pos_source);
  read_into(node, "tool_grasp_open_val", c.tool_grasp_open_val);
  read_into(node, "tool_grasp_close_val", c.tool_grasp_close_val);
  read_into(node, "tool_grasp_open_direction", c.tool_grasp_open_direction);
  read_into(node, "tool_grasp_close_direction", c.tool_grasp_close_direction);
  read_into(node, "tool_grasp_open_delay_ms", c.tool_grasp_open_delay_ms);
  read_into(node, "tool_grasp_sleep_ms", c.tool_grasp_sleep_ms);
  read_into(node, "camera_mask_open_angle_deg", c.camera_mask_open_angle_deg);
  read_into(node, "camera_mask_close_angle_deg", c.camera_mask_close_angle_deg);
  read_into(node, "camera_mask_closed_tolerance", c.camera_mask_closed_tolerance);
  return c;
}

// Collects the topic and service names ArmToolsInterfaces uses when it creates its publishers,
// subscriptions and services; none of them is checked here.
ArmToolsTopicNames read_names(rclcpp::Node & node)
{
  ArmToolsTopicNames n;
  read_into(node, "tool_status_topic", n.tool_status_topic);
  read_into(node, "ctrl_tool_service_name", n.ctrl_tool_service_name);
  read_into(node, "servo_query_service_name", n.servo_query_service_name);
  read_into(node, "motor_speed_topic", n.motor_speed_topic);
  read_into(node, "motor_angle_topic", n.motor_angle_topic);
  read_into(node, "servo0_ctrl_topic", n.servo0_ctrl_topic);
  read_into(node, "servo1_ctrl_topic", n.servo1_ctrl_topic);
  read_into(node, "servo_torque_ctrl_topic", n.servo_torque_ctrl_topic);
  read_into(node, "servo1_position_max_ctrl_topic", n.servo1_position_max_ctrl_topic);
  read_into(node, "fill_light_ctrl_topic", n.fill_light_ctrl_topic);
  read_into(node, "tool_grasp_enable_topic", n.tool_grasp_enable_topic);
  read_into(node, "tool_motor_query_topic", n.tool_motor_query_topic);
  read_into(node, "camera_mask_ctrl_topic", n.camera_mask_ctrl_topic);
  read_into(node, "camera_mask_status_topic", n.camera_mask_status_topic);
  return n;
}

}  // namespace

// Order matters: read_config runs before the required-fields parameter is declared. If the node
// already holds that parameter, the built default list is ignored and the stored list is used as
// is.
ArmToolsSettings read_arm_tools_settings(rclcpp::Node & node)
{
  ArmToolsSettings settings;
  settings.config = read_config(node);
  // The default list follows the identification field just read.
  settings.required_status_fields = declare_or_get_business_param<std::vector<std::string>>(
    node, "arm_tools_tool_status_required_fields",
    {"position_actual", "velocity_actual", settings.config.tool_id_di_field});
  settings.names = read_names(node);
  return settings;
}

}  // namespace velmarin_can_bridge::business_layer::arm_tools
