/*
 * Exercises ConfigLoader::load_board_config_file, which parses one YAML board file into a
 * BoardConfig, stores it in board_configs under its trimmed board_name and hw_version joined by
 * three underscores, and indexes it by device_type when that is not 0. Every refusal must be a
 * std::runtime_error that is not a YAML::Exception, whose text starts with ConfigLoader: and names
 * the dotted key path, the file and the line. A refusal must also leave both maps as they were.
 * The string builders put keys on known lines so the expected line can be written down, and the
 * BoardFileTest fixture writes files into a TempDir, replaces the path by PATH and checks that
 * nothing was stored on failure.
 */
#include "temp_dir.hpp"

#include <velmarin_can_bridge/config/config_loader.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char * kHeader = "board_name: b\nhw_version: '1'\n";

/// A board file with one operation dev.op whose keys are `op_keys`
/// (one "key: value" per line, without indentation).
std::string board_with_operation(const std::string & op_keys)
{
  std::string yaml = std::string(kHeader) + "operations:\n  dev:\n    op:\n";
  size_t start = 0;
  while (start < op_keys.size()) {
    const size_t end = op_keys.find('\n', start);
    yaml += "      " + op_keys.substr(start, end - start) + "\n";
    // On the last line find returns npos and substr takes the rest; stopping here keeps start from
    // wrapping to npos + 1, which is 0, and looping forever.
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return yaml;
}

/// A board file with one TPDO whose single mapping has the given extra keys.
std::string board_with_mapping(const std::string & mapping_keys)
{
  return std::string(kHeader) +
         "pdo_configs:\n"
         "  - {pdo_index: 1, direction: TPDO, period_ms: 10, transmission_type: 254,\n"
         "     mappings: [{" + mapping_keys + "}]}\n";
}

/// Text of the std::runtime_error that `load` throws ("" when it throws
/// none); any other exception fails the test.
template<typename Load>
std::string error_text(Load load)
{
  try {
    load();
  } catch (const std::runtime_error & e) {
    // yaml-cpp's exceptions also derive from std::runtime_error, so this check makes sure parser
    // failures arrive wrapped in the loader's own message rather than passed through.
    EXPECT_EQ(dynamic_cast<const YAML::Exception *>(&e), nullptr) << e.what();
    return e.what();
  }
  return {};
}

class BoardFileTest : public ::testing::Test
{
protected:
  /// Writes and loads `yaml`; returns the single stored board.
  const BoardConfig & load(const std::string & yaml, const std::string & name = "board.yaml")
  {
    path_ = dir_.write(name, yaml);
    loader_.load_board_config_file(path_);
    // begin() is the new board only while loader_ holds exactly one, which callers keep because
    // refused files store nothing.
    return loader_.board_configs.begin()->second;
  }

  /// Text of the std::runtime_error that loading `yaml` throws, with the file
  /// path replaced by PATH; fails the test when something else happens or
  /// when the failed file left anything behind.
  std::string error_of(const std::string & yaml)
  {
    path_ = dir_.write("bad.yaml", yaml);
    // Both sizes are taken before loading, so a refusal that left a board or an index entry behind
    // fails the test.
    const size_t stored = loader_.board_configs.size();
    const size_t indexed = loader_.board_configs_by_device_type.size();
    try {
      loader_.load_board_config_file(path_);
    } catch (const std::runtime_error & e) {
      std::string text = e.what();
      // Every occurrence of the path is replaced, searching from the start each time; PATH does
      // not contain the path, so the loop ends.
      for (size_t pos; (pos = text.find(path_)) != std::string::npos; ) {
        text.replace(pos, path_.size(), "PATH");
      }
      EXPECT_EQ(loader_.board_configs.size(), stored);
      EXPECT_EQ(loader_.board_configs_by_device_type.size(), indexed);
      return text;
    }
    ADD_FAILURE() << "no std::runtime_error for:\n" << yaml;
    return {};
  }

  TempDir dir_;
  ConfigLoader loader_;
  std::string path_;
};

TEST_F(BoardFileTest, MinimalFileIsStoredUnderNormalisedKey)
{
  const BoardConfig & board = load("board_name: 'tools_board  '\nhw_version: 1.0\n");
  ASSERT_EQ(loader_.board_configs.size(), 1u);
  EXPECT_EQ(loader_.board_configs.begin()->first, "tools_board___1.0");
  EXPECT_EQ(board.board_name, "tools_board");
  EXPECT_EQ(board.hw_version, "1.0");
  EXPECT_EQ(board.device_type, 0u);
  EXPECT_FALSE(board.ota.has_value());
  EXPECT_TRUE(board.pdo_configs.empty());
  EXPECT_TRUE(board.device_od_map.empty());
  EXPECT_TRUE(board.operations.empty());
  EXPECT_TRUE(loader_.board_configs_by_device_type.empty());
}

TEST_F(BoardFileTest, FullerFileBuildsEveryRecord)
{
  // Covers each key a board file may hold; a key the loader does not know is ignored below the top
  // level, as the comment key in the first PDO shows.
  const BoardConfig & board = load(
    "board_name: arm_board\n"
    "hw_version: '2.1'\n"
    "device_type: 0x191\n"
    "skip_pdo_config: true\n"
    "node_id: 0x12\n"
    "ota: {firmware_directory: /opt/fw, version_manifest: version.yaml, verify_md5: false,\n"
    "      application_slot_size: 0x40000, configuration_date: 20240101,\n"
    "      configuration_time: 1200, assignment: 7}\n"
    "pdo_configs:\n"
    "  - pdo_index: 1\n"
    "    comment: ignored below the top level\n"
    "    direction: TPDO\n"
    "    period_ms: 20\n"
    "    transmission_type: 254\n"
    "    mappings:\n"
    "      - {od_index: 0x6041, sub_index: 0, size_bits: 16, field_name: statusword}\n"
    "  - pdo_index: 2\n"
    "    direction: rpdo\n"
    "    period_ms: 50\n"
    "    transmission_type: 255\n"
    "    event_timer_ms: 100\n"
    "    retransmit_period_ms: 200\n"
    "    mappings:\n"
    "      - {od_index: 0x2100, sub_index: 1, size_bits: 8, field_name: led,\n"
    "         sync_source: 0x2101, sync_source_sub_index: 3}\n"
    "device_od_map:\n"
    "  arm: {device_type: motor, od_base: 0x6040}\n"
    "  claw: {device_type: claw, od_base: 0x2200, motor_mode: pp, homing_record: 0x2210}\n"
    "operations:\n"
    "  arm:\n"
    "    enable: {kind: ci402_enable}\n"
    "    set_led:\n"
    "      kind: pdo_bit_patch\n"
    "      class: light\n"
    "      resource_key: leds\n"
    "      allow_in_emergency: yes\n"
    "      transport: sdo\n"
    "      od_index: 0x2100\n"
    "      sub_index: 1\n"
    "      sub_from_payload: true\n"
    "      subs: [1, 2]\n"
    "      value: [0x10]\n"
    "      default_value: [-1]\n"
    "      codec: u16\n"
    "      rpdo_field: led\n"
    "      pdo_index: 2\n"
    "      sync_before: true\n"
    "      fields: [led, mode]\n"
    "      bit_index: 7\n"
    "      od_offset: 3\n"
    "      action: extend\n"
    "      led_operation: set_led\n"
    "      rpdo_pdo_index: 3\n"
    "      rpdo_channels: [0, 1]\n"
    "      sdo_channels: [2]\n"
    "  unmapped_device:\n"
    "    read: {kind: sdo_read, od_index: 0x1000}\n");

  EXPECT_EQ(board.device_type, 0x191u);
  // 0x191 is not 0, so the board is also indexed by device type, and the lookup returns the stored
  // board itself.
  EXPECT_EQ(loader_.get_board_config_by_device_type(0x191), &board);
  EXPECT_TRUE(board.skip_pdo_config);
  ASSERT_TRUE(board.ota.has_value());
  EXPECT_EQ(board.ota->firmware_directory, "/opt/fw");
  EXPECT_EQ(board.ota->version_manifest, "version.yaml");
  EXPECT_FALSE(board.ota->verify_md5);
  EXPECT_EQ(board.ota->application_slot_size, 0x40000u);
  EXPECT_EQ(board.ota->configuration_date, 20240101u);
  EXPECT_EQ(board.ota->configuration_time, 1200u);
  EXPECT_EQ(board.ota->assignment, 7u);

  ASSERT_EQ(board.pdo_configs.size(), 2u);
  const PdoConfig & tpdo = board.pdo_configs[0];
  EXPECT_EQ(tpdo.pdo_index, 1);
  EXPECT_EQ(tpdo.direction, "TPDO");
  EXPECT_EQ(tpdo.period_ms, 20);
  EXPECT_EQ(tpdo.transmission_type, 254);
  // PDO and mapping keys left out read as 0.
  EXPECT_EQ(tpdo.event_timer_ms, 0);
  EXPECT_EQ(tpdo.retransmit_period_ms, 0);
  ASSERT_EQ(tpdo.mappings.size(), 1u);
  EXPECT_EQ(tpdo.mappings[0].od_index, 0x6041);
  EXPECT_EQ(tpdo.mappings[0].size_bits, 16);
  EXPECT_EQ(tpdo.mappings[0].field_name, "statusword");
  EXPECT_EQ(tpdo.mappings[0].sync_source, 0);
  const PdoConfig & rpdo = board.pdo_configs[1];
  EXPECT_EQ(rpdo.direction, "rpdo");  // any text is kept; consumers compare
  EXPECT_EQ(rpdo.event_timer_ms, 100);
  EXPECT_EQ(rpdo.retransmit_period_ms, 200);
  EXPECT_EQ(rpdo.mappings[0].sync_source, 0x2101);
  EXPECT_EQ(rpdo.mappings[0].sync_source_sub_index, 3);

  const DeviceOdEntry & arm = board.device_od_map.at("arm");
  EXPECT_EQ(arm.device_type, "motor");
  EXPECT_EQ(arm.od_base, 0x6040);
  EXPECT_EQ(arm.motor_mode, "");
  EXPECT_EQ(arm.homing_record, 0);
  EXPECT_EQ(board.device_od_map.at("claw").homing_record, 0x2210);
  EXPECT_EQ(board.device_od_map.at("claw").motor_mode, "pp");

  const OperationConfig & enable = board.operations.at("arm").at("enable");
  // With no class key the class comes from the kind: ci402_enable gives motion. Without a codec
  // key it is raw, and without bit_index has_bit_index stays false.
  EXPECT_EQ(enable.operation_class, "motion");
  EXPECT_EQ(enable.codec, "raw");
  EXPECT_FALSE(enable.has_bit_index);

  const OperationConfig & op = board.operations.at("arm").at("set_led");
  EXPECT_EQ(op.kind, "pdo_bit_patch");
  EXPECT_EQ(op.operation_class, "light");
  EXPECT_EQ(op.resource_key, "leds");
  // The YAML word yes reads as true.
  EXPECT_TRUE(op.allow_in_emergency);
  EXPECT_EQ(op.transport, "sdo");
  EXPECT_EQ(op.od_index, 0x2100);
  EXPECT_EQ(op.sub_index, 1);
  EXPECT_TRUE(op.sub_from_payload);
  EXPECT_THAT(op.subs, ElementsAre(1, 2));
  EXPECT_THAT(op.value, ElementsAre(0x10));
  // default_value -1 is stored as the byte 0xFF, its two's-complement form.
  EXPECT_THAT(op.default_value, ElementsAre(0xFF));
  EXPECT_EQ(op.codec, "u16");
  EXPECT_EQ(op.rpdo_field, "led");
  EXPECT_EQ(op.pdo_index, 2);
  EXPECT_TRUE(op.sync_before);
  EXPECT_THAT(op.fields, ElementsAre("led", "mode"));
  EXPECT_EQ(op.bit_index, 7);
  EXPECT_TRUE(op.has_bit_index);
  EXPECT_EQ(op.od_offset, 3);
  EXPECT_EQ(op.action, "extend");
  EXPECT_EQ(op.led_operation, "set_led");
  EXPECT_EQ(op.rpdo_pdo_index, 3);
  EXPECT_THAT(op.rpdo_channels, ElementsAre(0, 1));
  EXPECT_THAT(op.sdo_channels, ElementsAre(2));

  // Operations of a device without an object-dictionary entry are kept.
  EXPECT_EQ(board.operations.at("unmapped_device").at("read").operation_class, "query");
}

// How numbers are written: base from the prefix, octal after a leading 0,
// trailing spaces allowed; a 16-bit index keeps its two's-complement negatives.
TEST_F(BoardFileTest, IntegerConversions)
{
  // kNotAnInteger is text that is no integer at all; kRefused is an integer outside the key's
  // range, with a different message.
  enum Outcome { kValue, kNotAnInteger, kRefused };
  const struct
  {
    const char * key;
    const char * text;
    Outcome outcome;
    int expected;
  } cases[] = {
    {"od_index", "0x6041", kValue, 0x6041},
    {"od_index", "0X6041", kValue, 0x6041},
    {"od_index", "010", kValue, 8},
    {"od_index", "08", kNotAnInteger, 0},
    {"od_index", "+12", kValue, 12},
    {"od_index", "'12   '", kValue, 12},
    {"od_index", "12abc", kNotAnInteger, 0},
    {"od_index", "1.5", kNotAnInteger, 0},
    {"od_index", "~", kNotAnInteger, 0},
    {"od_index", "[1]", kNotAnInteger, 0},
    {"od_index", "0x100000000", kRefused, 0},
    {"od_index", "0xFFFF", kValue, 0xFFFF},
    {"od_index", "-1", kValue, 0xFFFF},
    {"od_index", "-32768", kValue, 0x8000},
    {"od_index", "0x10000", kRefused, 0},
    {"od_index", "-32769", kRefused, 0},
    {"od_offset", "0x10000", kRefused, 0},
    {"od_offset", "-2", kValue, 0xFFFE},
    {"sub_index", "0x80", kValue, 0x80},
    {"sub_index", "-1", kValue, 0xFF},
    {"sub_index", "256", kRefused, 0},
    {"sub_index", "-129", kRefused, 0},
    {"pdo_index", "0", kValue, 0},
    {"pdo_index", "255", kValue, 255},
    {"pdo_index", "256", kRefused, 0},
    {"pdo_index", "-1", kRefused, 0},
    {"rpdo_pdo_index", "4", kValue, 4},
    {"rpdo_pdo_index", "300", kRefused, 0},
  };
  // The 16-bit keys accept -32768 to 65535 and keep negatives in two's complement: -1 is 0xFFFF,
  // -32768 is 0x8000. sub_index does the same in 8 bits, so -1 is 0xFF and -129 is refused;
  // pdo_index and rpdo_pdo_index take 0 to 255 only. A leading 0 means octal, so 010 is 8 and 08
  // is no integer, while 0x100000000 is an integer refused by range.
  for (const auto & c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.text);
    // A fresh loader per case, since a second board with the same name and version would be
    // refused as a duplicate and begin() would no longer be the new one.
    ConfigLoader loader;
    const std::string path =
      dir_.write("conv.yaml", board_with_operation(
        std::string("kind: sdo_read\n") + c.key + ": " + c.text));
    const std::string key = std::string("ConfigLoader: operations.dev.op.") + c.key;
    switch (c.outcome) {
      case kNotAnInteger:
        EXPECT_THAT(error_text([&] {loader.load_board_config_file(path);}),
          StartsWith(key + " is not an integer in " + path + ":7: "));
        break;
      case kRefused:
        EXPECT_THAT(error_text([&] {loader.load_board_config_file(path);}),
          ::testing::AllOf(StartsWith(key + " out of range ("), HasSubstr(" in " + path + ":7: ")));
        break;
      case kValue: {
          loader.load_board_config_file(path);
          const OperationConfig & op = loader.board_configs.begin()->second.operations
            .at("dev").at("op");
          const std::string key = c.key;
          // Reads back the field that matches the key under test.
          const int got = key == "od_index" ? op.od_index :
            key == "od_offset" ? op.od_offset :
            key == "sub_index" ? op.sub_index :
            key == "pdo_index" ? op.pdo_index : op.rpdo_pdo_index;
          EXPECT_EQ(got, c.expected);
          break;
        }
    }
    // A board is stored exactly when the value was accepted.
    EXPECT_EQ(c.outcome == kValue, loader.board_configs.size() == 1u);
  }
}

