/*
 * Checks the PDO-writing operation kinds with table-driven run_cases. Each case gives a name, a
 * device, a function that shapes the operation, the payload, the expected message, the expected
 * stack calls and, optionally, a setup of the fake stack. A successful case is expected to refill
 * the target RPDO's shadow from the node, patch the bytes that the kind and payload select, and
 * send the whole frame once. The frames show RPDO2's layout: led_r, led_g, led_b and led_mode at
 * bytes 0 to 3 (0x2000 sub 1 to 4), the 16-bit led_period at bytes 4 and 5 (sub 5), and flags at
 * byte 6 (0x2001/0).
 */
#include <gtest/gtest.h>


#include "controller_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Bytes = std::vector<uint8_t>;

using PdoKindsTest = ControllerTest;

// Builds an expected RPDO send for the fixture's node.
StackCall rpdo(uint8_t n, Bytes data) {return rpdo_call(kNodeId, n, std::move(data));}

TEST_F(PdoKindsTest, PdoWriteAndPatch)
{
  // pdo_write and pdo_patch choose fields by rpdo_field, by the fields list in order, or by
  // od_index plus sub_index. Each field consumes its own width from the payload, and surplus bytes
  // are dropped. When the payload ends inside a field, pdo_write fails and sends nothing, while
  // pdo_patch writes the fields that fit and stops. Lookup failures and a failed strict refill
  // send nothing; a failed send is still recorded as an attempt.
  run_cases({
    {"no RPDO maps the index", "led",
      [](auto & op) {op.kind = "pdo_write"; op.od_index = 0x7777;},
      {1}, "No RPDO mapping found for led", {}},
    {"single named field", "led",
      [](auto & op) {op.kind = "pdo_write"; op.pdo_index = 2; op.rpdo_field = "led_g";},
      {0xAA, 0xBB}, "OK", {rpdo(2, {0, 0xAA, 0, 0, 0, 0, 0})}},
    {"field found by index and sub-index", "led",
      [](auto & op) {op.kind = "pdo_patch"; op.od_index = 0x2000; op.sub_index = 5;},
      {0x34, 0x12, 0x99}, "OK", {rpdo(2, {0, 0, 0, 0, 0x34, 0x12, 0})}},
    {"index matches but not the sub-index", "led",
      [](auto & op) {op.kind = "pdo_write"; op.od_index = 0x2000; op.sub_index = 9;},
      {1}, "RPDO mapping not found for led", {}},
    {"unknown single field", "led",
      [](auto & op) {op.kind = "pdo_write"; op.pdo_index = 2; op.rpdo_field = "nope";},
      {1}, "RPDO mapping not found for led", {}},
    {"listed fields in order, extra bytes ignored", "led",
      [](auto & op) {
        // led_b at byte 2 takes 0x03, led_period takes 0x10 0x27 into bytes 4 and 5, flags at byte
        // 6 takes 0x80, and 0xEE is left over.
        op.kind = "pdo_write"; op.pdo_index = 2; op.fields = {"led_b", "led_period", "flags"};
      },
      {0x03, 0x10, 0x27, 0x80, 0xEE}, "OK", {rpdo(2, {0, 0, 0x03, 0, 0x10, 0x27, 0x80})}},
    {"RPDO number without configuration", "led",
      [](auto & op) {op.kind = "pdo_write"; op.pdo_index = 4; op.fields = {"led_r"};},
      {1}, "RPDO 4 not found", {}},
    {"unknown listed field", "led",
      [](auto & op) {op.kind = "pdo_patch"; op.pdo_index = 2; op.fields = {"led_r", "nope"};},
      {1, 2}, "RPDO field not found: nope", {}},
    {"pdo_write short payload sends nothing", "led",
      [](auto & op) {op.kind = "pdo_write"; op.pdo_index = 2; op.fields = {"led_mode", "led_period"};},
      {0x02, 0x10}, "payload too short for field led_period", {}},
    {"pdo_patch short payload sends what fits", "led",
      [](auto & op) {op.kind = "pdo_patch"; op.pdo_index = 2; op.fields = {"led_mode", "led_period"};},
      {0x02, 0x10}, "OK", {rpdo(2, {0, 0, 0, 0x02, 0, 0, 0})}},
    {"strict refill fails", "led",
      [](auto & op) {op.kind = "pdo_write"; op.pdo_index = 2; op.rpdo_field = "led_r";},
      {1}, "RPDO shadow sync failed for led", {},
      [](auto & s) {s.fail_read(0x2000, 3);}},
    {"send fails", "led",
      [](auto & op) {op.kind = "pdo_write"; op.pdo_index = 2; op.rpdo_field = "led_r";},
      {1}, "RPDO send failed", {rpdo(2, {1, 0, 0, 0, 0, 0, 0})},
      [](auto & s) {s.set_rpdo_ok(false);}},
    {"refill brings the node's bytes", "led",
      [](auto & op) {op.kind = "pdo_write"; op.pdo_index = 2; op.rpdo_field = "led_r";},
      {1}, "OK", {rpdo(2, {1, 0x22, 0x33, 0x01, 0xE8, 0x03, 0x44})},
      [](auto & s) {
        // The node answers for every RPDO2 entry except led_r. The frame carries all of these
        // answers and only led_r comes from the payload, so the refill reads each mapped entry.
        s.set_entry(0x2000, 2, {0x22}); s.set_entry(0x2000, 3, {0x33});
        s.set_entry(0x2000, 4, {0x01}); s.set_entry(0x2000, 5, {0xE8, 0x03});
        s.set_entry(0x2001, 0, {0x44});
      }},
  });
}

