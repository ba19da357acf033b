// The configuration installed with the package: loaded the way the programs
// load it, and checked for consistency between boards, PDOs and operations.
#include <velmarin_can_bridge/config/config_loader.hpp>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rclcpp/rclcpp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

using ::testing::ElementsAre;

// The file is found through the ament index, so the installed share directory is read, not the
// source tree. The lookup throws if the package is not installed.
std::string params_file()
{
  return ament_index_cpp::get_package_share_directory("velmarin_can_bridge") +
         "/config/can_bridge.params.yaml";
}

// Needs rclcpp to be initialised first, which the global test environment does once for the whole
// program.
std::shared_ptr<rclcpp::Node> node_with_params_file(const std::string & name)
{
  rclcpp::NodeOptions options;
  options.arguments({"--ros-args", "--params-file", params_file()});
  // Keeps arguments given to the test process out of this node, so only the shipped parameter file
  // sets its parameters.
  options.use_global_arguments(false);
  return std::make_shared<rclcpp::Node>(name, options);
}

class ShippedConfigTest : public ::testing::Test
{
protected:
  // The node lives only for the load call. The loader keeps what it read, and every test of the
  // suite reads that one loader without changing it.
  static void SetUpTestSuite()
  {
    loader_ = new ConfigLoader;
    loader_->load(*node_with_params_file("can_bridge"));
  }
  static void TearDownTestSuite()
  {
    delete loader_;
    loader_ = nullptr;
  }

  static const BoardConfig & board(const std::string & name)
  {
    // Boards are looked up under version "1.0". A missing board records a failure, and the static
    // empty config is returned instead of a null pointer. The caller's expressions then run on
    // empty values and fail there, without crashing.
    const BoardConfig * b = loader_->get_board_config(name, "1.0");
    EXPECT_NE(b, nullptr) << name;
    static const BoardConfig kEmpty;
    return b != nullptr ? *b : kEmpty;
  }

  /// Every field name of the RPDO with that number.
  static std::map<std::string, PdoMapping> rpdo_fields(const BoardConfig & b, uint8_t number)
  {
    // Mappings of every RPDO that carries this number are merged into one map. A later field with
    // the same name overwrites an earlier one. If no RPDO matches, the map is empty, so every
    // field lookup in it fails.
    std::map<std::string, PdoMapping> out;
    for (const auto & pdo : b.pdo_configs) {
      if (pdo.direction == "RPDO" && pdo.pdo_index == number) {
        for (const auto & m : pdo.mappings) {
          out[m.field_name] = m;
        }
      }
    }
    return out;
  }

  // Returns the number of the first RPDO that maps this OD index. It returns 0 when none does, so
  // 0 means "not found", which the layout test rejects for the PDO-based kinds.
  static uint8_t rpdo_for_od(const BoardConfig & b, uint16_t index)
  {
    for (const auto & pdo : b.pdo_configs) {
      if (pdo.direction != "RPDO") {
        continue;
      }
      for (const auto & m : pdo.mappings) {
        if (m.od_index == index) {
          return pdo.pdo_index;
        }
      }
    }
    return 0;
  }

  /// The TPDO field names of the board, by the device whose window holds them.
  static std::map<std::string, std::set<std::string>> tpdo_fields_by_device(const BoardConfig & b)
  {
    // A TPDO field belongs to the device whose window, from od_base to od_base + 0x7FF, holds its
    // OD index. When windows overlap, the highest base wins. For example, with bases 0x6000 and
    // 0x6100, index 0x6105 lies in both and goes to 0x6100. A field that no window holds is filed
    // under the empty name. Because best starts at -1, a base of 0 can still win.
    std::map<std::string, std::set<std::string>> out;
    for (const auto & pdo : b.pdo_configs) {
      if (pdo.direction != "TPDO") {
        continue;
      }
      for (const auto & m : pdo.mappings) {
        std::string owner;
        int best = -1;
        for (const auto & [name, entry] : b.device_od_map) {
          if (entry.od_base <= m.od_index && m.od_index <= entry.od_base + 0x7FF &&
            entry.od_base > best)
          {
            best = entry.od_base;
            owner = name;
          }
        }
        out[owner].insert(m.field_name);
      }
    }
    return out;
  }