// uint8 and uint32 keys refuse a sign and anything out of their range.
TEST_F(BoardFileTest, UnsignedConversions)
{
  const std::string pdo = std::string(kHeader) + "pdo_configs: [{pdo_index: ";
  const std::string mapping = "ConfigLoader: pdo_configs[0].mappings[0].";
  const struct
  {
    std::string yaml;
    std::string error;  // empty: loads
  } cases[] = {
    {board_with_mapping("od_index: 1, sub_index: 0xFF, size_bits: 8"), ""},
    {board_with_mapping("od_index: 1, sub_index: 256, size_bits: 8"),
      mapping + "sub_index out of range (0-255) in PATH:5: 256"},
    {board_with_mapping("od_index: 1, sub_index: -1, size_bits: 8"),
      mapping + "sub_index out of range (0-255) in PATH:5: -1"},
    {board_with_mapping("od_index: 1, sub_index: 08, size_bits: 8"),
      mapping + "sub_index is not an integer in PATH:5: 08"},
    {board_with_mapping("od_index: 1, sub_index: 0, size_bits: -8"),
      mapping + "size_bits out of range (0-255) in PATH:5: -8"},
    {board_with_mapping("od_index: 1, sub_index: 0, size_bits: 8, sync_source_sub_index: 256"),
      mapping + "sync_source_sub_index out of range (0-255) in PATH:5: 256"},
    {pdo + "1, direction: T, period_ms: 1, transmission_type: 256}]\n",
      "ConfigLoader: pdo_configs[0].transmission_type out of range (0-255) in PATH:3: 256"},
    {pdo + "-1, direction: T, period_ms: 1, transmission_type: 1}]\n",
      "ConfigLoader: pdo_configs[0].pdo_index out of range (0-255) in PATH:3: -1"},
    {pdo + "256, direction: T, period_ms: 1, transmission_type: 1}]\n",
      "ConfigLoader: pdo_configs[0].pdo_index out of range (0-255) in PATH:3: 256"},
  };
  // Unlike an operation's sub_index, a mapping's sub_index, size_bits and sync_source_sub_index,
  // and a PDO's pdo_index and transmission_type, are unsigned bytes: -1 is refused, not wrapped to
  // 255.
  for (const auto & c : cases) {
    SCOPED_TRACE(c.yaml);
    if (c.error.empty()) {
      ConfigLoader loader;
      EXPECT_NO_THROW(loader.load_board_config_file(dir_.write("u.yaml", c.yaml)));
    } else {
      EXPECT_EQ(error_of(c.yaml), c.error);
    }
  }

  const std::string ota_prefix = std::string(kHeader) +
    "ota: {firmware_directory: /fw, version_manifest: v.yaml, ";
  // uint32 keys take 0 to 4294967295: the maximum loads, one more is refused, and so is any
  // negative.
  const BoardConfig & ok = load(ota_prefix + "application_slot_size: 4294967295}\n");
  EXPECT_EQ(ok.ota->application_slot_size, 4294967295u);
  EXPECT_EQ(error_of(ota_prefix + "application_slot_size: 4294967296}\n"),
    "ConfigLoader: ota.application_slot_size out of range (0-4294967295) in PATH:3: 4294967296");
  EXPECT_EQ(error_of(ota_prefix + "configuration_date: -1}\n"),
    "ConfigLoader: ota.configuration_date out of range (0-4294967295) in PATH:3: -1");
  // A boolean key takes only a YAML true or false word.
  EXPECT_EQ(error_of(ota_prefix + "verify_md5: maybe}\n"),
    "ConfigLoader: ota.verify_md5 is not true or false in PATH:3: maybe");
}

