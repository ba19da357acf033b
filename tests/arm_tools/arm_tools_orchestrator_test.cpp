// Arm-tools orchestrator over a recording gateway: which board operations each
// command sends, with which payloads, and what it answers.
#include <gtest/gtest.h>

#include "support/device_record.hpp"
#include "support/recording_gateway.hpp"

#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_orchestrator.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"
#include "velmarin_can_bridge/business_layer/simulated_bridge_gateway.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace
{

using velmarin_can_bridge::DeviceData;
using velmarin_can_bridge::OperateResult;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolsConfig;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolsOrchestrator;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolsResult;
using velmarin_can_bridge::test_support::RecordedOperation;
using velmarin_can_bridge::test_support::RecordingGateway;

// Every expected call in this file is addressed to the "tools_board" board, so cases only name the
// device, the operation and the payload bytes.
RecordedOperation op(
  const std::string & device, const std::string & operation, std::vector<uint8_t> payload = {})
{
  return {"tools_board", device, operation, std::move(payload)};
}

// Builds the expected servo write payload: the register byte, two zero bytes, then the value in
// little-endian order. For example, servo_write(0x04, {0x93, 0x03}) yields {0x04, 0x00, 0x00,
// 0x93, 0x03}, which carries 0x0393 = 915.
RecordedOperation servo_write(uint8_t reg, std::vector<uint8_t> value)
{
  std::vector<uint8_t> payload = {reg, 0x00, 0x00};
  payload.insert(payload.end(), value.begin(), value.end());
  return op("servo", "write", payload);
}

// One table row: the command to run, the exact sequence of gateway calls it must produce, and the
// expected ok flag and message text. Optional hooks change the config or prime the gateway before
// the command runs.
struct Case
{
  const char * name;
  std::function<ArmToolsResult(ArmToolsOrchestrator &)> command;
  std::vector<RecordedOperation> calls;
  bool ok;
  std::string message;
  // Runs on the config before the orchestrator is built, because run_cases hands the config over
  // at construction.
  std::function<void(ArmToolsConfig &)> configure = nullptr;
  // Primes answers or failures on the recording gateway before the command is issued.
  std::function<void(RecordingGateway &)> script = nullptr;
};

// Every case starts from this config, with the grasp open delay and sleep at zero so grasp
// sequences finish without waiting.
ArmToolsConfig quick_grasp_config()
{
  ArmToolsConfig config;
  config.tool_grasp_open_delay_ms = 0;
  config.tool_grasp_sleep_ms = 0;
  return config;
}

// Each case gets a fresh gateway and orchestrator, so recorded calls, primed answers and
// orchestrator state never leak between rows. Each expectation is tagged with the case name so a
// failing row can be identified.
void run_cases(const std::vector<Case> & cases)
{
  for (const auto & c : cases) {
    auto gateway = std::make_shared<RecordingGateway>();
    ArmToolsConfig config = quick_grasp_config();
    if (c.configure) {
      c.configure(config);
    }
    if (c.script) {
      c.script(*gateway);
    }
    // Built after configure and script have run, so both hooks take effect for this case.
    ArmToolsOrchestrator orchestrator(gateway, config);
    const ArmToolsResult result = c.command(orchestrator);
    EXPECT_EQ(result.ok, c.ok) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    // Compares the whole ordered call list, so any extra, missing or reordered operation fails the
    // case.
    EXPECT_EQ(gateway->calls(), c.calls) << c.name;
  }
}

// Enabling servo0 writes 0x0001 to register 0x0B; servo1 uses register 0x0A.
const auto kEnableServo0 = servo_write(0x0B, {0x01, 0x00});
const auto kEnableServo1 = servo_write(0x0A, {0x01, 0x00});
// A speed of 500 is 0x01F4, sent little-endian as {0xF4, 0x01}.
const auto kServo1Speed500 = servo_write(0x05, {0xF4, 0x01});

TEST(ArmToolsOrchestratorTest, MotorCommands)
{
  // Wraps a motor control code into a Case command.
  auto motor = [](int code) {
      return [code](ArmToolsOrchestrator & o) {return o.handle_motor_control(code);};
    };
  // The accepted range is -32767..32767; both ±32768 are refused before anything is sent. The
  // target is a little-endian int16, so -32767 = 0x8001 goes out as {0x01, 0x80}. Codes 0, 3, 4
  // and 5 are special: 0 sends only a zero target without set_mode, 3 sends nothing, and 4 and 5
  // enable and disable. Code 1 and other values set mode 0x03 and then the velocity target. A
  // failing step ends the sequence and its gateway message becomes the result.
  run_cases({
    {"32767", motor(32767), {op("motor", "set_mode", {0x03}), op("motor", "set_target", {0xFF, 0x7F})},
      true, "velocity target set: 32767 rpm"},
    {"-32767", motor(-32767),
      {op("motor", "set_mode", {0x03}), op("motor", "set_target", {0x01, 0x80})},
      true, "velocity target set: -32767 rpm"},
    {"32768", motor(32768), {}, false, "motor control value out of range"},
    {"-32768", motor(-32768), {}, false, "motor control value out of range"},
    {"3", motor(3), {}, true, "clear fault command accepted but not implemented"},
    {"0", motor(0), {op("motor", "set_target", {0x00, 0x00})}, true,
      "motor velocity target set: 0 rpm"},
    {"1", motor(1), {op("motor", "set_mode", {0x03}), op("motor", "set_target", {0x01, 0x00})},
      true, "velocity target set: 1 rpm"},
    {"4", motor(4), {op("motor", "enable")}, true, "motor enabled"},
    {"5", motor(5), {op("motor", "disable")}, true, "motor disabled"},
    {"set_mode fails", motor(6), {op("motor", "set_mode", {0x03})}, false, "mode refused",
      nullptr, [](RecordingGateway & g) {g.fail("motor", "set_mode", "mode refused");}},
    {"set_target fails", motor(6),
      {op("motor", "set_mode", {0x03}), op("motor", "set_target", {0x06, 0x00})}, false, "busy",
      nullptr, [](RecordingGateway & g) {g.fail("motor", "set_target", "busy");}},
    {"enable fails", motor(4), {op("motor", "enable")}, false, "no drive",
      nullptr, [](RecordingGateway & g) {g.fail("motor", "enable", "no drive");}},
  });
}

TEST(ArmToolsOrchestratorTest, GraspSequences)
{
  // Wraps set_grasp; true opens and false closes.
  auto grasp = [](bool value) {
      return [value](ArmToolsOrchestrator & o) {return o.set_grasp(value);};
    };
  // Every grasp sequence is enable, then a move target, then a zero target that stops the motor.
  const auto enable = op("motor", "enable");
  const auto stop = op("motor", "set_target", {0x00, 0x00});
  // With the default config, open sends +60 (0x003C) and close sends -60 (0xFFC4).
  run_cases({
    {"open", grasp(true), {enable, op("motor", "set_target", {0x3C, 0x00}), stop}, true,
      "grasp command completed"},
    {"close", grasp(false), {enable, op("motor", "set_target", {0xC4, 0xFF}), stop}, true,
      "grasp command completed"},
    {"failing enable sends nothing else", grasp(true), {enable}, false, "drive fault", nullptr,
      [](RecordingGateway & g) {g.fail("motor", "enable", "drive fault");}},
    {"failing stop leaves the motor running", grasp(true),
      {enable, op("motor", "set_target", {0x3C, 0x00}), stop}, false, "lost",
      nullptr, [](RecordingGateway & g) {
        // The first set_target, the move, gets this primed success. The following failure then
        // applies to the stop, so the move has already gone out when the error comes back.
        g.script("motor", "set_target", OperateResult{true, {}, "OK"});
        g.fail("motor", "set_target", "lost");
      }},
    // The product is taken in 64 bits and saturated, never wrapped.
    {"product beyond int64 saturates", grasp(true),
      {enable, op("motor", "set_target", {0xFF, 0x7F}), stop}, true, "grasp command completed",
      [](ArmToolsConfig & c) {
        // 2^40 times 2^40 is 2^80, which exceeds int64. The result is still clamped to the int16
        // maximum 32767 (0x7FFF) instead of wrapping.
        c.tool_grasp_open_val = int64_t{1} << 40;
        c.tool_grasp_open_direction = int64_t{1} << 40;
      }},
    {"value beyond int32 saturates", grasp(true),
      {enable, op("motor", "set_target", {0xFF, 0x7F}), stop}, true, "grasp command completed",
      [](ArmToolsConfig & c) {c.tool_grasp_open_val = 3000000000;}},
    {"negative product saturates low", grasp(false),
      {enable, op("motor", "set_target", {0x00, 0x80}), stop}, true, "grasp command completed",
      [](ArmToolsConfig & c) {c.tool_grasp_close_val = 100000;}},
  });
}

TEST(ArmToolsOrchestratorTest, FillLightTorqueAndPositionMax)
{
  // Fill light percent is limited to 0..100 and sent as a little-endian 16-bit value, so 100
  // becomes {0x64, 0x00}. On success the gateway's own "OK" text is the result message. Torque
  // goes to register 0x09 with the same 0..100 range. Position max goes to register 0x12 with
  // range 1..4096, so 4096 = 0x1000 becomes {0x00, 0x10}.
  run_cases({
    {"light 0", [](auto & o) {return o.set_fill_light(0);},
      {op("fill_light", "set_brightness", {0x00, 0x00})}, true, "OK"},
    {"light 100", [](auto & o) {return o.set_fill_light(100);},
      {op("fill_light", "set_brightness", {0x64, 0x00})}, true, "OK"},
    {"light -1", [](auto & o) {return o.set_fill_light(-1);}, {}, false,
      "fill light percent out of range"},
    {"light 101", [](auto & o) {return o.set_fill_light(101);}, {}, false,
      "fill light percent out of range"},
    {"torque 100", [](auto & o) {return o.set_servo_torque(100);},
      {servo_write(0x09, {0x64, 0x00})}, true, "servo0 torque limit set: 100% (0x6109)"},
    {"torque 101", [](auto & o) {return o.set_servo_torque(101);}, {}, false,
      "servo torque percent out of range (0-100)"},
    {"max 4096", [](auto & o) {return o.set_servo1_position_max(4096);},
      {servo_write(0x12, {0x00, 0x10})}, true,
      "servo1 position max set: 4096 (0x6112, persisted to flash)"},
    {"max 0", [](auto & o) {return o.set_servo1_position_max(0);}, {}, false,
      "servo1 position max out of range (1-4096)"},
    {"max 4097", [](auto & o) {return o.set_servo1_position_max(4097);}, {}, false,
      "servo1 position max out of range (1-4096)"},
  });
}

TEST(ArmToolsOrchestratorTest, ANewPositionMaxMovesLaterTargetsOnlyWhenWritten)
{
  auto gateway = std::make_shared<RecordingGateway>();
  ArmToolsOrchestrator orchestrator(gateway, ArmToolsConfig{});
  // The primed failure is used up by the next servo write. The write for 4096 below therefore
  // succeeds.
  gateway->fail("servo", "write", "write refused");
  EXPECT_FALSE(orchestrator.set_servo1_position_max(2000).ok);
  // A refused write leaves the stored maximum at its default of 1023.
  EXPECT_EQ(orchestrator.servo1_position_max(), 1023);

  ASSERT_TRUE(orchestrator.set_servo1_position_max(4096).ok);
  // Drops the calls recorded so far, so the indices below count only the mask command.
  gateway->clear();
  const ArmToolsResult result = orchestrator.set_camera_mask_closed(true);
  EXPECT_TRUE(result.ok);
  // The control value scales with the stored maximum: 67/300 × 4096 = 914.77, which rounds to 915.
  // With the default of 1023 it would be 228.
  EXPECT_EQ(result.message, "camera mask close command: 67 deg -> ctrl 915, speed 500");
  ASSERT_EQ(gateway->calls().size(), 3u);
  // The calls are enable (0) and speed (1), then the target write (2).
  EXPECT_EQ(gateway->calls()[2], servo_write(0x04, {0x93, 0x03}));  // 915
}

TEST(ArmToolsOrchestratorTest, ServoCodesAndAngles)
{
  // Both factories take a float so that the special codes and NaN reach the orchestrator
  // unchanged.
  auto servo0 = [](float angle) {
      return [angle](ArmToolsOrchestrator & o) {return o.handle_servo0_control(angle);};
    };
  auto servo1 = [](float angle) {
      return [angle](ArmToolsOrchestrator & o) {return o.handle_servo1_control(angle);};
    };
  // NaN fails every range comparison, so each NaN case must be refused with no calls sent.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Servo0 treats -4096 (within 0.001), -2048 and -1024 as set-middle, enable and disable codes;
  // -4095.99 is an ordinary angle. Angles from -360 to 720 map to target = angle × 4096 / 360 on
  // register 0x01. For example, 90 gives 1024 = {0x00, 0x04}, and 45.123456 gives 513.4, which
  // becomes 513 = {0x01, 0x02]. Messages print the angle with six significant digits. Servo1 maps
  // 0..300 degrees to ctrl = angle × 1023 / 300, rounded: 150 gives 511.5, which becomes 512. The
  // speed write on register 0x05 comes before the target write on register 0x04. An oversized
  // speed is clamped to 0x7FFF on the wire, while the message keeps the configured 70000.
  // Set-middle is rejected for servo1.
  run_cases({
    {"set middle within 0.001", servo0(-4096.0005F), {servo_write(0x0D, {0x01})}, true,
      "servo0 set middle command sent"},
    {"-4095.99 is an angle, out of range", servo0(-4095.99F), {}, false,
      "servo angle out of range"},
    {"enable servo1", servo1(-2048.0F), {kEnableServo1}, true, "servo1 enabled"},
    {"disable servo0", servo0(-1024.0F), {servo_write(0x0B, {0x00, 0x00})}, true,
      "servo0 disabled"},
    {"set middle on servo1", servo1(-4096.0F), {}, false, "set middle is only defined for servo0"},
    {"servo0 at -360", servo0(-360.0F), {kEnableServo0, servo_write(0x01, {0x00, 0xF0})}, true,
      "servo0 angle command: -360 deg -> target -4096"},
    {"servo0 at 720", servo0(720.0F), {kEnableServo0, servo_write(0x01, {0x00, 0x20})}, true,
      "servo0 angle command: 720 deg -> target 8192"},
    {"servo0 at 720.5", servo0(720.5F), {}, false, "servo angle out of range"},
    {"servo0 at 90", servo0(90.0F), {kEnableServo0, servo_write(0x01, {0x00, 0x04})}, true,
      "servo0 angle command: 90 deg -> target 1024"},
    {"servo0 at 45.123456", servo0(45.123456F), {kEnableServo0, servo_write(0x01, {0x01, 0x02})},
      true, "servo0 angle command: 45.1235 deg -> target 513"},
    {"servo1 at 150", servo1(150.0F),
      {kEnableServo1, kServo1Speed500, servo_write(0x04, {0x00, 0x02})}, true,
      "servo1 angle command: 150 deg -> ctrl 512, speed 500"},
    {"servo1 below its range", servo1(-0.5F), {}, false, "servo angle out of range"},
    {"NaN on servo0", servo0(nan), {}, false, "servo angle out of range"},
    {"NaN on servo1", servo1(nan), {}, false, "servo angle out of range"},
    {"NaN limit refuses every angle", servo0(0.0F), {}, false, "servo angle out of range",
      [](ArmToolsConfig & c) {c.servo0_angle_max_deg = std::nan("");}},
    {"auto-enable off", servo1(150.0F), {kServo1Speed500, servo_write(0x04, {0x00, 0x02})}, true,
      "servo1 angle command: 150 deg -> ctrl 512, speed 500",
      [](ArmToolsConfig & c) {c.servo_auto_enable_on_angle = false;}},
    {"speed beyond int16 is saturated, reported as configured", servo1(300.0F),
      {kEnableServo1, servo_write(0x05, {0xFF, 0x7F}), servo_write(0x04, {0xFF, 0x03})}, true,
      "servo1 angle command: 300 deg -> ctrl 1023, speed 70000",
      [](ArmToolsConfig & c) {c.servo1_default_speed = 70000;}},
    {"failing enable stops the sequence", servo1(150.0F), {kEnableServo1}, false, "no servo",
      nullptr, [](RecordingGateway & g) {g.fail("servo", "write", "no servo");}},
    {"failing target leaves the servo enabled", servo0(90.0F),
      {kEnableServo0, servo_write(0x01, {0x00, 0x04})}, false, "late", nullptr,
      [](RecordingGateway & g) {
        // The enable write succeeds, and the target write after it fails. The servo is therefore
        // left enabled with no new target.
        g.script("servo", "write", OperateResult{true, {}, "OK"});
        g.fail("servo", "write", "late");
      }},
    {"default channel 0 is servo0", [](auto & o) {return o.handle_servo_control(90.0F);},
      {kEnableServo0, servo_write(0x01, {0x00, 0x04})}, true,
      "servo0 angle command: 90 deg -> target 1024"},
    {"default channel 1 is servo1", [](auto & o) {return o.handle_servo_control(150.0F);},
      {kEnableServo1, kServo1Speed500, servo_write(0x04, {0x00, 0x02})}, true,
      "servo1 angle command: 150 deg -> ctrl 512, speed 500",
      [](ArmToolsConfig & c) {c.default_servo_channel = 1;}},
  });
}

// Camera mask angles come from the config and are checked against 0..300 degrees, NaN included,
// before any write. Open at 6 degrees gives 6/300 × 1023 = 20.46, which becomes 20 (0x14).
TEST(ArmToolsOrchestratorTest, CameraMaskCommands)
{
  auto mask = [](bool closed) {
      return [closed](ArmToolsOrchestrator & o) {return o.set_camera_mask_closed(closed);};
    };
  run_cases({
    {"close", mask(true), {kEnableServo1, kServo1Speed500, servo_write(0x04, {0xE4, 0x00})}, true,
      "camera mask close command: 67 deg -> ctrl 228, speed 500"},
    {"open", mask(false), {kEnableServo1, kServo1Speed500, servo_write(0x04, {0x14, 0x00})}, true,
      "camera mask open command: 6 deg -> ctrl 20, speed 500"},
    {"auto-enable off", mask(true), {kServo1Speed500, servo_write(0x04, {0xE4, 0x00})}, true,
      "camera mask close command: 67 deg -> ctrl 228, speed 500",
      [](ArmToolsConfig & c) {c.servo_auto_enable_on_angle = false;}},
    {"angle below 0", mask(false), {}, false, "camera mask angle out of range (0-300 deg)",
      [](ArmToolsConfig & c) {c.camera_mask_open_angle_deg = -1.0;}},
    {"angle above 300", mask(true), {}, false, "camera mask angle out of range (0-300 deg)",
      [](ArmToolsConfig & c) {c.camera_mask_close_angle_deg = 300.5;}},
    {"NaN angle", mask(true), {}, false, "camera mask angle out of range (0-300 deg)",
      [](ArmToolsConfig & c) {c.camera_mask_close_angle_deg = std::nan("");}},
    {"failing speed", mask(true), {kEnableServo1, kServo1Speed500}, false, "speed refused",
      nullptr, [](RecordingGateway & g) {
        // Enable succeeds and the speed write fails, so the target write is never sent.
        g.script("servo", "write", OperateResult{true, {}, "OK"});
        g.fail("servo", "write", "speed refused");
      }},
  });
}

TEST(ArmToolsOrchestratorTest, ServoReads)
{
  // The output is captured by reference, so the value read outlives run_cases and can be checked
  // afterwards.
  auto read = [](uint16_t reg, size_t size, int64_t & out) {
      return [reg, size, &out](ArmToolsOrchestrator & o) {return o.read_servo_signed(reg, size, out);};
    };
  // Primes one successful read answer carrying the given raw bytes.
  auto answer = [](std::vector<uint8_t> data) {
      return [data](RecordingGateway & g) {g.script("servo", "read", OperateResult{true, data, "OK"});};
    };
  // Starts at a non-result value so that a successful read must overwrite it.
  int64_t value = 99;
  // Read payloads are the register byte plus two zeros. The answer is little-endian and
  // sign-extended: {0xFE, 0xFF} is -2.
  run_cases({
    {"2 bytes FE FF", read(3, 2, value), {op("servo", "read", {0x03, 0x00, 0x00})}, true, "",
      nullptr, answer({0xFE, 0xFF})},
  });
  EXPECT_EQ(value, -2);
  // Four bytes {0xFE, 0xFF, 0xFF, 0xFF} also sign-extend to -2.
  run_cases({
    {"4 bytes", read(2, 4, value), {op("servo", "read", {0x02, 0x00, 0x00})}, true, "",
      nullptr, answer({0xFE, 0xFF, 0xFF, 0xFF})},
  });
  EXPECT_EQ(value, -2);
  // Reset so that the check at the end shows none of the failing reads wrote to the output.
  value = 99;
  // The size must match the answer exactly: three bytes against an expected four fails. Size 3 is
  // refused as unsupported even when three bytes arrive. Error texts name the index as 0x61
  // followed by the register.
  run_cases({
    {"short answer", read(2, 4, value), {op("servo", "read", {0x02, 0x00, 0x00})}, false,
      "SDO read 0x6102 returned 3 bytes; expected 4", nullptr, answer({1, 2, 3})},
    {"unsupported size", read(18, 3, value), {op("servo", "read", {0x12, 0x00, 0x00})}, false,
      "unsupported SDO value size", nullptr, answer({1, 2, 3})},
    {"failed read", read(10, 2, value), {op("servo", "read", {0x0A, 0x00, 0x00})}, false,
      "SDO read 0x610A failed: SDO timeout", nullptr,
      [](RecordingGateway & g) {g.fail("servo", "read", "SDO timeout");}},
  });
  EXPECT_EQ(value, 99);  // untouched by failures
}

TEST(ArmToolsOrchestratorTest, ServoQueryReadsThreeRegisters)
{
  // The status query reads registers 0x02, 0x03 and 0x0F, in that order.
  const std::vector<RecordedOperation> reads = {
    op("servo", "read", {0x02, 0x00, 0x00}), op("servo", "read", {0x03, 0x00, 0x00}),
    op("servo", "read", {0x0F, 0x00, 0x00})};
  run_cases({
    {"all answer", [](auto & o) {return o.query_servo_status();}, reads, true,
      "pos: 90.00\nvel: 12.000\ncurrent: 150.0\nvoltage: 0.0\ntemperature: 0.0", nullptr,
      [](RecordingGateway & g) {
        // Position 0x00000400 = 1024 counts is 1024 × 360 / 4096 = 90.00. Velocity 12 and current
        // 150 come from the two 2-byte answers. Voltage and temperature print 0.0 without being
        // read.
        g.script("servo", "read", OperateResult{true, {0x00, 0x04, 0x00, 0x00}, "OK"});
        g.script("servo", "read", OperateResult{true, {0x0C, 0x00}, "OK"});
        g.script("servo", "read", OperateResult{true, {0x96, 0x00}, "OK"});
      }},
    {"stops at the first failure", [](auto & o) {return o.query_servo_status();},
      {reads[0], reads[1]}, false, "SDO read 0x6103 failed: gone", nullptr,
      [](RecordingGateway & g) {
        // The second read fails, so the third register is never requested.
        g.script("servo", "read", OperateResult{true, {0x00, 0x04, 0x00, 0x00}, "OK"});
        g.fail("servo", "read", "gone");
      }},
  });
}

TEST(ArmToolsOrchestratorTest, ServoQueryOverTheSimulatedGatewayFailsOnTheEchoedPayload)
{
  velmarin_can_bridge::business_layer::SensorStateCache cache;
  // The simulated gateway answers a read with the three payload bytes it was sent. That fails the
  // 4-byte size check on the very first register.
  auto gateway =
    std::make_shared<velmarin_can_bridge::business_layer::SimulatedBridgeGateway>(cache, true);
  ArmToolsOrchestrator orchestrator(gateway, ArmToolsConfig{});
  const ArmToolsResult result = orchestrator.query_servo_status();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "SDO read 0x6102 returned 3 bytes; expected 4");
  // Writes succeed there, with the simulation's own text.
  const ArmToolsResult light = orchestrator.set_fill_light(50);
  EXPECT_TRUE(light.ok);
  EXPECT_EQ(light.message, "simulated operate accepted: tools_board/fill_light/set_brightness");
}