// Without has_bit_index, pdo_bit_patch takes [field number, bit, value]. The field number is
// 1-based into fields, the bit is 0 to 7 and the value is 0 or 1. For example, field 2 of {led_r,
// flags} with bit 7 and value 1 sets flags to 0x80, and bit 4 with value 0 turns 0xF0 into 0xE0.
// Every bit kind refuses a field wider than one byte.
TEST_F(PdoKindsTest, BitPatchAndNamedBitPatch)
{
  // Makes the node report 0xF0 for flags, so the refill loads it and the bit operations start from
  // that byte.
  const auto flags_0xF0 = [](FakeCanOpenStack & s) {s.set_entry(0x2001, 0, {0xF0});};
  const Bytes base{0, 0, 0, 0, 0, 0};
  // The expected RPDO2 frame: six zero bytes followed by the given flags byte.
  auto with_flags = [&base](uint8_t flags) {Bytes b = base; b.push_back(flags); return b;};
  // bit_patch takes [mask, values] and stores (old & ~mask) | (values & mask) in a single-byte
  // field. For example, 0xF0 with mask 0x0F and values 0x05 gives 0xF5, and any third byte is
  // ignored. With flags at 0, a mask of 1 and values of 1 give 0x01.
  run_cases({
    {"bit_patch short payload", "led",
      [](auto & op) {op.kind = "bit_patch"; op.pdo_index = 2; op.rpdo_field = "flags";},
      {0x0F}, "payload too short for bit_patch (mask+values)", {}},
    {"bit_patch mask and values", "led",
      [](auto & op) {op.kind = "bit_patch"; op.pdo_index = 2; op.rpdo_field = "flags";},
      {0x0F, 0x05, 0xFF}, "OK", {rpdo(2, with_flags(0xF5))}, flags_0xF0},
    {"bit_patch first listed field wins", "led",
      [](auto & op) {
        // fields names flags, so the patch lands there even though rpdo_field names led_r. 0xF0 &
        // ~0x81 = 0x70, then | (0x01 & 0x81) gives 0x71.
        op.kind = "bit_patch"; op.od_index = 0x2001; op.fields = {"flags"}; op.rpdo_field = "led_r";
      },
      {0x81, 0x01}, "OK", {rpdo(2, with_flags(0x71))}, flags_0xF0},
    {"bit_patch unknown RPDO", "led",
      [](auto & op) {op.kind = "bit_patch"; op.pdo_index = 4; op.rpdo_field = "flags";},
      {1, 1}, "RPDO 4 not found", {}},
    {"bit_patch 16-bit field", "led",
      [](auto & op) {op.kind = "bit_patch"; op.pdo_index = 2; op.rpdo_field = "led_period";},
      {1, 1}, "bit_patch requires a single-byte RPDO field", {}},
    {"bit_patch absent field", "led",
      [](auto & op) {op.kind = "bit_patch"; op.pdo_index = 2; op.rpdo_field = "nope";},
      {1, 1}, "bit_patch requires a single-byte RPDO field", {}},
    {"bit_patch refill fails", "led",
      [](auto & op) {op.kind = "bit_patch"; op.pdo_index = 2; op.rpdo_field = "flags";},
      {1, 1}, "RPDO shadow sync failed for led", {},
      [](auto & s) {s.fail_read(0x2000, 1);}},
    {"bit_patch ignores sync_before and fails strictly", "led",
      [](auto & op) {
        // sync_before does not make bit_patch's refill lenient: a failed read still fails the
        // operation.
        op.kind = "bit_patch"; op.pdo_index = 2; op.rpdo_field = "flags"; op.sync_before = true;
      },
      {1, 1}, "RPDO shadow sync failed for led", {},
      [](auto & s) {s.fail_read(0x2000, 1);}},
    {"bit_patch send fails", "led",
      [](auto & op) {op.kind = "bit_patch"; op.pdo_index = 2; op.rpdo_field = "flags";},
      {1, 1}, "RPDO send failed", {rpdo(2, with_flags(0x01))},
      [](auto & s) {s.set_rpdo_ok(false);}},
    {"pdo_bit_patch without fields", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 2;},
      {1, 1, 1}, "pdo_bit_patch requires fields", {}},
    {"named pdo_bit_patch wants one byte", "led",
      [](auto & op) {
        // With has_bit_index, the payload must be exactly [value]. Setting bit 3 of 0xF0 gives
        // 0xF8, and a bit_index of 8 is rejected.
        op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"flags"};
        op.has_bit_index = true; op.bit_index = 3;
      },
      {1, 0}, "payload for named pdo_bit_patch must be [value]", {}},
    {"named pdo_bit_patch sets its bit", "led",
      [](auto & op) {
        op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"flags"};
        op.has_bit_index = true; op.bit_index = 3;
      },
      {1}, "OK", {rpdo(2, with_flags(0xF8))}, flags_0xF0},
    {"named pdo_bit_patch bit out of range", "led",
      [](auto & op) {
        op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"flags"};
        op.has_bit_index = true; op.bit_index = 8;
      },
      {1}, "Invalid bit_index or bit_value", {}},
    {"pdo_bit_patch short payload", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"led_r", "flags"};},
      {1, 1}, "payload too short for pdo_bit_patch (need 3 bytes)", {}},
    {"pdo_bit_patch field number 0", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"led_r", "flags"};},
      {0, 1, 1}, "Invalid field_index for pdo_bit_patch", {}},
    {"pdo_bit_patch field number past the list", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"led_r", "flags"};},
      {3, 1, 1}, "Invalid field_index for pdo_bit_patch", {}},
    {"pdo_bit_patch bit 8", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"led_r", "flags"};},
      {1, 8, 1}, "Invalid bit_index or bit_value", {}},
    {"pdo_bit_patch value 2", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"led_r", "flags"};},
      {1, 0, 2}, "Invalid bit_index or bit_value", {}},
    {"pdo_bit_patch sets bit 7 of the second field", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.od_index = 0x2001; op.fields = {"led_r", "flags"};},
      {2, 7, 1}, "OK", {rpdo(2, with_flags(0x80))}},
    {"pdo_bit_patch clears a bit", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"led_r", "flags"};},
      {2, 4, 0}, "OK", {rpdo(2, with_flags(0xE0))}, flags_0xF0},
    {"pdo_bit_patch unknown RPDO", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 4; op.fields = {"flags"};},
      {1, 1, 1}, "RPDO 4 not found", {}},
    {"pdo_bit_patch 16-bit field", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"led_period"};},
      {1, 1, 1}, "pdo_bit_patch requires a single-byte RPDO field", {}},
    {"pdo_bit_patch strict refill fails", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"flags"};},
      {1, 1, 1}, "RPDO shadow sync failed for led", {},
      [](auto & s) {s.fail_read(0x2001, 0);}},
    {"pdo_bit_patch send fails", "led",
      [](auto & op) {op.kind = "pdo_bit_patch"; op.pdo_index = 2; op.fields = {"flags"};},
      {1, 0, 1}, "RPDO send failed", {rpdo(2, with_flags(0x01))},
      [](auto & s) {s.set_rpdo_ok(false);}},
  });
}

