// Chassis commands turned into board operations: the exact operations sent,
// in order, and the result, for every command type.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_orchestrator.hpp"
#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"
#include "scripted_gateway.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{
namespace
{

using testing::GatewayCall;
using testing::ScriptedGateway;
using testing::SinkRecorder;
using Request = BottomCompatOrchestrator::Request;

// These are the board names the orchestrator targets under the default config, and every expected
// GatewayCall below names one of them.
const std::string kPower = "power_board";
const std::string kClean = "selfclean_board";

// Unlike the claw tests, the timeout and retry count keep their defaults. Only the waits are
// removed, so pump and claw sequences run without pauses.
BottomCompatConfig fast_config()
{
  BottomCompatConfig config;
  config.pump_valve_delay_ms = 0;
  config.tools_claw_poll_interval_ms = 10;
  config.tools_claw_retry_delay_ms = 0;
  return config;
}

// As in the claw rig, sinks and gateway are declared before the orchestrator that takes them,
// because members are built in declaration order.
struct CommandsRig
{
  explicit CommandsRig(BottomCompatConfig config = fast_config())
  : gateway(std::make_shared<ScriptedGateway>()),
    orchestrator(gateway, std::move(config), sinks.debug_sink(), sinks.event_sink("info"),
      sinks.event_sink("warn"))
  {
  }

