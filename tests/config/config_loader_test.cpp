/*
 * Tests for ConfigLoader: how it declares and reads node parameters, range-checks them and derives
 * the CANopen settings, how it parses the discovery file and board directories, how it looks
 * boards up, and how it resolves relative paths. Node-based tests build an isolated node with
 * make_node, call a load method, and compare the std::runtime_error text through runtime_error_of.
 * File tests write YAML into a TempDir and expect errors to name the file and a line. The path
 * tests change the process working directory and environment through scope guards, whose
 * declaration order fixes the order in which they are restored.
 */
#include "temp_dir.hpp"

#include <velmarin_can_bridge/config/config_loader.hpp>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rclcpp/rclcpp.hpp>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The loader may be moved but not copied, and its move constructor must be noexcept;
// MovedLoaderKeepsItsIndex checks that the device-type index still points into the moved map.
static_assert(!std::is_copy_constructible_v<ConfigLoader>);
static_assert(!std::is_copy_assignable_v<ConfigLoader>);
static_assert(std::is_nothrow_move_constructible_v<ConfigLoader>);
static_assert(std::is_move_assignable_v<ConfigLoader>);

constexpr const char * kDiscovery =
  "od_discovery:\n"
  "  board_name: {index: 0x1008, sub_index: 0}\n"
  "  hw_version: {index: 0x1009, sub_index: 0}\n"
  "  fw_version: {index: 0x100A, sub_index: 0}\n"
  "  program_mode: {index: 0x2F00, sub_index: 1}\n"
  "  device_count: {index: 0x2F00, sub_index: 2}\n"
  "  device_list_base: {index: 0x2F01, sub_index: 1}\n";

// Precondition: from occurs in text; otherwise find gives npos and std::string::replace throws
// std::out_of_range.
std::string replace_once(std::string text, const std::string & from, const std::string & to)
{
  return text.replace(text.find(from), from.size(), to);
}

// Overrides become the initial values of parameters the loader declares;
// use_global_arguments(false) keeps the process command line out of the node.
std::shared_ptr<rclcpp::Node> make_node(
  const std::vector<rclcpp::Parameter> & overrides = {},
  const std::vector<std::string> & arguments = {}, const std::string & name = "can_bridge")
{
  rclcpp::NodeOptions options;
  options.parameter_overrides(overrides);
  options.arguments(arguments);
  options.use_global_arguments(false);
  return std::make_shared<rclcpp::Node>(name, options);
}

// Returns what() of a thrown std::runtime_error, or a marker text when nothing is thrown, so
// EXPECT_EQ prints something readable; other exception types propagate and fail the test.
std::string runtime_error_of(const std::function<void()> & call)
{
  try {
    call();
  } catch (const std::runtime_error & e) {
    return e.what();
  }
  return "<no std::runtime_error>";
}

/// Runs the test body in another working directory, restored afterwards.
class ScopedWorkingDirectory
{
public:
  // Changes the working directory of the whole process. Declare it after any TempDir it points
  // into, so the directory is restored before that TempDir is removed.
  explicit ScopedWorkingDirectory(const fs::path & dir)
  : previous_(fs::current_path())
  {
    fs::current_path(dir);
  }
  ~ScopedWorkingDirectory() {fs::current_path(previous_);}

private:
  fs::path previous_;
};

/// Removes an environment variable for the scope of the object.
class ScopedUnsetEnv
{
public:
  // Saves the value only if the variable is set, so the destructor puts back the old value or
  // leaves an unset variable unset; name must outlive the object, as string literals do.
  explicit ScopedUnsetEnv(const char * name)
  : name_(name)
  {
    if (const char * value = std::getenv(name)) {
      previous_ = value;
    }
    ::unsetenv(name);
  }
  ~ScopedUnsetEnv()
  {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    }
  }

private:
  const char * name_;
  std::optional<std::string> previous_;
};