// pump_duty takes [channel, low, high], and any fourth byte is ignored. A channel in rpdo_channels
// is patched into RPDO rpdo_pdo_index even if sdo_channels also lists it. A channel only in
// sdo_channels is written by SDO to od_index with the channel as sub-index, and any other channel
// is refused. For example, channel 2 lands at bytes 2 and 3 of RPDO3 (0xE8 0x03 = 1000), and
// channel 1 at bytes 0 and 1.
TEST_F(PdoKindsTest, PumpDuty)
{
  const auto pump = [](OperationConfig & op) {
      op.kind = "pump_duty"; op.od_index = 0x2100; op.rpdo_pdo_index = 3;
      op.rpdo_channels = {1, 2, 5}; op.sdo_channels = {5, 6};
    };
  run_cases({
    {"short payload", "pump", pump, {1, 2}, "payload too short for pump_duty", {}},
    {"channel by RPDO", "pump", pump, {2, 0xE8, 0x03, 9}, "Pump duty set",
      {rpdo(3, {0, 0, 0xE8, 0x03})}},
    {"channel in both lists goes by RPDO", "pump", pump, {5, 1, 0}, "pump ch5 not in RPDO mappings",
      {}},
    {"channel by SDO", "pump", pump, {6, 0x10, 0x00}, "Pump duty set",
      {sdo_write_call(kNodeId, 0x2100, 6, {0x10, 0x00})}},
    {"SDO write fails", "pump", pump, {6, 1, 0}, "SDO write pump ch6 failed",
      {sdo_write_call(kNodeId, 0x2100, 6, {1, 0})},
      [](auto & s) {s.fail_write(0x2100, 6);}},
    {"channel in neither list", "pump", pump, {3, 1, 0}, "Invalid pump channel: 3", {}},
    {"RPDO without configuration", "pump",
      [&pump](auto & op) {pump(op); op.rpdo_pdo_index = 4;},
      {1, 1, 0}, "RPDO 4 not found", {}},
    {"refill fails", "pump", pump, {1, 1, 0}, "RPDO shadow sync failed for pump", {},
      [](auto & s) {s.fail_read(0x2100, 2);}},
    {"send fails", "pump", pump, {1, 1, 0}, "RPDO send failed", {rpdo(3, {1, 0, 0, 0})},
      [](auto & s) {s.set_rpdo_ok(false);}},
  });
  // With an empty payload the result is still device-not-found, so the device check comes before
  // the payload-length check.
  reset();
  EXPECT_EQ(
    controller().execute_configured_operation(op_of("pump_duty"), "ghost", {}).message,
    "Device not found: ghost");
}

