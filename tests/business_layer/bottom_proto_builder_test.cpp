/*
 * Checks how BottomProtoBuilder turns one DeviceData record into an optional robot::RobotInfo
 * message, using tables of cases. Each test builds a list of BuildCase rows. run_cases gives each
 * row a fresh BottomProtoConfig, lets the row's configure hook edit it, builds from the row's
 * record and compares the result with the parsed text form of the expected message. The comparison
 * is on serialized bytes, so a sub-message the builder writes, even an empty one, must also appear
 * in the expected text. The tables cover battery, water levels, self-clean and power board inputs,
 * emergency status, records no rule claims, and which rule wins when board and device names
 * overlap.
 */
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_proto_builder.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{
namespace
{

using Fields = std::unordered_map<std::string, DeviceFieldValue>;

// NaN and infinity are fed in as field values and as scales below; the expectations show which
// ones are dropped and which ones read as an emergency stop.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes fields by value and moves them in, so a case can pass a brace list straight through.
DeviceData record(const std::string & board, const std::string & device, Fields fields)
{
  DeviceData data;
  data.board_name = board;
  data.device_name = device;
  data.fields = std::move(fields);
  return data;
}

// One table row: a label shown through SCOPED_TRACE, a hook that edits the default config, the
// input record and the expected output.
struct BuildCase
{
  const char * what;
  // Receives a default-constructed config and may change any part of it.
  std::function<void(BottomProtoConfig &)> configure;
  DeviceData data;
  /// Text form of the expected message; nullopt: an empty result. Empty
  /// sub-messages in the text are expected on the wire.
  std::optional<std::string> expected;
};

// Configure hook for rows that run on the default config.
void keep_defaults(BottomProtoConfig &) {}

void run_cases(const std::vector<BuildCase> & cases)
{
  for (const auto & c : cases) {
    SCOPED_TRACE(c.what);
    // A new config for every row, so one row's settings never carry into the next.
    BottomProtoConfig config;
    c.configure(config);
    const BottomProtoBuilder builder(config);
    const auto result = builder.build_from_device_data(c.data);
    // The streamed text is evaluated only when EXPECT_FALSE fails, that is when result holds a
    // value, so the dereference never touches an empty optional.
    if (!c.expected) {
      EXPECT_FALSE(result.has_value()) << result->ShortDebugString();
      continue;
    }
    // On failure ASSERT returns from run_cases, which skips the remaining rows but keeps the
    // dereferences below off an empty result.
    ASSERT_TRUE(result.has_value());
    robot::RobotInfo expected;
    // A typo in the expected text stops the run here instead of being compared as an empty
    // message.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(*c.expected, &expected));
    EXPECT_EQ(result->SerializeAsString(), expected.SerializeAsString())
      << "got: " << result->ShortDebugString() << "\nwant: " << expected.ShortDebugString();
  }
}

// The default config reads bms_soc, bms_voltage and bms_current from power_board/bms_tpdo. The
// rows expect no message without a numeric, finite state of charge. They expect the ratio to be
// clamped to 0..100 and rounded half up, so 45.5 gives 46 and 150.4 gives 100. A current that
// rounds to zero or below is expected as NotCharging, while 0.5 rounds to 1 and reads Charging.
TEST(BottomProtoBuilderTest, Battery)
{
  // Wraps the fields in a record for the default battery board and device.
  const auto battery = [](Fields f) {return record("power_board", "bms_tpdo", std::move(f));};
  run_cases({
    {"no state of charge", keep_defaults,
      battery({{"bms_voltage", int64_t{24000}}, {"bms_current", int64_t{-100}}}), std::nullopt},
    {"above 100", keep_defaults, battery({{"bms_soc", 150.4}}),
      "sensor_data { battery { status: SensorData_Valid remain_ratio: 100 } }"},
    {"below 0", keep_defaults, battery({{"bms_soc", int64_t{-3}}}),
      "sensor_data { battery { status: SensorData_Valid } }"},
    {"half rounds up", keep_defaults, battery({{"bms_soc", 45.5}}),
      "sensor_data { battery { status: SensorData_Valid remain_ratio: 46 } }"},
    {"current rounding to 0 is not charging", keep_defaults,
      battery({{"bms_soc", int64_t{50}}, {"bms_current", -0.4}}),
      "sensor_data { battery { status: SensorData_Valid remain_ratio: 50 "
      "charge_status: NotCharging } }"},
    {"current 0.5 is charging", keep_defaults,
      battery({{"bms_soc", int64_t{50}}, {"bms_current", 0.5}}),
      "sensor_data { battery { status: SensorData_Valid remain_ratio: 50 current: 1 "
      "charge_status: Charging } }"},
    {"scales", [](BottomProtoConfig & c) {
        // Voltage 24500 * 0.001 = 24.5 is expected as 25 and current -1.5 * 1000 as -1500, so
        // scaling comes before rounding.
        c.battery_voltage_scale = 0.001;
        c.battery_current_scale = 1000;
      },
      battery({{"bms_soc", int64_t{50}}, {"bms_voltage", int64_t{24500}},
        {"bms_current", -1.5}}),
      "sensor_data { battery { status: SensorData_Valid remain_ratio: 50 voltage: 25 "
      "current: -1500 charge_status: NotCharging } }"},
    {"renamed fields", [](BottomProtoConfig & c) {
        // With the names changed, the soc field is used and the default bms_soc (9) in the same
        // record is ignored, giving remain_ratio 7.
        c.battery_board_name = "bms_board";
        c.battery_device = "pack";
        c.battery_soc_field = "soc";
      },
      record("bms_board", "pack", {{"soc", int64_t{7}}, {"bms_soc", int64_t{9}}}),
      "sensor_data { battery { status: SensorData_Valid remain_ratio: 7 } }"},
    {"state of charge as a string", keep_defaults, battery({{"bms_soc", std::string("50")}}),
      std::nullopt},
    {"state of charge NaN", keep_defaults, battery({{"bms_soc", kNan}}), std::nullopt},
    {"state of charge infinite", keep_defaults, battery({{"bms_soc", kInf}}), std::nullopt},
    {"NaN voltage and current are not written", keep_defaults,
      battery({{"bms_soc", int64_t{50}}, {"bms_voltage", kNan}, {"bms_current", -kInf}}),
      "sensor_data { battery { status: SensorData_Valid remain_ratio: 50 } }"},
    {"scaled values saturate at the int32 limits", keep_defaults,
      battery({{"bms_soc", int64_t{50}}, {"bms_voltage", 1e20},
        {"bms_current", int64_t{-5000000000}}}),
      "sensor_data { battery { status: SensorData_Valid remain_ratio: 50 voltage: 2147483647 "
      "current: -2147483648 charge_status: NotCharging } }"},
    {"NaN scale", [](BottomProtoConfig & c) {c.battery_current_scale = kNan;},
      battery({{"bms_soc", int64_t{50}}, {"bms_current", int64_t{3}}}),
      "sensor_data { battery { status: SensorData_Valid remain_ratio: 50 } }"},
  });
}

// Clean water is read from ai_clean_water_pct first and falls back to clean_water_level when that
// field is missing, a string or NaN. Dirty water works the same way and is also read from
// selfclean_board. Values are clamped to 0..100 after scaling: 81 * 0.5 = 40.5 gives 41, 1000 *
// 0.5 = 500 gives 100, and 100.6 clamps to 100.
TEST(BottomProtoBuilderTest, WaterLevels)
{
  // An empty configured name is not looked up, even when the record holds a field named by the
  // empty string, and a NaN scale drops the value so nothing is written.
  run_cases({
    {"string falls back to the generic name", keep_defaults,
      record("power_board", "analog_in",
        {{"ai_clean_water_pct", std::string("x")}, {"clean_water_level", int64_t{40}}}),
      "sensor_data { clean_water_can { status: SensorData_Valid value: 40 } }"},
    {"NaN falls back too", keep_defaults,
      record("power_board", "analog_in",
        {{"ai_clean_water_pct", kNan}, {"clean_water_level", int64_t{40}}}),
      "sensor_data { clean_water_can { status: SensorData_Valid value: 40 } }"},
    {"configured name first, clamped", keep_defaults,
      record("power_board", "analog_in",
        {{"ai_clean_water_pct", 100.6}, {"clean_water_level", int64_t{40}}}),
      "sensor_data { clean_water_can { status: SensorData_Valid value: 100 } }"},
    {"dirty only, self-clean board", keep_defaults,
      record("selfclean_board", "analog_in", {{"dirty_water_level", -7.0}}),
      "sensor_data { dirty_water_can { status: SensorData_Valid } }"},
    {"both, scaled", [](BottomProtoConfig & c) {c.water_value_scale = 0.5;},
      record("power_board", "analog_in",
        {{"ai_clean_water_pct", int64_t{81}}, {"ai_dirty_water_pct", int64_t{1000}}}),
      "sensor_data { clean_water_can { status: SensorData_Valid value: 41 } "
      "dirty_water_can { status: SensorData_Valid value: 100 } }"},
    {"empty configured name", [](BottomProtoConfig & c) {c.clean_water_field.clear();},
      record("power_board", "analog_in", {{"", int64_t{3}}}), std::nullopt},
    {"neither", keep_defaults, record("power_board", "analog_in", {{"x", int64_t{3}}}),
      std::nullopt},
    {"NaN scale", [](BottomProtoConfig & c) {c.water_value_scale = kNan;},
      record("power_board", "analog_in", {{"clean_water_level", int64_t{3}}}), std::nullopt},
  });
}

// selfclean_board/digital_in reads its bits from the word di_value. A record with the word but no
// bit configured writes nothing. Without the word, nothing is written even when emergency_stop is
// present. Once a tool slot is configured, clean_robot_report and sensor_data.inplace_data are
// expected even when they stay empty. With the default emergency bit, value 2 has bit 0 clear and
// reads EmergencyResume; bit -1 tests the whole value, so the same 2 reads EmergencyStop.
TEST(BottomProtoBuilderTest, SelfCleanInputs)
{
  // Wraps the fields in a selfclean_board/digital_in record.
  const auto inputs = [](Fields f) {
      return record("selfclean_board", "digital_in", std::move(f));
    };
  run_cases({
    {"word found, nothing configured", keep_defaults, inputs({{"di_value", int64_t{0xFF}}}),
      std::nullopt},
    {"no word", [](BottomProtoConfig & c) {c.tool_slot_1_bit = 0;},
      inputs({{"emergency_stop", int64_t{1}}}), std::nullopt},
    {"slot present leaves empty parents", [](BottomProtoConfig & c) {c.tool_slot_1_bit = 0;},
      inputs({{"di_value", int64_t{1}}}), "clean_robot_report { } sensor_data { inplace_data { } }"},
    {"slots, active low", [](BottomProtoConfig & c) {
        // Active low: word 0b011 has bits 0 and 1 set, so slots 1 and 2 are expected as Not_Exist.
        c.tool_slot_1_bit = 0;
        c.tool_slot_2_bit = 1;
        c.tool_slot_3_bit = 2;
        c.tool_slot_active_low = true;
      },
      inputs({{"di_value", int64_t{0b011}}}),
      "clean_robot_report { } sensor_data { inplace_data { tool_box_slot_1: "
      "Inplace_Detect_Not_Exist tool_box_slot_2: Inplace_Detect_Not_Exist } }"},
    {"bit 63 tests clear", [](BottomProtoConfig & c) {c.tool_slot_1_bit = 63;},
      inputs({{"di_value", std::numeric_limits<int64_t>::min()}}),
      "clean_robot_report { } sensor_data { inplace_data { tool_box_slot_1: "
      "Inplace_Detect_Not_Exist } }"},
    {"dirty tank, bumper, emergency", [](BottomProtoConfig & c) {
        // Word 0x10 has bit 4 set, so the bumper triggers, and bit 3 clear, so the dirty tank
        // reads Not_Exist. emergency_stop 1 has bit 0 set, which gives EmergencyStop.
        c.dirty_tank_bit = 3;
        c.bumper_bit = 4;
      },
      inputs({{"di_value", int64_t{0x10}}, {"emergency_stop", int64_t{1}}}),
      "clean_robot_report { emergency_btn: EmergencyStop bumper_status: BumperTrig } "
      "sensor_data { inplace_data { dirty_tank: Inplace_Detect_Not_Exist } }"},
    {"emergency alone writes", keep_defaults,
      inputs({{"di_value", int64_t{0}}, {"emergency_stop", int64_t{2}}}),
      "clean_robot_report { emergency_btn: EmergencyResume } sensor_data { inplace_data { } }"},
    {"emergency, whole value", [](BottomProtoConfig & c) {c.self_clean_emergency_bit = -1;},
      inputs({{"di_value", int64_t{0}}, {"emergency_stop", int64_t{2}}}),
      "clean_robot_report { emergency_btn: EmergencyStop } sensor_data { inplace_data { } }"},
    {"pause and return both set", [](BottomProtoConfig & c) {
        // Word 0b110 presses both buttons and the expected pause_btn is ReturnBaseStation, so
        // return takes precedence over pause.
        c.pause_button_bit = 1;
        c.return_button_bit = 2;
      },
      inputs({{"di_value", int64_t{0b110}}}),
      "clean_robot_report { pause_btn: ReturnBaseStation } sensor_data { inplace_data { } }"},
    {"pause only", [](BottomProtoConfig & c) {
        c.pause_button_bit = 1;
        c.return_button_bit = 2;
      },
      inputs({{"di_value", int64_t{0b010}}}),
      "clean_robot_report { pause_btn: WorkPause } sensor_data { inplace_data { } }"},
    {"buttons configured, none pressed", [](BottomProtoConfig & c) {
        // Bit 1 of INT64_MIN is clear and bit 63 is expected to read clear, so no button is
        // pressed and no message is built at all.
        c.pause_button_bit = 1;
        c.return_button_bit = 63;
      },
      inputs({{"di_value", std::numeric_limits<int64_t>::min()}}), std::nullopt},
    {"fallback word field", [](BottomProtoConfig & c) {
        // The configured word field inputs is missing, so the builder falls back to di_any (bit 0
        // set) and leaves di_value unread.
        c.self_clean_digital_input_field = "inputs";
        c.digital_input_field = "di_any";
        c.bumper_bit = 0;
      },
      inputs({{"di_value", int64_t{0}}, {"di_any", int64_t{1}}}),
      "clean_robot_report { bumper_status: BumperTrig } sensor_data { inplace_data { } }"},
    {"double word rounds", [](BottomProtoConfig & c) {
        // 2.5 rounds to 3, setting bits 0 and 1. In the next row, 1e300 has no int64 value and
        // nothing is written.
        c.tool_slot_1_bit = 0;
        c.tool_slot_2_bit = 1;
      },
      inputs({{"di_value", 2.5}}),
      "clean_robot_report { } sensor_data { inplace_data { "
      "tool_box_slot_1: Inplace_Detect_Exist tool_box_slot_2: Inplace_Detect_Exist } }"},
    {"word without an integer value", [](BottomProtoConfig & c) {c.tool_slot_1_bit = 0;},
      inputs({{"di_value", 1e300}}), std::nullopt},
    {"emergency NaN is a stop", keep_defaults,
      inputs({{"di_value", int64_t{0}}, {"emergency_stop", kNan}}),
      "clean_robot_report { emergency_btn: EmergencyStop } sensor_data { inplace_data { } }"},
    {"emergency infinite is a stop", keep_defaults,
      inputs({{"di_value", int64_t{0}}, {"emergency_stop", -kInf}}),
      "clean_robot_report { emergency_btn: EmergencyStop } sensor_data { inplace_data { } }"},
  });
}

// power_board/digital_in reads the word di_ch1, and the dirty tank from di_ch2. Mask 0x0C triggers
// the bumper when any masked bit is active. Active high, 0x04 triggers and 0x10 resumes. Active
// low, 0x0C resumes with both bits set, and 0x08 triggers because bit 2 is clear. A NaN or
// infinite word is expected to read as a stop only when an emergency bit is configured.
TEST(BottomProtoBuilderTest, PowerInputs)
{
  const auto inputs = [](Fields f) {return record("power_board", "digital_in", std::move(f));};
  // Returns a configure hook with bumper mask 0x0C and the given polarity.
  const auto bumper = [](bool active_low) {
      return [active_low](BottomProtoConfig & c) {
               c.power_bumper_mask = 0x0C;
               c.power_bumper_active_low = active_low;
             };
    };
  run_cases({
    {"bumper high, 0x04", bumper(false), inputs({{"di_ch1", int64_t{0x04}}}),
      "clean_robot_report { bumper_status: BumperTrig }"},
    {"bumper high, 0x10", bumper(false), inputs({{"di_ch1", int64_t{0x10}}}),
      "clean_robot_report { bumper_status: BumperResume }"},
    {"bumper low, 0x0C", bumper(true), inputs({{"di_ch1", int64_t{0x0C}}}),
      "clean_robot_report { bumper_status: BumperResume }"},
    {"bumper low, 0x08", bumper(true), inputs({{"di_ch1", int64_t{0x08}}}),
      "clean_robot_report { bumper_status: BumperTrig }"},
    {"mask without low bits", [](BottomProtoConfig & c) {c.power_bumper_mask = 0x300;},
      inputs({{"di_ch1", int64_t{0x300}}}), "clean_robot_report { bumper_status: BumperResume }"},
    {"emergency from the word, active low", [](BottomProtoConfig & c) {
        // Word 0x0F has bit 4 clear, which active low reads as EmergencyStop.
        c.power_emergency_bit = 4;
        c.power_emergency_active_low = true;
      },
      inputs({{"di_ch1", int64_t{0x0F}}}), "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"emergency field wins over the word", [](BottomProtoConfig & c) {
        // The emergency_stop field 2 is read as a whole value and gives a stop, although bit 1 of
        // the word is clear.
        c.power_emergency_bit = 1;
      },
      inputs({{"di_ch1", int64_t{0}}, {"emergency_stop", int64_t{2}}}),
      "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"whole emergency value is never inverted", [](BottomProtoConfig & c) {
        // Active low does not apply to the emergency_stop field: 0 still reads EmergencyResume.
        c.power_emergency_active_low = true;
      },
      inputs({{"emergency_stop", int64_t{0}}}),
      "clean_robot_report { emergency_btn: EmergencyResume }"},
    {"power button pressed (active low)", [](BottomProtoConfig & c) {c.power_button_bit = 2;},
      inputs({{"di_ch1", int64_t{0}}}), "clean_robot_report { power_btn: PowerBTN_Trigger }"},
    {"power button released is not reported", [](BottomProtoConfig & c) {
        // Word 4 has bit 2 set, the released state for this active-low button, and a released
        // button is not written.
        c.power_button_bit = 2;
      },
      inputs({{"di_ch1", int64_t{4}}}), std::nullopt},
    {"power button bit 63 reads pressed", [](BottomProtoConfig & c) {c.power_button_bit = 63;},
      inputs({{"di_ch1", int64_t{-1}}}), "clean_robot_report { power_btn: PowerBTN_Trigger }"},
    {"dirty tank whole value", keep_defaults, inputs({{"di_ch2", int64_t{0}}}),
      "clean_robot_report { } sensor_data { inplace_data { dirty_tank: "
      "Inplace_Detect_Not_Exist } }"},
    {"dirty tank bit, active low", [](BottomProtoConfig & c) {
        // di_ch2 1 has bit 1 clear; read active low, it leaves only the empty parents in the
        // expected message.
        c.power_dirty_tank_bit = 1;
        c.power_dirty_tank_active_low = true;
      },
      inputs({{"di_ch2", int64_t{1}}}),
      "clean_robot_report { } sensor_data { inplace_data { } }"},
    {"second device name", [](BottomProtoConfig & c) {c.power_system_device = "status"; },
      record("power_board", "status", {{"emergency_stop", int64_t{5}}}),
      "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"fallback word", [](BottomProtoConfig & c) {c.power_bumper_mask = 1;},
      inputs({{"di_value", int64_t{1}}}), "clean_robot_report { bumper_status: BumperTrig }"},
    {"nothing to write", keep_defaults, inputs({{"di_ch1", int64_t{0xFF}}}), std::nullopt},
    {"emergency field NaN is a stop, also as a whole value", keep_defaults,
      inputs({{"emergency_stop", kNan}}), "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"emergency field infinite is a stop, active low or not", [](BottomProtoConfig & c) {
        // The infinite emergency_stop field gives a stop and overrides the word, whose set bit 4
        // would read as released under active low.
        c.power_emergency_bit = 4;
        c.power_emergency_active_low = true;
      },
      inputs({{"di_ch1", int64_t{0x10}}, {"emergency_stop", kInf}}),
      "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"word NaN with an emergency bit is a stop", [](BottomProtoConfig & c) {
        c.power_emergency_bit = 4;
        c.power_emergency_active_low = true;
      },
      inputs({{"di_ch1", kNan}}), "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"word NaN wins over a fallback word", [](BottomProtoConfig & c) {
        // A -inf di_ch1 is used as it is rather than replaced by the fallback di_value, whose bit
        // 4 is set.
        c.power_emergency_bit = 4;
        c.power_emergency_active_low = true;
      },
      inputs({{"di_ch1", -kInf}, {"di_value", int64_t{0x10}}}),
      "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"word NaN without an emergency bit writes nothing", keep_defaults,
      inputs({{"di_ch1", kNan}}), std::nullopt},
  });
}

