/*
 * Checks the CiA 402 drive kinds and the claw actions of the node controller against the fake
 * master. Each table row in run_cases gets a fresh board and controller, and the fake stack can be
 * scripted to fail before the operation is shaped and run through operate(). The row is then
 * checked for its message, for a success flag inferred from that text, for its data, and for the
 * ordered SDO writes and RPDO sends. The later tests cover the device lookup that every kind makes
 * first, the mode and controlword kept in the RPDO1 shadow, and a target mapped under the wrong
 * sub-index.
 */
#include <gtest/gtest.h>

#include "controller_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Bytes = std::vector<uint8_t>;
using Cia402Test = ControllerTest;

// Builds a row's shape callback. The od_offset is added to the device's od_base; for motor
// (0x6040), 0x43 gives 0x6083 and 0x44 gives 0x6084, as the ramp rows expect.
std::function<void(OperationConfig &)> kind(const char * k, uint16_t od_offset = 0)
{
  return [k, od_offset](OperationConfig & op) {op.kind = k; op.od_offset = od_offset;};
}

// The action string is only checked by the controller when the device has a homing record. The led
// rows get the homing-record refusal even for the unknown action "retract".
std::function<void(OperationConfig &)> claw(const char * action)
{
  return [action](OperationConfig & op) {op.kind = "claw_action"; op.action = action;};
}

// Used as a row's prepare step. run_cases runs it on the built controller and then clears the
// recorded calls, so only the remembered mode shows in the effects; after mode(1), enable writes
// 0x6060 = 1 instead of 3.
std::function<void(CanOpenNodeController &)> mode(uint8_t m)
{
  return [m](CanOpenNodeController & c) {c.set_motor_mode("motor", m);};
}

// Captures the value by copy into the stack script. In the rows, failing the shutdown value {0x06,
// 0x00} still lets the disable and enable paths be told apart by which controlword step fails.
std::function<void(FakeCanOpenStack &)> failing(uint16_t index, uint8_t sub, Bytes value)
{
  return [=](FakeCanOpenStack & s) {s.fail_write_of(index, sub, value);};
}