// led_write checks the payload for its led_operation and then writes the listed fields. set_led
// needs six bytes: r, g, b, a mode from 0 to 3, and a 16-bit period that must be nonzero for
// breath (2) and blink (3) but may be zero for steady (1). In the blink case 0xF4 0x01 is 500.
// set_color needs three bytes and patches only the first three fields, so the refilled mode and
// period stay.
TEST_F(PdoKindsTest, LedWriteChecksThenWritesTheListedFields)
{
  // Returns an operation shaper for the named LED operation. For set_mode only mode and period are
  // listed, so its three bytes fill those two fields.
  const auto led = [](const char * operation) {
      return [operation](OperationConfig & op) {
               op.kind = "led_write"; op.pdo_index = 2; op.led_operation = operation;
               op.fields = {"led_r", "led_g", "led_b", "led_mode", "led_period"};
               if (std::string(operation) == "set_mode") {
                 op.fields = {"led_mode", "led_period"};
               }
             };
    };
  run_cases({
    {"no fields", "led", [](auto & op) {op.kind = "led_write"; op.led_operation = "set_led";},
      {1}, "led_write requires fields", {}},
    {"set_led size", "led", led("set_led"), {1, 2, 3, 1, 0},
      "set_led payload must contain exactly 6 bytes", {}},
    {"set_led mode", "led", led("set_led"), {1, 2, 3, 4, 1, 0},
      "unsupported LED mode (expected 0..3)", {}},
    {"set_led breath without period", "led", led("set_led"), {1, 2, 3, 2, 0, 0},
      "breath/blink period must be greater than zero", {}},
    {"set_led blink without period", "led", led("set_led"), {1, 2, 3, 3, 0, 0},
      "breath/blink period must be greater than zero", {}},
    {"set_led steady with zero period", "led", led("set_led"), {1, 2, 3, 1, 0, 0}, "OK",
      {rpdo(2, {1, 2, 3, 1, 0, 0, 0})}},
    {"set_led blink", "led", led("set_led"), {9, 8, 7, 3, 0xF4, 0x01}, "OK",
      {rpdo(2, {9, 8, 7, 3, 0xF4, 0x01, 0})}},
    {"set_color size", "led", led("set_color"), {1, 2},
      "set_color payload must contain exactly 3 bytes", {}},
    {"set_color patches the first three fields", "led", led("set_color"), {0x10, 0x20, 0x30},
      "OK", {rpdo(2, {0x10, 0x20, 0x30, 2, 0x64, 0, 0})},
      [](auto & s) {s.set_entry(0x2000, 4, {2}); s.set_entry(0x2000, 5, {0x64, 0});}},
    {"set_mode size", "led", led("set_mode"), {1}, "set_mode payload must contain exactly 3 bytes",
      {}},
    {"set_mode mode 4", "led", led("set_mode"), {4, 1, 0},
      "unsupported LED mode (expected 0..3)", {}},
    {"set_mode breath without period", "led", led("set_mode"), {2, 0, 0},
      "breath/blink period must be greater than zero", {}},
    {"set_mode breath", "led", led("set_mode"), {2, 0xE8, 0x03}, "OK",
      {rpdo(2, {0, 0, 0, 2, 0xE8, 0x03, 0})}},
    {"unknown LED operation", "led", [](auto & op) {
        op.kind = "led_write"; op.led_operation = "flash"; op.fields = {"led_r"};
      }, {1}, "Unknown led_write operation: flash", {}},
    {"re-dispatch failure passes through", "led", [](auto & op) {
        // With od_index 0x7777 and no pdo_index, the failure of the PDO write that led_write hands
        // on comes back unchanged.
        op.kind = "led_write"; op.led_operation = "set_led"; op.od_index = 0x7777;
        op.fields = {"led_r"};
      }, {1, 2, 3, 0, 0, 0}, "No RPDO mapping found for led", {}},
  });
}