using velmarin_can_bridge::test_support::record;

// The mask counts as closed while the servo1 position is within 20 of the default close ctrl 228
// (208..248 inclusive). Outside that band it counts as open.
TEST(ArmToolsOrchestratorTest, CameraMaskStateFollowsServo1Position)
{
  struct MaskCase
  {
    int64_t position;
    bool closed;
  };
  for (const MaskCase c : {MaskCase{248, true}, MaskCase{249, false}, MaskCase{208, true},
      MaskCase{207, false}, MaskCase{228, true}})
  {
    auto gateway = std::make_shared<RecordingGateway>();
    ArmToolsOrchestrator orchestrator(gateway, ArmToolsConfig{});
    // The state comes from stored device data, so no operation is sent.
    gateway->set_device_data(record("servo", {{"servo1_position", c.position}}));
    ASSERT_TRUE(orchestrator.camera_mask_closed().has_value()) << c.position;
    EXPECT_EQ(*orchestrator.camera_mask_closed(), c.closed) << c.position;
    EXPECT_TRUE(gateway->calls().empty());
  }
  auto gateway = std::make_shared<RecordingGateway>();
  ArmToolsOrchestrator orchestrator(gateway, ArmToolsConfig{});
  // With no record at all, or with only a motor record, the mask state stays unknown.
  EXPECT_FALSE(orchestrator.camera_mask_closed().has_value());
  gateway->set_device_data(record("motor", {{"position_actual", int64_t{5}}}));
  EXPECT_FALSE(orchestrator.camera_mask_closed().has_value());
}