TEST_F(BoardFileTest, BoolAndListConversions)
{
  const BoardConfig & board = load(board_with_operation(
      "kind: sdo_read\n"
      "allow_in_emergency: on\n"
      "sync_before: 'False'\n"
      "subs: [1, 0xFF, -1, -128, 010]\n"
      "value: 5\n"
      "default_value: ~\n"
      "fields: single\n"
      "codec: ~"));
  const OperationConfig & op = board.operations.at("dev").at("op");
  // on reads as true, and even the quoted 'False' reads as false.
  EXPECT_TRUE(op.allow_in_emergency);
  EXPECT_FALSE(op.sync_before);
  // List entries are bytes from -128 to 255: -1 and 0xFF both give 255, -128 gives 128, and 010 is
  // octal 8.
  EXPECT_THAT(op.subs, ElementsAre(1, 255, 255, 128, 8));
  EXPECT_TRUE(op.value.empty());          // a scalar gives no bytes
  EXPECT_TRUE(op.default_value.empty());  // so does null
  EXPECT_TRUE(op.fields.empty());
  EXPECT_EQ(op.codec, "null");            // a null string reads as "null"

  // A map where a list belongs is an error, unlike a scalar or null, which give an empty list; a
  // list entry that is not a scalar is named by its shape, a list or a map, not by its content.
  const std::string key = "ConfigLoader: operations.dev.op.";
  const struct
  {
    const char * keys;
    std::string error;
  } bad[] = {
    {"subs: {a: 1}", key + "subs must be a list in PATH:7"},
    {"fields: {a: b}", key + "fields must be a list in PATH:7"},
    {"sync_before: 2", key + "sync_before is not true or false in PATH:7: 2"},
    {"fields: [[a]]", key + "fields[0] is not a text in PATH:7: a list"},
    {"fields: [a, {b: c}]", key + "fields[1] is not a text in PATH:7: a map"},
  };
  for (const auto & c : bad) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(error_of(board_with_operation(std::string("kind: sdo_read\n") + c.keys)), c.error);
  }
}