TEST_F(PdoKindsTest, SyncBeforeRefillsEveryTimeAndIsNotStrict)
{
  OperationConfig op = op_of("led_write");
  op.pdo_index = 2;
  op.led_operation = "set_color";
  op.fields = {"led_r", "led_g", "led_b"};
  // Every refill read fails: the cached bytes are used and the shadow counts as synced.
  for (uint8_t sub = 1; sub <= 5; ++sub) {
    stack.fail_read(0x2000, sub);
  }
  stack.fail_read(0x2001, 0);
  const OperateResult first = run("led", op, {1, 2, 3});
  EXPECT_TRUE(first.success) << first.message;
  EXPECT_TRUE(controller().rpdo_shadow_state(2).synced);
  // Six reads, the five 0x2000 sub-indices and 0x2001/0, so a failed read does not stop this
  // lenient refill.
  EXPECT_EQ(stack.calls_of(StackCall::Kind::SdoRead).size(), 6u);
  // Nothing was read, so the frame holds the payload and otherwise the zeroed cache.
  EXPECT_EQ(stack.rpdo_sends(), (std::vector<StackCall>{rpdo(2, {1, 2, 3, 0, 0, 0, 0})}));

  // A second sync-before operation reads again although the shadow is synced.
  stack.reset();
  // Only led_mode answers now. The second operation rereads all six entries even though the shadow
  // is synced, and the mode 1 reaches byte 3.
  stack.set_entry(0x2000, 4, {1});
  EXPECT_TRUE(run("led", op, {4, 5, 6}).success);
  EXPECT_EQ(stack.calls_of(StackCall::Kind::SdoRead).size(), 6u);
  EXPECT_EQ(stack.rpdo_sends(), (std::vector<StackCall>{rpdo(2, {4, 5, 6, 1, 0, 0, 0})}));
}

// auto_write goes by RPDO when the index is mapped and transport is not sdo. It then takes the
// codec's width from the payload (u16 two bytes, s32 four, u8 one), and 0x60FF sits at bytes 3 to
// 6 of RPDO1. An unmapped index, or transport sdo, writes by SDO, even when pdo_index is set. With
// no codec the SDO path writes the whole payload, as 7 8 at 0x2400/2 shows. The f32 case expects
// the SDO too-short message for a four-byte payload.
TEST_F(PdoKindsTest, AutoWriteChoosesRpdoOrSdo)
{
  run_cases({
    {"PDO path short payload", "motor",
      [](auto & op) {op.kind = "auto_write"; op.od_index = 0x60FF; op.codec = "u16";},
      {1}, "payload too short for auto_write", {}},
    {"SDO path short payload", "motor",
      [](auto & op) {
        op.kind = "auto_write"; op.od_index = 0x60FF; op.codec = "u16"; op.transport = "sdo";
      },
      {1}, "payload too short for auto_write (SDO)", {}},
    {"PDO path takes the codec's bytes", "motor",
      [](auto & op) {op.kind = "auto_write"; op.od_index = 0x60FF; op.codec = "s32";},
      {1, 2, 3, 4, 5, 6}, "OK", {rpdo(1, {0, 0, 0, 1, 2, 3, 4})}},
    {"unmapped index goes by SDO", "motor",
      [](auto & op) {op.kind = "auto_write"; op.od_index = 0x2400; op.sub_index = 2;},
      {7, 8}, "OK", {sdo_write_call(kNodeId, 0x2400, 2, {7, 8})}},
    {"forced SDO even with a PDO number", "motor",
      [](auto & op) {
        op.kind = "auto_write"; op.od_index = 0x60FF; op.pdo_index = 1; op.transport = "sdo";
        op.codec = "u8";
      },
      {7, 8}, "OK", {sdo_write_call(kNodeId, 0x60FF, 0, {7})}},
    {"SDO failure names the entry", "motor",
      [](auto & op) {op.kind = "auto_write"; op.od_index = 0x60FF; op.transport = "sdo";},
      {1}, "SDO write failed at 0x60FF/0", {sdo_write_call(kNodeId, 0x60FF, 0, {1})},
      [](auto & s) {s.fail_write(0x60FF, 0);}},
    {"unknown codec", "motor",
      [](auto & op) {op.kind = "auto_write"; op.od_index = 0x2400; op.codec = "f32";},
      {1, 2, 3, 4}, "payload too short for auto_write (SDO)", {}},
  });
}

