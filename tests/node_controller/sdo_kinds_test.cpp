/*
 * Checks the controller's SDO operation kinds (sdo_read, read_multi, sdo_write, od_io_read and
 * od_io_write) against the fake CANopen stack. Each table row goes through the fixture's run_cases
 * as a device, an edit to the operation, a payload, the expected message, the expected writes, an
 * optional stack setup and the expected data. Checks outside the tables call reset() first, so
 * state left by earlier cases cannot leak into them.
 */
#include <gtest/gtest.h>

#include "controller_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using SdoKindsTest = ControllerTest;

TEST_F(SdoKindsTest, SdoReadAndReadMulti)
{
  // Fills sub-indices 1 to 3 of 0x1018 and leaves sub-index 4 unset, so a read of 0x1018/4 fails.
  const auto identity = [](FakeCanOpenStack & s) {
      s.set_entry(0x1018, 1, {0x78, 0x56, 0x34, 0x12});
      s.set_entry(0x1018, 2, {0x01});
      s.set_entry(0x1018, 3, {0x02, 0x00});
    };
  // read_multi joins the entries in the order of subs, not in index order: {3, 1, 2} gives
  // {0x02,0x00} then {0x78,0x56,0x34,0x12} then {0x01}. With no subs it answers OK.
  run_cases({
    {"read", "io", [](auto & op) {op.kind = "sdo_read"; op.od_index = 0x1018; op.sub_index = 1;},
      {}, "OK", {}, identity, {0x78, 0x56, 0x34, 0x12}},
    {"read fails", "io",
      [](auto & op) {op.kind = "sdo_read"; op.od_index = 0x1018; op.sub_index = 4;},
      {}, "SDO read failed at 0x1018/4", {}, identity},
    {"read of a low index", "io",
      [](auto & op) {op.kind = "sdo_read"; op.od_index = 5; op.sub_index = 255;},
      {}, "SDO read failed at 0x0005/255", {}},
    {"multi concatenates in order", "io",
      [](auto & op) {op.kind = "read_multi"; op.od_index = 0x1018; op.subs = {3, 1, 2};},
      {}, "OK", {}, identity, {0x02, 0x00, 0x78, 0x56, 0x34, 0x12, 0x01}},
    {"multi stops at the failing sub-index", "io",
      [](auto & op) {op.kind = "read_multi"; op.od_index = 0x1018; op.subs = {1, 2, 3};},
      {}, "SDO read failed at 0x1018/2", {},
      [&identity](auto & s) {identity(s); s.fail_read(0x1018, 2);}},
    {"multi without sub-indices", "io",
      [](auto & op) {op.kind = "read_multi"; op.od_index = 0x1018;},
      {}, "OK", {}},
  });
  // Repeats the failing read_multi case by hand to count stack calls: sub-index 1 succeeds and
  // sub-index 2 fails, so the stack sees exactly two calls.
  reset();
  OperationConfig op = op_of("read_multi");
  op.od_index = 0x1018;
  op.subs = {1, 2, 3};
  identity(stack);
  stack.fail_read(0x1018, 2);
  run("io", op, {});
  EXPECT_EQ(stack.calls().size(), 2u);  // the third is never read
}

TEST_F(SdoKindsTest, SdoWriteChoosesSubIndexAndData)
{
  // Base operation shared by every write case: 0x2400, sub-index 1.
  const auto at_2400 = [](OperationConfig & op) {
      op.kind = "sdo_write"; op.od_index = 0x2400; op.sub_index = 1;
    };
  // Applies the base first and the case's own edit after it, so an edit can override the kind,
  // index or sub-index.
  const auto with = [&at_2400](std::function<void(OperationConfig &)> more) {
      return [at_2400, more](OperationConfig & op) {at_2400(op); more(op);};
    };
  // The rows fix the precedence. With sub_from_payload, byte 0 is the sub-index and the rest is
  // data; otherwise a configured value replaces the payload; an empty payload falls back to
  // default_value; a codec cuts the payload to its width and rejects a shorter one. An unknown
  // codec such as "float" is rejected the same way. An empty raw payload still reaches the master
  // as an empty write, which the fake refuses.
  run_cases({
    {"raw payload", "io", at_2400, {1, 2, 3}, "OK", {write(0x2400, 1, {1, 2, 3})}},
    {"configured value ignores the payload", "io",
      with([](auto & op) {op.value = {0xAA, 0xBB};}), {9}, "OK", {write(0x2400, 1, {0xAA, 0xBB})}},
    {"sub-index from the payload ignores value, default and codec", "io",
      with([](auto & op) {
        // Payload {5, 0xAA} becomes sub-index 5 with data {0xAA}; value, default_value and codec
        // are all ignored.
        op.sub_from_payload = true; op.value = {1}; op.default_value = {2}; op.codec = "u32";
      }),
      {5, 0xAA}, "OK", {write(0x2400, 5, {0xAA})}},
    {"sub-index from an empty payload", "io", with([](auto & op) {op.sub_from_payload = true;}),
      {}, "payload empty for sdo_write (need sub+data)", {}},
    {"sub-index only: the master refuses empty data", "io",
      with([](auto & op) {op.sub_from_payload = true;}),
      {7}, "SDO write failed at 0x2400/7", {write(0x2400, 7, {})}},
    {"default value for an empty payload", "io",
      with([](auto & op) {op.default_value = {3};}), {}, "OK", {write(0x2400, 1, {3})}},
    {"default value not used with a payload", "io",
      with([](auto & op) {op.default_value = {3};}), {4}, "OK", {write(0x2400, 1, {4})}},
    {"u16 takes two bytes", "io", with([](auto & op) {op.codec = "u16";}), {1, 2, 3}, "OK",
      {write(0x2400, 1, {1, 2})}},
    {"s8 takes one byte", "io", with([](auto & op) {op.codec = "s8";}), {0xFF, 2}, "OK",
      {write(0x2400, 1, {0xFF})}},
    {"u32 with two bytes", "io", with([](auto & op) {op.codec = "u32";}), {1, 2},
      "payload too short for sdo_write", {}},
    {"unknown codec", "io", with([](auto & op) {op.codec = "float";}), {1, 2, 3, 4},
      "payload too short for sdo_write", {}},
    {"raw empty payload without default", "io", at_2400, {}, "SDO write failed at 0x2400/1",
      {write(0x2400, 1, {})}},
    {"transfer fails", "io", at_2400, {1}, "SDO write failed at 0x2400/1",
      {write(0x2400, 1, {1})}, [](auto & s) {s.fail_write(0x2400, 1);}},
  });
}