TEST(ConfigLoaderParams, AllParametersDeclaredWithDefaults)
{
  // load declares every parameter before refusing the empty discovery path, so all of them exist
  // afterwards with their defaults.
  const auto node = make_node();
  ConfigLoader loader;
  EXPECT_EQ(runtime_error_of([&] {loader.load(*node);}),
    "ConfigLoader: od_discovery_config path is empty");

  const struct
  {
    const char * name;
    // ParameterValue equality also compares the type, so an integer default stored as a string
    // would fail here.
    rclcpp::ParameterValue value;
  } expected[] = {
    {"can_device", rclcpp::ParameterValue(std::string("can0"))},
    {"baud_rate", rclcpp::ParameterValue(int64_t{1000000})},
    {"sdo_timeout_ms", rclcpp::ParameterValue(int64_t{50})},
    {"sdo_retry_count", rclcpp::ParameterValue(int64_t{3})},
    {"heartbeat_period_ms", rclcpp::ParameterValue(int64_t{1000})},
    {"heartbeat_recovery_count", rclcpp::ParameterValue(int64_t{3})},
    {"discovery_window_ms", rclcpp::ParameterValue(int64_t{1000})},
    {"complex_op_thread_pool_size", rclcpp::ParameterValue(int64_t{4})},
    {"absence_timeout_ms", rclcpp::ParameterValue(int64_t{5000})},
    {"rescan_period_ms", rclcpp::ParameterValue(int64_t{3000})},
    {"od_discovery_config", rclcpp::ParameterValue(std::string())},
    {"board_config_dir", rclcpp::ParameterValue(std::string())},
    {"ota_master_node_id", rclcpp::ParameterValue(int64_t{0})},
    {"ota_master_eds", rclcpp::ParameterValue(std::string())},
    {"canopen_master_node_id", rclcpp::ParameterValue(int64_t{127})},
    {"canopen_master_eds", rclcpp::ParameterValue(std::string("canopen/master_general.eds"))},
    {"nmt_lifecycle_enabled", rclcpp::ParameterValue(false)},
    {"nmt_slave_nodes", rclcpp::ParameterValue(std::vector<int64_t>{})},
    {"ignored_node_ids", rclcpp::ParameterValue(std::vector<int64_t>{})},
    {"can_frame_capture_enabled", rclcpp::ParameterValue(false)},
    {"can_frame_capture_dir", rclcpp::ParameterValue(std::string())},
    {"can_frame_capture_ttl_days", rclcpp::ParameterValue(int64_t{2})},
    {"can_frame_capture_max_file_bytes", rclcpp::ParameterValue(int64_t{52428800})},
  };
  for (const auto & e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(node->has_parameter(e.name));
    EXPECT_EQ(node->get_parameter(e.name).get_parameter_value(), e.value);
  }

  // The members hold the same defaults.
  const ConfigLoader fresh;
  // The refused load has already read the parameters; they equal the defaults a fresh loader
  // starts with.
  EXPECT_EQ(loader.can_device, fresh.can_device);
  EXPECT_EQ(loader.canopen_master_node_id, 127);
  EXPECT_EQ(loader.canopen_master_eds, "canopen/master_general.eds");
  EXPECT_EQ(loader.can_frame_capture_max_file_bytes, 52428800);
  EXPECT_TRUE(loader.board_configs.empty());

  ConfigLoader boards_only;
  // load_board_configs alone checks the board directory path and refuses it when empty.
  EXPECT_EQ(runtime_error_of([&] {boards_only.load_board_configs(*node);}),
    "ConfigLoader: board_config_dir path is empty");
}

TEST(ConfigLoaderParams, ExistingParameterIsReadNotDeclaredAgain)
{
  const auto node = make_node();
  // Values declared beforehand win over the loader's defaults: 75 is read instead of 50.
  node->declare_parameter("sdo_timeout_ms", int64_t{75});
  node->declare_parameter("can_device", std::string("vcan3"));
  ConfigLoader loader;
  loader.load_node_params(*node);
  EXPECT_EQ(loader.sdo_timeout_ms, 75);
  EXPECT_EQ(loader.can_device, "vcan3");

  // A second read on the same node declares nothing again.
  node->set_parameter(rclcpp::Parameter("heartbeat_period_ms", int64_t{250}));
  loader.load_node_params(*node);
  EXPECT_EQ(loader.heartbeat_period_ms, 250);
}