// selfclean_board/system_status tests bit 0 of emergency_stop by default. Value 3 stops, 1 with
// bit 1 configured resumes, and 0.5 rounds to 1 and stops. NaN and infinity stop whatever the bit.
// Records for an unknown device, an unknown board or an empty board name produce nothing.
TEST(BottomProtoBuilderTest, SelfCleanEmergencyAndUnclaimedRecords)
{
  run_cases({
    {"no emergency field", keep_defaults, record("selfclean_board", "system_status", {}),
      std::nullopt},
    {"value 3, bit 0", keep_defaults,
      record("selfclean_board", "system_status", {{"emergency_stop", int64_t{3}}}),
      "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"value 1, bit 1", [](BottomProtoConfig & c) {c.self_clean_emergency_bit = 1;},
      record("selfclean_board", "system_status", {{"emergency_stop", int64_t{1}}}),
      "clean_robot_report { emergency_btn: EmergencyResume }"},
    {"double rounds", keep_defaults,
      record("selfclean_board", "system_status", {{"emergency_stop", 0.5}}),
      "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"NaN is a stop", keep_defaults,
      record("selfclean_board", "system_status", {{"emergency_stop", kNan}}),
      "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"infinity is a stop, whatever the bit", [](BottomProtoConfig & c) {
        c.self_clean_emergency_bit = 5;
      },
      record("selfclean_board", "system_status", {{"emergency_stop", kInf}}),
      "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"unknown device", keep_defaults, record("power_board", "motor", {{"bms_soc", 5.0}}),
      std::nullopt},
    {"unknown board", keep_defaults, record("tools_board", "bms_tpdo", {{"bms_soc", 5.0}}),
      std::nullopt},
    {"unnamed board", keep_defaults, record("", "bms_tpdo", {{"bms_soc", 5.0}}), std::nullopt},
  });
}

