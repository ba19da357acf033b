// Arm-tools parameters: defaults, the position-maximum clamp and its warning,
// the required-field default, strict kinds, and the switch that disables all.
#include <gtest/gtest.h>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>

#include "support/recording_gateway.hpp"

#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_config.hpp"
#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_interfaces.hpp"

#include <memory>
#include <string>
#include <vector>

namespace
{

using velmarin_can_bridge::business_layer::arm_tools::ArmToolsConfig;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolsInterfaces;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolsTopicNames;
using velmarin_can_bridge::business_layer::arm_tools::read_arm_tools_settings;
using velmarin_can_bridge::test_support::RecordingGateway;

// Each test starts from a fresh rclcpp context and builds its own node, so parameters declared by
// one test never reach the next.
class ArmToolsConfigTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    rclcpp::shutdown();  // a fixture that shares one context may have left it up
    rclcpp::init(0, nullptr);
  }
  void TearDown() override {rclcpp::shutdown();}

  // Overrides are given through NodeOptions and take effect when the code under test declares the
  // parameter, which is how kind mismatches surface below.
  static std::shared_ptr<rclcpp::Node> node_with(std::vector<rclcpp::Parameter> overrides)
  {
    return std::make_shared<rclcpp::Node>(
      "can_bridge_business", rclcpp::NodeOptions().parameter_overrides(std::move(overrides)));
  }
};