// RPDO4 maps 7 × 8 + 16 + 8 = 80 bits, but its shadow stays at 8 bytes. f8 covers bytes 7 and 8,
// and f9 would start at byte 9, wholly outside, so both bit kinds refuse f9 as not single-byte.
TEST_F(PdoKindsTest, OverlongRpdoLayoutNeverReachesPastTheShadow)
{
  board.pdo_configs.push_back(pdo("RPDO", 4, {
    mapping(0x2600, 1, 8, "f1"), mapping(0x2600, 2, 8, "f2"), mapping(0x2600, 3, 8, "f3"),
    mapping(0x2600, 4, 8, "f4"), mapping(0x2600, 5, 8, "f5"), mapping(0x2600, 6, 8, "f6"),
    mapping(0x2600, 7, 8, "f7"), mapping(0x2600, 8, 16, "f8"), mapping(0x2600, 9, 8, "f9")}));
  fill_rpdo_entries(stack, board);
  stack.set_entry(0x2600, 8, {0xAB, 0xCD});
  EXPECT_EQ(controller().rpdo_shadow_state(4).length, 8);

  OperationConfig bit = op_of("bit_patch");
  bit.pdo_index = 4;
  bit.rpdo_field = "f9";
  EXPECT_EQ(run("led", bit, {0xFF, 0xFF}).message, "bit_patch requires a single-byte RPDO field");
  OperationConfig named = op_of("pdo_bit_patch");
  named.pdo_index = 4;
  named.fields = {"f9"};
  named.has_bit_index = true;
  EXPECT_EQ(run("led", named, {1}).message, "pdo_bit_patch requires a single-byte RPDO field");

  // Writing the field that straddles the end keeps its first byte only; the
  // frame is 8 bytes long.
  OperationConfig write = op_of("pdo_write");
  write.pdo_index = 4;
  write.fields = {"f8", "f9"};
  // 0x11 lands in byte 7; neither 0x22 nor 0x33 reaches the frame, yet the write reports success.
  EXPECT_TRUE(run("led", write, {0x11, 0x22, 0x33}).success);
  EXPECT_EQ(stack.rpdo_sends().back(), rpdo(4, {0, 0, 0, 0, 0, 0, 0, 0x11}));
}

// Nine 32-bit fields make 288 bits, more than a uint8_t can count. The shadow length is still 8,
// and w1 fills bytes 0 to 3.
TEST_F(PdoKindsTest, LayoutOfMoreThan255BitsStillSendsEightBytes)
{
  std::vector<PdoMapping> wide;
  for (uint8_t sub = 1; sub <= 9; ++sub) {
    wide.push_back(mapping(0x2600, sub, 32, "w" + std::to_string(sub)));
  }
  board.pdo_configs.push_back(pdo("RPDO", 4, wide));  // 288 bits
  fill_rpdo_entries(stack, board);
  EXPECT_EQ(controller().rpdo_shadow_state(4).length, 8);
  OperationConfig write = op_of("pdo_write");
  write.pdo_index = 4;
  write.fields = {"w1"};
  EXPECT_TRUE(run("led", write, {1, 2, 3, 4}).success);
  EXPECT_EQ(stack.rpdo_sends().back(), rpdo(4, {1, 2, 3, 4, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
