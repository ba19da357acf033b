// The arm tools' settings, all taken from parameters of the business node
// once, when the arm-tools interfaces are built.
#pragma once

#include <rclcpp/rclcpp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velmarin_can_bridge::business_layer::arm_tools
{

/// What the orchestrator works from; copied, never changed after reading.
struct ArmToolsConfig
{
  std::string board_name = "tools_board";
  std::string tool_id_di_field = "di_value";
  int64_t tool_id_di_mask = 7;
  int64_t tool_id_unknown = 0;
  std::vector<int64_t> tool_id_map = {0, 1, 2, 3, 4, 5, 6, 7};
  /// 0: the generic servo-angle command drives servo0; otherwise servo1.
  int64_t default_servo_channel = 0;
  double servo0_angle_min_deg = -360.0;
  double servo0_angle_max_deg = 720.0;
  double servo1_angle_min_deg = 0.0;
  double servo1_angle_max_deg = 300.0;
  bool servo_auto_enable_on_angle = true;
  /// Always 1 ... 4096 once read.
  int64_t servo1_position_max = 1023;
  int64_t servo1_default_speed = 500;
  /// "default_servo": the tool position is servo0's; anything else: the motor's.
  std::string tool_status_pos_source = "motor";
  int64_t tool_grasp_open_val = 60;
  int64_t tool_grasp_close_val = 60;
  int64_t tool_grasp_open_direction = 1;
  int64_t tool_grasp_close_direction = -1;
  int64_t tool_grasp_open_delay_ms = 2000;
  int64_t tool_grasp_sleep_ms = 3000;
  /// Servo1 angles of the camera mask, on a fixed 0 ... 300 degree scale.
  double camera_mask_open_angle_deg = 6.0;
  double camera_mask_close_angle_deg = 67.0;
  /// Largest distance in servo1 steps at which the mask still counts as closed.
  double camera_mask_closed_tolerance = 20.0;
};

/// Names of the arm tools' topics and services.
struct ArmToolsTopicNames
{
  std::string tool_status_topic = "/robot/tool_status_topic";
  std::string ctrl_tool_service_name = "/robot/ctrl_tool_service";
  std::string servo_query_service_name = "/robot/servo_query_service";
  std::string motor_speed_topic = "/robot/servo_motor_ctrl_topic";
  std::string motor_angle_topic = "/robot/servo_ctrl_topic_new";
  std::string servo0_ctrl_topic = "/robot/servo0_ctrl_topic";
  std::string servo1_ctrl_topic = "/robot/servo1_ctrl_topic";
  std::string servo_torque_ctrl_topic = "/robot/servo_torque_ctrl_topic";
  std::string servo1_position_max_ctrl_topic = "/robot/servo1_position_max_ctrl_topic";
  std::string fill_light_ctrl_topic = "/robot/fill_light_ctrl_topic";
  std::string tool_grasp_enable_topic = "/robot/grasp_enable_topic";
  std::string tool_motor_query_topic = "/robot/tool_motor_query";
  std::string camera_mask_ctrl_topic = "/robot/camera_mask_ctrl";
  std::string camera_mask_status_topic = "/robot/camera_mask_status";
};

/// Everything read_arm_tools_settings gives back.
struct ArmToolsSettings
{
  ArmToolsConfig config;
  /// Fields that, once all seen, complete one tool status.
  std::vector<std::string> required_status_fields;
  ArmToolsTopicNames names;
};

/// Reads (declaring where absent) every arm-tools parameter except
/// "arm_tools_enabled", in a fixed order. A position maximum outside 1 ... 4096
/// is clamped with a warning on the node's logger.
/// @throws rclcpp::exceptions::InvalidParameterTypeException or
///   rclcpp::ParameterTypeException for a value of the wrong kind.
ArmToolsSettings read_arm_tools_settings(rclcpp::Node & node);

}  // namespace velmarin_can_bridge::business_layer::arm_tools
