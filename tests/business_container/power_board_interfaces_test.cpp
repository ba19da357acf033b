// Power rails: topic to bit write, the bits left to the bridge, and the log of
// failures, over a recording gateway and over the simulated one.
#include <gtest/gtest.h>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>
#include <std_msgs/msg/bool.hpp>

#include "support/eventually.hpp"
#include "support/recording_gateway.hpp"

#include "velmarin_can_bridge/business_layer/power_board/power_board_interfaces.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"
#include "velmarin_can_bridge/business_layer/simulated_bridge_gateway.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using velmarin_can_bridge::OperateResult;
using velmarin_can_bridge::business_layer::IBridgeGateway;
using velmarin_can_bridge::business_layer::SensorStateCache;
using velmarin_can_bridge::business_layer::SimulatedBridgeGateway;
using velmarin_can_bridge::business_layer::power_board::PowerBoardInterfaces;
using velmarin_can_bridge::test_support::RecordedOperation;
using velmarin_can_bridge::test_support::RecordingGateway;

// Gives each test a fresh ROS context, one node with a single-threaded executor, and a
// PowerBoardInterfaces built on whichever gateway the test passes.
class PowerBoardTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Shutting down first means init starts from an uninitialised default context, even after a
    // test left one running.
    rclcpp::shutdown();
    rclcpp::init(0, nullptr);
    node = std::make_shared<rclcpp::Node>("can_bridge_business");
    executor = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor->add_node(node);
  }

  void TearDown() override
  {
    // The executor is released first, then the interfaces that use the node, then the node itself.
    executor.reset();
    interfaces.reset();
    node.reset();
    rclcpp::shutdown();
  }

  void build(std::shared_ptr<IBridgeGateway> gateway)
  {
    // Each call replaces the interfaces, so one test can build several times on different
    // gateways.
    interfaces = std::make_unique<PowerBoardInterfaces>(*node, std::move(gateway));
  }

  void publish(const std::string & topic, bool value)
  {
    // A new publisher on the fixture node for each message. The interfaces' subscription on that
    // node receives it once the executor spins.
    auto pub = node->create_publisher<std_msgs::msg::Bool>(topic, 10);
    std_msgs::msg::Bool msg;
    msg.data = value;
    pub->publish(msg);
  }

  /// Spins until `condition` holds (bounded).
  bool spin_until(const std::function<bool()> & condition)
  {
    // Checks the condition between spin_once steps of up to 10 ms, for at most 3 s in total.
    return velmarin_can_bridge::testing::eventually(condition, 3s,
             [this] {executor->spin_once(10ms);});
  }

  std::shared_ptr<rclcpp::Node> node;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor;
  std::unique_ptr<PowerBoardInterfaces> interfaces;
};

