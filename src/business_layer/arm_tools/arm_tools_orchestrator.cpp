/*
 * Turns arm-tools commands into gateway operations on one configured board: motor, servo register
 * writes and reads, fill light, and a camera mask moved by servo1. Each command returns an
 * ArmToolsResult with success and a text; range checks run before anything is sent, and a
 * multi-step command stops at its first failed step. motor_mutex_ serialises motor sequences and
 * servo_mutex_ serialises servo sequences, so the steps of two commands on one device do not
 * interleave. Status is built on each request from the gateway's per-device data through
 * status_builder_, and the servo1 position maximum lives in an atomic so a runtime update changes
 * later angle scaling.
 */
#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_orchestrator.hpp"

#include "velmarin_can_bridge/business_layer/arm_tools/payload_encoders.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <utility>

namespace velmarin_can_bridge::business_layer::arm_tools
{

namespace
{

constexpr char kMotor[] = "motor";
constexpr char kServo[] = "servo";
constexpr char kFillLight[] = "fill_light";
constexpr uint8_t kVelocityMode = 0x03;
constexpr uint8_t kSubIndex = 0;
// Angles within this distance of a command code are taken as that code rather than as an angle.
constexpr float kCodeTolerance = 0.001F;
constexpr float kSetMiddleCode = -4096.0F;
constexpr float kEnableCode = -2048.0F;
constexpr float kDisableCode = -1024.0F;
// Fixed span used for the camera mask both when moving it and when judging whether it is closed,
// independent of the servo1 angle limits.
constexpr double kCameraMaskMaxDeg = 300.0;

// Servo registers (object 0x6100 + register).
constexpr uint16_t kServo0Target = 1;
constexpr uint16_t kServoPosition = 2;
constexpr uint16_t kServoVelocity = 3;
constexpr uint16_t kServo1Target = 4;
constexpr uint16_t kServo1Speed = 5;
constexpr uint16_t kServoTorque = 9;
constexpr uint16_t kServo1Enable = 10;
constexpr uint16_t kServo0Enable = 11;
constexpr uint16_t kServo0SetMiddle = 13;
constexpr uint16_t kServoCurrent = 15;
constexpr uint16_t kServo1PositionMax = 18;

/// A 64-bit value saturated into int16.
int16_t saturate_i16(int64_t value)
{
  return static_cast<int16_t>(std::clamp<int64_t>(
      value, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

/// a × b saturated into int16, without overflow on the way.
int16_t saturating_product_i16(int64_t a, int64_t b)
{
  // An int64 overflow is resolved by sign, so a huge negative times a positive gives -32768.
  // Otherwise the product is clamped, so 20000 × 2 = 40000 gives 32767.
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int16_t>::min() :
           std::numeric_limits<int16_t>::max();
  }
  return saturate_i16(product);
}

/// Shortest general notation with six significant digits (67, 45.1235).
std::string format_degrees(double value)
{
  std::ostringstream out;
  out << value;
  return out.str();
}

// Formats the full object index, for example register 18 gives "0x6112"; 16 bytes hold any result
// up to 0x6100 + 0xFFFF.
std::string register_name(uint16_t reg)
{
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(0x6100U + reg));
  return text;
}

constexpr char kGraspCutShort[] = "grasp cut short: the program is stopping";

bool is_code(float angle, float code)
{
  return std::fabs(angle - code) < kCodeTolerance;
}

bool in_range(double value, double low, double high)
{
  // Written as an inclusion so that NaN is outside.
  return low <= value && value <= high;
}

}  // namespace

// A null shutdown_wait is replaced by a default ShutdownWait, so shutdown_wait_ is never null.
// status_builder_ and servo1_position_max_ read from config_, not config, because config has
// already been moved from.
ArmToolsOrchestrator::ArmToolsOrchestrator(
  std::shared_ptr<IBridgeGateway> gateway, ArmToolsConfig config,
  std::shared_ptr<const ShutdownWait> shutdown_wait)
: gateway_(std::move(gateway)),
  config_(std::move(config)),
  shutdown_wait_(shutdown_wait ? std::move(shutdown_wait) : std::make_shared<ShutdownWait>()),
  status_builder_(
    config_.tool_id_di_field, config_.tool_id_di_mask, config_.tool_id_map,
    config_.tool_id_unknown, config_.tool_status_pos_source),
  servo1_position_max_(config_.servo1_position_max)
{
}

ArmToolsResult ArmToolsOrchestrator::operate(
  const std::string & device, const std::string & operation, const std::vector<uint8_t> & payload)
{
  std::vector<uint8_t> data;
  return operate(device, operation, payload, data);
}

// The data returned by the gateway is moved into data; the shorter overload passes a local vector
// and discards it.
ArmToolsResult ArmToolsOrchestrator::operate(
  const std::string & device, const std::string & operation, const std::vector<uint8_t> & payload,
  std::vector<uint8_t> & data)
{
  OperateResult answer = gateway_->operate(config_.board_name, device, operation, payload);
  data = std::move(answer.data);
  return {answer.success, std::move(answer.message)};
}

// ------------------------------------------------------------------ fill light

ArmToolsResult ArmToolsOrchestrator::set_fill_light(int percent)
{
  if (percent < 0 || percent > 100) {
    return {false, "fill light percent out of range"};
  }
  return operate(kFillLight, "set_brightness", encode_u16_le(static_cast<uint16_t>(percent)));
}

// ----------------------------------------------------------------------- motor

ArmToolsResult ArmToolsOrchestrator::set_motor_velocity(int16_t rpm)
{
  // Takes no lock; every caller in this file holds motor_mutex_ around it.
  return operate(kMotor, "set_target", encode_i16_le(rpm));
}

ArmToolsResult ArmToolsOrchestrator::stop_motor()
{
  std::lock_guard<std::mutex> lock(motor_mutex_);
  ArmToolsResult result = set_motor_velocity(0);
  if (result.ok) {
    result.message = "motor velocity target set: 0 rpm";
  }
  return result;
}

ArmToolsResult ArmToolsOrchestrator::motor_command(
  const std::string & operation, const std::string & done_message)
{
  std::lock_guard<std::mutex> lock(motor_mutex_);
  ArmToolsResult result = operate(kMotor, operation, {});
  if (result.ok) {
    result.message = done_message;
  }
  return result;
}

ArmToolsResult ArmToolsOrchestrator::enable_motor()
{
  return motor_command("enable", "motor enabled");
}

ArmToolsResult ArmToolsOrchestrator::disable_motor()
{
  return motor_command("disable", "motor disabled");
}

ArmToolsResult ArmToolsOrchestrator::set_grasp(bool grasp)
{
  // The lock is held for the whole sequence, both waits included, so other motor commands wait
  // until the grasp finishes.
  std::lock_guard<std::mutex> lock(motor_mutex_);
  ArmToolsResult result = operate(kMotor, "enable", {});
  if (!result.ok) {
    return {false, result.message};
  }
  // Opening uses tool_grasp_open_val times the open direction, closing uses the close pair, each
  // saturated into int16.
  const int16_t value = grasp ?
    saturating_product_i16(config_.tool_grasp_open_val, config_.tool_grasp_open_direction) :
    saturating_product_i16(config_.tool_grasp_close_val, config_.tool_grasp_close_direction);
  result = set_motor_velocity(value);
  if (!result.ok) {
    return {false, result.message};
  }
  // A false return is treated as the wait ending before the full delay, and the result then
  // reports the grasp as cut short.
  const bool ran_whole_time = shutdown_wait_->wait_ms(config_.tool_grasp_open_delay_ms);
  // Stopped either way, so that the program's stop never leaves it running.
  result = set_motor_velocity(0);
  if (!ran_whole_time) {
    return {false, result.ok ? kGraspCutShort :
      std::string(kGraspCutShort) + "; stopping the motor failed: " + result.message};
  }
  if (!result.ok) {
    return {false, result.message};
  }
  shutdown_wait_->wait_ms(config_.tool_grasp_sleep_ms);  // the stop only shortens the pause
  return {true, "grasp command completed"};
}

// Codes 0, 3, 4 and 5 are dispatched first; any other value within ±32767 sets velocity mode and
// then the target, so 1500 sends set_mode 0x03 and then set_target 1500. -32768 is rejected by the
// range check.
ArmToolsResult ArmToolsOrchestrator::handle_motor_control(int code)
{
  if (code < -32767 || code > 32767) {
    return {false, "motor control value out of range"};
  }
  switch (code) {
    case 3:
      // Reported as success without sending anything to the board.
      return {true, "clear fault command accepted but not implemented"};
    case 4:
      return enable_motor();
    case 5:
      return disable_motor();
    case 0:
      return stop_motor();
    default:
      break;
  }
  // Locked only after the switch because enable_motor, disable_motor and stop_motor lock
  // motor_mutex_ themselves, and std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(motor_mutex_);
  ArmToolsResult result = operate(kMotor, "set_mode", {kVelocityMode});
  if (!result.ok) {
    return result;
  }
  result = set_motor_velocity(clamp_to_i16(code));
  if (!result.ok) {
    return result;
  }
  return {true, "velocity target set: " + std::to_string(code) + " rpm"};
}

// ----------------------------------------------------------- servo registers

ArmToolsResult ArmToolsOrchestrator::write_servo(uint16_t reg, const std::vector<uint8_t> & value)
{
  // Every register write goes to the servo device with sub-index 0.
  return operate(kServo, "write", encode_servo_write(reg, kSubIndex, value));
}

ArmToolsResult ArmToolsOrchestrator::write_servo_i16(uint16_t reg, int16_t value)
{
  return write_servo(reg, encode_i16_le(value));
}

ArmToolsResult ArmToolsOrchestrator::write_servo_u16(uint16_t reg, uint16_t value)
{
  return write_servo(reg, encode_u16_le(value));
}

ArmToolsResult ArmToolsOrchestrator::write_servo_u8(uint16_t reg, uint8_t value)
{
  return write_servo(reg, {value});
}

// Reads a register with a fixed expected byte count and sign-extends it from little-endian bytes:
// {0xFF, 0xFF} with size 2 gives -1. Sizes other than 2 and 4 fail, but only after the read.
ArmToolsResult ArmToolsOrchestrator::read_servo_signed(
  uint16_t reg, size_t expected_size, int64_t & out)
{
  std::vector<uint8_t> data;
  const ArmToolsResult answer = operate(kServo, "read", encode_servo_read(reg, kSubIndex), data);
  if (!answer.ok) {
    return {false, "SDO read " + register_name(reg) + " failed: " + answer.message};
  }
  if (data.size() != expected_size) {
    return {false, "SDO read " + register_name(reg) + " returned " + std::to_string(data.size()) +
      " bytes; expected " + std::to_string(expected_size)};
  }
  if (expected_size == 2) {
    out = static_cast<int16_t>(static_cast<uint16_t>(data[0] | (data[1] << 8)));
    return {true, ""};
  }
  if (expected_size == 4) {
    const uint32_t bits = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
      (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
    out = static_cast<int32_t>(bits);
    return {true, ""};
  }
  return {false, "unsupported SDO value size"};
}

ArmToolsResult ArmToolsOrchestrator::set_servo_torque(uint16_t percent)
{
  // Checked before locking, so an out-of-range value never reaches the gateway.
  if (percent > 100) {
    return {false, "servo torque percent out of range (0-100)"};
  }
  std::lock_guard<std::mutex> lock(servo_mutex_);
  ArmToolsResult result = write_servo_u16(kServoTorque, percent);
  if (result.ok) {
    result.message = "servo0 torque limit set: " + std::to_string(percent) + "% (0x6109)";
  }
  return result;
}

ArmToolsResult ArmToolsOrchestrator::set_servo1_position_max(int64_t value)
{
  // Same 1–4096 range that read_config clamps to; the stored maximum changes only after the write
  // succeeds, so later servo1 scaling uses it only if the board accepted it.
  if (value < 1 || value > 4096) {
    return {false, "servo1 position max out of range (1-4096)"};
  }
  std::lock_guard<std::mutex> lock(servo_mutex_);
  ArmToolsResult result = write_servo_u16(kServo1PositionMax, static_cast<uint16_t>(value));
  if (result.ok) {
    servo1_position_max_.store(value);
    result.message = "servo1 position max set: " + std::to_string(value) +
      " (0x6112, persisted to flash)";
  }
  return result;
}

// Reads position (4 bytes), then velocity and current (2 bytes each) under servo_mutex_, returning
// the first failure. Position converts at 4096 counts per turn, so 1024 reads as 90 degrees.
ArmToolsResult ArmToolsOrchestrator::query_servo_status()
{
  std::lock_guard<std::mutex> lock(servo_mutex_);
  int64_t position = 0;
  int64_t velocity = 0;
  int64_t current = 0;
  ArmToolsResult result = read_servo_signed(kServoPosition, 4, position);
  if (!result.ok) {
    return result;
  }
  result = read_servo_signed(kServoVelocity, 2, velocity);
  if (!result.ok) {
    return result;
  }
  result = read_servo_signed(kServoCurrent, 2, current);
  if (!result.ok) {
    return result;
  }
  const double degrees = static_cast<double>(position) * 360.0 / 4096.0;
  return {true, status_builder_.servo_query_message(
      degrees, static_cast<double>(velocity), static_cast<double>(current))};
}

// ----------------------------------------------------------------- servo angles

int16_t ArmToolsOrchestrator::servo1_speed() const
{
  // The configured speed is saturated, so 50000 is sent as 32767, while result messages print the
  // unsaturated configured value.
  return saturate_i16(config_.servo1_default_speed);
}

// -4096 sets middle and works only for servo0; -2048 writes 1 to the channel's enable register and
// any other code writes 0, which is how -1024 disables.
ArmToolsResult ArmToolsOrchestrator::servo_command_code(int code, bool servo0)
{
  const std::string servo = servo0 ? "servo0" : "servo1";
  const uint16_t enable_reg = servo0 ? kServo0Enable : kServo1Enable;
  if (code == -4096) {
    if (!servo0) {
      return {false, "set middle is only defined for servo0"};
    }
    ArmToolsResult result = write_servo_u8(kServo0SetMiddle, 1);
    if (result.ok) {
      result.message = "servo0 set middle command sent";
    }
    return result;
  }
  const bool enable = code == -2048;
  ArmToolsResult result = write_servo_u16(enable_reg, enable ? 1 : 0);
  if (result.ok) {
    result.message = servo + (enable ? " enabled" : " disabled");
  }
  return result;
}

ArmToolsResult ArmToolsOrchestrator::servo_angle(float angle, bool servo0)
{
  // Widened once so the range check and the message use the same value; a NaN angle fails
  // in_range.
  const double d = angle;
  const double low = servo0 ? config_.servo0_angle_min_deg : config_.servo1_angle_min_deg;
  const double high = servo0 ? config_.servo0_angle_max_deg : config_.servo1_angle_max_deg;
  if (!in_range(d, low, high)) {
    return {false, "servo angle out of range"};
  }
  ArmToolsResult result;
  // With auto-enable the enable register is written before every angle, and a failed enable stops
  // the command.
  if (config_.servo_auto_enable_on_angle) {
    result = write_servo_u16(servo0 ? kServo0Enable : kServo1Enable, 1);
    if (!result.ok) {
      return {false, result.message};
    }
  }
  if (servo0) {
    const int16_t target = degrees_to_servo0_target(angle);
    result = write_servo_i16(kServo0Target, target);
    if (result.ok) {
      result.message = "servo0 angle command: " + format_degrees(d) + " deg -> target " +
        std::to_string(target);
    }
    return result;
  }
  // servo1 gets its speed before the target; a failed speed write means no target is sent.
  result = write_servo_i16(kServo1Speed, servo1_speed());
  if (!result.ok) {
    return {false, result.message};
  }
  // The atomic maximum is read on each call, so a maximum set earlier through
  // set_servo1_position_max applies here.
  const int16_t target = degrees_to_servo1_target(
    angle, static_cast<float>(config_.servo1_angle_min_deg),
    static_cast<float>(config_.servo1_angle_max_deg),
    static_cast<int32_t>(servo1_position_max_.load()));
  result = write_servo_i16(kServo1Target, target);
  if (result.ok) {
    result.message = "servo1 angle command: " + format_degrees(d) + " deg -> ctrl " +
      std::to_string(target) + ", speed " + std::to_string(config_.servo1_default_speed);
  }
  return result;
}

// Command codes are matched before any range check, so -4096, -2048 and -1024 act as commands even
// outside the angle limits; every path holds servo_mutex_.
ArmToolsResult ArmToolsOrchestrator::handle_servo_channel_control(float angle, bool servo0)
{
  std::lock_guard<std::mutex> lock(servo_mutex_);
  if (is_code(angle, kSetMiddleCode)) {
    return servo_command_code(-4096, servo0);
  }
  if (is_code(angle, kEnableCode)) {
    return servo_command_code(-2048, servo0);
  }
  if (is_code(angle, kDisableCode)) {
    return servo_command_code(-1024, servo0);
  }
  return servo_angle(angle, servo0);
}

ArmToolsResult ArmToolsOrchestrator::handle_servo_control(float angle)
{
  // Channel 0 selects servo0; any other configured value selects servo1.
  return handle_servo_channel_control(angle, config_.default_servo_channel == 0);
}

ArmToolsResult ArmToolsOrchestrator::handle_servo0_control(float angle)
{
  return handle_servo_channel_control(angle, true);
}

ArmToolsResult ArmToolsOrchestrator::handle_servo1_control(float angle)
{
  return handle_servo_channel_control(angle, false);
}

// ------------------------------------------------------------------ camera mask

ArmToolsResult ArmToolsOrchestrator::set_camera_mask_closed(bool closed)
{
  std::lock_guard<std::mutex> lock(servo_mutex_);
  // Maps over the fixed 0–300 span rather than the servo1 angle limits, the same mapping
  // camera_mask_closed compares against.
  const double angle =
    closed ? config_.camera_mask_close_angle_deg : config_.camera_mask_open_angle_deg;
  if (!in_range(angle, 0.0, kCameraMaskMaxDeg)) {
    return {false, "camera mask angle out of range (0-300 deg)"};
  }
  ArmToolsResult result;
  if (config_.servo_auto_enable_on_angle) {
    result = write_servo_u16(kServo1Enable, 1);
    if (!result.ok) {
      return {false, result.message};
    }
  }
  result = write_servo_i16(kServo1Speed, servo1_speed());
  if (!result.ok) {
    return {false, result.message};
  }
  const int16_t target = degrees_to_servo1_target(
    static_cast<float>(angle), 0.0F, static_cast<float>(kCameraMaskMaxDeg),
    static_cast<int32_t>(servo1_position_max_.load()));
  result = write_servo_i16(kServo1Target, target);
  if (!result.ok) {
    return {false, result.message};
  }
  return {true, std::string("camera mask ") + (closed ? "close" : "open") + " command: " +
    format_degrees(angle) + " deg -> ctrl " + std::to_string(target) + ", speed " +
    std::to_string(config_.servo1_default_speed)};
}

// Recomputes the closed target from the current maximum and compares it with the reported servo1
// position, so the tolerance is in target units, not degrees; target 2000, position 2003 and
// tolerance 5 give true.
std::optional<bool> ArmToolsOrchestrator::camera_mask_closed() const
{
  const ArmToolStatusSnapshot snapshot = status_snapshot();
  if (!snapshot.has_servo1_position) {
    return std::nullopt;
  }
  const int16_t target = degrees_to_servo1_target(
    static_cast<float>(config_.camera_mask_close_angle_deg), 0.0F,
    static_cast<float>(kCameraMaskMaxDeg), static_cast<int32_t>(servo1_position_max_.load()));
  return std::fabs(snapshot.servo1_position - static_cast<double>(target)) <=
         config_.camera_mask_closed_tolerance;
}

// ----------------------------------------------------------------------- status

ArmToolStatusSnapshot ArmToolsOrchestrator::read_status_snapshot() const
{
  // Fetches these five devices in this fixed order on every call; a device without data is passed
  // on as an empty optional.
  static const char * const kDevices[] = {"motor", "digital_in", "servo", "system", "fill_light"};
  std::vector<std::optional<DeviceData>> records;
  records.reserve(std::size(kDevices));
  for (const char * device : kDevices) {
    records.push_back(gateway_->get_device_data(config_.board_name, device));
  }
  return status_builder_.build(records);
}

ArmToolStatusSnapshot ArmToolsOrchestrator::status_snapshot() const
{
  return read_status_snapshot();
}

// Builds a snapshot and drops it; the result is success whatever the data holds.
ArmToolsResult ArmToolsOrchestrator::refresh_status()
{
  (void)read_status_snapshot();
  return {true, "status refreshed"};
}

velmarin_protocol::msg::ToolStatus ArmToolsOrchestrator::tool_status_message() const
{
  return status_builder_.to_msg(status_snapshot());
}

velmarin_protocol::msg::ToolStatus ArmToolsOrchestrator::tool_status_message(
  const ArmToolStatusSnapshot & snapshot) const
{
  return status_builder_.to_msg(snapshot);
}

// Each call builds a fresh snapshot, which means five device data lookups.
int32_t ArmToolsOrchestrator::current_tool_type() const
{
  return status_snapshot().tool_type;
}

}  // namespace velmarin_can_bridge::business_layer::arm_tools