TEST_F(Cia402Test, DriveKinds)
{
  // With no prepare step, enable writes mode 3 first, which is the mode the controller remembers
  // by default.
  const StackCall mode3 = write(0x6060, 0, {3});
  const StackCall shutdown = write(0x6040, 0, {0x06, 0x00});
  const StackCall enable = write(0x6040, 0, {0x0F, 0x00});
  // In a failing row the failed write is the last effect, so no step after it is tried. A target
  // payload is read as a signed 16-bit little-endian value and any extra bytes are ignored. For
  // example, {0x9C, 0xFF} is -100, which is sign-extended to four bytes at offset 3 of RPDO1,
  // after the 2-byte controlword and the mode byte. Torque mode (4) writes only two bytes to
  // 0x6071.
  run_cases({
    {"enable in the remembered mode", "motor", kind("ci402_enable"), {}, "Motor enabled",
      {mode3, shutdown, enable}},
    {"enable after a mode change", "motor", kind("ci402_enable"), {}, "Motor enabled",
      {write(0x6060, 0, {1}), shutdown, enable}, nullptr, {}, mode(1)},
    {"enable: mode write fails", "motor", kind("ci402_enable"), {},
      "SDO write modes_of_operation failed", {mode3}, failing(0x6060, 0, {3})},
    {"enable: shutdown fails", "motor", kind("ci402_enable"), {},
      "SDO write controlword (shutdown) failed", {mode3, shutdown},
      failing(0x6040, 0, {0x06, 0x00})},
    {"enable: enable fails", "motor", kind("ci402_enable"), {},
      "SDO write controlword (enable) failed", {mode3, shutdown, enable},
      failing(0x6040, 0, {0x0F, 0x00})},
    {"disable", "motor", kind("ci402_disable"), {}, "Motor disabled", {shutdown}},
    {"disable fails", "motor", kind("ci402_disable"), {}, "SDO write controlword (disable) failed",
      {shutdown}, failing(0x6040, 0, {0x06, 0x00})},
    {"quick stop", "motor", kind("ci402_quick_stop"), {}, "Quick stop sent",
      {write(0x6040, 0, {0x02, 0x00})}},
    {"quick stop fails", "motor", kind("ci402_quick_stop"), {},
      "SDO write controlword (quick_stop) failed", {write(0x6040, 0, {0x02, 0x00})},
      failing(0x6040, 0, {0x02, 0x00})},
    {"set mode", "motor", kind("ci402_set_mode"), {1, 9}, "Mode set to 1",
      {write(0x6060, 0, {1})}},
    {"set mode 255", "motor", kind("ci402_set_mode"), {255}, "Mode set to 255",
      {write(0x6060, 0, {255})}},
    {"set mode without payload", "motor", kind("ci402_set_mode"), {},
      "payload empty for ci402_set_mode", {}},
    {"set mode fails", "motor", kind("ci402_set_mode"), {4}, "SDO write modes_of_operation failed",
      {write(0x6060, 0, {4})}, failing(0x6060, 0, {4})},
    {"ramp", "motor", kind("ci402_ramp", 0x43), {0xFF, 0xFF, 0xFF, 0xFF, 7},
      "Ramp set to 4294967295", {write(0x6083, 0, {0xFF, 0xFF, 0xFF, 0xFF})}},
    {"ramp short", "motor", kind("ci402_ramp", 0x43), {1, 2, 3},
      "payload too short for ci402_ramp (need 4 bytes)", {}},
    {"ramp fails", "motor", kind("ci402_ramp", 0x44), {0x10, 0x27, 0, 0}, "SDO write 0x6084 failed",
      {write(0x6084, 0, {0x10, 0x27, 0, 0})}, failing(0x6084, 0, {0x10, 0x27, 0, 0})},
    {"target short", "motor", kind("ci402_set_target"), {1},
      "payload too short for set_target (need 2 bytes)", {}},
    {"velocity target by RPDO", "motor", kind("ci402_set_target"), {0x9C, 0xFF, 0x55},
      "Target set via RPDO 0x60FF value=-100",
      {rpdo_call(kNodeId, 1, {0, 0, 0, 0x9C, 0xFF, 0xFF, 0xFF})}},
    {"position target by SDO", "motor", kind("ci402_set_target"), {0x9C, 0xFF},
      "Target set via SDO 0x607A value=-100", {write(0x607A, 0, {0x9C, 0xFF, 0xFF, 0xFF})},
      nullptr, {}, mode(1)},
    {"torque target by SDO", "motor", kind("ci402_set_target"), {0x2C, 0x01},
      "Target set via SDO 0x6071 value=300", {write(0x6071, 0, {0x2C, 0x01})},
      nullptr, {}, mode(4)},
    {"homing mode falls back to velocity", "motor", kind("ci402_set_target"), {0x10, 0x00},
      "Target set via RPDO 0x60FF value=16",
      {rpdo_call(kNodeId, 1, {0, 0, 0, 0x10, 0, 0, 0})}, nullptr, {}, mode(6)},
    {"SDO target fails", "motor", kind("ci402_set_target"), {1, 0},
      "SDO write target 0x607A failed", {write(0x607A, 0, {1, 0, 0, 0})},
      [](auto & s) {s.fail_write(0x607A, 0);}, {}, mode(1)},
    {"RPDO target refill fails", "motor", kind("ci402_set_target"), {1, 0},
      "RPDO shadow sync failed for motor", {}, [](auto & s) {s.fail_read(0x6040, 0);}},
    {"RPDO target send fails", "motor", kind("ci402_set_target"), {1, 0},
      "RPDO send target 0x60FF failed", {rpdo_call(kNodeId, 1, {0, 0, 0, 1, 0, 0, 0})},
      [](auto & s) {s.set_rpdo_ok(false);}},
  });
}