  static ConfigLoader * loader_;
};

ConfigLoader * ShippedConfigTest::loader_ = nullptr;

TEST_F(ShippedConfigTest, ParametersAndDiscovery)
{
  const ConfigLoader & l = *loader_;
  EXPECT_EQ(l.can_device, "can0");
  EXPECT_EQ(l.od_discovery_config, "od_discovery.yaml");
  EXPECT_EQ(l.board_config_dir, "boards");
  EXPECT_EQ(l.ota_master_node_id, 126);
  EXPECT_EQ(l.ota_master_eds, "ota_master.eds");
  EXPECT_THAT(l.ignored_node_ids, ElementsAre(126));

  const CanOpenConfig cfg = l.get_canopen_config();
  EXPECT_EQ(cfg.master_node_id, 127);
  EXPECT_EQ(cfg.master_eds, "canopen/master_general.eds");
  EXPECT_EQ(cfg.sdo_timeout_ms, 50);
  EXPECT_EQ(cfg.sdo_retry_count, 3);
  EXPECT_EQ(cfg.heartbeat_period_ms, 1000);
  EXPECT_FALSE(cfg.nmt_lifecycle_enabled);
  EXPECT_THAT(cfg.nmt_slave_nodes, ElementsAre(16, 17, 18));
  EXPECT_FALSE(cfg.frame_capture.enabled);

  EXPECT_EQ(l.od_board_name.index, 0x1008);
  EXPECT_EQ(l.od_hw_version.index, 0x1009);
  EXPECT_EQ(l.od_fw_version.index, 0x100A);
  EXPECT_EQ(l.od_program_mode.index, 0x2F00);
  EXPECT_EQ(l.od_program_mode.sub_index, 1);
  EXPECT_EQ(l.od_device_count.sub_index, 2);
  EXPECT_EQ(l.od_device_list_base.index, 0x2F01);
  EXPECT_EQ(l.od_device_list_base.sub_index, 1);

  // Every legacy device type names a configured board, and no current one.
  EXPECT_EQ(l.device_type_map.size(), 3u);
  // Each legacy type names a configured board, yet a lookup by that type code finds nothing.
  // Legacy types therefore reach a board only through its name.
  for (const auto & [type, name] : l.device_type_map) {
    EXPECT_NE(l.get_board_config_by_name(name), nullptr) << name;
    EXPECT_EQ(l.get_board_config_by_device_type(type), nullptr) << type;
  }
}

TEST_F(ShippedConfigTest, BoardsAndIdentities)
{
  EXPECT_EQ(loader_->board_configs.size(), 3u);
  const struct
  {
    const char * name;
    uint32_t device_type;
  } boards[] = {
    {"power_board", 0x00010191},
    {"selfclean_board", 0x00020191},
    {"tools_board", 0x00030191},
  };
  for (const auto & b : boards) {
    SCOPED_TRACE(b.name);
    const BoardConfig & config = board(b.name);
    // Compared by address: the lookup by device type must return the very object that the lookup
    // by name returns.
    EXPECT_EQ(loader_->get_board_config_by_device_type(b.device_type), &config);
    ASSERT_TRUE(config.ota.has_value());
    EXPECT_TRUE(config.ota->verify_md5);
    // What the firmware-update operation needs.
    EXPECT_NE(config.ota->application_slot_size, 0u);
    // No configuration date and time: the download does not compare them
    // with the board's 0x1020.
    EXPECT_EQ(config.ota->configuration_date, 0u);
    EXPECT_EQ(config.ota->configuration_time, 0u);
    // Slave, boot, software check, automatic update, no keep-alive.
    EXPECT_EQ(config.ota->assignment, 0x65u);
  }
}

