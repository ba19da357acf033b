/*
 * Pins the bytes that the generated robot::RobotInfo code writes for single fields, and checks
 * proto3 presence. A field at its zero value, enums included, adds no bytes. A sub-message reached
 * through a mutable_ accessor is still written when empty and reads back as present. Empty input
 * parses into a message with no sub-messages.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "robot/robot.pb.h"

namespace
{

// Builds the expected serialization from byte values. Values above 0x7F keep their bit pattern in
// the char string, so the comparison is byte for byte.
std::string bytes(std::initializer_list<uint8_t> list)
{
  return std::string(list.begin(), list.end());
}

TEST(RobotSchemaTest, WireAnchors)
{
  {
    robot::RobotInfo info;
    info.mutable_sensor_data()->mutable_battery()->set_remain_ratio(50);
    EXPECT_EQ(info.SerializeAsString(), bytes({0x12, 0x04, 0x0A, 0x02, 0x10, 0x32}));
  }
  {
    robot::RobotInfo info;
    info.mutable_clean_robot_report()->set_emergency_btn(cleaning_component::EmergencyStop);
    EXPECT_EQ(info.SerializeAsString(), bytes({0x0A, 0x02, 0x08, 0x02}));
  }
  {
    robot::RobotInfo info;
    info.mutable_sensor_data()->mutable_inplace_data()->set_dirty_tank(
      bottom_internal::Inplace_Detect_Not_Exist);
    EXPECT_EQ(info.SerializeAsString(), bytes({0x12, 0x04, 0x52, 0x02, 0x70, 0x01}));
  }
}

TEST(RobotSchemaTest, SlotSetToExistLeavesOnlyTheEmptyParents)
{
  robot::RobotInfo info;
  // Setting tool_box_slot_2 to Inplace_Detect_Exist adds no bytes, so Exist is the enum's zero
  // value and only the two empty parent messages are written.
  info.mutable_sensor_data()->mutable_inplace_data()->set_tool_box_slot_2(
    bottom_internal::Inplace_Detect_Exist);
  const std::string wire = info.SerializeAsString();
  EXPECT_EQ(wire, bytes({0x12, 0x02, 0x52, 0x00}));

  robot::RobotInfo read;
  ASSERT_TRUE(read.ParseFromString(wire));
  // The empty parents survive the round trip as present, so a reader can still see that inplace
  // data was sent.
  EXPECT_TRUE(read.has_sensor_data());
  EXPECT_TRUE(read.sensor_data().has_inplace_data());
  EXPECT_EQ(read.sensor_data().inplace_data().tool_box_slot_2(),
    bottom_internal::Inplace_Detect_Exist);
}

TEST(RobotSchemaTest, ZeroValuesAreAbsentAndReadBackAsZero)
{
  robot::RobotInfo info;
  auto * battery = info.mutable_sensor_data()->mutable_battery();
  battery->set_remain_ratio(0);
  battery->set_voltage(0);
  battery->set_current(0);
  const std::string wire = info.SerializeAsString();
  EXPECT_EQ(wire, bytes({0x12, 0x02, 0x0A, 0x00}));

  robot::RobotInfo read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.sensor_data().battery().remain_ratio(), 0);
  EXPECT_EQ(read.sensor_data().battery().voltage(), 0);
  EXPECT_EQ(read.sensor_data().battery().current(), 0);
}

TEST(RobotSchemaTest, EmptyBytesParseWithoutSubMessages)
{
  robot::RobotInfo info;
  ASSERT_TRUE(info.ParseFromString(std::string()));
  EXPECT_FALSE(info.has_clean_robot_report());
  EXPECT_FALSE(info.has_sensor_data());
  EXPECT_FALSE(info.has_motor_data());
}

TEST(RobotSchemaTest, NegativeInt32TakesTenBytes)
{
  robot::RobotInfo info;
  // A -1 int32 is encoded as a sign-extended 64-bit varint ten bytes long, and the length bytes of
  // both enclosing messages grow to match.
  info.mutable_sensor_data()->mutable_battery()->set_current(-1);
  EXPECT_EQ(info.SerializeAsString(),
    bytes({0x12, 0x0D, 0x0A, 0x0B, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0x01}));
}

}  // namespace