TEST_F(SdoKindsTest, OdIoReadAndWrite)
{
  // A device whose base index is 0xF000, used below to show the 16-bit wrap.
  board.device_od_map["high"] = device("high", 0xF000);
  const auto io_read = [](OperationConfig & op) {op.kind = "od_io_read";};
  const auto io_write = [](OperationConfig & op) {op.kind = "od_io_write";};
  const auto entries = [](FakeCanOpenStack & s) {
      s.set_entry(0x3000, 0, {0x10});
      s.set_entry(0x3005, 0, {0x11});
      s.set_entry(0x3005, 2, {0x12, 0x13});
      s.set_entry(0x1000, 0, {0x92, 0x01, 0x02, 0x00});
    };
  // The od_io payload is a little-endian 16-bit offset, then a sub-index, then data. {5, 0, 2}
  // addresses 0x3005/2, a single byte counts as no offset, and reads ignore any bytes after the
  // sub-index. On "led", a write to an entry mapped in RPDO 2 goes out as the whole RPDO frame,
  // built from the shadow of the other mapped entries. That frame is refreshed first by reading
  // them (here 0x2000/2), and that refresh can fail. An entry under an unmapped sub-index goes by
  // SDO.
  std::vector<Case> cases = {
    {"read base entry", "io", io_read, {}, "OK", {}, entries, {0x10}},
    {"read offset, sub-index 0", "io", io_read, {5, 0}, "OK", {}, entries, {0x11}},
    {"read offset and sub-index", "io", io_read, {5, 0, 2, 99}, "OK", {}, entries, {0x12, 0x13}},
    {"one byte counts as none", "io", io_read, {5}, "OK", {}, entries, {0x10}},
    {"read fails", "io", io_read, {6, 0, 1}, "SDO read failed at 0x3006/1", {}, entries},
    {"write too short", "io", io_write, {5, 0},
      "payload too short for od_io_write (need offset+sub+data)", {}},
    {"write by SDO", "io", io_write, {5, 0, 2, 0xAB, 0xCD}, "OK", {write(0x3005, 2, {0xAB, 0xCD})}},
    {"write by SDO without data", "io", io_write, {5, 0, 2}, "SDO write failed at 0x3005/2",
      {write(0x3005, 2, {})}},
    {"write by SDO fails", "io", io_write, {5, 0, 2, 1}, "SDO write failed at 0x3005/2",
      {write(0x3005, 2, {1})}, [](auto & s) {s.fail_write(0x3005, 2);}},
    {"write by RPDO", "led", io_write, {0, 0, 5, 0x34, 0x12, 0x99}, "OK",
      {rpdo_call(kNodeId, 2, {0, 0, 0, 0, 0x34, 0x12, 0})}},
    {"write by RPDO without data sends the shadow", "led", io_write, {1, 0, 0}, "OK",
      {rpdo_call(kNodeId, 2, {0, 0, 0, 0, 0, 0, 0x44})},
      [](auto & s) {s.set_entry(0x2001, 0, {0x44});}},
    {"mapped under another sub-index goes by SDO", "led", io_write, {1, 0, 3, 7}, "OK",
      {write(0x2001, 3, {7})}},
    {"RPDO refill fails", "led", io_write, {0, 0, 1, 7}, "RPDO shadow sync failed for 0x2000/1",
      {}, [](auto & s) {s.fail_read(0x2000, 2);}},
    {"RPDO send fails", "led", io_write, {0, 0, 1, 7}, "RPDO send failed",
      {rpdo_call(kNodeId, 2, {7, 0, 0, 0, 0, 0, 0})}, [](auto & s) {s.set_rpdo_ok(false);}},
  };
  run_cases(cases);
  // The index wraps at 16 bits.
  reset();
  board.device_od_map["high"] = device("high", 0xF000);
  entries(stack);
  // Offset {0x00, 0x20} is 0x2000; 0xF000 + 0x2000 = 0x11000, which wraps to 0x1000, so the read
  // returns 0x1000/0.
  const OperateResult wrapped = run("high", op_of("od_io_read"), {0x00, 0x20});
  EXPECT_EQ(wrapped.data, (std::vector<uint8_t>{0x92, 0x01, 0x02, 0x00}));
  // Both od_io kinds report an unknown device by name, before touching the stack.
  for (const char * kind : {"od_io_read", "od_io_write"}) {
    EXPECT_EQ(
      controller().execute_configured_operation(op_of(kind), "ghost", {1, 2, 3}).message,
      "Device not found: ghost");
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