TEST_F(BoardFileTest, DeviceTypeFallsBackToLeadingNumber)
{
  // device_type is read leniently: the leading number is taken in its base and the rest ignored,
  // so 1e3 gives 1, 12abc gives 12, and 08 stops before the 8 to give 0. A value over 32 bits
  // keeps its low 32 bits: 0x123456789 gives 0x23456789.
  const struct
  {
    const char * text;
    uint32_t expected;
  } cases[] = {
    {"0x191", 0x191},
    {"401", 401},
    {"0401", 0401},
    {"1e3", 1},
    {"0x1FFFFFFFF", 0xFFFFFFFFu},
    {"0x123456789", 0x23456789u},
    {"08", 0},
    {"12abc", 12},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.text);
    ConfigLoader loader;
    const std::string path =
      dir_.write("dt.yaml", std::string(kHeader) + "device_type: " + c.text + "\n");
    loader.load_board_config_file(path);
    EXPECT_EQ(loader.board_configs.begin()->second.device_type, c.expected);
  }

  // Refusal comes only with no leading digit, with a number beyond 64 bits, or with any minus
  // sign, even before 0 or after a blank kept inside quotes.
  const struct
  {
    const char * text;
    std::string error;
  } refused[] = {
    {"~", "ConfigLoader: device_type is not a number in PATH:3: null"},
    {"abc", "ConfigLoader: device_type is not a number in PATH:3: abc"},
    {"99999999999999999999999",
      "ConfigLoader: device_type does not fit 64 bits in PATH:3: 99999999999999999999999"},
    {"[1]", "ConfigLoader: device_type is not a number in PATH:3: a list"},
    // A negative type would stand for another one (-1 for 0xFFFFFFFF).
    {"-1", "ConfigLoader: device_type must not be negative in PATH:3: -1"},
    {"' -0x191'", "ConfigLoader: device_type must not be negative in PATH:3:  -0x191"},
    {"-0", "ConfigLoader: device_type must not be negative in PATH:3: -0"},
  };
  for (const auto & c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(std::string(kHeader) + "device_type: " + c.text + "\n"), c.error);
  }
}