TEST(ConfigLoaderParams, OverridesAndCanOpenConfig)
{
  const auto node = make_node({
      rclcpp::Parameter("sdo_timeout_ms", int64_t{20}),
      rclcpp::Parameter("sdo_retry_count", int64_t{5}),
      rclcpp::Parameter("heartbeat_period_ms", int64_t{200}),
      rclcpp::Parameter("canopen_master_node_id", int64_t{1}),
      rclcpp::Parameter("canopen_master_eds", std::string("/etc/master.eds")),
      rclcpp::Parameter("ota_master_node_id", int64_t{0}),
      rclcpp::Parameter("nmt_lifecycle_enabled", true),
      rclcpp::Parameter("nmt_slave_nodes", std::vector<int64_t>{0, 5, 127, 128, -3, 5}),
      rclcpp::Parameter("ignored_node_ids", std::vector<int64_t>{-1, 300}),
      rclcpp::Parameter("can_frame_capture_enabled", true),
      rclcpp::Parameter("can_frame_capture_dir", std::string("/tmp/cap")),
      rclcpp::Parameter("can_frame_capture_ttl_days", int64_t{7}),
      rclcpp::Parameter("can_frame_capture_max_file_bytes", int64_t{1} << 40),
    });
  ConfigLoader loader;
  loader.load_node_params(*node);
  // The raw lists are stored unfiltered, including 0, 128, negatives and duplicates.
  EXPECT_THAT(loader.nmt_slave_nodes, ElementsAre(0, 5, 127, 128, -3, 5));
  EXPECT_THAT(loader.ignored_node_ids, ElementsAre(-1, 300));
  EXPECT_EQ(loader.can_frame_capture_max_file_bytes, int64_t{1} << 40);

  const CanOpenConfig cfg = loader.get_canopen_config();
  EXPECT_EQ(cfg.sdo_timeout_ms, 20);
  EXPECT_EQ(cfg.sdo_retry_count, 5);
  EXPECT_EQ(cfg.heartbeat_period_ms, 200);
  EXPECT_EQ(cfg.master_node_id, 1);
  EXPECT_EQ(cfg.master_eds, "/etc/master.eds");
  EXPECT_TRUE(cfg.nmt_lifecycle_enabled);
  // get_canopen_config keeps only ids in 1..127, in order and with duplicates: {0, 5, 127, 128,
  // -3, 5} becomes {5, 127, 5}.
  EXPECT_THAT(cfg.nmt_slave_nodes, ElementsAre(5, 127, 5));
  EXPECT_TRUE(cfg.frame_capture.enabled);
  EXPECT_EQ(cfg.frame_capture.dir, "/tmp/cap");
  EXPECT_EQ(cfg.frame_capture.ttl_days, 7);
  EXPECT_EQ(cfg.frame_capture.max_file_bytes, int64_t{1} << 40);
}

// Numbers the members cannot hold are refused rather than cut to low bits.
TEST(ConfigLoaderParams, OutOfRangeIntegersAreRefused)
{
  const struct
  {
    const char * name;
    int64_t value;
    const char * expected;  // empty: accepted
  } cases[] = {
    {"baud_rate", (int64_t{1} << 32) + 5,
      "ConfigLoader: baud_rate out of range (-2147483648-2147483647) in node parameters: "
      "4294967301"},
    {"sdo_timeout_ms", int64_t{INT32_MIN} - 1,
      "ConfigLoader: sdo_timeout_ms out of range (1-2147483647) in node parameters: "
      "-2147483649"},
    {"sdo_timeout_ms", 0,
      "ConfigLoader: sdo_timeout_ms out of range (1-2147483647) in node parameters: 0"},
    {"sdo_timeout_ms", 1, ""},
    {"sdo_retry_count", 0,
      "ConfigLoader: sdo_retry_count out of range (1-2147483647) in node parameters: 0"},
    {"sdo_retry_count", 1, ""},
    {"complex_op_thread_pool_size", 0,
      "ConfigLoader: complex_op_thread_pool_size out of range (1-256) in node parameters: 0"},
    {"complex_op_thread_pool_size", 257,
      "ConfigLoader: complex_op_thread_pool_size out of range (1-256) in node parameters: 257"},
    {"complex_op_thread_pool_size", 256, ""},
    {"rescan_period_ms", INT32_MAX, ""},
    {"rescan_period_ms", 0,
      "ConfigLoader: rescan_period_ms out of range (1-2147483647) in node parameters: 0"},
    {"heartbeat_period_ms", 65536,
      "ConfigLoader: heartbeat_period_ms out of range (2-65535) in node parameters: 65536"},
    {"heartbeat_period_ms", -1,
      "ConfigLoader: heartbeat_period_ms out of range (2-65535) in node parameters: -1"},
    {"heartbeat_period_ms", 1,
      "ConfigLoader: heartbeat_period_ms out of range (2-65535) in node parameters: 1"},
    {"heartbeat_period_ms", 2, ""},
    {"heartbeat_period_ms", 65535, ""},
    {"can_frame_capture_ttl_days", int64_t{1} << 31,
      "ConfigLoader: can_frame_capture_ttl_days out of range (-2147483648-2147483647) in node "
      "parameters: 2147483648"},
    {"ota_master_node_id", int64_t{1} << 32,
      "ConfigLoader: ota_master_node_id out of range (-2147483648-2147483647) in node "
      "parameters: 4294967296"},
    {"canopen_master_node_id", 300,
      "ConfigLoader: canopen_master_node_id out of range (1-127) in node parameters: 300"},
    {"canopen_master_node_id", 0,
      "ConfigLoader: canopen_master_node_id out of range (1-127) in node parameters: 0"},
    {"canopen_master_node_id", 128,
      "ConfigLoader: canopen_master_node_id out of range (1-127) in node parameters: 128"},
    {"canopen_master_node_id", 127, ""},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.value));
    const auto node = make_node({rclcpp::Parameter(c.name, c.value)});
    ConfigLoader loader;
    // An empty expected text marks a value that must load without an exception.
    if (*c.expected == '\0') {
      EXPECT_NO_THROW(loader.load_node_params(*node));
    } else {
      EXPECT_EQ(runtime_error_of([&] {loader.load_node_params(*node);}), c.expected);
    }
  }
}

