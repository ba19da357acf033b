// The robot-info bytes checked against hand-computed wire images and against
// protoc, which decodes them independently of our code.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_proto_builder.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{
namespace
{

using Fields = std::unordered_map<std::string, DeviceFieldValue>;

// Renders bytes as upper-case two-digit hex with single spaces between them and none at either
// end, so {0x0A, 0x02} becomes "0A 02" and a mismatch prints in a form that can be read.
std::string hex(const std::string & bytes)
{
  std::string text;
  // Four chars hold the longest piece, a space plus two digits, and the terminating NUL.
  char byte[4];
  for (unsigned char b : bytes) {
    std::snprintf(byte, sizeof(byte), text.empty() ? "%02X" : " %02X", b);
    text += byte;
  }
  return text;
}

// Runs one device record through a BottomProtoBuilder made from config and returns the serialized
// message. When the builder yields nothing, it returns the text "<empty>", which never equals a
// hex image, so the comparison fails visibly.
std::string build(const BottomProtoConfig & config, const std::string & board,
  const std::string & device, Fields fields)
{
  DeviceData data;
  data.board_name = board;
  data.device_name = device;
  data.fields = std::move(fields);
  const auto info = BottomProtoBuilder(config).build_from_device_data(data);
  return info ? info->SerializeAsString() : std::string("<empty>");
}

TEST(RobotInfoWireTest, BuilderBytes)
{
  // Default settings except tool_slot_1_bit, which only the fifth case uses.
  BottomProtoConfig slot_config;
  slot_config.tool_slot_1_bit = 0;
  struct Case
  {
    BottomProtoConfig config;
    const char * board;
    const char * device;
    Fields fields;
    const char * bytes;
  };
  // Each expected string is a hand-computed wire image. In the first case the -0.4 current leaves
  // no bytes and 45.5 becomes 46, as protoc's decode in BuilderOutputDecodesWithTheSchema shows.
  // The second case's -1500 current takes the ten-byte form of a negative int32, as in the schema
  // test. The fourth case gives exactly the image the schema test gets from
  // set_emergency_btn(EmergencyStop). The last case ends in the six bytes the schema test gets for
  // dirty_tank set to Inplace_Detect_Not_Exist.
  const Case cases[] = {
    {{}, "power_board", "bms_tpdo",
      {{"bms_soc", 45.5}, {"bms_voltage", int64_t{24000}}, {"bms_current", -0.4}},
      "12 0C 0A 0A 08 01 10 2E 18 C0 BB 01 38 02"},
    {{}, "power_board", "bms_tpdo",
      {{"bms_soc", int64_t{80}}, {"bms_voltage", int64_t{25000}},
        {"bms_current", int64_t{-1500}}},
      "12 17 0A 15 08 01 10 50 18 A8 C3 01 20 A4 F4 FF FF FF FF FF FF FF 01 38 02"},
    {{}, "power_board", "analog_in",
      {{"ai_clean_water_pct", 100.6}, {"dirty_water_level", int64_t{37}}},
      "12 0C 1A 04 08 01 10 64 4A 04 08 01 10 25"},
    {{}, "selfclean_board", "system_status", {{"emergency_stop", int64_t{3}}}, "0A 02 08 02"},
    {slot_config, "selfclean_board", "digital_in", {{"di_value", int64_t{1}}},
      "0A 00 12 02 52 00"},
    {{}, "power_board", "digital_in", {{"di_ch2", int64_t{0}}}, "0A 00 12 04 52 02 70 01"},
  };
  for (const auto & c : cases) {
    // The board/device suffix names the failing case, since all cases share this one assertion.
    EXPECT_EQ(hex(build(c.config, c.board, c.device, c.fields)), c.bytes)
      << c.board << "/" << c.device;
  }
}

// Pipes bytes through the protoc binary, so the wire images are also checked by a decoder that
// shares no code with the builder.
class ProtocDecodeTest : public ::testing::Test
{
protected:
  void TearDown() override
  {
    // Runs after every test, including one whose protoc call failed, so no input file is left
    // behind.
    std::remove(input_path_.c_str());
  }

  // protoc's standard output for `arguments`, with `bytes` on its standard input.
  std::string protoc(const std::string & arguments, const std::string & bytes)
  {
    {
      // The inner scope closes the stream, which flushes the bytes before protoc reads the file.
      // Binary mode keeps them unchanged.
      std::ofstream input(input_path_, std::ios::binary | std::ios::trunc);
      input << bytes;
    }
    // Each path is wrapped in single quotes for the shell that popen starts, so spaces in it
    // survive.
    const std::string command = std::string("'") + VELMARIN_PROTOC + "' " + arguments +
      " < '" + input_path_ + "'";
    FILE * pipe = ::popen(command.c_str(), "r");
    // A failed popen records a failure and returns an empty string, which then also fails the
    // caller's comparison.
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot run " << command;
      return {};
    }
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
      output.append(buffer, n);
    }
    // A nonzero exit status, for example from bytes protoc cannot parse, fails the test even when
    // some output was read.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
  }

  // The process id keeps test processes that run at the same time from sharing one input file.
  std::string input_path_ = ::testing::TempDir() + "robot_info_" +
    std::to_string(::getpid()) + ".bin";
};

