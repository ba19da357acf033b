// Settings of the bottom-compat interfaces: defaults, corrections, the
// declare-or-get rule, the disabled form, and the colour text of the logs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "velmarin_can_bridge/business_layer/format_rgb.hpp"
#include "interfaces_fixture.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{
namespace
{

using testing::InterfacesTest;

// Only an exact 0 reads "off"; 0x1000000 has bits only above the 24 colour bits, yet it still
// prints in hex, at 0%. The other percentages fit the brightest colour byte over 255, rounded
// down: 0xFF gives 100, 0x80 (128) gives 50 and 0x03 gives 1.
TEST(FormatRgb, ColourTexts)
{
  EXPECT_EQ(format_rgb(0), "off");
  EXPECT_EQ(format_rgb(0xFF8000), "0xff8000(100%)");
  EXPECT_EQ(format_rgb(0x000080), "0x000080(50%)");
  EXPECT_EQ(format_rgb(0x010203), "0x010203(1%)");
  EXPECT_EQ(format_rgb(0x1000000), "0x1000000(0%)");
}

TEST_F(InterfacesTest, DefaultsWithoutParameters)
{
  rclcpp::NodeOptions options;
  node = std::make_shared<rclcpp::Node>("can_bridge_business", options);
  // Built here with empty NodeOptions and nothing declared beforehand, so each value checked below
  // comes from the interfaces' own defaults.
  interfaces = std::make_unique<BottomCompatInterfaces>(*node, gateway);
  BottomCompatInterfacesTestAccess access(*interfaces);
  const BottomCompatConfig defaults;
  const BottomCompatConfig & c = access.config();
  EXPECT_EQ(c.power_board_name, "power_board");
  EXPECT_EQ(c.self_clean_board_name, "selfclean_board");
  EXPECT_EQ(c.arm_tool_board_name, "tools_board");
  // Compared with a default-built BottomCompatConfig rather than a literal, so this check follows
  // whatever the struct's initialiser holds.
  EXPECT_EQ(c.tools_clean_motor_slots, defaults.tools_clean_motor_slots);
  EXPECT_EQ(c.dirty_pump_channels, (std::vector<int64_t>{4, 5, 3}));
  EXPECT_EQ(c.clean_valve_bits, (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(c.pump_valve_delay_ms, 1000);
  EXPECT_EQ(c.wheel_brake_bit_index, 5);
  EXPECT_EQ(c.bumper_unlock_bit_index, 7);
  EXPECT_EQ(c.tools_claw_motor_slots, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(c.tools_claw_timeout_ms, 6000);
  EXPECT_EQ(c.tools_claw_emergency_recover_budget_ms, 20000);
  // The emergency bit defaults to -1, and the last parameter check shows it is also declared on
  // the node with that value.
  EXPECT_EQ(access.proto().power_emergency_bit, -1);
  EXPECT_FALSE(access.proto().power_emergency_active_low);
  EXPECT_EQ(access.proto().emergency_field, "emergency_stop");
  EXPECT_EQ(access.proto().self_clean_board_name, "selfclean_board");
  EXPECT_TRUE(access.proto().power_button_active_low);
  EXPECT_EQ(access.publish_period_ms(), 50);
  EXPECT_EQ(access.heartbeat_ms(), 1000);
  EXPECT_EQ(access.claw_retry_period_ms(), 1000);
  EXPECT_TRUE(access.robot_info_enabled());
  EXPECT_EQ(access.service_name(), "/bottom_operate");
  EXPECT_EQ(node->get_parameter("bottom_compat_power_emergency_bit").as_int(), -1);
  // An enabled construction reports exactly these two events, in this order.
  EXPECT_EQ(event_keys(), (std::vector<std::string>{"claw_estop_monitor_ready", "service_ready"}));
}

TEST_F(InterfacesTest, CorrectionsAndConversions)
{
  struct Case
  {
    std::vector<rclcpp::Parameter> parameters;
    int64_t heartbeat_ms;
    int64_t retry_period_ms;
    uint8_t brake_bit;
    uint8_t bumper_sub;
  };
  // Heartbeat 0 and -5 both come out as 1 while 7 is kept, so the heartbeat has a floor of 1. A
  // retry period of 50 is raised to 100 while 101 is kept. Brake bit 261 (0x105) keeps its low
  // byte 5 and bumper sub-index -1 becomes 255, so these two are narrowed to a byte rather than
  // refused. Cases that leave them out expect 5 and 1.
  const std::vector<Case> cases = {
    {{rclcpp::Parameter("bottom_compat_robot_info_heartbeat_publish_period_ms", int64_t{0}),
        rclcpp::Parameter("bottom_compat_claw_recovery_retry_period_ms", int64_t{50}),
        rclcpp::Parameter("bottom_compat_wheel_brake_bit_index", int64_t{261}),
        rclcpp::Parameter("bottom_compat_bumper_unlock_sub_index", int64_t{-1})}, 1, 100, 5, 255},
    {{rclcpp::Parameter("bottom_compat_robot_info_heartbeat_publish_period_ms", int64_t{-5}),
        rclcpp::Parameter("bottom_compat_claw_recovery_retry_period_ms", int64_t{101})},
      1, 101, 5, 1},
    {{rclcpp::Parameter("bottom_compat_robot_info_heartbeat_publish_period_ms", int64_t{7})},
      7, 100, 5, 1},
  };
  for (const Case & c : cases) {
    auto access = make(c.parameters);
    EXPECT_EQ(access.heartbeat_ms(), c.heartbeat_ms);
    EXPECT_EQ(access.claw_retry_period_ms(), c.retry_period_ms);
    EXPECT_EQ(access.config().wheel_brake_bit_index, c.brake_bit);
    EXPECT_EQ(access.config().bumper_unlock_sub_index, c.bumper_sub);
    // Drops this case's interfaces before the next make() builds another set.
    interfaces.reset();
  }
}

// A value of the wrong type, here a string where a number is read, makes construction throw
// instead of falling back to the default.
TEST_F(InterfacesTest, WrongTypedOverrideEndsConstruction)
{
  EXPECT_ANY_THROW(
    make({rclcpp::Parameter("bottom_compat_tools_claw_timeout_ms", std::string("soon"))}));
  EXPECT_ANY_THROW(
    make({rclcpp::Parameter("bottom_compat_battery_voltage_scale", std::string("x"))}));
}

TEST_F(InterfacesTest, APublishPeriodNoTimerCanRunEndsConstruction)
{
  const std::string name = "bottom_compat_robot_info_publish_period_ms";
  // -1 and 0 lie below the range and 9223372036854 is one past its upper end. Each must throw
  // std::invalid_argument with the pinned message, which names the parameter, the range and the
  // value.
  for (const int64_t period : {int64_t{-1}, int64_t{0}, int64_t{9223372036854}, INT64_MAX}) {
    SCOPED_TRACE(period);
    try {
      make({rclcpp::Parameter(name, period)});
      // Reached only when make() returns, meaning the period was accepted.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument & e) {
      EXPECT_EQ(std::string(e.what()),
        name + " out of range (1-9223372036853): " + std::to_string(period));
    }
  }
  // Both ends of the range, 1 and 9223372036853, are accepted and kept unchanged.
  EXPECT_EQ(make({rclcpp::Parameter(name, int64_t{1})}).publish_period_ms(), 1);
  EXPECT_EQ(make({rclcpp::Parameter(name, int64_t{9223372036853})}).publish_period_ms(),
    9223372036853);
}

TEST_F(InterfacesTest, NameDeclaredEarlierKeepsItsValue)
{
  rclcpp::NodeOptions options;
  node = std::make_shared<rclcpp::Node>("can_bridge_business", options);
  // These names are declared before the interfaces exist, so construction must get these values
  // instead of declaring its own; a plain second declare_parameter of the same name would throw in
  // rclcpp.
  node->declare_parameter<int64_t>("bottom_compat_tools_claw_timeout_ms", 777);
  node->declare_parameter<std::string>("bottom_compat_self_clean_board_name", "station");
  node->declare_parameter<bool>("business_debug_logging_enabled", true);
  interfaces = std::make_unique<BottomCompatInterfaces>(*node, gateway);
  BottomCompatInterfacesTestAccess access(*interfaces);
  EXPECT_EQ(access.config().tools_claw_timeout_ms, 777);
  EXPECT_EQ(access.config().self_clean_board_name, "station");
  // The pre-declared board name reaches both the config and the protocol settings.
  EXPECT_EQ(access.proto().self_clean_board_name, "station");
  // The pre-declared debug switch turns logging on. The config-loading line then appears exactly
  // once, with the default power board, the overridden self-clean board and RobotInfo reporting
  // on.
  EXPECT_EQ(count_message("[bottom_compat debug] 配置加载：电源板=power_board 自清洁板=station "
    "RobotInfo 上报=开"), 1u);
}

TEST_F(InterfacesTest, DisabledDeclaresOnlyItsSwitchesAndServesNothing)
{
  // The disabled form leaves no orchestrator and no entities. It reports the single event
  // interfaces_disabled instead of the two events of the enabled form.
  auto access = make({rclcpp::Parameter("bottom_compat_enabled", false)});
  EXPECT_FALSE(access.has_orchestrator());
  EXPECT_FALSE(access.has_entities());
  EXPECT_EQ(event_keys(), (std::vector<std::string>{"interfaces_disabled"}));
  // The four logging and enable switches are declared, while each name in the next list stays
  // undeclared on the node.
  for (const char * name : {"can_bridge_bilingual_logging_enabled",
      "business_debug_logging_enabled", "bottom_compat_debug_logging_enabled",
      "bottom_compat_enabled"})
  {
    EXPECT_TRUE(node->has_parameter(name)) << name;
  }
  for (const char * name : {"bottom_operate_service_name", "bottom_robot_event_topic",
      "robot_info_update_service_name", "bottom_compat_power_board_name",
      "bottom_compat_self_clean_emergency_bit", "bottom_compat_battery_board_name",
      "bottom_compat_robot_info_update_enabled", "board_config_dir",
      "bottom_compat_battery_max_age_ms", "bottom_compat_robot_info_publish_period_ms",
      "bottom_compat_claw_recovery_retry_period_ms"})
  {
    EXPECT_FALSE(node->has_parameter(name)) << name;
  }
  // A client on the default service name finds no server, yet operate() still answers with the
  // disabled message.
  auto client = node->create_client<velmarin_protocol::srv::BottomInteractSrv>("/bottom_operate");
  EXPECT_FALSE(client->service_is_ready());
  EXPECT_EQ(access.operate(velmarin_protocol::srv::BottomInteractSrv::Request()).message,
    "bottom_compat disabled");
  // Even a self-clean record with emergency_stop set causes no gateway call and no event beyond
  // the first.
  interfaces->on_device_data(testing::record("selfclean_board", "system_status",
    {{"emergency_stop", int64_t{1}}}));
  EXPECT_TRUE(gateway->calls().empty());
  EXPECT_EQ(event_keys().size(), 1u);
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::bottom_compat