TEST(ConfigLoaderParams, WrongParameterTypePassesThrough)
{
  const auto node = make_node({rclcpp::Parameter("baud_rate", std::string("fast"))});
  ConfigLoader loader;
  // A string override for an integer parameter throws from rclcpp while the parameter is declared;
  // the loader does not wrap it in a runtime_error.
  EXPECT_THROW(loader.load_node_params(*node), rclcpp::exceptions::InvalidParameterTypeException);

  const auto declared = make_node();
  // Declared beforehand as an integer, the boolean read throws rclcpp's ParameterTypeException,
  // which also passes through unwrapped.
  declared->declare_parameter("nmt_lifecycle_enabled", int64_t{1});
  ConfigLoader other;
  EXPECT_THROW(other.load_node_params(*declared), rclcpp::ParameterTypeException);
}

class DiscoveryFileTest : public ::testing::Test
{
protected:
  // Every call overwrites the same od.yaml, and loader_ is reused, so one test can run several
  // loads on a single object.
  std::string write(const std::string & content) {return dir_.write("od.yaml", content);}

  TempDir dir_;
  ConfigLoader loader_;
};

TEST_F(DiscoveryFileTest, ReadsEntriesAndDeviceTypeMap)
{
  // Keys may be hex with 0x or 0X, decimal or octal: 401 equals 0x191 and overwrites the earlier
  // entry, ' 12abc' is read as 12, and key 7 with no value is stored as the text "null". The five
  // keys left are 0x191, 0x192, 0123, 12 and 7, and the unrelated top-level key is ignored.
  loader_.load_od_discovery_file(write(std::string(kDiscovery) +
    "device_type_map:\n"
    "  0x191: old_power\n"
    "  401: power_board\n"
    "  0X192: selfclean_board\n"
    "  0123: octal_board\n"
    "  ' 12abc': lenient_board\n"
    "  7:\n"
    "unrelated: key\n"));
  EXPECT_EQ(loader_.od_board_name.index, 0x1008);
  EXPECT_EQ(loader_.od_hw_version.index, 0x1009);
  EXPECT_EQ(loader_.od_fw_version.index, 0x100A);
  EXPECT_EQ(loader_.od_program_mode.index, 0x2F00);
  EXPECT_EQ(loader_.od_program_mode.sub_index, 1);
  EXPECT_EQ(loader_.od_device_count.sub_index, 2);
  EXPECT_EQ(loader_.od_device_list_base.index, 0x2F01);
  EXPECT_EQ(loader_.device_type_map.size(), 5u);
  EXPECT_EQ(loader_.device_type_map.at(0x191), "power_board");  // later entry wins
  EXPECT_EQ(loader_.device_type_map.at(0x192), "selfclean_board");
  EXPECT_EQ(loader_.device_type_map.at(0123), "octal_board");
  EXPECT_EQ(loader_.device_type_map.at(12), "lenient_board");
  EXPECT_EQ(loader_.device_type_map.at(7), "null");
}