TEST_F(PowerBoardTest, EachRailTopicWritesItsBit)
{
  auto gateway = std::make_shared<RecordingGateway>();
  build(gateway);
  rclcpp::testing::LogCapture capture;
  struct Case
  {
    const char * topic;
    bool value;
    std::vector<uint8_t> payload;
  };
  // Payload bytes are sub-index, bit index and value, as the log lines below show for the same
  // arguments. Arm, tool and chassis are bits 0, 1 and 2 of sub-index 1.
  const std::vector<Case> cases = {
    {"/robot/power_board/arm_power", true, {0x01, 0x00, 0x01}},
    {"/robot/power_board/tool_power", true, {0x01, 0x01, 0x01}},
    {"/robot/power_board/chassis_power", false, {0x01, 0x02, 0x00}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    publish(cases[i].topic, cases[i].value);
    // Waits for call i+1 before comparing, so each case is matched to its own recorded call.
    ASSERT_TRUE(spin_until([&] {return gateway->calls().size() > i;})) << cases[i].topic;
    EXPECT_EQ(
      gateway->calls()[i],
      (RecordedOperation{"power_board", "power_control", "set_bit", cases[i].payload}))
      << cases[i].topic;
  }
  EXPECT_TRUE(capture.messages().empty());  // success logs nothing
}

TEST_F(PowerBoardTest, BitsSixAndSevenAreOnlyLogged)
{
  auto gateway = std::make_shared<RecordingGateway>();
  build(gateway);
  rclcpp::testing::LogCapture capture;
  // Bits 6 and 7 never reach the gateway, on any sub-index. Each one only logs a warning.
  interfaces->set_power_bit(1, 6, true);
  interfaces->set_power_bit(3, 7, false);
  EXPECT_TRUE(gateway->calls().empty());
  const std::vector<std::string> expected = {
    "[power_board] lang=zh event=power_set_bit_mocked sub_index=1 bit_index=6 value=1 "
    "power_control.set_bit 将被桥侧安全接管。",
    "[power_board] lang=zh event=power_set_bit_mocked sub_index=3 bit_index=7 value=0 "
    "power_control.set_bit 将被桥侧安全接管。",
  };
  EXPECT_EQ(capture.messages(), expected);
  // Only the first captured line's level is checked.
  EXPECT_EQ(capture.lines().at(0).level, rclcpp::Logger::Level::Warn);
}

TEST_F(PowerBoardTest, AFailureIsLoggedWithItsReasonQuoted)
{
  auto gateway = std::make_shared<RecordingGateway>();
  build(gateway);
  // Three failures are queued, and the three calls below receive them in order.
  gateway->fail("power_control", "set_bit", "board not found");
  gateway->fail("power_control", "set_bit", "");
  gateway->fail("power_control", "set_bit", "refused");
  rclcpp::testing::LogCapture capture;
  interfaces->set_power_bit(1, 0, true);
  interfaces->set_power_bit(1, 2, false);
  interfaces->set_power_bit(1, 1, true);
  // The reason is quoted when it has a space or is empty, and left bare for a single word such as
  // refused.
  const std::vector<std::string> expected = {
    "[power_board] lang=zh event=power_set_bit_failed sub_index=1 bit_index=0 value=1 "
    "reason=\"board not found\" power_control.set_bit 执行失败。",
    "[power_board] lang=zh event=power_set_bit_failed sub_index=1 bit_index=2 value=0 "
    "reason=\"\" power_control.set_bit 执行失败。",
    "[power_board] lang=zh event=power_set_bit_failed sub_index=1 bit_index=1 value=1 "
    "reason=refused power_control.set_bit 执行失败。",
  };
  EXPECT_EQ(capture.messages(), expected);
}

TEST_F(PowerBoardTest, OverTheSimulatedGateway)
{
  // Replaces the node made in SetUp with one that has bilingual logging enabled. A failure then
  // logs a zh line and an en line.
  node = std::make_shared<rclcpp::Node>(
    "can_bridge_business",
    rclcpp::NodeOptions().parameter_overrides({{"can_bridge_bilingual_logging_enabled", true}}));
  SensorStateCache cache;
  for (const bool success : {true, false}) {
    // The simulated gateway accepts every operation when success is true and rejects it when
    // false. The rejection reason names board, device and operation.
    build(std::make_shared<SimulatedBridgeGateway>(cache, success));
    rclcpp::testing::LogCapture capture;
    interfaces->set_power_bit(1, 0, true);
    if (success) {
      // A successful write logs nothing.
      EXPECT_TRUE(capture.messages().empty());
      continue;
    }
    const std::vector<std::string> expected = {
      "[power_board] lang=zh event=power_set_bit_failed sub_index=1 bit_index=0 value=1 "
      "reason=\"simulated operate rejected: power_board/power_control/set_bit\" "
      "power_control.set_bit 执行失败。",
      "[power_board] lang=en event=power_set_bit_failed sub_index=1 bit_index=0 value=1 "
      "reason=\"simulated operate rejected: power_board/power_control/set_bit\" "
      "power_control.set_bit failed.",
    };
    EXPECT_EQ(capture.messages(), expected);
  }
}

}  // namespace
