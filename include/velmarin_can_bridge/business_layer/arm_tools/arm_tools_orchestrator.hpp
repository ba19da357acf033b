// The tool arm's commands as operations on the tools board's devices, and its
// status from the latest device data, both through the bridge gateway.
//
// Commands run on their topic's or service's lane thread (ArmToolsInterfaces)
// and block until the board answers. The
// motor mutex serialises the motor sequences (a grasp holds it through its
// waits, which the program's stop ends), the servo mutex the servo
// sequences; no operation holds both.
// board_name, status_snapshot, tool_status_message and camera_mask_closed
// take neither and may run on the thread that delivers device data.
#pragma once

#include <velmarin_protocol/msg/tool_status.hpp>

#include "velmarin_can_bridge/business_layer/arm_tools/arm_tool_status_builder.hpp"
#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_config.hpp"
#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/shutdown_wait.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmarin_can_bridge::business_layer::arm_tools
{

/// Outcome of one arm-tools command.
struct ArmToolsResult
{
  bool ok = false;
  std::string message;
};

class ArmToolsOrchestrator
{
public:
  /// Sends nothing. `gateway` must not be null. A grasp pauses on
  /// `shutdown_wait` (null: a wait of its own that nothing stops).
  ArmToolsOrchestrator(
    std::shared_ptr<IBridgeGateway> gateway, ArmToolsConfig config,
    std::shared_ptr<const ShutdownWait> shutdown_wait = nullptr);

  const std::string & board_name() const {return config_.board_name;}

  /// Brightness 0 ... 100 percent.
  ArmToolsResult set_fill_light(int percent);

  // Tool motor.
  /// One velocity target; the caller holds the motor mutex.
  ArmToolsResult set_motor_velocity(int16_t rpm);
  ArmToolsResult stop_motor();
  ArmToolsResult enable_motor();
  ArmToolsResult disable_motor();
  /// Runs the motor open (true) or closed (false) for the configured time,
  /// stops it and waits the configured pause; blocks for the whole sequence.
  /// The program's stop ends either wait at once; a run cut short still
  /// sets the motor's velocity to 0.
  ArmToolsResult set_grasp(bool grasp);
  /// -32767 ... 32767: 0 stop, 3 clear fault (not implemented), 4 enable,
  /// 5 disable, anything else a velocity in rpm.
  ArmToolsResult handle_motor_control(int code);

  // Servo registers (object 0x6100 + register, sub-index 0); the callers hold
  // the servo mutex.
  ArmToolsResult write_servo_i16(uint16_t reg, int16_t value);
  ArmToolsResult write_servo_u16(uint16_t reg, uint16_t value);
  ArmToolsResult write_servo_u8(uint16_t reg, uint8_t value);
  /// Reads a 2- or 4-byte register, sign-extended; `out` is written only on
  /// success.
  ArmToolsResult read_servo_signed(uint16_t reg, size_t expected_size, int64_t & out);

  ArmToolsResult set_servo_torque(uint16_t percent);
  ArmToolsResult set_servo1_position_max(int64_t value);
  ArmToolsResult set_camera_mask_closed(bool closed);
  ArmToolsResult query_servo_status();
  /// An angle in degrees, or one of the codes -4096 (set middle, servo0 only),
  /// -2048 (enable) and -1024 (disable).
  ArmToolsResult handle_servo_channel_control(float angle, bool servo0);
  ArmToolsResult handle_servo_control(float angle);
  ArmToolsResult handle_servo0_control(float angle);
  ArmToolsResult handle_servo1_control(float angle);

  // Status, from the latest device data; nothing is sent.
  ArmToolStatusSnapshot read_status_snapshot() const;
  ArmToolStatusSnapshot status_snapshot() const;
  ArmToolsResult refresh_status();
  velmarin_protocol::msg::ToolStatus tool_status_message() const;
  velmarin_protocol::msg::ToolStatus tool_status_message(
    const ArmToolStatusSnapshot & snapshot) const;
  int32_t current_tool_type() const;
  /// Whether servo1 stands within the tolerance of the closed-mask target;
  /// empty while its position is unknown.
  std::optional<bool> camera_mask_closed() const;

  int64_t servo1_position_max() const {return servo1_position_max_.load();}

private:
  ArmToolsResult operate(
    const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload);
  ArmToolsResult operate(
    const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload, std::vector<uint8_t> & data);
  ArmToolsResult write_servo(uint16_t reg, const std::vector<uint8_t> & value);
  ArmToolsResult motor_command(const std::string & operation, const std::string & done_message);
  ArmToolsResult servo_command_code(int code, bool servo0);
  ArmToolsResult servo_angle(float angle, bool servo0);
  int16_t servo1_speed() const;

  std::shared_ptr<IBridgeGateway> gateway_;
  ArmToolsConfig config_;
  std::shared_ptr<const ShutdownWait> shutdown_wait_;
  ArmToolStatusBuilder status_builder_;
  std::mutex motor_mutex_;
  std::mutex servo_mutex_;
  std::atomic<int64_t> servo1_position_max_;
};

}  // namespace velmarin_can_bridge::business_layer::arm_tools