TEST_F(DiscoveryFileTest, DeviceTypeMapEdgeValues)
{
  // A null map or a scalar map gives an empty map rather than an error.
  loader_.load_od_discovery_file(write(std::string(kDiscovery) + "device_type_map: ~\n"));
  EXPECT_TRUE(loader_.device_type_map.empty());
  loader_.load_od_discovery_file(write(std::string(kDiscovery) + "device_type_map: 5\n"));
  EXPECT_TRUE(loader_.device_type_map.empty());
  loader_.load_od_discovery_file(
    write(std::string(kDiscovery) + "device_type_map: {0x1FFFFFFFF: wide}\n"));
  // A key above 32 bits but within 64 bits loads and is found as 0xFFFFFFFF.
  EXPECT_EQ(loader_.device_type_map.at(0xFFFFFFFFu), "wide");

  const struct
  {
    const char * map;
    std::string error;  // after "ConfigLoader: ", before " in <file>:8"
  } refused[] = {
    {"{abc: x}", "device_type_map key is not a number"},
    {"{99999999999999999999999: x}", "device_type_map key does not fit 64 bits"},
    {"[a, b]", "device_type_map must be a map"},
    {"{1: [a]}", "device_type_map.1 is not a text"},
  };
  for (const auto & c : refused) {
    SCOPED_TRACE(c.map);
    const std::string path = write(std::string(kDiscovery) + "device_type_map: " + c.map + "\n");
    EXPECT_THAT(runtime_error_of([&] {loader_.load_od_discovery_file(path);}),
      StartsWith("ConfigLoader: " + c.error + " in " + path + ":8"));
  }
}

TEST_F(DiscoveryFileTest, IndicesAndFailures)
{
  // Negative values keep their two's-complement meaning.
  loader_.load_od_discovery_file(write(
    "od_discovery:\n"
    "  board_name: {index: -1, sub_index: -1}\n"
    "  hw_version: {index: 0xFFFF, sub_index: 255}\n"
    "  fw_version: {index: 010, sub_index: 0}\n"
    "  program_mode: {index: 1, sub_index: 0}\n"
    "  device_count: {index: 2, sub_index: 0}\n"
    "  device_list_base: {index: 3, sub_index: 0}\n"));
  EXPECT_EQ(loader_.od_board_name.index, 0xFFFF);
  EXPECT_EQ(loader_.od_board_name.sub_index, 0xFF);
  EXPECT_EQ(loader_.od_hw_version.sub_index, 255);
  EXPECT_EQ(loader_.od_fw_version.index, 8);

  const std::string replaced_fw = replace_once(kDiscovery, "0x100A", "0x1100A");
  const std::string replaced_sub = replace_once(kDiscovery, "sub_index: 2}", "sub_index: 300}");
  const std::string path = dir_.write("bad.yaml", replaced_fw);
  EXPECT_EQ(runtime_error_of([&] {loader_.load_od_discovery_file(path);}),
    "ConfigLoader: od_discovery.fw_version.index out of range (0-65535) in " + path +
    ":4: 0x1100A");
  const std::string sub_path = dir_.write("bad_sub.yaml", replaced_sub);
  EXPECT_EQ(runtime_error_of([&] {loader_.load_od_discovery_file(sub_path);}),
    "ConfigLoader: od_discovery.device_count.sub_index out of range (0-255) in " + sub_path +
    ":6: 300");
  // A refused file stores nothing, not even the entries read before the fault.
  EXPECT_EQ(loader_.od_board_name.index, 0xFFFF);

  const std::string missing_entry =
    replace_once(kDiscovery, "  device_list_base: {index: 0x2F01, sub_index: 1}\n", "");
  const struct
  {
    std::string text;
    std::string error;  // after "ConfigLoader: ", before " in <file>:<line>"
  } refused[] = {
    {missing_entry, "od_discovery.device_list_base is missing in :2"},
    {"od_discovery:\n  board_name: {index: 1}\n",
      "od_discovery.board_name.sub_index is missing in :2"},
    {"od_discovery:\n  board_name: {index: ~, sub_index: 0}\n",
      "od_discovery.board_name.index is not an integer in :2: null"},
    {"{}\n", "od_discovery is missing in :1"},
    {"- od_discovery\n", "the top level must be a map in :1"},
  };
  for (const auto & c : refused) {
    SCOPED_TRACE(c.text);
    const std::string file = write(c.text);
    std::string expected = "ConfigLoader: " + c.error;
    expected.insert(expected.find(" in :") + 4, file);
    EXPECT_EQ(runtime_error_of([&] {loader_.load_od_discovery_file(file);}), expected);
  }
  EXPECT_EQ(loader_.od_board_name.index, 0xFFFF);

  EXPECT_EQ(runtime_error_of([&] {loader_.load_od_discovery_file("");}),
    "ConfigLoader: od_discovery_config path is empty");
  const std::string absent = (dir_.path() / "absent.yaml").string();
  // A missing file and broken YAML both give "failed to load <path>: " followed by the underlying
  // reason.
  EXPECT_THAT(runtime_error_of([&] {loader_.load_od_discovery_file(absent);}),
    StartsWith("ConfigLoader: failed to load " + absent + ": "));
  const std::string broken = dir_.write("broken.yaml", "od_discovery: [\n");
  EXPECT_THAT(runtime_error_of([&] {loader_.load_od_discovery_file(broken);}),
    StartsWith("ConfigLoader: failed to load " + broken + ": "));
}