// Checks every field of the config read from a node with no overrides, plus the derived required
// fields and topic names.
TEST_F(ArmToolsConfigTest, DefaultsWithoutOverrides)
{
  auto node = node_with({});
  const auto settings = read_arm_tools_settings(*node);
  const ArmToolsConfig & c = settings.config;
  const ArmToolsConfig d;
  EXPECT_EQ(c.board_name, "tools_board");
  EXPECT_EQ(c.tool_id_di_field, "di_value");
  EXPECT_EQ(c.tool_id_di_mask, 7);
  EXPECT_EQ(c.tool_id_unknown, 0);
  // The default map is the identity over the eight values a three-bit mask can yield.
  EXPECT_EQ(c.tool_id_map, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(c.default_servo_channel, 0);
  EXPECT_EQ(c.servo0_angle_min_deg, -360.0);
  EXPECT_EQ(c.servo0_angle_max_deg, 720.0);
  EXPECT_EQ(c.servo1_angle_min_deg, 0.0);
  EXPECT_EQ(c.servo1_angle_max_deg, 300.0);
  EXPECT_TRUE(c.servo_auto_enable_on_angle);
  EXPECT_EQ(c.servo1_position_max, 1023);
  EXPECT_EQ(c.servo1_default_speed, 500);
  EXPECT_EQ(c.tool_status_pos_source, "motor");
  EXPECT_EQ(c.tool_grasp_open_val, 60);
  EXPECT_EQ(c.tool_grasp_close_val, 60);
  // Opening and closing share the value 60 and differ only in the sign of their direction.
  EXPECT_EQ(c.tool_grasp_open_direction, 1);
  EXPECT_EQ(c.tool_grasp_close_direction, -1);
  EXPECT_EQ(c.tool_grasp_open_delay_ms, 2000);
  EXPECT_EQ(c.tool_grasp_sleep_ms, 3000);
  EXPECT_EQ(c.camera_mask_open_angle_deg, 6.0);
  EXPECT_EQ(c.camera_mask_close_angle_deg, 67.0);
  EXPECT_EQ(c.camera_mask_closed_tolerance, 20.0);
  // The third required field is the default tool-ID field, di_value.
  EXPECT_EQ(
    settings.required_status_fields,
    (std::vector<std::string>{"position_actual", "velocity_actual", "di_value"}));
  EXPECT_EQ(settings.names.tool_status_topic, "/robot/tool_status_topic");
  EXPECT_EQ(settings.names.camera_mask_status_topic, "/robot/camera_mask_status");
  // Reading the settings leaves the parameters declared on the node with their default values.
  EXPECT_EQ(node->get_parameter("camera_mask_closed_tolerance").as_double(), 20.0);
}

// Replacing the tool-ID field with "tool_bits" replaces the third required status field too, and a
// servo1 topic name without a leading slash is kept unchanged.
TEST_F(ArmToolsConfigTest, OverridesReplaceDefaultsAndTheRequiredFieldsFollowTheIdField)
{
  auto node = node_with({
    {"arm_tools_tool_id_di_field", std::string("tool_bits")},
    {"arm_tools_tool_id_map", std::vector<int64_t>{4, 5}},
    {"camera_mask_close_angle_deg", 80.5},
    {"servo1_ctrl_topic", std::string("servo1_relative")},
  });
  const auto settings = read_arm_tools_settings(*node);
  EXPECT_EQ(settings.config.tool_id_di_field, "tool_bits");
  EXPECT_EQ(settings.config.tool_id_map, (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(settings.config.camera_mask_close_angle_deg, 80.5);
  EXPECT_EQ(settings.names.servo1_ctrl_topic, "servo1_relative");  // used as given
  EXPECT_EQ(
    settings.required_status_fields,
    (std::vector<std::string>{"position_actual", "velocity_actual", "tool_bits"}));

  // An explicit required-fields list wins over the tool-ID field, so only "a" remains.
  auto explicit_list = node_with({
    {"arm_tools_tool_id_di_field", std::string("tool_bits")},
    {"arm_tools_tool_status_required_fields", std::vector<std::string>{"a"}},
  });
  EXPECT_EQ(
    read_arm_tools_settings(*explicit_list).required_status_fields, std::vector<std::string>{"a"});
}

TEST_F(ArmToolsConfigTest, PositionMaxIsClampedIntoOneTo4096WithAWarning)
{
  struct Case
  {
    int64_t value;
    int64_t expected;
    const char * warning;  // nullptr: none
  };
  // Values below 1 become 1 and values above 4096 become 4096, each with exactly one warning
  // naming the value and the bound. The bounds 1 and 4096, and a value in between, pass silently.
  const std::vector<Case> cases = {
    {0, 1, "arm_tools_servo1_position_max=0 out of range (1-4096), clamping to 1"},
    {-5, 1, "arm_tools_servo1_position_max=-5 out of range (1-4096), clamping to 1"},
    {5000, 4096, "arm_tools_servo1_position_max=5000 out of range (1-4096), clamping to 4096"},
    {1, 1, nullptr},
    {1023, 1023, nullptr},
    {4096, 4096, nullptr},
  };
  for (const auto & c : cases) {
    // The capture is made before the node, so it holds only this case's log lines.
    rclcpp::testing::LogCapture capture;
    auto node = node_with({{"arm_tools_servo1_position_max", c.value}});
    const auto settings = read_arm_tools_settings(*node);
    EXPECT_EQ(settings.config.servo1_position_max, c.expected) << c.value;
    std::vector<std::string> warnings;
    // Only warning-level lines are compared; other log output of the read is ignored.
    for (const auto & line : capture.lines()) {
      if (line.level == rclcpp::Logger::Level::Warn) {
        warnings.push_back(line.message);
      }
    }
    if (c.warning != nullptr) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.value;
    } else {
      EXPECT_TRUE(warnings.empty()) << c.value;
    }
  }
}

// The default speed 700 is kept as given while the position maximum from the same node is clamped
// from 5000 to 4096.
TEST_F(ArmToolsConfigTest, TheSpeedIsReadFirstAndNeverClamped)
{
  auto node = node_with({
    {"arm_tools_servo1_position_max", int64_t{5000}},
    {"arm_tools_servo1_default_speed", int64_t{700}},
  });
  const auto settings = read_arm_tools_settings(*node);
  EXPECT_EQ(settings.config.servo1_position_max, 4096);
  EXPECT_EQ(settings.config.servo1_default_speed, 700);
}

TEST_F(ArmToolsConfigTest, AValueOfTheOtherKindEndsConstruction)
{
  auto gateway = std::make_shared<RecordingGateway>();
  // An override of the wrong kind fails when the parameter is declared.
  auto overridden = node_with({{"camera_mask_close_angle_deg", int64_t{67}}});
  EXPECT_THROW(
    ArmToolsInterfaces(*overridden, gateway), rclcpp::exceptions::InvalidParameterTypeException);
  // The mask is declared as an integer, so the string "7" is refused in the same way.
  auto wrong_string = node_with({{"arm_tools_tool_id_di_mask", std::string("7")}});
  EXPECT_THROW(
    ArmToolsInterfaces(*wrong_string, gateway), rclcpp::exceptions::InvalidParameterTypeException);
  // A parameter the node already has is read, and a wrong kind fails then.
  auto declared = node_with({});
  // Declared beforehand as an integer, the parameter keeps that kind, and reading it as a double
  // throws a different exception type.
  declared->declare_parameter<int64_t>("camera_mask_close_angle_deg", 67);
  EXPECT_THROW(ArmToolsInterfaces(*declared, gateway), rclcpp::ParameterTypeException);
}

// With the switch off, only arm_tools_enabled and the bilingual-logging switch are declared, no
// orchestrator is made, and the single log line is the Chinese interfaces_disabled notice.
TEST_F(ArmToolsConfigTest, DisabledDeclaresOnlyTheSwitches)
{
  auto node = node_with({{"arm_tools_enabled", false}});
  // The capture starts after the node is made, so only the interfaces' own output is compared.
  rclcpp::testing::LogCapture capture;
  ArmToolsInterfaces interfaces(*node, std::make_shared<RecordingGateway>());
  EXPECT_EQ(interfaces.orchestrator(), nullptr);
  EXPECT_TRUE(node->has_parameter("arm_tools_enabled"));
  EXPECT_TRUE(node->has_parameter("can_bridge_bilingual_logging_enabled"));
  for (const char * name : {"arm_tools_board_name", "arm_tools_servo1_position_max",
      "tool_grasp_open_val", "camera_mask_closed_tolerance",
      "arm_tools_tool_status_required_fields", "tool_status_topic", "camera_mask_status_topic"})
  {
    EXPECT_FALSE(node->has_parameter(name)) << name;
  }
  EXPECT_EQ(
    capture.messages(),
    std::vector<std::string>{"[末端工具板] lang=zh event=interfaces_disabled 末端工具板 业务接口已禁用。"});
}

}  // namespace
