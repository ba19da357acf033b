// Settings of the bottom-compat command orchestrator, read once from the
// business node's parameters "bottom_compat_<field>" (defaults as given here).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmarin_can_bridge::business_layer::bottom_compat
{

struct BottomCompatConfig
{
  std::string power_board_name = "power_board";
  std::string self_clean_board_name = "selfclean_board";
  std::string arm_tool_board_name = "tools_board";  ///< carried, used by no command
  int64_t tools_clean_duty_to_rpm_scale = 50;       ///< rpm per duty unit
  std::vector<int64_t> tools_clean_motor_slots{1, 2, 3};
  std::vector<int64_t> clean_pump_channels{1, 2, 3};  ///< carried, used by no command
  std::vector<int64_t> dirty_pump_channels{4, 5, 3};  ///< carried, used by no command
  int64_t clean_pump_channel = 1;
  int64_t dirty_pump_channel = 2;
  int64_t hand_pump_channel = 3;
  std::vector<int64_t> clean_valve_bits{3, 4, 5};
  std::vector<int64_t> dirty_valve_bits{0, 1, 2};
  int64_t pump_valve_delay_ms = 1000;
  bool wheel_lock_value = true;
  bool wheel_unlock_value = false;
  uint8_t wheel_brake_sub_index = 1;
  uint8_t wheel_brake_bit_index = 5;
  uint8_t bumper_unlock_sub_index = 1;
  uint8_t bumper_unlock_bit_index = 7;
  bool tools_claw_enabled = true;  ///< also switches the claw emergency supervision on
  std::vector<int64_t> tools_claw_motor_slots{1, 2};
  int64_t tools_claw_poll_interval_ms = 200;
  int64_t tools_claw_timeout_ms = 6000;
  int64_t tools_claw_retry_count = 1;  ///< extra attempts
  int64_t tools_claw_retry_delay_ms = 500;
  bool tools_claw_emergency_recover_lower_enabled = true;
  int64_t tools_claw_emergency_recover_budget_ms = 20000;
  int64_t self_clean_emergency_bit = 0;  ///< for the robot-info builder only
};

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