TEST(ConfigLoaderDir, LoadsOnlyYamlFiles)
{
  TempDir dir;
  dir.write("a.yaml", "board_name: a\nhw_version: '1'\n");
  dir.write("board.rev.yaml", "board_name: r\nhw_version: '1'\n");
  dir.write("b.yml", "board_name: b\nhw_version: '1'\n");
  dir.write("c.YAML", "board_name: c\nhw_version: '1'\n");
  dir.write(".yaml", "board_name: hidden\nhw_version: '1'\n");
  dir.write("notes.txt", "not yaml: [\n");
  dir.write("sub/d.yaml", "board_name: d\nhw_version: '1'\n");
  ConfigLoader loader;
  loader.load_board_config_dir(dir.path().string());
  // Only the lowercase extension ".yaml" counts, so b.yml and c.YAML are skipped. ".yaml" is a dot
  // file without an extension, sub/ is not entered, and notes.txt is never parsed. That leaves a
  // and board.rev, whose last extension is .yaml.
  EXPECT_EQ(loader.board_configs.size(), 2u);
  EXPECT_NE(loader.get_board_config("a", "1"), nullptr);
  EXPECT_NE(loader.get_board_config("r", "1"), nullptr);

  ConfigLoader empty;
  EXPECT_EQ(runtime_error_of([&] {empty.load_board_config_dir("");}),
    "ConfigLoader: board_config_dir path is empty");
  const std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(runtime_error_of([&] {empty.load_board_config_dir(missing);}),
    "ConfigLoader: board_config_dir not found: " + missing);
  const std::string file = (dir.path() / "a.yaml").string();
  // A path to a regular file is reported like a missing directory.
  EXPECT_EQ(runtime_error_of([&] {empty.load_board_config_dir(file);}),
    "ConfigLoader: board_config_dir not found: " + file);

  // A bad board file ends the walk with its own error.
  TempDir bad;
  bad.write("x.yaml", "board_name: x\nhw_version: '1'\noperations: 5\n");
  const std::string bad_file = (bad.path() / "x.yaml").string();
  EXPECT_EQ(runtime_error_of([&] {empty.load_board_config_dir(bad.path().string());}),
    "ConfigLoader: operations must be a map in " + bad_file + ":3");

  // A folder whose name ends in .yaml is passed on, and refused by name.
  TempDir with_folder;
  with_folder.write("a.yaml", "board_name: a\nhw_version: '1'\n");
  std::filesystem::create_directory(with_folder.path() / "d.yaml");
  ConfigLoader walk;
  // Entries are chosen by name alone, so a folder called d.yaml reaches the loader and is refused
  // with its own message.
  EXPECT_EQ(runtime_error_of([&] {walk.load_board_config_dir(with_folder.path().string());}),
    "ConfigLoader: failed to load board config " + (with_folder.path() / "d.yaml").string() +
    ": a folder, not a file");
}

