// Conversion of the tools board's latest device records into the arm tool's
// state, its ToolStatus message and the servo query's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <velmarin_protocol/msg/tool_status.hpp>

#include "velmarin_can_bridge/common/types.hpp"

namespace velmarin_can_bridge::business_layer::arm_tools
{

/// The arm tool's state; a value whose field was not found is 0.
struct ArmToolStatusSnapshot
{
  bool valid = false;         ///< some record with at least one field was given
  int32_t tool_type = 0;
  double position = 0.0;      ///< the motor's, or servo0's with "default_servo"
  double velocity = 0.0;
  double motor_current = 0.0;  ///< raw / 1000
  double motor_voltage = 0.0;  ///< raw / 1000
  double temperature = 0.0;    ///< raw / 10
  double servo0_position = 0.0;
  double servo0_speed = 0.0;
  double servo1_position = 0.0;
  bool has_servo1_position = false;
  double servo1_speed = 0.0;
};

/// Pure and stateless after construction; safe on any number of threads.
class ArmToolStatusBuilder
{
public:
  using Records = std::vector<std::optional<DeviceData>>;

  ArmToolStatusBuilder(
    std::string tool_id_di_field, int64_t tool_id_di_mask, std::vector<int64_t> tool_id_map,
    int64_t tool_id_unknown, std::string tool_status_pos_source);

  /// `records` in priority order (an absent entry: no data yet); the first
  /// record holding a field answers for it.
  ArmToolStatusSnapshot build(const Records & records) const;

  /// Header left unstamped; validity and servo values are not carried.
  velmarin_protocol::msg::ToolStatus to_msg(const ArmToolStatusSnapshot & snapshot) const;

  /// "pos: <2 decimals>\nvel: <3>\ncurrent: <1>\nvoltage: 0.0\ntemperature: 0.0".
  std::string servo_query_message(double position, double velocity, double current) const;

  /// The first integer value of `name` in `records`; a double counts
  /// truncated toward zero, unless it has no integer value (NaN, infinite,
  /// beyond int64); strings and such doubles are skipped.
  static std::optional<int64_t> find_field_value(const Records & records, const std::string & name);

private:
  std::string tool_id_di_field_;
  int64_t tool_id_di_mask_;
  std::vector<int64_t> tool_id_map_;
  int64_t tool_id_unknown_;
  std::string tool_status_pos_source_;
};

}  // namespace velmarin_can_bridge::business_layer::arm_tools