  SinkRecorder sinks;
  std::shared_ptr<ScriptedGateway> gateway;
  BottomCompatOrchestrator orchestrator;
};

GatewayCall power(const std::string & device, const std::string & op, std::vector<uint8_t> bytes)
{
  return {kPower, device, op, std::move(bytes)};
}

GatewayCall clean(const std::string & device, const std::string & op, std::vector<uint8_t> bytes)
{
  return {kClean, device, op, std::move(bytes)};
}

// The answer of command 0 when it asks for nothing: a success that says so.
const char kNothingAsked[] = "nothing to do: no cleaning motor, pump or tool claw asked";

// Holds a request filler, the exact ordered calls expected and the expected message, which also
// decides whether success is expected. configure edits the config before the rig is built.
struct CommandCase
{
  std::string name;
  std::function<void (Request &)> fill;
  std::vector<GatewayCall> expected_calls;
  std::string expected_message;  // "" or the gateway's "OK": success expected
  std::function<void (BottomCompatConfig &)> configure = nullptr;
  std::string failing_key = {};  // "device/operation" answered with a failure
};

// Other fields keep the Request's defaults, so each filler sets only what its case is about.
Request request_of_type(int32_t type)
{
  Request request;
  request.type = type;
  return request;
}

std::vector<CommandCase> command_cases()
{
  std::vector<CommandCase> cases;
  // Refused types.
  for (const int32_t type : {1, -1, 15}) {
    // Unknown and retired types are both refused before any gateway call, with different messages.
    cases.push_back({"unknown " + std::to_string(type), [type](Request & r) {r.type = type;},
        {}, "cmd " + std::to_string(type) + " unknown bottom command"});
  }
  for (const int32_t type : {3, 4, 5, 6, 10, 12}) {
    cases.push_back({"retired " + std::to_string(type), [type](Request & r) {r.type = type;},
        {}, "cmd " + std::to_string(type) + " unsupported after bottom migration"});
  }
  // Operation lights.
  cases.push_back({"lights all off", [](Request & r) {r.type = 2;}, {}, ""});
  // The bottom colour goes to both turn lights, left then right, and then the left turn colour
  // overwrites the left light. The payload is R, G, B and mode, then the interval little-endian:
  // 500 = 0x01F4 gives F4 01 and 250 gives FA 00.
  cases.push_back({"bottom and left turn", [](Request & r) {
      r.type = 2;
      r.bottom_light_rgb = 0xFF0000;
      r.bottom_light_mode = 1;
      r.bottom_light_interval = 500;
      r.turn_left_light_rgb = 0x00FF00;
      r.turn_left_light_mode = 2;
      r.turn_left_light_interval = 250;
    }, {
      power("left_light", "set_led", {0xFF, 0, 0, 1, 0xF4, 0x01}),
      power("right_light", "set_led", {0xFF, 0, 0, 1, 0xF4, 0x01}),
      power("left_light", "set_led", {0, 0xFF, 0, 2, 0xFA, 0x00})}, ""});
  // The right light's failure ends the command before the left turn light is sent, and the result
  // carries the gateway's failure text unchanged. Mode and interval left unset go out as zeros.
  cases.push_back({"second light fails", [](Request & r) {
      r.type = 2;
      r.bottom_light_rgb = 0x0000FF;
      r.turn_left_light_rgb = 0x00FF00;
    }, {
      power("left_light", "set_led", {0, 0, 0xFF, 0, 0, 0}),
      power("right_light", "set_led", {0, 0, 0xFF, 0, 0, 0})},
    "right light broken", nullptr, "right_light/set_led"});
  // The mode is clamped to a byte, so -5 gives 0 and 300 gives 255. The interval keeps only its
  // low 16 bits: 70000 = 0x11170 gives 0x1170, sent as 70 11.
  cases.push_back({"led mode and interval limits", [](Request & r) {
      r.type = 2;
      r.turn_left_light_rgb = 0x010203;
      r.turn_left_light_mode = -5;
      r.turn_left_light_interval = 70000;
      r.turn_right_light_rgb = 0x010203;
      r.turn_right_light_mode = 300;
    }, {
      power("left_light", "set_led", {1, 2, 3, 0, 0x70, 0x11}),
      power("right_light", "set_led", {1, 2, 3, 255, 0, 0})}, ""});
  // A light whose low 24 bits are zero sends no set_led, the same as in the all-off case.
  cases.push_back({"colours with only bits above the 24 colour bits are not sent",
      [](Request & r) {
        r.type = 2;
        r.bottom_light_rgb = 0x01000000;
        r.turn_left_light_rgb = 0xFF000000;
        r.turn_right_light_rgb = 0x80000000;
      }, {}, ""});
  // Bits above the 24 colour bits are dropped: 0x01FF0000 is sent as FF 00 00, and 0x02000000
  // counts as zero.
  cases.push_back({"high bits beside a colour are ignored", [](Request & r) {
      r.type = 2;
      r.bottom_light_rgb = 0x02000000;
      r.turn_right_light_rgb = 0x01FF0000;
    }, {power("right_light", "set_led", {0xFF, 0, 0, 0, 0, 0})}, ""});
  // Fill light (types 9 and 11).
  const std::vector<std::pair<uint32_t, uint8_t>> fill = {
    {100, 100}, {101, 39}, {0xFF0000, 100}, {0, 0}};
  // Values up to 100 go out as the brightness itself. Larger ones fit a colour read by its
  // brightest byte over 255, rounded down: 101 (0x65) gives 39 and 0xFF0000 gives 100. The single
  // write's "OK" becomes the result message.
  for (const auto & [value, brightness] : fill) {
    cases.push_back({"fill light " + std::to_string(value), [value = value](Request & r) {
        r.type = 9;
        r.fill_light_rgb = value;
      }, {power("fill_light", "set_brightness", {brightness, 0})}, "OK"});
  }
  // Type 11 follows the same rule: 0x80 (128) gives 50.
  cases.push_back({"fill light sleep", [](Request & r) {
      r.type = 11;
      r.fill_light_rgb = 0x000080;
    }, {power("fill_light", "set_brightness", {50, 0})}, "OK"});
  // Projection light.
  cases.push_back({"projection", [](Request & r) {
      // Both projection writes are sent, front first. The nonzero rear colour becomes 1 and the
      // untouched front light becomes 0.
      r.type = 14;
      r.backward_projection_light = 0x00FF00;
    }, {
      power("projection_light", "set_front", {0}),
      power("projection_light", "set_rear", {1})}, ""});
  // Wheel lock and bumper unlock.
  cases.push_back({"wheel lock", [](Request & r) {
      // Sub-index 1 and bit 5 are the defaults, and a nonzero wheel_cmd, 5 here, writes the value
      // 1.
      r.type = 8;
      r.wheel_cmd = 5;
    }, {power("power_control", "set_bit", {1, 5, 1})}, "OK"});
  cases.push_back({"wheel unlock", [](Request & r) {r.type = 8;},
      {power("power_control", "set_bit", {1, 5, 0})}, "OK"});
  // With wheel_lock_value false, the same lock request writes 0 instead, at the configured
  // sub-index 2 and bit 6.
  cases.push_back({"wheel with configured bit", [](Request & r) {
      r.type = 8;
      r.wheel_cmd = 1;
    }, {power("power_control", "set_bit", {2, 6, 0})}, "OK",
    [](BottomCompatConfig & c) {
      c.wheel_brake_sub_index = 2;
      c.wheel_brake_bit_index = 6;
      c.wheel_lock_value = false;
    }});
  // With the default config, bumper unlock sets bit 7 of sub-index 1 to 1.
  cases.push_back({"bumper unlock", [](Request & r) {r.type = 7;},
      {power("power_control", "set_bit", {1, 7, 1})}, "OK"});
  cases.push_back({"wheel failure", [](Request & r) {r.type = 8;},
      {power("power_control", "set_bit", {1, 5, 0})}, "node offline", nullptr,
      "power_control/set_bit"});
  // End-tool pump.
  for (const int64_t channel : {0, 6}) {
    // Hand pump channels 0 and 6 are refused before any write.
    cases.push_back({"hand pump channel " + std::to_string(channel), [](Request & r) {
        r.type = 13;
        r.end_tool_pump_cmd = 1;
        r.end_tool_pump_duty = 50;
      }, {}, "pump channel out of range",
      [channel](BottomCompatConfig & c) {c.hand_pump_channel = channel;}});
  }
  // Command 0 sends duty 0 whatever duty is asked, and the duty is clamped to 0..100, so 250 gives
  // 100 and -3 gives 0. Each goes out on channel 3 as channel, duty, 0.
  const std::vector<std::tuple<int32_t, int32_t, uint8_t>> hand = {
    {0, 80, 0}, {1, 250, 100}, {1, -3, 0}, {1, 40, 40}};
  for (const auto & [command, duty, sent] : hand) {
    cases.push_back({"hand pump " + std::to_string(command) + "/" + std::to_string(duty),
        [command = command, duty = duty](Request & r) {
          r.type = 13;
          r.end_tool_pump_cmd = command;
          r.end_tool_pump_duty = duty;
        }, {clean("pump", "set_duty", {3, sent, 0})}, "OK"});
  }
  // Cleaning motors.
  cases.push_back({"all empty", [](Request & r) {r.type = 0;}, {}, kNothingAsked});
  // Selects 1, 2 and 4 drive motor1, motor2 and motor3, as the cases below show. Select 8 names
  // none of them, so turning it on sends nothing and still succeeds.
  cases.push_back({"motor select 8 on idles", [](Request & r) {
      r.clean_motor_select = 8;
      r.clean_motor_cmd = 1;
      r.clean_motor_duty = 50;
    }, {}, ""});
  // Stopping writes a zero target and then disables, motor by motor. Off with select 8, or with
  // select 3 (which is refused when on), sends this whole list.
  const std::vector<GatewayCall> stop_all = {
    clean("motor1", "set_target", {0, 0}), clean("motor1", "disable", {}),
    clean("motor2", "set_target", {0, 0}), clean("motor2", "disable", {}),
    clean("motor3", "set_target", {0, 0}), clean("motor3", "disable", {})};
  cases.push_back({"motor select 8 off stops all", [](Request & r) {
      r.clean_motor_select = 8;
      r.clean_motor_cmd = 0;
      r.clean_motor_duty = 50;
    }, stop_all, ""});
  cases.push_back({"motor select 3 on", [](Request & r) {
      r.clean_motor_select = 3;
      r.clean_motor_cmd = 1;
      r.clean_motor_duty = 50;
    }, {}, "unsupported tools_clean select: 3"});
  cases.push_back({"motor select 3 off stops all", [](Request & r) {
      r.clean_motor_select = 3;
    }, stop_all, ""});
  // Duty 0 turns an on command into the stop pair, for that motor only.
  cases.push_back({"motor on with duty 0 is off", [](Request & r) {
      r.clean_motor_select = 1;
      r.clean_motor_cmd = 1;
    }, {clean("motor1", "set_target", {0, 0}), clean("motor1", "disable", {})}, ""});
  // The start order is set_mode 3, enable, then the target little-endian: duty 60 at the default
  // scale 50 gives 3000 = 0x0BB8.
  cases.push_back({"motor select 4 on", [](Request & r) {
      r.clean_motor_select = 4;
      r.clean_motor_cmd = 1;
      r.clean_motor_duty = 60;
    }, {
      clean("motor3", "set_mode", {3}), clean("motor3", "enable", {}),
      clean("motor3", "set_target", {0xB8, 0x0B})}, ""});
  // With only two slots configured, select 4 is out of range for off as well as on.
  for (const int32_t command : {0, 1}) {
    cases.push_back({"motor select 4 of two slots, cmd " + std::to_string(command),
        [command](Request & r) {
          r.clean_motor_select = 4;
          r.clean_motor_cmd = command;
          r.clean_motor_duty = 60;
        }, {}, "tools_clean select out of range",
        [](BottomCompatConfig & c) {c.tools_clean_motor_slots = {1, 2};}});
  }
  // Command 3 reverses the motor: 20 × 50 gives -1000 = 0xFC18, sent as 18 FC.
  cases.push_back({"motor reverse", [](Request & r) {
      r.clean_motor_select = 2;
      r.clean_motor_cmd = 3;
      r.clean_motor_duty = 20;
    }, {
      clean("motor2", "set_mode", {3}), clean("motor2", "enable", {}),
      clean("motor2", "set_target", {0x18, 0xFC})}, ""});
  // 700 × 50 = 35000 exceeds int16, so the target is clamped to 32767 = 0x7FFF.
  cases.push_back({"motor duty clamped to int16", [](Request & r) {
      r.clean_motor_select = 1;
      r.clean_motor_cmd = 1;
      r.clean_motor_duty = 700;
    }, {
      clean("motor1", "set_mode", {3}), clean("motor1", "enable", {}),
      clean("motor1", "set_target", {0xFF, 0x7F})}, ""});
  // The first failing write ends the whole request, so the pump asked for in the same request gets
  // no write.
  cases.push_back({"set_mode failure ends the command", [](Request & r) {
      r.clean_motor_select = 1;
      r.clean_motor_cmd = 1;
      r.clean_motor_duty = 10;
      r.clean_pump_select = 1;
      r.clean_pump_cmd = 1;
      r.clean_pump_duty = 10;
    }, {clean("motor1", "set_mode", {3})}, "mode refused", nullptr, "motor1/set_mode"});
  // Pumps and valves.
  cases.push_back({"clean pump single select", [](Request & r) {
      // Clean valve bits default to 3, 4, 5, so the group mask is 0x38, and select 2 picks the
      // second entry, bit 4 = 0x10. The valves are written before the pump, which runs on channel
      // 1.
      r.clean_pump_select = 2;
      r.clean_pump_cmd = 1;
      r.clean_pump_duty = 40;
    }, {clean("valve", "set_valves", {0x38, 0x10}), clean("pump", "set_duty", {1, 40, 0})}, ""});
  cases.push_back({"dirty pump bitmask select", [](Request & r) {
      // The dirty select is a bitmask over its valve entries: 5 picks the first and third, giving
      // open mask 0x05 within group mask 0x07.
      r.dirty_pump_select = 5;
      r.dirty_pump_cmd = 1;
      r.dirty_pump_duty = 30;
    }, {clean("valve", "set_valves", {0x07, 0x05}), clean("pump", "set_duty", {2, 30, 0})}, ""});
  cases.push_back({"duty with command 0 opens and sets 0", [](Request & r) {
      // Command 0 with a duty still opens the selected valve, then sets the pump to 0.
      r.clean_pump_select = 1;
      r.clean_pump_duty = 80;
    }, {clean("valve", "set_valves", {0x38, 0x08}), clean("pump", "set_duty", {1, 0, 0})}, ""});
  cases.push_back({"dirty pump stop closes the group", [](Request & r) {
      // Command 1 with duty 0 and no select is a stop. The pump goes to 0 first, and only then is
      // the whole group closed, the reverse of the start order.
      r.dirty_pump_cmd = 1;
    }, {clean("pump", "set_duty", {2, 0, 0}), clean("valve", "set_valves", {0x07, 0})}, ""});
  cases.push_back({"clean pump select 8", [](Request & r) {
      // Select 8 points past the three clean valve bits, so nothing is sent.
      r.clean_pump_select = 8;
      r.clean_pump_cmd = 1;
      r.clean_pump_duty = 40;
    }, {}, "pump select has no valid valve bit"});
  cases.push_back({"dirty pump select 0", [](Request & r) {
      // A nonzero duty with no select has no valve to open and is refused, unlike the stop above.
      r.dirty_pump_cmd = 1;
      r.dirty_pump_duty = 30;
    }, {}, "pump select has no valid valve bit"});
  // Bit 9 lies outside a byte, which leaves the group empty, so the request fails before any
  // write.
  cases.push_back({"no valid valve bit", [](Request & r) {
      r.clean_pump_select = 1;
      r.clean_pump_cmd = 1;
    }, {}, "pump valve group has no valid valve bits",
    [](BottomCompatConfig & c) {c.clean_valve_bits = {9};}});
  cases.push_back({"valve failure leaves the pump alone", [](Request & r) {
      // The clean pump is handled first, so its valve failure ends the request before the dirty
      // pump is touched.
      r.clean_pump_select = 1;
      r.clean_pump_cmd = 1;
      r.clean_pump_duty = 40;
      r.dirty_pump_select = 1;
      r.dirty_pump_cmd = 1;
      r.dirty_pump_duty = 40;
    }, {clean("valve", "set_valves", {0x38, 0x08})}, "valve stuck", nullptr,
    "valve/set_valves"});
  cases.push_back({"clean pump channel out of range after the valves", [](Request & r) {
      // The pump channel is checked only after the valves are written, so channel 6 still costs
      // one valve write.
      r.clean_pump_select = 1;
      r.clean_pump_cmd = 1;
      r.clean_pump_duty = 40;
    }, {clean("valve", "set_valves", {0x38, 0x08})}, "pump channel out of range",
    [](BottomCompatConfig & c) {c.clean_pump_channel = 6;}});
  // Claw refusals that send nothing.
  cases.push_back({"claw command 0 with duty", [](Request & r) {r.tool_claw_duty = 5;}, {},
      "unsupported tools_claw cmd: 0"});
  // Only claw commands 1 and 3 pass: 0 with a duty and 2 are refused. Selects 3, 4 and 8 are
  // refused as well, so the claw select is a plain 1 or 2, not a bitmask.
  cases.push_back({"claw command 2", [](Request & r) {r.tool_claw_cmd = 2;}, {},
      "unsupported tools_claw cmd: 2"});
  for (const int32_t select : {3, 4, 8}) {
    cases.push_back({"claw select " + std::to_string(select), [select](Request & r) {
        r.tool_claw_cmd = 1;
        r.tool_claw_select = select;
      }, {}, "tools_claw select out of range: " + std::to_string(select)});
  }
  cases.push_back({"claws disabled", [](Request & r) {
      r.tool_claw_cmd = 1;
      r.tool_claw_select = 1;
    }, {}, "tools_claw disabled", [](BottomCompatConfig & c) {c.tools_claw_enabled = false;}});
  // The disabled switch matters only once a claw command is asked. An empty command with select 9
  // therefore still counts as nothing asked.
  cases.push_back({"empty claw command ignores the switch", [](Request & r) {
      r.tool_claw_select = 9;
    }, {}, kNothingAsked, [](BottomCompatConfig & c) {c.tools_claw_enabled = false;}});
  return cases;
}

TEST(BottomCompatCommands, EachRequestSendsExactlyItsOperations)
{
  for (const CommandCase & c : command_cases()) {
    SCOPED_TRACE(c.name);
    BottomCompatConfig config = fast_config();
    if (c.configure) {
      c.configure(config);
    }
    CommandsRig rig(config);
    if (!c.failing_key.empty()) {
      // The scripted failure text is the expected message, so the check below shows the gateway's
      // message passing through unchanged.
      rig.gateway->script(c.failing_key, {testing::answer_fail(c.expected_message)});
    }
    // Every case starts from type 0, the cleaning command, and the filler overrides the type where
    // it needs to.
    Request request = request_of_type(0);
    c.fill(request);
    const BottomCompatResult result = rig.orchestrator.handle(request);
    EXPECT_EQ(rig.gateway->calls(), c.expected_calls);
    // A command that ends with one board operation carries its message.
    const bool success = c.expected_message.empty() || c.expected_message == "OK" ||
      c.expected_message == kNothingAsked;
    EXPECT_EQ(result.success, success);
    // code mirrors success: 0 on success and 1 otherwise.
    EXPECT_EQ(result.code, success ? 0 : 1);
    EXPECT_EQ(result.message, c.expected_message);
  }
}

TEST(BottomCompatCommands, NamesRefusalsAndDebugLines)
{
  // Types outside the known table, -1 and 15 here, share one name.
  EXPECT_EQ(BottomCompatOrchestrator::command_name(-1), "未知命令");
  EXPECT_EQ(BottomCompatOrchestrator::command_name(15), "未知命令");
  EXPECT_EQ(BottomCompatOrchestrator::command_name(13), "末端工具喷水泵");
  // Each byte prints as two lowercase hex digits, space-separated and inside brackets; an empty
  // payload prints [].
  EXPECT_EQ(BottomCompatOrchestrator::payload_to_hex({}), "[]");
  EXPECT_EQ(BottomCompatOrchestrator::payload_to_hex({10}), "[0x0a]");
  EXPECT_EQ(BottomCompatOrchestrator::payload_to_hex({3, 255}), "[0x03 0xff]");

  CommandsRig rig;
  // The refusal debug line carries the command number, the type name and the refusal reason.
  rig.orchestrator.handle(request_of_type(3));
  EXPECT_TRUE(rig.sinks.has_debug(
      "不支持命令 cmd=3(查询充电桩状态) reason=unsupported after bottom migration"));

  Request motor = request_of_type(0);
  motor.clean_motor_select = 1;
  motor.clean_motor_cmd = 1;
  motor.clean_motor_duty = 700;
  rig.orchestrator.handle(motor);
  // A request that asks for a motor must not log the empty-motor skip line.
  EXPECT_TRUE(rig.sinks.has_debug("清洗电机空命令，跳过") == false);
  // The debug lines show the unclamped rpm 35000, while the payload already carries the clamped
  // 0x7FFF.
  EXPECT_TRUE(rig.sinks.has_debug(
      "下发开始：清洗电机 rpm=35000 board=selfclean_board device=motor1 op=set_target "
      "payload=[0xff 0x7f]"));
  EXPECT_TRUE(rig.sinks.has_debug("下发结束：清洗电机 rpm=35000 success=是 message=OK"));

  // An empty request logs one skip line for each of the four parts.
  rig.orchestrator.handle(request_of_type(0));
  for (const char * skipped : {"清洗电机空命令，跳过", "清水泵空命令，跳过", "污水泵空命令，跳过",
      "工具爪空命令，跳过"})
  {
    EXPECT_TRUE(rig.sinks.has_debug(skipped)) << skipped;
  }
}

TEST(BottomCompatCommands, MotorProductsSaturate)
{
  // The arguments are command, duty and scale: command 1 gives duty × scale, and command 3 gives
  // its negation.
  EXPECT_EQ(BottomCompatOrchestrator::motor_target_rpm(1, 60, 50), 3000);
  EXPECT_EQ(BottomCompatOrchestrator::motor_target_rpm(3, 20, 50), -1000);
  // Products saturate: 2 × INT64_MAX gives INT64_MAX, reversed it gives -INT64_MAX rather than
  // INT64_MIN, and a negative duty under command 3 flips back to INT64_MAX.
  EXPECT_EQ(
    BottomCompatOrchestrator::motor_target_rpm(1, 2, INT64_MAX), INT64_MAX);
  EXPECT_EQ(
    BottomCompatOrchestrator::motor_target_rpm(3, 2, INT64_MAX), -INT64_MAX);
  EXPECT_EQ(
    BottomCompatOrchestrator::motor_target_rpm(3, -2, INT64_MAX), INT64_MAX);

  BottomCompatConfig config = fast_config();
  config.tools_clean_duty_to_rpm_scale = INT64_MAX;
  CommandsRig rig(config);
  Request motor = request_of_type(0);
  motor.clean_motor_select = 1;
  motor.clean_motor_cmd = 3;
  motor.clean_motor_duty = 2;
  ASSERT_TRUE(rig.orchestrator.handle(motor).success);
  // The saturated -INT64_MAX is then clamped to int16, giving -32768 = 0x8000, sent as 00 80.
  EXPECT_EQ(rig.gateway->calls().back().payload, (std::vector<uint8_t>{0x00, 0x80}));
  EXPECT_TRUE(rig.sinks.has_debug("下发结束：清洗电机 rpm=-9223372036854775807 success=是 message=OK"));
}

TEST(BottomCompatCommands, ValveMasksIgnoreBitsOutsideAByte)
{
  // Entries -1 and 8 fall outside a byte and are skipped, so only bits 3 and 7 count, giving 0x88.
  const std::vector<int64_t> bits{-1, 3, 8, 7};
  EXPECT_EQ(BottomCompatOrchestrator::valve_group_mask(bits), 0x88);
  // Single selects are one-hot, with 1, 2, 4 and 8 picking entries 0 to 3. Select 1 hits -1 and
  // gives 0, 2 gives bit 3 = 0x08 and 8 gives bit 7 = 0x80, while 3 sets two bits and gives 0.
  EXPECT_EQ(BottomCompatOrchestrator::single_select_to_valve_mask(bits, 1), 0);
  EXPECT_EQ(BottomCompatOrchestrator::single_select_to_valve_mask(bits, 2), 0x08);
  EXPECT_EQ(BottomCompatOrchestrator::single_select_to_valve_mask(bits, 8), 0x80);
  EXPECT_EQ(BottomCompatOrchestrator::single_select_to_valve_mask(bits, 3), 0);
  // Bitmask selects take every entry whose bit is set. 0x0F and -1 take all four, giving 0x88;
  // 0x05 takes entries 0 and 2, which are -1 and 8, both skipped, so it gives 0.
  EXPECT_EQ(BottomCompatOrchestrator::bitmask_select_to_valve_mask(bits, 0x0F), 0x88);
  EXPECT_EQ(BottomCompatOrchestrator::bitmask_select_to_valve_mask(bits, -1), 0x88);
  EXPECT_EQ(BottomCompatOrchestrator::bitmask_select_to_valve_mask(bits, 0x05), 0);
}

// The pump sequence holds the self-clean board's "pdo:4" key from the valve
// write to the pump write, so another thread's operation on that key waits.
TEST(BottomCompatCommands, PumpSequenceHoldsItsRpdoKey)
{
  CommandsRig rig;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  std::thread other;
  const auto note = [&](const std::string & what) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(what);
      changed.notify_all();
    };
  // On set_valves, the hook starts a thread that asks for the same pdo:4 key, then waits up to 100
  // ms for anything to be recorded. The wait releases the mutex, so the thread could note "other"
  // if it got the key.
  rig.gateway->set_hook([&](const GatewayCall & call) {
      if (call.operation == "set_valves") {
        other = std::thread([&]() {
            const auto held = OperationResourceScheduler::instance().lock_resources(
              {"selfclean_board/pdo:4"});
            note("other");
          });
        // A correct sequence keeps the other thread out for this whole wait.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(100), [&]() {return !order.empty();});
      }
      // Each call is noted after that wait, so set_valves lands first only when the other thread
      // stayed blocked.
      note(call.operation);
    });
  Request request = request_of_type(0);
  request.clean_pump_select = 1;
  request.clean_pump_cmd = 1;
  request.clean_pump_duty = 40;
  ASSERT_TRUE(rig.orchestrator.handle(request).success);
  // Joined after handle() returns, by which point the other thread has taken the key and noted
  // "other" last.
  other.join();
  EXPECT_EQ(order, (std::vector<std::string>{"set_valves", "set_duty", "other"}));
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::bottom_compat