TEST(ConfigLoaderLookup, IdentityStringsAreNormalised)
{
  TempDir dir;
  dir.write("p.yaml", "board_name: power_board\nhw_version: '1.0'\ndevice_type: 0x10191\n");
  dir.write("q.yaml", "board_name: tools_board\nhw_version: '2.0'\n");
  ConfigLoader loader;
  loader.load_board_config_dir(dir.path().string());
  const BoardConfig * power = loader.get_board_config("power_board", "1.0");
  ASSERT_NE(power, nullptr);

  const struct
  {
    std::string name;
    bool found;
  } names[] = {
    {"power_board", true},
    {std::string("power_board\0\0", 13), true},
    {"power_board \r\n", true},
    {"power_board\t", true},
    {" power_board", false},
    {"power_board\v", false},
    {"Power_board", false},
    {"", false},
  };
  // Trailing NULs, spaces, CR, LF and tab are stripped before lookup. A leading space, a trailing
  // vertical tab, a change of case and the empty name all miss.
  for (const auto & n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(loader.get_board_config_by_name(n.name), n.found ? power : nullptr);
  }
  // hw_version is normalised the same way, so "1.0 " and "1.0\0" both match "1.0".
  EXPECT_EQ(loader.get_board_config("power_board", "1.0 "), power);
  EXPECT_EQ(loader.get_board_config("power_board\r\n", std::string("1.0\0", 4)), power);
  EXPECT_EQ(loader.get_board_config("power_board", "1.1"), nullptr);
  EXPECT_EQ(loader.get_board_config("tools_board", "1.0"), nullptr);
  EXPECT_EQ(loader.get_board_config_by_device_type(0x10191), power);
  EXPECT_EQ(loader.get_board_config_by_device_type(0x10192), nullptr);
  // Device type 0 finds no board.
  EXPECT_EQ(loader.get_board_config_by_device_type(0), nullptr);
  // board_config_key joins the two parts with "___" and does not normalise them, so the trailing
  // space stays.
  EXPECT_EQ(ConfigLoader::board_config_key("a ", "b"), "a ___b");
}

TEST(ConfigLoaderLookup, MovedLoaderKeepsItsIndex)
{
  TempDir dir;
  dir.write("p.yaml", "board_name: p\nhw_version: '1'\ndevice_type: 7\n");
  ConfigLoader loader;
  loader.load_board_config_dir(dir.path().string());
  ConfigLoader moved(std::move(loader));
  const BoardConfig * by_type = moved.get_board_config_by_device_type(7);
  ASSERT_NE(by_type, nullptr);
  // The index must point into the moved-to map ("p___1" is name, "___", version), not into the
  // source.
  EXPECT_EQ(by_type, &moved.board_configs.at("p___1"));
  EXPECT_EQ(by_type->board_name, "p");

  ConfigLoader assigned;
  assigned = std::move(moved);
  // Move assignment must also leave the index pointing into the destination object.
  EXPECT_EQ(assigned.get_board_config_by_device_type(7), &assigned.board_configs.at("p___1"));
}

// Relative paths: the working directory first, then the package share
// directory, then its "config" folder; unresolved paths come back unchanged.
class PathResolutionTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // 0x5000 for board_name marks the working-directory copy, so it can be told apart from the
    // shipped file's 0x1008.
    work_.write("od.yaml", replace_once(kDiscovery, "0x1008", "0x5000"));
    work_.write("boards/w.yaml", "board_name: cwd_board\nhw_version: '1'\n");
  }

  // Returns the loader by value, which relies on the move support checked at the top.
  ConfigLoader load(const std::string & discovery, const std::string & boards)
  {
    const auto node = make_node({
        rclcpp::Parameter("od_discovery_config", discovery),
        rclcpp::Parameter("board_config_dir", boards)});
    ConfigLoader loader;
    loader.load(*node);
    return loader;
  }

  TempDir work_;
};

TEST_F(PathResolutionTest, WorkingDirectoryComesFirst)
{
  const ScopedWorkingDirectory cwd(work_.path());
  // Both relative paths exist in the working directory, so they are used ahead of the share
  // directory.
  const ConfigLoader loader = load("od.yaml", "boards");
  EXPECT_EQ(loader.od_board_name.index, 0x5000);
  ASSERT_EQ(loader.board_configs.size(), 1u);
  EXPECT_EQ(loader.board_configs.begin()->second.board_name, "cwd_board");
}