TEST_F(ProtocDecodeTest, BuilderOutputDecodesWithTheSchema)
{
  // Uses the same record as the first BuilderBytes case.
  const std::string bytes = build({}, "power_board", "bms_tpdo",
      {{"bms_soc", 45.5}, {"bms_voltage", int64_t{24000}}, {"bms_current", -0.4}});
  const std::string arguments = std::string("-I '") + VELMARIN_SOURCE_DIR +
    "/proto' --decode=robot.RobotInfo robot/robot.proto";
  // --decode prints names taken from robot/robot.proto. The 45.5 charge reads back as 46, and
  // there is no current line because -0.4 left current at zero, which proto3 does not write.
  EXPECT_EQ(protoc(arguments, bytes),
    "sensor_data {\n"
    "  battery {\n"
    "    status: SensorData_Valid\n"
    "    remain_ratio: 46\n"
    "    voltage: 24000\n"
    "    charge_status: NotCharging\n"
    "  }\n"
    "}\n");
}

// Every field that a robot-info server reads, each with its own value, seen
// by a decoder that knows no schema: the field numbers are the contract.
TEST_F(ProtocDecodeTest, FieldNumbersOfEveryReportedField)
{
  robot::RobotInfo info;
  auto * report = info.mutable_clean_robot_report();
  report->set_emergency_btn(cleaning_component::EmergencyStop);
  report->set_pause_btn(cleaning_component::WorkPause);
  report->set_bumper_status(cleaning_component::BumperTrig);
  report->set_power_btn(cleaning_component::PowerBTN_Loose);
  auto * sensors = info.mutable_sensor_data();
  auto * battery = sensors->mutable_battery();
  battery->set_status(bottom_internal::SensorData_Invalid);
  battery->set_remain_ratio(11);
  battery->set_voltage(12);
  battery->set_current(13);
  battery->set_charge_circle(14);
  battery->set_charge_status(bottom_internal::Charging);
  // Four level sub-messages get status SensorData_Absence and the values 21 to 24. The decode
  // expects them under fields 3, 4, 7 and 9 of field 2.
  const std::pair<bottom_internal::BasicSensorData *, int> levels[] = {
    {sensors->mutable_clean_water_can(), 21}, {sensors->mutable_mop_water_speed(), 22},
    {sensors->mutable_dust_box(), 23}, {sensors->mutable_dirty_water_can(), 24}};
  for (const auto & [level, value] : levels) {
    level->set_status(bottom_internal::SensorData_Absence);
    level->set_value(value);
  }
  // Proto3 enums are open, so each slot can carry its own number.
  using Inplace = bottom_internal::InplaceDetectData;
  using Setter = void (Inplace::*)(bottom_internal::InplaceDetectEnum);
  // The fourteen setters must stay in the order of inplace field numbers 1 to 14. main_swp gets 31
  // and must decode as "1: 31"; dirty_tank gets 44 and must decode as "14: 44".
  const Setter slots[] = {
    &Inplace::set_main_swp, &Inplace::set_side_swp, &Inplace::set_roll_mop,
    &Inplace::set_squeegee, &Inplace::set_filter, &Inplace::set_dust_box,
    &Inplace::set_top_cover, &Inplace::set_left_cover, &Inplace::set_right_cover,
    &Inplace::set_tool_box_slot_1, &Inplace::set_tool_box_slot_2, &Inplace::set_tool_box_slot_3,
    &Inplace::set_tool_box_slot_4, &Inplace::set_dirty_tank};
  int slot_value = 31;
  for (const Setter set : slots) {
    (sensors->mutable_inplace_data()->*set)(
      static_cast<bottom_internal::InplaceDetectEnum>(slot_value++));
  }

  // --decode_raw prints only numbers, so enum values appear as integers. Every value set above is
  // nonzero, so none is dropped as a proto3 default.
  std::string expected =
    "1 {\n"
    "  1: 2\n"
    "  3: 2\n"
    "  4: 2\n"
    "  6: 2\n"
    "}\n"
    "2 {\n"
    "  1 {\n"
    "    1: 2\n"
    "    2: 11\n"
    "    3: 12\n"
    "    4: 13\n"
    "    5: 14\n"
    "    7: 1\n"
    "  }\n"
    "  3 {\n    1: 3\n    2: 21\n  }\n"
    "  4 {\n    1: 3\n    2: 22\n  }\n"
    "  7 {\n    1: 3\n    2: 23\n  }\n"
    "  9 {\n    1: 3\n    2: 24\n  }\n"
    "  10 {\n";
  // Produces the inplace lines "1: 31" through "14: 44", matching slot_value's start at 31.
  for (int field = 1; field <= 14; ++field) {
    expected += "    " + std::to_string(field) + ": " + std::to_string(30 + field) + "\n";
  }
  expected += "  }\n}\n";
  // The message is serialized by the generated code, not by the builder, so this checks only the
  // field numbering.
  EXPECT_EQ(protoc("--decode_raw", info.SerializeAsString()), expected);
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::bottom_compat
