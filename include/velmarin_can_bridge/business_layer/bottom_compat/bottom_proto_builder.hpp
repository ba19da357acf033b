// Turns one device-data record into the part of robot.RobotInfo it reports.
#pragma once

#include <optional>
#include <string>

#include "robot/robot.pb.h"
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_proto_config.hpp"
#include "velmarin_can_bridge/common/types.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

/// Pure: no state besides its configuration, no I/O, no lock; safe on any
/// number of threads.
class BottomProtoBuilder
{
public:
  explicit BottomProtoBuilder(BottomProtoConfig config);

  /// A message holding only what the record's rule writes, or nothing when no
  /// rule claims the record or its rule finds nothing to write. The first
  /// rule whose board and device names match decides.
  std::optional<robot::RobotInfo> build_from_device_data(const DeviceData & data) const;

  const BottomProtoConfig & config() const {return config_;}

private:
  /// An integer, or a double rounded half away from zero; nothing for a
  /// string, a missing field, an empty name, or a double without an int64
  /// value.
  static std::optional<int64_t> get_field_int(const DeviceData & data, const std::string & name);
  /// A finite number; nothing for a string, a missing field, an empty name,
  /// NaN or an infinity.
  static std::optional<double> get_field_double(
    const DeviceData & data, const std::string & name);

  static std::optional<robot::RobotInfo> build_battery(
    const BottomProtoConfig & config, const DeviceData & data);
  static std::optional<robot::RobotInfo> build_water_levels(
    const BottomProtoConfig & config, const DeviceData & data);
  static std::optional<robot::RobotInfo> build_self_clean_inputs(
    const BottomProtoConfig & config, const DeviceData & data);
  static std::optional<robot::RobotInfo> build_power_inputs(
    const BottomProtoConfig & config, const DeviceData & data);
  static std::optional<robot::RobotInfo> build_self_clean_emergency(
    const BottomProtoConfig & config, const DeviceData & data);

  BottomProtoConfig config_;
};

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