TEST_F(Cia402Test, ClawActions)
{
  // Extend runs in velocity mode (3) and home runs in homing mode (6). Home skips the shutdown
  // step and goes from mode to enable (0x0F) to start (0x1F).
  const StackCall velocity = write(0x6060, 0, {3});
  const StackCall homing = write(0x6060, 0, {6});
  const StackCall shutdown = write(0x6040, 0, {0x06, 0x00});
  const StackCall enable = write(0x6040, 0, {0x0F, 0x00});
  const StackCall start = write(0x6040, 0, {0x1F, 0x00});
  // Sub 9 of the motor's homing record 0x2300, as set by make_test_board.
  const StackCall extend = write(0x2300, 9, {1});
  // A query reads 0x2300:1 and then 0x2300:2 and returns the first byte of each; {2, 0x77} and {1}
  // give the data {2, 1}.
  const auto states = [](FakeCanOpenStack & s) {
      s.set_entry(0x2300, 1, {2, 0x77});
      s.set_entry(0x2300, 2, {1});
    };
  // The "query" row expects the plain "OK" text, which is_success_text counts as success.
  run_cases({
    {"extend", "motor", claw("extend"), {}, "Claw extend command sent",
      {velocity, shutdown, enable, extend}},
    {"extend: mode fails", "motor", claw("extend"), {},
      "SDO write modes_of_operation (velocity) failed", {velocity}, failing(0x6060, 0, {3})},
    {"extend: shutdown fails", "motor", claw("extend"), {},
      "SDO write controlword (shutdown) failed", {velocity, shutdown},
      failing(0x6040, 0, {0x06, 0x00})},
    {"extend: enable fails", "motor", claw("extend"), {}, "SDO write controlword (enable) failed",
      {velocity, shutdown, enable}, failing(0x6040, 0, {0x0F, 0x00})},
    {"extend: command fails", "motor", claw("extend"), {}, "SDO write claw extend command failed",
      {velocity, shutdown, enable, extend}, failing(0x2300, 9, {1})},
    {"home", "motor", claw("home"), {}, "Claw home command sent", {homing, enable, start}},
    {"home: mode fails", "motor", claw("home"), {}, "SDO write homing mode failed", {homing},
      failing(0x6060, 0, {6})},
    {"home: clear fails", "motor", claw("home"), {}, "SDO write controlword (homing clear) failed",
      {homing, enable}, failing(0x6040, 0, {0x0F, 0x00})},
    {"home: start fails", "motor", claw("home"), {}, "SDO write controlword (start homing) failed",
      {homing, enable, start}, failing(0x6040, 0, {0x1F, 0x00})},
    {"query", "motor", claw("query"), {}, "OK", {}, states, {2, 1}},
    {"query: action state empty", "motor", claw("query"), {}, "SDO read action_state failed", {},
      [](auto & s) {s.set_entry(0x2300, 1, {}); s.set_entry(0x2300, 2, {1});}},
    {"query: position state fails", "motor", claw("query"), {}, "SDO read position_state failed",
      {}, [](auto & s) {s.set_entry(0x2300, 1, {2});}},
    {"unknown action", "motor", claw("retract"), {}, "Unknown claw_action: retract", {}},
    {"no homing record", "led", claw("extend"), {},
      "claw_action requires homing_record in device_od_map", {}},
    {"no homing record, unknown action", "led", claw("retract"), {},
      "claw_action requires homing_record in device_od_map", {}},
  });
  // A query whose first read gives nothing makes no second read.
  reset();
  // An empty action-state entry fails the query, which the "action state empty" row already shows.
  // This run also checks that the read of 0x2300:2 is never made.
  stack.set_entry(0x2300, 1, {});
  OperationConfig op;
  claw("query")(op);
  run("motor", op, {});
  EXPECT_EQ(stack.calls(), (std::vector<StackCall>{sdo_read_call(kNodeId, 0x2300, 1)}));
}

TEST_F(Cia402Test, EveryKindNeedsTheDevice)
{
  // The 4-byte payload would be long enough for any of these kinds, so the only thing that can
  // fail is the device lookup. pump_duty is included as well.
  for (const char * k : {"ci402_enable", "ci402_disable", "ci402_quick_stop", "ci402_set_mode",
      "ci402_set_target", "ci402_ramp", "claw_action", "pump_duty"})
  {
    EXPECT_EQ(
      controller().execute_configured_operation(op_of(k), "ghost", {1, 2, 3, 4}).message,
      "Device not found: ghost") << k;
  }
  // Failed lookups touch the stack neither for reads nor for writes.
  EXPECT_TRUE(stack.calls().empty());
}

