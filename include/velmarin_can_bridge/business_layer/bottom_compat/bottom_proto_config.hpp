// Names, scales and bit positions with which device-data records become parts
// of the robot's state report.
#pragma once

#include <cstdint>
#include <string>

namespace velmarin_can_bridge::business_layer::bottom_compat
{

/// Bit settings: a negative bit means "no such input" or, where noted, "the
/// whole value counts". Bits above 62 test as clear.
struct BottomProtoConfig
{
  std::string power_board_name = "power_board";
  std::string self_clean_board_name = "selfclean_board";
  std::string battery_board_name = "power_board";
  std::string battery_device = "bms_tpdo";
  std::string power_analog_device = "analog_in";
  std::string self_clean_analog_device = "analog_in";
  std::string power_digital_device = "digital_in";
  std::string self_clean_digital_device = "digital_in";
  std::string self_clean_system_device = "system_status";
  std::string power_system_device = "digital_in";
  std::string battery_voltage_field = "bms_voltage";
  std::string battery_current_field = "bms_current";
  std::string battery_soc_field = "bms_soc";
  double battery_voltage_scale = 1.0;
  double battery_current_scale = 1.0;
  std::string clean_water_field = "ai_clean_water_pct";  ///< tried before "clean_water_level"
  std::string dirty_water_field = "ai_dirty_water_pct";  ///< tried before "dirty_water_level"
  double water_value_scale = 1.0;
  std::string digital_input_field = "di_value";           ///< fallback digital-input word
  std::string power_digital_input_field = "di_ch1";
  std::string power_dirty_tank_field = "di_ch2";
  std::string self_clean_digital_input_field = "di_value";
  std::string emergency_field = "emergency_stop";
  int64_t power_emergency_bit = -1;       ///< negative: the whole value counts
  bool power_emergency_active_low = false;
  int64_t self_clean_emergency_bit = 0;   ///< negative: the whole value counts
  int64_t power_bumper_mask = 0;          ///< 0 or less: no bumper
  bool power_bumper_active_low = false;
  int64_t tool_slot_1_bit = -1;
  int64_t tool_slot_2_bit = -1;
  int64_t tool_slot_3_bit = -1;
  bool tool_slot_active_low = false;
  int64_t power_dirty_tank_bit = -1;      ///< negative: the whole value counts
  bool power_dirty_tank_active_low = false;
  int64_t dirty_tank_bit = -1;
  int64_t bumper_bit = -1;
  int64_t power_button_bit = -1;
  bool power_button_active_low = true;
  int64_t pause_button_bit = -1;
  int64_t return_button_bit = -1;
};

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