TEST_F(PathResolutionTest, ShareDirectoryAndItsConfigFolder)
{
  TempDir empty;
  const ScopedWorkingDirectory cwd(empty.path());
  // Below the share directory itself...
  const ConfigLoader share = load("config/od_discovery.yaml", "config/boards");
  EXPECT_EQ(share.od_board_name.index, 0x1008);
  EXPECT_EQ(share.board_configs.size(), 3u);
  // ...and below its "config" folder.
  const ConfigLoader config = load("od_discovery.yaml", "boards");
  EXPECT_EQ(config.od_board_name.index, 0x1008);
  EXPECT_EQ(config.board_configs.size(), 3u);
}

// A relative path found nowhere is named as configured, followed by every
// place it was looked for.
TEST_F(PathResolutionTest, UnresolvedAndAbsolutePathsAreUnchanged)
{
  TempDir empty;
  const ScopedWorkingDirectory cwd(empty.path());
  const std::string share =
    ament_index_cpp::get_package_share_directory("velmarin_can_bridge");
  // Builds the suffix listing the three candidates in order: working directory, share directory,
  // and its config folder.
  const auto looked_at = [&](const std::string & path) {
      return " (looked at " + (std::filesystem::current_path() / path).string() + ", " +
             share + "/" + path + ", " + share + "/config/" + path + ")";
    };
  const std::string discovery_error = runtime_error_of([&] {load("nowhere.yaml", "boards");});
  EXPECT_THAT(discovery_error, StartsWith("ConfigLoader: failed to load nowhere.yaml: "));
  EXPECT_THAT(discovery_error, EndsWith(looked_at("nowhere.yaml")));
  EXPECT_EQ(runtime_error_of([&] {load("od_discovery.yaml", "no_boards");}),
    "ConfigLoader: board_config_dir not found: no_boards" + looked_at("no_boards"));

  const std::string absolute = (work_.path() / "od.yaml").string();
  const ConfigLoader loader = load(absolute, (work_.path() / "boards").string());
  EXPECT_EQ(loader.od_board_name.index, 0x5000);
  // An absolute path is the only place looked at: the text names it already.
  const std::string absolute_error = runtime_error_of([&] {load("/nonexistent/od.yaml", "boards");});
  EXPECT_THAT(absolute_error, StartsWith("ConfigLoader: failed to load /nonexistent/od.yaml: "));
  // An absolute path gets no candidate list.
  EXPECT_THAT(absolute_error, Not(HasSubstr("looked at")));
}

TEST_F(PathResolutionTest, MissingPackageSkipsShareCandidates)
{
  TempDir empty;
  const ScopedWorkingDirectory cwd(empty.path());
  // Declared after cwd, so the variable is restored first. Without AMENT_PREFIX_PATH the share
  // directory cannot be found, so only the working-directory candidate is listed, followed by the
  // reason.
  const ScopedUnsetEnv no_prefix("AMENT_PREFIX_PATH");
  const std::string error = runtime_error_of([&] {load("od_discovery.yaml", "boards");});
  EXPECT_THAT(error, StartsWith("ConfigLoader: failed to load od_discovery.yaml: "));
  // Where it looked, and why not in the share directory.
  EXPECT_THAT(error, HasSubstr(
      " (looked at " + (std::filesystem::current_path() / "od_discovery.yaml").string() +
      "; not in the package's share directory: "));
  EXPECT_THAT(error, EndsWith("; AMENT_PREFIX_PATH must include the prefix it is installed in)"));
  const ScopedWorkingDirectory work(work_.path());
  // Nested inside cwd, this guard is undone first at scope end; the working-directory lookup still
  // works without the share directory.
  EXPECT_EQ(load("od.yaml", "boards").od_board_name.index, 0x5000);
}

TEST(ConfigLoaderLoad, SecondLoadOnOneObjectFails)
{
  const auto node = make_node({
      rclcpp::Parameter("od_discovery_config", std::string("od_discovery.yaml")),
      rclcpp::Parameter("board_config_dir", std::string("boards"))});
  ConfigLoader loader;
  loader.load(*node);
  // The second load finds the boards already stored and refuses a device type that is already
  // present, and the count stays at the three from the first load.
  EXPECT_THAT(runtime_error_of([&] {loader.load(*node);}),
    StartsWith("ConfigLoader: duplicate device_type 0x"));
  EXPECT_EQ(loader.board_configs.size(), 3u);
}

}  // namespace
}  // namespace velmarin_can_bridge
