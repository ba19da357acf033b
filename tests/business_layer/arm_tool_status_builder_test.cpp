/*
 * Tests ArmToolStatusBuilder, which turns up to five optional tools-board records (motor, digital
 * input, servo, system, fill light) into an ArmToolStatusSnapshot and then into a ToolStatus
 * message. The tool type comes from a digital field that is masked, then used as an index into a
 * map, falling back to an unknown value. Motor and servo readings are found record by record, cut
 * to their register width, then scaled. Further tests cover the position source, the servo1
 * presence flag, the message copy and the servo query text.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmarin_can_bridge/business_layer/arm_tools/arm_tool_status_builder.hpp"

namespace velmarin_can_bridge::business_layer::arm_tools
{
namespace
{

using Fields = std::unordered_map<std::string, DeviceFieldValue>;
using Records = ArmToolStatusBuilder::Records;

// The fallback tool type the builder reports whenever the index cannot be resolved.
constexpr int64_t kUnknown = 99;

ArmToolStatusBuilder default_builder(const std::string & pos_source = "motor")
{
  // Field di_value, mask 7, an identity map of eight entries, the unknown value, and the chosen
  // position source.
  return ArmToolStatusBuilder("di_value", 7, {0, 1, 2, 3, 4, 5, 6, 7}, kUnknown, pos_source);
}

std::optional<DeviceData> with(Fields fields)
{
  // Always an engaged optional for tools_board, even with no fields.
  DeviceData data;
  data.board_name = "tools_board";
  data.fields = std::move(fields);
  return data;
}

// Records in the orchestrator's order: motor, digital_in, servo, system, fill_light.
Records records(Fields motor, Fields digital = {}, Fields servo = {})
{
  // Digital is second and servo third. The system and fill-light records are always absent.
  return {with(std::move(motor)), with(std::move(digital)), with(std::move(servo)),
    std::nullopt, std::nullopt};
}

TEST(ArmToolStatusBuilderTest, NothingAvailable)
{
  const auto builder = default_builder();
  // An empty list, all records absent, and records present but with no fields all give an invalid
  // snapshot with zeros. This includes an empty fill-light record.
  const Records cases[] = {
    {},
    {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {with({}), with({}), std::nullopt, with({}), with({})},
  };
  for (const auto & list : cases) {
    const ArmToolStatusSnapshot s = builder.build(list);
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(s.tool_type, kUnknown);
    EXPECT_EQ(s.position, 0.0);
    EXPECT_EQ(s.servo1_position, 0.0);
    EXPECT_FALSE(s.has_servo1_position);
  }
}

TEST(ArmToolStatusBuilderTest, OnlyFillLightIsValidWithZeros)
{
  const auto builder = default_builder();
  // A fill-light record with a field is enough for validity, yet the type stays unknown and every
  // motor value in the message is 0.
  const Records list{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
    with({{"fill_light_level", int64_t{3}}})};
  const ArmToolStatusSnapshot s = builder.build(list);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.tool_type, kUnknown);
  const auto msg = builder.to_msg(s);
  EXPECT_EQ(msg.tool_type, kUnknown);
  EXPECT_EQ(msg.position, 0.0);
  EXPECT_EQ(msg.velocity, 0.0);
  EXPECT_EQ(msg.current, 0.0);
  EXPECT_EQ(msg.voltage, 0.0);
  EXPECT_EQ(msg.temperature, 0.0);
}

TEST(ArmToolStatusBuilderTest, ToolType)
{
  struct Case
  {
    const char * what;
    int64_t mask;
    std::vector<int64_t> map;
    std::optional<DeviceFieldValue> id;
    int32_t tool_type;
  };
  const std::vector<int64_t> eight{0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<int64_t> three{10, 11, 12};
  // 13 & 7 = 5, and -1 & 7 = 7. A mask of -1 keeps -3 negative, so it falls back to unknown. Index
  // 5 is past a three-entry map, while index 2 gives 12. 2.9 truncates to 2. Strings, NaN and a
  // missing field give unknown. 2^32 | 6 is cut to 6.
  const Case cases[] = {
    {"13 masked by 7", 7, eight, int64_t{13}, 5},
    {"-1: the mask clears the sign", 7, eight, int64_t{-1}, 7},
    {"negative index", -1, eight, int64_t{-3}, kUnknown},
    {"index past a short map", 7, three, int64_t{5}, kUnknown},
    {"short map hit", 7, three, int64_t{2}, 12},
    {"double truncated", 7, eight, 2.9, 2},
    {"string", 7, eight, DeviceFieldValue(std::string("3")), kUnknown},
    {"NaN", 7, eight, std::numeric_limits<double>::quiet_NaN(), kUnknown},
    {"missing", 7, eight, std::nullopt, kUnknown},
    {"entry beyond int32 is cut", 7, {int64_t{1} << 32 | 6}, int64_t{0}, 6},
  };
  for (const auto & c : cases) {
    const ArmToolStatusBuilder builder("di_value", c.mask, c.map, kUnknown, "motor");
    // The unrelated field keeps the digital record present, so only di_value changes between
    // cases.
    Fields digital{{"other", int64_t{1}}};
    if (c.id) {
      digital["di_value"] = *c.id;
    }
    EXPECT_EQ(builder.build(records({}, digital)).tool_type, c.tool_type) << c.what;
  }
}

TEST(ArmToolStatusBuilderTest, ValuesAreCutThenScaled)
{
  struct Case
  {
    const char * field;
    DeviceFieldValue raw;
    double ArmToolStatusSnapshot::* member;
    double expected;
  };
  const double two_32_plus_5 = 4294967301.0;
  // Position keeps 70000 but cuts 2^32 + 5 to 5, and truncates 2.9 to 2 and -2.9 to -2. Velocity
  // 40000 wraps to 40000 − 65536 = -25536. Current 1500 becomes 1.5, and 70000 is cut to 4464
  // before scaling to 4.464. Voltage 70000 scales to 70.0 without the cut. Temperature 355 becomes
  // 35.5. servo1_position 65535 reads as -1. servo1_speed comes from servo1_speed_fb only.
  const Case cases[] = {
    {"position_actual", int64_t{70000}, &ArmToolStatusSnapshot::position, 70000},
    {"position_actual", int64_t{4294967301}, &ArmToolStatusSnapshot::position, 5},
    {"position_actual", two_32_plus_5, &ArmToolStatusSnapshot::position, 5},
    {"position_actual", 2.9, &ArmToolStatusSnapshot::position, 2},
    {"position_actual", -2.9, &ArmToolStatusSnapshot::position, -2},
    {"velocity_actual", int64_t{40000}, &ArmToolStatusSnapshot::velocity, -25536},
    {"motor_current", int64_t{1500}, &ArmToolStatusSnapshot::motor_current, 1.5},
    {"motor_current", int64_t{70000}, &ArmToolStatusSnapshot::motor_current, 4.464},
    {"motor_voltage", int64_t{70000}, &ArmToolStatusSnapshot::motor_voltage, 70.0},
    {"temperature", int64_t{355}, &ArmToolStatusSnapshot::temperature, 35.5},
    {"servo0_position", int64_t{512}, &ArmToolStatusSnapshot::servo0_position, 512},
    {"servo0_speed", int64_t{-3}, &ArmToolStatusSnapshot::servo0_speed, -3},
    {"servo1_position", int64_t{65535}, &ArmToolStatusSnapshot::servo1_position, -1},
    {"servo1_speed_fb", int64_t{20}, &ArmToolStatusSnapshot::servo1_speed, 20},
    {"servo1_speed", int64_t{20}, &ArmToolStatusSnapshot::servo1_speed, 0},
  };
  const auto builder = default_builder();
  for (const auto & c : cases) {
    const ArmToolStatusSnapshot s = builder.build(records({{c.field, c.raw}}));
    EXPECT_DOUBLE_EQ(s.*c.member, c.expected) << c.field;
    EXPECT_TRUE(s.valid);
  }
}

TEST(ArmToolStatusBuilderTest, LaterRecordAnswersWhenEarlierOnesCannot)
{
  const auto builder = default_builder();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const DeviceFieldValue unusable[] = {
    DeviceFieldValue(std::string("x")), DeviceFieldValue(nan), DeviceFieldValue(inf),
    DeviceFieldValue(-inf), DeviceFieldValue(1e300), DeviceFieldValue(9223372036854775808.0)};
  // Each unusable first value (a string, NaN, ±inf, 1e300, 2^63 as a double) is skipped, and the
  // servo record's 120 is used.
  for (const auto & value : unusable) {
    const Records list = records({{"position_actual", value}}, {},
        {{"position_actual", int64_t{120}}});
    EXPECT_EQ(builder.build(list).position, 120) << value.index();
  }
  // The first record that holds a usable value wins.
  EXPECT_EQ(builder.build(records({{"position_actual", int64_t{7}}}, {},
    {{"position_actual", int64_t{120}}})).position, 7);
  // -2^63 is an integer value.
  EXPECT_EQ(ArmToolStatusBuilder::find_field_value(
      records({{"f", -9223372036854775808.0}}), "f"),
    std::numeric_limits<int64_t>::min());
  // A NaN with no later record gives no value at all.
  EXPECT_FALSE(ArmToolStatusBuilder::find_field_value(records({{"f", nan}}), "f").has_value());
}

TEST(ArmToolStatusBuilderTest, PositionSource)
{
  const Fields motor{{"position_actual", int64_t{900}}};
  const Fields servo{{"servo0_position", int64_t{512}}};
  // default_servo takes servo0_position and does not fall back to the motor value, so without a
  // servo record the position is 0. The match is case-sensitive, so Default_Servo uses the motor.
  EXPECT_EQ(default_builder("default_servo").build(records(motor, {}, servo)).position, 512);
  EXPECT_EQ(default_builder("default_servo").build(records(motor)).position, 0);
  EXPECT_EQ(default_builder("motor").build(records(motor, {}, servo)).position, 900);
  EXPECT_EQ(default_builder("Default_Servo").build(records(motor, {}, servo)).position, 900);
}

TEST(ArmToolStatusBuilderTest, Servo1PositionFlag)
{
  const auto builder = default_builder();
  // The flag is set for a numeric 0 but not for the string "0".
  const auto s = builder.build(records({}, {}, {{"servo1_position", int64_t{0}}}));
  EXPECT_TRUE(s.has_servo1_position);
  EXPECT_EQ(s.servo1_position, 0);
  EXPECT_FALSE(builder.build(records({}, {}, {{"servo1_position", std::string("0")}}))
    .has_servo1_position);
}

TEST(ArmToolStatusBuilderTest, ToMsgCarriesTheMotorValues)
{
  ArmToolStatusSnapshot s;
  s.valid = true;
  s.tool_type = 4;
  s.position = 1.5;
  s.velocity = -2;
  s.motor_current = 0.25;
  s.motor_voltage = 24.1;
  s.temperature = 35.5;
  s.servo0_position = 77;
  // The header keeps its defaults: a zero stamp and an empty frame. Servo values such as
  // servo0_position are not among the message fields checked.
  const auto msg = default_builder().to_msg(s);
  EXPECT_EQ(msg.header.stamp.sec, 0);
  EXPECT_EQ(msg.header.stamp.nanosec, 0u);
  EXPECT_EQ(msg.header.frame_id, "");
  EXPECT_EQ(msg.tool_type, 4);
  EXPECT_EQ(msg.position, 1.5);
  EXPECT_EQ(msg.velocity, -2);
  EXPECT_EQ(msg.current, 0.25);
  EXPECT_EQ(msg.voltage, 24.1);
  EXPECT_EQ(msg.temperature, 35.5);
}

TEST(ArmToolStatusBuilderTest, ServoQueryText)
{
  const auto builder = default_builder();
  // pos has two decimals, vel three and current one. Voltage and temperature are always 0.0.
  // -0.125 prints as -0.12, 1.0005 as 1.000 and 0.25 as 0.2.
  EXPECT_EQ(builder.servo_query_message(90, 12, 150),
    "pos: 90.00\nvel: 12.000\ncurrent: 150.0\nvoltage: 0.0\ntemperature: 0.0");
  EXPECT_EQ(builder.servo_query_message(-0.125, 1.0005, 0.25),
    "pos: -0.12\nvel: 1.000\ncurrent: 0.2\nvoltage: 0.0\ntemperature: 0.0");
  // A large position prints in full fixed notation, with no exponent.
  EXPECT_EQ(builder.servo_query_message(1e20, 0, 0).substr(0, 27),
    "pos: 100000000000000000000.");
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::arm_tools