// When board and device names overlap, the first rule that matches claims the record, even if it
// then writes nothing.
TEST(BottomProtoBuilderTest, FirstMatchingRuleDecidesWhenNamesCoincide)
{
  // Moves the self-clean board onto power_board, so the self-clean and power rules both match
  // power_board records.
  const auto same_board = [](BottomProtoConfig & c) {
      c.self_clean_board_name = "power_board";
      c.tool_slot_1_bit = 0;
    };
  run_cases({
    // The self-clean rule claims the digital inputs and reads the power
    // board's word; the power rule (dirty tank) never runs.
    {"self-clean inputs first", same_board,
      record("power_board", "digital_in", {{"di_ch1", int64_t{1}}, {"di_value", int64_t{0}},
        {"di_ch2", int64_t{0}}}),
      "clean_robot_report { } sensor_data { inplace_data { } }"},
    {"even when it writes nothing", same_board,
      record("power_board", "digital_in", {{"di_ch2", int64_t{0}}}), std::nullopt},
    {"system status still reaches its rule", same_board,
      record("power_board", "system_status", {{"emergency_stop", int64_t{1}}}),
      "clean_robot_report { emergency_btn: EmergencyStop }"},
    {"battery before water levels", [](BottomProtoConfig & c) {c.battery_device = "analog_in";},
      record("power_board", "analog_in", {{"clean_water_level", int64_t{3}}}), std::nullopt},
  });
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::bottom_compat