TEST_F(Cia402Test, RememberedModeAndShadowMirrors)
{
  board.operations["motor"]["mode"] = op_of("ci402_set_mode");
  board.operations["motor"]["enable"] = op_of("ci402_enable");
  board.operations["motor"]["disable"] = op_of("ci402_disable");
  board.operations["motor"]["stop"] = op_of("ci402_quick_stop");
  OperationConfig extend = op_of("claw_action");
  extend.action = "extend";
  board.operations["motor"]["extend"] = extend;
  auto & c = controller();
  // The first three bytes of the RPDO1 shadow: the 16-bit controlword followed by the 8-bit mode,
  // in mapping order.
  const auto controlword = [this] {return shadow(1, 3);};

  EXPECT_EQ(c.operate("motor", "enable", {}).message, "Motor enabled");
  // Enable wrote mode 3 over SDO, but that mode write leaves the shadow's mode byte at 0.
  EXPECT_EQ(controlword(), (Bytes{0x0F, 0x00, 0x00}));  // the mode byte is not mirrored
  EXPECT_EQ(c.operate("motor", "stop", {}).message, "Quick stop sent");
  EXPECT_EQ(controlword(), (Bytes{0x0F, 0x00, 0x00}));  // quick stop is not mirrored
  EXPECT_EQ(c.operate("motor", "disable", {}).message, "Motor disabled");
  EXPECT_EQ(controlword(), (Bytes{0x06, 0x00, 0x00}));
  EXPECT_EQ(c.operate("motor", "mode", {1}).message, "Mode set to 1");
  // ci402_set_mode is what updates the mode byte, while the controlword 0x06 from disable stays.
  EXPECT_EQ(controlword(), (Bytes{0x06, 0x00, 0x01}));
  EXPECT_EQ(c.motor_mode("motor"), 1);
  // None of these sends an RPDO or refills the shadow.
  EXPECT_TRUE(stack.rpdo_sends().empty());
  EXPECT_TRUE(stack.calls_of(StackCall::Kind::SdoRead).empty());
  // Mirroring only edits the local bytes; no refill from the board has happened, so the shadow
  // still reads as unsynced.
  EXPECT_FALSE(c.rpdo_shadow_state(1).synced);

  // Only the value 4 fails, so both the remembered mode and the mirrored byte must keep 1.
  stack.fail_write_of(0x6060, 0, {4});
  EXPECT_EQ(c.operate("motor", "mode", {4}).message, "SDO write modes_of_operation failed");
  EXPECT_EQ(c.motor_mode("motor"), 1);
  EXPECT_EQ(controlword()[2], 0x01);

  // An extend whose shutdown fails keeps mode 3 recorded and mirrored.
  stack.fail_write_of(0x6040, 0, {0x06, 0x00});
  // The mode 3 write comes before the shutdown and succeeds, so it is recorded and mirrored even
  // though the operation fails. The controlword byte pair keeps 0x06 from the earlier disable.
  EXPECT_EQ(c.operate("motor", "extend", {}).message, "SDO write controlword (shutdown) failed");
  EXPECT_EQ(c.motor_mode("motor"), 3);
  EXPECT_EQ(controlword(), (Bytes{0x06, 0x00, 0x03}));
}

TEST_F(Cia402Test, TargetMappedOnlyUnderAnotherSubIndex)
{
  // Entry 2 of RPDO1 is target_velocity. Moving it to sub 1 leaves no mapping that matches the
  // target lookup, even though the stack holds an entry there, so no RPDO is sent.
  board.pdo_configs[0].mappings[2].sub_index = 1;  // 0x60FF:1
  stack.set_entry(0x60FF, 1, {0, 0, 0, 0});
  OperationConfig op = op_of("ci402_set_target");
  EXPECT_EQ(run("motor", op, {1, 0}).message, "target 0x60FF not found in RPDO mapping");
  EXPECT_TRUE(stack.rpdo_sends().empty());
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