// Operations name devices, fields and RPDOs that exist, with payload layouts
// that the operation kinds accept.
TEST_F(ShippedConfigTest, OperationsFitTheirPdoLayouts)
{
  for (const auto & [key, b] : loader_->board_configs) {
    for (const auto & [device, ops] : b.operations) {
      // Each device that has operations must appear exactly once in the board's OD map. The ASSERT
      // ends the test before later steps use that device.
      ASSERT_EQ(b.device_od_map.count(device), 1u) << key << " " << device;
      for (const auto & [name, op] : ops) {
        SCOPED_TRACE(key + " " + device + "/" + name + " (" + op.kind + ")");
        EXPECT_FALSE(op.operation_class.empty());
        // An explicit pdo_index takes precedence. Without one (pdo_index 0), the RPDO is the first
        // one that maps the operation's own OD index, and 0 if none does.
        const uint8_t rpdo = op.pdo_index != 0 ? op.pdo_index : rpdo_for_od(b, op.od_index);
        const auto fields = rpdo_fields(b, rpdo);
        for (const auto & field : op.fields) {
          EXPECT_EQ(fields.count(field), 1u) << field;
        }
        if (!op.rpdo_field.empty()) {
          EXPECT_EQ(fields.count(op.rpdo_field), 1u) << op.rpdo_field;
        }
        if (op.kind == "bit_patch" || op.kind == "pdo_bit_patch") {
          for (const auto & field : op.fields) {
            // Bit patches work on whole bytes, so each field they touch must be mapped at exactly
            // 8 bits.
            EXPECT_EQ(fields.at(field).size_bits, 8);
          }
        }
        if (op.kind == "led_write") {
          // Payload bytes are the sum of the field sizes divided by 8, so a field under 8 bits
          // adds nothing. For example, three 16-bit fields give 6 bytes, the size set_led needs.
          // Every other LED operation needs 3 bytes.
          unsigned bytes = 0;
          for (const auto & field : op.fields) {
            bytes += fields.at(field).size_bits / 8;
          }
          EXPECT_EQ(bytes, op.led_operation == "set_led" ? 6u : 3u);
        }
        if (op.kind == "pump_duty") {
          // The pump's channels are looked up in the RPDO named by rpdo_pdo_index, which is
          // separate from the RPDO used above. Each channel must be a 16-bit mapping of the
          // operation's OD index at the sub-index equal to that channel.
          const auto pump = rpdo_fields(b, op.rpdo_pdo_index);
          for (const uint8_t channel : op.rpdo_channels) {
            bool mapped = false;
            for (const auto & [field, m] : pump) {
              mapped |= m.od_index == op.od_index && m.sub_index == channel && m.size_bits == 16;
            }
            EXPECT_TRUE(mapped) << "channel " << int{channel};
          }
        }
        if (op.kind == "claw_action") {
          // A claw action needs its device to have a nonzero homing record.
          EXPECT_NE(b.device_od_map.at(device).homing_record, 0);
        }
        if (op.kind == "pdo_write" || op.kind == "pdo_patch" || op.kind == "bit_patch" ||
          op.kind == "pdo_bit_patch" || op.kind == "led_write")
        {
          // These kinds send through an RPDO, so one must be found. The remaining kinds may go
          // without one.
          EXPECT_NE(rpdo, 0);
        }
      }
    }
  }
}