TEST_F(BoardFileTest, ValidationErrorTexts)
{
  const std::string ota = std::string(kHeader) + "ota: ";
  const struct
  {
    std::string yaml;
    std::string expected;
  } cases[] = {
    {ota + "~\n", "ConfigLoader: ota config must be a map in PATH:3"},
    {ota + "/opt/fw\n", "ConfigLoader: ota config must be a map in PATH:3"},
    {ota + "[/opt/fw]\n", "ConfigLoader: ota config must be a map in PATH:3"},
    {ota + "{firmware_directory: '', version_manifest: ''}\n",
      "ConfigLoader: ota firmware_directory and version_manifest must not be empty in PATH:3"},
    {ota + "{firmware_directory: /fw, version_manifest: ''}\n",
      "ConfigLoader: ota firmware_directory and version_manifest must not be empty in PATH:3"},
    {std::string(kHeader) + "operations: 5\n",
      "ConfigLoader: operations must be a map in PATH:3"},
    {std::string(kHeader) + "operations: ~\n",
      "ConfigLoader: operations must be a map in PATH:3"},
    {std::string(kHeader) + "operations: [a]\n",
      "ConfigLoader: operations must be a map in PATH:3"},
    {std::string(kHeader) + "operations: {dev: 5}\n",
      "ConfigLoader: operations.dev must be a map in PATH:3"},
    {std::string(kHeader) + "operations: {dev: {op: 5}}\n",
      "ConfigLoader: operations.dev.op must be a map with kind in PATH:3"},
    {board_with_operation("class: query"),
      "ConfigLoader: operations.dev.op must be a map with kind in PATH:5"},
    {board_with_operation("kind: SDO_READ"),
      "ConfigLoader: unknown operation kind 'SDO_READ' for operations.dev.op in PATH:6"},
    {board_with_operation("kind: ~"),
      "ConfigLoader: unknown operation kind 'null' for operations.dev.op in PATH:6"},
    {board_with_operation("kind: sdo_read\nclass: fast"),
      "ConfigLoader: unknown operation class 'fast' for operations.dev.op in PATH:7"},
    {board_with_operation("kind: sdo_read\nclass:"),
      "ConfigLoader: unknown operation class 'null' for operations.dev.op in PATH:7"},
    {board_with_operation("kind: sdo_read\nclass: ''"),
      "ConfigLoader: unknown operation class '' for operations.dev.op in PATH:7"},
    {board_with_operation("kind: sdo_read\nclass: Query"),
      "ConfigLoader: unknown operation class 'Query' for operations.dev.op in PATH:7"},
    {board_with_operation("kind: sdo_write"),
      "ConfigLoader: operations.dev.op requires explicit class for kind 'sdo_write' in PATH:6"},
    {board_with_operation("kind: od_io_write"),
      "ConfigLoader: operations.dev.op requires explicit class for kind 'od_io_write' in PATH:6"},
    {board_with_operation("kind: pdo_bit_patch\nbit_index: 8"),
      "ConfigLoader: bit_index out of range (0-7) for operations.dev.op in PATH:7: 8"},
    {board_with_operation("kind: pdo_bit_patch\nbit_index: -1"),
      "ConfigLoader: bit_index out of range (0-7) for operations.dev.op in PATH:7: -1"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(error_of(c.yaml), c.expected);
  }

  // An absent required key gets its own message, apart from one given empty.
  EXPECT_EQ(error_of(ota + "{firmware_directory: /fw}\n"),
    "ConfigLoader: ota.version_manifest is missing in PATH:3");
  // A syntax error and a file that does not exist end in the same load-failure prefix, naming the
  // path as given.
  EXPECT_THAT(error_of("board_name: [\n"),
    StartsWith("ConfigLoader: failed to load board config PATH: "));
  ConfigLoader loader;
  const std::string missing = (dir_.path() / "absent.yaml").string();
  try {
    loader.load_board_config_file(missing);
    ADD_FAILURE() << "missing file accepted";
  } catch (const std::runtime_error & e) {
    EXPECT_THAT(e.what(),
      StartsWith("ConfigLoader: failed to load board config " + missing + ": "));
  }
}

TEST_F(BoardFileTest, ClassIsInferredOrMustBeNamed)
{
  const BoardConfig & board = load(
    "board_name: b\nhw_version: '1'\n"
    "operations:\n"
    "  dev:\n"
    "    write: {kind: sdo_write, class: admin}\n"
    "    stop: {kind: od_io_write, class: emergency}\n"
    "    led: {kind: led_write}\n"
    "    read: {kind: read_multi}\n");
  const auto & ops = board.operations.at("dev");
  // An explicit class is kept as given; led_write is inferred as light and read_multi as query.
  EXPECT_EQ(ops.at("write").operation_class, "admin");
  EXPECT_EQ(ops.at("stop").operation_class, "emergency");
  EXPECT_EQ(ops.at("led").operation_class, "light");
  EXPECT_EQ(ops.at("read").operation_class, "query");
  // Without bit_index the flag stays false and the index reads 0.
  EXPECT_FALSE(ops.at("read").has_bit_index);
  EXPECT_EQ(ops.at("read").bit_index, 0);
}

// Numbers that would be cut to their low bits are refused instead, and the
// first refusal wins with nothing of the file stored.
TEST_F(BoardFileTest, OutOfRangeNumbersAreRefused)
{
  const std::string pdo = std::string(kHeader) + "pdo_configs:\n  - ";
  const struct
  {
    std::string yaml;
    std::string expected;
  } cases[] = {
    {board_with_mapping("od_index: 0x10000, sub_index: 0, size_bits: 8"),
      "ConfigLoader: pdo_configs[0].mappings[0].od_index out of range (0-65535) in PATH:5: "
      "0x10000"},
    {board_with_mapping("od_index: 1, sub_index: 0, size_bits: 8, sync_source: 70000"),
      "ConfigLoader: pdo_configs[0].mappings[0].sync_source out of range (0-65535) in "
      "PATH:5: 70000"},
    {pdo + "{pdo_index: 0, direction: TPDO, period_ms: 1, transmission_type: 1}\n",
      "ConfigLoader: pdo_configs[0].pdo_index out of range (1-4) in PATH:4: 0"},
    {pdo + "{pdo_index: 1, direction: TPDO, period_ms: 1, transmission_type: 1}\n"
      "  - {pdo_index: 5, direction: TPDO, period_ms: 1, transmission_type: 1}\n",
      "ConfigLoader: pdo_configs[1].pdo_index out of range (1-4) in PATH:5: 5"},
    {pdo + "{pdo_index: 1, direction: TPDO, period_ms: 1, transmission_type: 1, mappings: [\n"
      "     {od_index: 1, sub_index: 0, size_bits: 32},\n"
      "     {od_index: 2, sub_index: 0, size_bits: 32},\n"
      "     {od_index: 3, sub_index: 0, size_bits: 8}]}\n",
      "ConfigLoader: pdo_configs[0].mappings total size_bits out of range (0-64) in PATH:7: 72"},
    {pdo + "{pdo_index: 1, direction: TPDO, period_ms: 1, transmission_type: 1,"
      " event_timer_ms: 65536}\n",
      "ConfigLoader: pdo_configs[0].event_timer_ms out of range (0-65535) in PATH:4: 65536"},
    {pdo + "{pdo_index: 1, direction: TPDO, period_ms: 1, transmission_type: 1,"
      " event_timer_ms: -1}\n",
      "ConfigLoader: pdo_configs[0].event_timer_ms out of range (0-65535) in PATH:4: -1"},
    {pdo + "{pdo_index: 1, direction: TPDO, period_ms: 1, transmission_type: 1, mappings: [\n"
      "     {od_index: 1, sub_index: 0, size_bits: 255}]}\n",
      "ConfigLoader: pdo_configs[0].mappings[0].size_bits must be 8, 16, 24, 32, 40, 48, 56 or 64 "
      "in PATH:5: 255"},
    {std::string(kHeader) + "device_od_map: {arm: {device_type: m, od_base: 0x10000}}\n",
      "ConfigLoader: device_od_map.arm.od_base out of range (0-65535) in PATH:3: 0x10000"},
    {std::string(kHeader) +
      "device_od_map: {arm: {device_type: m, od_base: 1, homing_record: -40000}}\n",
      "ConfigLoader: device_od_map.arm.homing_record out of range (0-65535) in PATH:3: "
      "-40000"},
    {board_with_operation("kind: sdo_read\nod_index: 0x12345"),
      "ConfigLoader: operations.dev.op.od_index out of range (0-65535) in PATH:7: 0x12345"},
    {board_with_operation("kind: sdo_read\nsub_index: 300"),
      "ConfigLoader: operations.dev.op.sub_index out of range (0-255) in PATH:7: 300"},
    {board_with_operation("kind: pdo_write\nclass: light\npdo_index: 256"),
      "ConfigLoader: operations.dev.op.pdo_index out of range (0-255) in PATH:8: 256"},
    {board_with_operation("kind: pdo_write\nclass: light\npdo_index: -1"),
      "ConfigLoader: operations.dev.op.pdo_index out of range (0-255) in PATH:8: -1"},
    {board_with_operation("kind: pump_duty\nrpdo_pdo_index: 0x100"),
      "ConfigLoader: operations.dev.op.rpdo_pdo_index out of range (0-255) in PATH:7: 0x100"},
    {board_with_operation("kind: ci402_ramp\nod_offset: 65536"),
      "ConfigLoader: operations.dev.op.od_offset out of range (0-65535) in PATH:7: 65536"},
    {board_with_operation("kind: read_multi\nsubs: [1, 0x101, -1]"),
      "ConfigLoader: operations.dev.op.subs[1] out of range (-128-255) in PATH:7: 0x101"},
    {board_with_operation("kind: sdo_write\nclass: admin\nvalue: [-129]"),
      "ConfigLoader: operations.dev.op.value[0] out of range (-128-255) in PATH:8: -129"},
    {board_with_operation("kind: sdo_write\nclass: admin\ndefault_value: [256]"),
      "ConfigLoader: operations.dev.op.default_value[0] out of range (-128-255) in PATH:8: 256"},
    {board_with_operation("kind: pump_duty\nrpdo_channels: [0, 300]"),
      "ConfigLoader: operations.dev.op.rpdo_channels[1] out of range (-128-255) in PATH:7: 300"},
    {board_with_operation("kind: pump_duty\nsdo_channels: [1000]"),
      "ConfigLoader: operations.dev.op.sdo_channels[0] out of range (-128-255) in PATH:7: 1000"},
    // The first refused value wins.
    {board_with_operation("kind: sdo_read\nod_index: 0x10000\nsub_index: 999"),
      "ConfigLoader: operations.dev.op.od_index out of range (0-65535) in PATH:7: 0x10000"},
    {board_with_operation("kind: bogus\nod_index: 0x10000"),
      "ConfigLoader: unknown operation kind 'bogus' for operations.dev.op in PATH:6"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(error_of(c.yaml), c.expected);
  }

  // Eight full bytes still fit.
  const BoardConfig & board = load(pdo +
      "{pdo_index: 4, direction: TPDO, period_ms: 1, transmission_type: 1,\n"
      "   event_timer_ms: 65535, mappings: [\n"
      "     {od_index: 1, sub_index: 0, size_bits: 32},\n"
      "     {od_index: 2, sub_index: 0, size_bits: 32}]}\n");
  EXPECT_EQ(board.pdo_configs.at(0).pdo_index, 4);
  EXPECT_EQ(board.pdo_configs.at(0).event_timer_ms, 65535);
}

// The process data is cut into whole bytes, at most eight of them, and a
// mapping parameter holds at most 64 entries.
TEST_F(BoardFileTest, PdoMappingEntriesABoardCannotHoldAreRefused)
{
  const auto entries = [](int count, int bits) {
      std::string yaml = std::string(kHeader) +
        "pdo_configs:\n  - {pdo_index: 1, direction: TPDO, period_ms: 1, transmission_type: 1,"
        " mappings: [\n";
      for (int i = 0; i < count; ++i) {
        yaml += "     {od_index: 0x2000, sub_index: " + std::to_string(i % 256) +
          ", size_bits: " + std::to_string(bits) + "},\n";
      }
      return yaml + "     ]}\n";
    };
  const std::string sizes = "size_bits must be 8, 16, 24, 32, 40, 48, 56 or 64 in PATH:";
  const struct
  {
    std::string yaml;
    std::string expected;
  } cases[] = {
    {board_with_mapping("od_index: 1, sub_index: 0, size_bits: 0"),
      "ConfigLoader: pdo_configs[0].mappings[0]." + sizes + "5: 0"},
    {std::string(kHeader) +
      "pdo_configs:\n  - {pdo_index: 2, direction: RPDO, period_ms: 1, transmission_type: 1,"
      " mappings: [\n     {od_index: 1, sub_index: 0, size_bits: 8},\n"
      "     {od_index: 2, sub_index: 0, size_bits: 0x0}]}\n",
      "ConfigLoader: pdo_configs[0].mappings[1]." + sizes + "6: 0x0"},
    {entries(1, 1), "ConfigLoader: pdo_configs[0].mappings[0]." + sizes + "5: 1"},
    {entries(1, 7), "ConfigLoader: pdo_configs[0].mappings[0]." + sizes + "5: 7"},
    {entries(2, 12), "ConfigLoader: pdo_configs[0].mappings[0]." + sizes + "5: 12"},
    {entries(1, 72), "ConfigLoader: pdo_configs[0].mappings[0]." + sizes + "5: 72"},
    {entries(9, 8),
      "ConfigLoader: pdo_configs[0].mappings total size_bits out of range (0-64) in PATH:13: 72"},
    {entries(65, 8), "ConfigLoader: pdo_configs[0].mappings out of range (0-64) in PATH:4: 65"},
    {entries(300, 1), "ConfigLoader: pdo_configs[0].mappings out of range (0-64) in PATH:4: 300"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.yaml.substr(0, 200));
    EXPECT_EQ(error_of(c.yaml), c.expected);
  }

  // Eight bytes fill the PDO exactly.
  const BoardConfig & board = load(entries(8, 8));
  ASSERT_EQ(board.pdo_configs.size(), 1u);
  EXPECT_EQ(board.pdo_configs[0].mappings.size(), 8u);
  EXPECT_EQ(board.pdo_configs[0].mappings.back().size_bits, 8);
}

TEST_F(BoardFileTest, MissingKeysAndWrongShapesAreNamed)
{
  const std::string pdo = std::string(kHeader) + "pdo_configs:\n  - ";
  const struct
  {
    std::string yaml;
    std::string expected;
  } cases[] = {
    {"hw_version: '1'\n", "ConfigLoader: board_name is missing in PATH:1"},
    {"board_name: b\n", "ConfigLoader: hw_version is missing in PATH:1"},
    {"", "ConfigLoader: board_name is missing in PATH (the file is empty)"},
    {"# nothing but a comment\n",
      "ConfigLoader: board_name is missing in PATH (the file is empty)"},
    {pdo + "{direction: TPDO, period_ms: 1, transmission_type: 1}\n",
      "ConfigLoader: pdo_configs[0].pdo_index is missing in PATH:4"},
    {pdo + "{pdo_index: 1, period_ms: 1, transmission_type: 1}\n",
      "ConfigLoader: pdo_configs[0].direction is missing in PATH:4"},
    {pdo + "{pdo_index: 1, direction: TPDO, transmission_type: 1}\n",
      "ConfigLoader: pdo_configs[0].period_ms is missing in PATH:4"},
    {pdo + "{pdo_index: 1, direction: TPDO, period_ms: 1}\n",
      "ConfigLoader: pdo_configs[0].transmission_type is missing in PATH:4"},
    {pdo + "5\n", "ConfigLoader: pdo_configs[0] must be a map in PATH:4"},
    {std::string(kHeader) + "pdo_configs: {a: 1}\n",
      "ConfigLoader: pdo_configs must be a list in PATH:3"},
    {board_with_mapping("sub_index: 0, size_bits: 8"),
      "ConfigLoader: pdo_configs[0].mappings[0].od_index is missing in PATH:5"},
    {board_with_mapping("od_index: 1, size_bits: 8"),
      "ConfigLoader: pdo_configs[0].mappings[0].sub_index is missing in PATH:5"},
    {board_with_mapping("od_index: 1, sub_index: 0"),
      "ConfigLoader: pdo_configs[0].mappings[0].size_bits is missing in PATH:5"},
    {std::string(kHeader) + "device_od_map: {arm: {od_base: 1}}\n",
      "ConfigLoader: device_od_map.arm.device_type is missing in PATH:3"},
    {std::string(kHeader) + "device_od_map: {arm: {device_type: m}}\n",
      "ConfigLoader: device_od_map.arm.od_base is missing in PATH:3"},
    {std::string(kHeader) + "device_od_map: [a, b]\n",
      "ConfigLoader: device_od_map must be a map in PATH:3"},
    {std::string(kHeader) + "device_od_map: {arm: 5}\n",
      "ConfigLoader: device_od_map.arm must be a map in PATH:3"},
    {std::string(kHeader) + "skip_pdo_config: ~\n",
      "ConfigLoader: skip_pdo_config is not true or false in PATH:3: null"},
    {"- board_name\n", "ConfigLoader: the top level must be a map in PATH:1"},
    {"board_name: [b]\nhw_version: '1'\n",
      "ConfigLoader: board_name is not a text in PATH:1: a list"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(error_of(c.yaml), c.expected);
  }
}

// What a careless edit of a real board file leads to: each refusal names the
// file, the key with its place in the file and the line, and nothing of the
// file is stored.
TEST_F(BoardFileTest, EveryRefusalNamesTheFileTheKeyAndTheLine)
{
  const std::string board =
    "board_name: tools_board\n"                      // 1
    "hw_version: '1.0'\n"                            // 2
    "pdo_configs:\n"                                 // 3
    "  - pdo_index: 1\n"                             // 4
    "    direction: TPDO\n"                          // 5
    "    period_ms: 100\n"                           // 6
    "    transmission_type: 254\n"                   // 7
    "    mappings:\n"                                // 8
    "      - od_index: 0x6041\n"                     // 9
    "        sub_index: 0\n"                         // 10
    "        size_bits: 16\n"                        // 11
    "  - pdo_index: 1\n"                             // 12
    "    direction: RPDO\n"                          // 13
    "    period_ms: 100\n"                           // 14
    "    transmission_type: 255\n"                   // 15
    "    retransmit_period_ms: 100\n"                // 16
    "    mappings:\n"                                // 17
    "      - {od_index: 0x2100, sub_index: 1, size_bits: 8, field_name: led}\n"  // 18
    "device_od_map:\n"                               // 19
    "  motor: {device_type: motor, od_base: 0x6040}\n"  // 20
    "  led: {device_type: led, od_base: 0x2100}\n"   // 21
    "operations:\n"                                  // 22
    "  led:\n"                                       // 23
    "    set: {kind: pdo_write, class: light, pdo_index: 1, fields: [led]}\n";  // 24
  // Replaces the first occurrence of from; a from that does not occur marks the case itself as
  // broken and leaves the board unchanged.
  const auto with = [&board](const std::string & from, const std::string & to) {
      std::string text = board;
      const size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
  const std::string tpdo = "ConfigLoader: pdo_configs[0].";
  const std::string rpdo = "ConfigLoader: pdo_configs[1].";
  // The bound is inclusive: 1 and 9 are refused here, while 10 and 0 load at the end.
  const std::string retransmit = rpdo + "retransmit_period_ms must be 0 (no re-send) or at "
    "least 10 (RPDOs are re-sent from a 10 ms timer) in PATH:16: ";
  // A repeated key within one map, a device named twice, a repeated top-level key and a field_name
  // used twice in one PDO are all refused, giving both lines. A missing sub_index points at its
  // mapping's first line, 9.
  const struct
  {
    const char * name;
    std::string yaml;
    std::string expected;
  } cases[] = {
    {"sub-index beyond a byte", with("sub_index: 0\n", "sub_index: 300\n"),
      tpdo + "mappings[0].sub_index out of range (0-255) in PATH:10: 300"},
    {"sub-index missing", with("        sub_index: 0\n", ""),
      tpdo + "mappings[0].sub_index is missing in PATH:9"},
    {"sub-index not a number", with("sub_index: 0\n", "sub_index: zero\n"),
      tpdo + "mappings[0].sub_index is not an integer in PATH:10: zero"},
    {"negative period", with("period_ms: 100\n    transmission_type: 254",
      "period_ms: -100\n    transmission_type: 254"),
      tpdo + "period_ms out of range (0-2147483647) in PATH:6: -100"},
    {"part of a byte", with("size_bits: 16", "size_bits: 7"),
      tpdo + "mappings[0].size_bits must be 8, 16, 24, 32, 40, 48, 56 or 64 in PATH:11: 7"},
    {"negative re-send period", with("retransmit_period_ms: 100", "retransmit_period_ms: -5"),
      rpdo + "retransmit_period_ms out of range (0-2147483647) in PATH:16: -5"},
    {"re-send faster than its timer", with("retransmit_period_ms: 100",
      "retransmit_period_ms: 1"), retransmit + "1"},
    {"re-send just faster than its timer", with("retransmit_period_ms: 100",
      "retransmit_period_ms: 9"), retransmit + "9"},
    {"device named twice", with("  led: {device_type: led",
      "  motor: {device_type: led"),
      "ConfigLoader: device_od_map.motor given twice in PATH:21 (first at line 20)"},
    {"key given twice in a PDO", with("    direction: RPDO\n",
      "    direction: RPDO\n    direction: TPDO\n"),
      "ConfigLoader: pdo_configs[1].direction given twice in PATH:14 (first at line 13)"},
    {"misspelt top-level key", with("pdo_configs:", "pdo_config:"),
      "ConfigLoader: unknown key 'pdo_config' in PATH:3; a board file's keys are board_name, "
      "hw_version, device_type, skip_pdo_config, ota, pdo_configs, device_od_map, operations, "
      "node_id"},
    {"top-level key given twice", board + "device_od_map: {}\n",
      "ConfigLoader: device_od_map given twice in PATH:25 (first at line 19)"},
    {"field named twice in one TPDO", with("        size_bits: 16\n",
      "        size_bits: 16\n        field_name: di_ch1\n"
      "      - {od_index: 0x2000, sub_index: 1, size_bits: 8, field_name: di_ch1}\n"),
      tpdo + "mappings[1].field_name 'di_ch1' given twice in one PDO in PATH:13 (first at "
      "line 12)"},
    {"field named twice in one RPDO", with("field_name: led}\n",
      "field_name: led}\n      - {od_index: 0x2100, sub_index: 2, size_bits: 8, "
      "field_name: led}\n"),
      rpdo + "mappings[1].field_name 'led' given twice in one PDO in PATH:19 (first at "
      "line 18)"},
    {"empty board name", with("board_name: tools_board", "board_name: ''"),
      "ConfigLoader: board_name must be letters, digits and underscores, not beginning with a "
      "digit (it names the board's topics, services and resource keys), in PATH:1: ''"},
    {"board name with a slash", with("board_name: tools_board", "board_name: a/b"),
      "ConfigLoader: board_name must be letters, digits and underscores, not beginning with a "
      "digit (it names the board's topics, services and resource keys), in PATH:1: 'a/b'"},
    {"negative device type", with("hw_version: '1.0'\n", "hw_version: '1.0'\ndevice_type: -1\n"),
      "ConfigLoader: device_type must not be negative in PATH:3: -1"},
    {"unknown kind", with("kind: pdo_write", "kind: pdo_wirte"),
      "ConfigLoader: unknown operation kind 'pdo_wirte' for operations.led.set in PATH:24"},
    {"syntax error", with("led: {device_type: led", "led: {device_type: [led"),
      "ConfigLoader: failed to load board config PATH: yaml-cpp: error at line 21, column 43: "
      "illegal flow end"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.yaml), c.expected);
  }
  // The file as it was loads, and the limits themselves are accepted.
  load(with("retransmit_period_ms: 100", "retransmit_period_ms: 10"));
  ConfigLoader other;
  other.load_board_config_file(dir_.write("zero.yaml",
    with("retransmit_period_ms: 100", "retransmit_period_ms: 0")));
  EXPECT_EQ(other.board_configs.begin()->second.pdo_configs.at(1).retransmit_period_ms, 0);
}

// A folder or a binary file among the board files, and bytes of the file in
// a value the error quotes: the error names the file, and no byte of it that
// is not text reaches the message.
TEST_F(BoardFileTest, FoldersBinaryFilesAndTheirBytesAreRefusedByName)
{
  const std::filesystem::path folder = dir_.path() / "d.yaml";
  std::filesystem::create_directory(folder);
  // A directory named like a board file is refused by name instead of being read.
  EXPECT_EQ(error_text([&] {loader_.load_board_config_file(folder.string());}),
    "ConfigLoader: failed to load board config " + folder.string() + ": a folder, not a file");

  // Only bytes 0x20 to 0x7e pass, so any control, NUL or non-ASCII byte that reached an error text
  // fails the check.
  const auto printable = [](const std::string & text) {
      return std::all_of(text.begin(), text.end(), [](char c) {
          const auto byte = static_cast<unsigned char>(c);
          return byte >= 0x20 && byte < 0x7F;
        });
    };
  const struct
  {
    const char * name;
    std::string content;
    std::string expected;
  } cases[] = {
    {"an executable's first bytes", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10) + "\x03\xff",
      "ConfigLoader: failed to load board config PATH: not a YAML text: byte \\x7f at line 1, "
      "column 1"},
    {"a NUL on the third line", std::string(kHeader) + std::string("x: a\0b\n", 7),
      "ConfigLoader: failed to load board config PATH: not a YAML text: byte \\x00 at line 3, "
      "column 5"},
    {"bytes that are no UTF-8", std::string(kHeader) + "x: \xc3\x28\n",
      "ConfigLoader: failed to load board config PATH: not a YAML text: byte \\xc3 at line 3, "
      "column 4"},
    {"an escaped control byte in a value",
      board_with_operation("kind: \"sdo\\x1b[2Jread\""),
      "ConfigLoader: unknown operation kind 'sdo\\x1b[2Jread' for operations.dev.op in PATH:6"},
    {"a long value", board_with_operation("kind: " + std::string(500, 'k')),
      "ConfigLoader: unknown operation kind '" + std::string(80, 'k') +
      "...' for operations.dev.op in PATH:6"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of(c.content);
    EXPECT_EQ(error, c.expected);
    EXPECT_TRUE(printable(error)) << error;
  }
  // UTF-8 text is text.
  EXPECT_EQ(load(board_with_operation("kind: sdo_read\nresource_key: 灯")).operations.at("dev")
    .at("op").resource_key, "灯");
}

// Nesting beyond the parser's depth limit and self-referencing aliases are
// refused without recursion running away.
TEST_F(BoardFileTest, HostileYamlIsRefused)
{
  // 100000 nested opening brackets must end in the load-failure message, not in runaway recursion.
  EXPECT_THAT(error_of(std::string(kHeader) + "x: " + std::string(100000, '[') + "\n"),
    StartsWith("ConfigLoader: failed to load board config PATH: "));
  const std::string op = "ConfigLoader: operations.dev.op.";
  const struct
  {
    const char * keys;
    std::string expected;
  } cases[] = {
    {"kind: read_multi\nsubs: &a [1, *a]", op + "subs[1] is not an integer in PATH:7: a list"},
    {"kind: read_multi\nsubs: &a {k: *a}", op + "subs must be a list in PATH:7"},
    {"kind: pdo_write\nclass: light\nfields: &f [a, *f]",
      op + "fields[1] is not a text in PATH:8: a list"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(error_of(board_with_operation(c.keys)), c.expected);
  }
  // Aliases to ordinary values are just values.
  const BoardConfig & board = load(board_with_operation(
      "kind: sdo_write\nclass: admin\nvalue: &v [1, 2]\ndefault_value: *v"));
  EXPECT_THAT(board.operations.at("dev").at("op").default_value, ElementsAre(1, 2));
}

// A board's name makes its topics ("/<board>/report"), services and resource
// keys ("<board>/<key>"): a token of a ROS name, after the trailing blanks
// boards pad it with are removed.
TEST_F(BoardFileTest, BoardNamesAreTokensOfARosName)
{
  // Trailing blanks, a tab included, are trimmed before the check, so 'power_board \t' loads; a
  // leading underscore or capital letter is fine.
  for (const char * accepted : {"tools_board", "_spare", "B2", "'power_board \t'"}) {
    SCOPED_TRACE(accepted);
    ConfigLoader loader;
    loader.load_board_config_file(dir_.write("ok.yaml",
      std::string("board_name: ") + accepted + "\nhw_version: '1'\n"));
    EXPECT_EQ(loader.board_configs.size(), 1u);
  }
  // The check runs on the trimmed text, so two blanks show as '' and null as 'null'. Slashes,
  // dots, hyphens, inner spaces, a leading digit and non-ASCII letters are refused.
  const std::string refusal = "ConfigLoader: board_name must be letters, digits and "
    "underscores, not beginning with a digit (it names the board's topics, services and "
    "resource keys), in PATH:1: ";
  const struct
  {
    const char * yaml_value;
    std::string shown;
  } refused[] = {
    {"''", "''"},
    {"'  '", "''"},
    {"~", "'null'"},
    {"a/b", "'a/b'"},
    {"/tools_board", "'/tools_board'"},
    {"2nd_board", "'2nd_board'"},
    {"tools-board", "'tools-board'"},
    {"tools.board", "'tools.board'"},
    {"'tools board'", "'tools board'"},
    {"'~tools'", "'~tools'"},
    {"板卡", "'板卡'"},
  };
  for (const auto & c : refused) {
    SCOPED_TRACE(c.yaml_value);
    EXPECT_EQ(error_of(std::string("board_name: ") + c.yaml_value + "\nhw_version: '1'\n"),
      refusal + c.shown);
  }
}

// The longest name a board makes, its service "/<board>/status_control",
// must fit the 247 characters that ROS takes for a full topic or service
// name (255 less the middleware's prefixes): a longer board name would load
// here and fail on the robot when its interfaces are made.
TEST_F(BoardFileTest, BoardNamesFitTheLongestRosNameOfTheirInterfaces)
{
  // 247 less the leading slash (1) and /status_control (15) leaves 231 for the name.
  const std::string longest(231, 'b');
  ASSERT_EQ(("/" + longest + "/status_control").size(), 247u);
  ConfigLoader loader;
  loader.load_board_config_file(dir_.write("ok.yaml",
    "board_name: " + longest + "\nhw_version: '1'\n"));
  EXPECT_EQ(loader.board_configs.size(), 1u);
  for (const std::size_t length : {std::size_t{232}, std::size_t{301}}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(error_of("hw_version: '1'\nboard_name: " + std::string(length, 'b') + "\n"),
      "ConfigLoader: board_name must be at most 231 characters (its service "
      "/<board_name>/status_control may have 247, the longest topic or service name ROS "
      "takes), in PATH:2: " + std::to_string(length) + " characters");
  }
}

TEST_F(BoardFileTest, EmptyCollectionsAndRepeatedNames)
{
  const BoardConfig & board = load(
    std::string(kHeader) +
    "pdo_configs: 5\n"
    "device_od_map:\n"
    "  arm: {device_type: first, od_base: 1}\n"
    "operations:\n"
    "  arm:\n"
    "    read: {kind: sdo_read, od_index: 1}\n"
    "    read: {kind: sdo_read, od_index: 2}\n"
    "  arm:\n"
    "    stop: {kind: ci402_quick_stop}\n");
  // A scalar pdo_configs is taken as no PDOs, while a map there is refused.
  EXPECT_TRUE(board.pdo_configs.empty());
  EXPECT_EQ(board.device_od_map.size(), 1u);
  // A device of the operations named twice adds up; an operation named twice
  // is the later one.
  EXPECT_EQ(board.operations.at("arm").size(), 2u);
  EXPECT_EQ(board.operations.at("arm").at("read").od_index, 2);
  // stop comes from the second arm block; ci402_quick_stop is inferred as motion.
  EXPECT_EQ(board.operations.at("arm").at("stop").operation_class, "motion");
}

TEST_F(BoardFileTest, DuplicateBoardsAreRefusedAtTheSecondFile)
{
  loader_.load_board_config_file(
    dir_.write("a.yaml", "board_name: p\nhw_version: '1.0'\ndevice_type: 0x191\n"));
  // Kept to show that the refused loads below leave the first board where it was.
  const BoardConfig * first = loader_.get_board_config_by_device_type(0x191);
  ASSERT_NE(first, nullptr);

  // Same key, different device type.
  EXPECT_EQ(error_of("board_name: 'p\t'\nhw_version: '1.0 '\ndevice_type: 0x192\n"),
    "ConfigLoader: duplicate board config key 'p___1.0' in PATH:1");
  // Same device type: tested before the key.
  EXPECT_EQ(error_of("board_name: p\nhw_version: '1.0'\ndevice_type: 401\n"),
    "ConfigLoader: duplicate device_type 0x191 in PATH:3");
  EXPECT_EQ(loader_.board_configs.size(), 1u);
  EXPECT_EQ(loader_.board_configs_by_device_type.size(), 1u);
  EXPECT_EQ(loader_.get_board_config_by_device_type(0x192), nullptr);

  // Device type 0 is never indexed, so it is never a duplicate.
  loader_.load_board_config_file(dir_.write("b.yaml", "board_name: q\nhw_version: '1'\n"));
  loader_.load_board_config_file(
    dir_.write("c.yaml", "board_name: r\nhw_version: '1'\ndevice_type: 0\n"));
  // q and r have different keys and neither enters the index, so three boards are stored while a
  // lookup of 0 stays null.
  EXPECT_EQ(loader_.board_configs.size(), 3u);
  EXPECT_EQ(loader_.get_board_config_by_device_type(0), nullptr);
  EXPECT_EQ(loader_.get_board_config_by_device_type(0x191), first);
}

}  // namespace
}  // namespace velmarin_can_bridge