TEST(ArmToolsOrchestratorTest, StatusComesFromTheLatestRecordsWithoutSending)
{
  auto gateway = std::make_shared<RecordingGateway>();
  ArmToolsOrchestrator orchestrator(gateway, ArmToolsConfig{});
  // With no records yet, the snapshot is invalid and the tool type is 0.
  EXPECT_FALSE(orchestrator.status_snapshot().valid);
  EXPECT_EQ(orchestrator.current_tool_type(), 0);

  // The tool type is the low three bits of di_value: 13 & 7 = 5.
  gateway->set_device_data(record("digital_in", {{"di_value", int64_t{13}}}));
  gateway->set_device_data(record("motor", {{"position_actual", int64_t{70}}}));
  // A record for another board with the same device name must not replace the tools_board motor
  // position.
  DeviceData other = record("motor", {{"position_actual", int64_t{999}}});
  other.board_name = "power_board";
  gateway->set_device_data(other);

  EXPECT_TRUE(orchestrator.status_snapshot().valid);
  EXPECT_EQ(orchestrator.current_tool_type(), 5);  // 13 & 7
  EXPECT_EQ(orchestrator.tool_status_message().position, 70.0);
  // Refreshing only rereads stored records and sends nothing to the gateway.
  const ArmToolsResult refreshed = orchestrator.refresh_status();
  EXPECT_TRUE(refreshed.ok);
  EXPECT_EQ(refreshed.message, "status refreshed");
  EXPECT_TRUE(gateway->calls().empty());
}

}  // namespace