// The devices, operations and fields that the business layer and the
// emergency supervision address by name.
TEST_F(ShippedConfigTest, NamesUsedByTheBusinessLayer)
{
  // Only presence is checked here: each listed operation must exist under its device on that
  // board. The kinds of a few of them are pinned down below.
  const std::map<std::string, std::map<std::string, std::vector<std::string>>> operations = {
    {"power_board", {
        {"power_control", {"set_bit"}},
        {"left_light", {"set_led"}},
        {"right_light", {"set_led"}},
        {"projection_light", {"set_front", "set_rear"}},
        {"fill_light", {"set_brightness"}}}},
    {"selfclean_board", {
        {"pump", {"set_duty"}},
        {"valve", {"set_valves"}},
        {"motor1", {"set_mode", "enable", "set_target", "disable", "claw_extend", "claw_home",
            "claw_query_state"}},
        {"motor2", {"set_mode", "enable", "set_target", "disable", "claw_extend", "claw_home",
            "claw_query_state"}},
        {"motor3", {"set_mode", "enable", "set_target", "disable"}}}},
    {"tools_board", {
        {"motor", {"enable", "disable", "set_mode", "set_target"}},
        {"fill_light", {"set_brightness"}},
        {"servo", {"write", "read"}}}},
  };
  for (const auto & [board_name, devices] : operations) {
    const BoardConfig & b = board(board_name);
    for (const auto & [device, names] : devices) {
      for (const auto & name : names) {
        // The ASSERT stops the test at the first missing device, before at() would throw for it.
        ASSERT_EQ(b.operations.count(device), 1u) << board_name << " " << device;
        EXPECT_EQ(b.operations.at(device).count(name), 1u)
          << board_name << " " << device << "/" << name;
      }
    }
  }
  EXPECT_EQ(board("power_board").operations.at("power_control").at("set_bit").kind,
    "pdo_bit_patch");
  EXPECT_EQ(board("selfclean_board").operations.at("pump").at("set_duty").kind, "pump_duty");
  EXPECT_EQ(board("selfclean_board").operations.at("valve").at("set_valves").kind, "bit_patch");
  EXPECT_EQ(board("selfclean_board").operations.at("motor1").at("claw_query_state")
    .operation_class, "query");
  EXPECT_EQ(board("tools_board").operations.at("servo").at("write").kind, "od_io_write");
  EXPECT_EQ(board("tools_board").operations.at("servo").at("read").kind, "od_io_read");
  EXPECT_EQ(board("tools_board").device_od_map.at("servo").od_base, 0x6100);

  const std::map<std::string, std::map<std::string, std::vector<std::string>>> fields = {
    {"power_board", {
        {"digital_in", {"di_ch1", "di_ch2", "di_value"}},
        {"bms_tpdo", {"bms_voltage", "bms_current", "bms_soc"}}}},
    {"selfclean_board", {
        {"system_status", {"emergency_stop"}},
        {"analog_in", {"ai_clean_water_pct", "ai_dirty_water_pct"}},
        {"digital_in", {"di_value"}}}},
    {"tools_board", {
        {"motor", {"position_actual", "velocity_actual", "motor_current", "motor_voltage"}},
        {"servo", {"servo0_position", "servo0_speed", "servo1_position", "servo1_speed_fb"}},
        {"digital_in", {"di_value"}},
        {"system", {"temperature"}}}},
  };
  for (const auto & [board_name, devices] : fields) {
    // Fields are grouped by the device whose OD window holds them. A field listed under a device
    // must therefore be a TPDO field inside that device's window, not just somewhere on the board.
    const auto by_device = tpdo_fields_by_device(board(board_name));
    for (const auto & [device, names] : devices) {
      for (const auto & name : names) {
        // Guards the at() below, which would throw for a device that owns no TPDO field.
        ASSERT_EQ(by_device.count(device), 1u) << board_name << " " << device;
        EXPECT_EQ(by_device.at(device).count(name), 1u)
          << board_name << " " << device << "." << name;
      }
    }
  }

  // The power board's TPDO1 starts with the input byte whose bit 7 is the
  // power button.
  const PdoConfig & tpdo1 = board("power_board").pdo_configs.front();
  EXPECT_EQ(tpdo1.direction, "TPDO");
  EXPECT_EQ(tpdo1.pdo_index, 1);
  EXPECT_EQ(tpdo1.mappings.front().field_name, "di_ch1");
}

TEST(ShippedConfig, BusinessNodeLoadsTheBoards)
{
  // A fresh loader, separate from the suite's shared one. It reads only the board configurations,
  // under the node name of the business node.
  ConfigLoader loader;
  loader.load_board_configs(*node_with_params_file("can_bridge_business"));
  // The count shows that this node name, given the shipped file, reaches the same three boards.
  EXPECT_EQ(loader.board_configs.size(), 3u);
}

}  // namespace
}  // namespace velmarin_can_bridge
