// Business commands that wait for a board (its resource held by a move, say)
// hold no executor thread: the node's other services and topics are served
// meanwhile, a full queue is refused at once, and every command taken is
// answered, also when the node goes while they wait.
#include <gtest/gtest.h>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_srvs/srv/set_bool.hpp>
#include <velmarin_protocol/srv/bottom_interact_srv.hpp>
#include <velmarin_protocol/srv/ctrl_tool.hpp>

#include "support/background_spin.hpp"
#include "support/eventually.hpp"
#include "support/hold_gate.hpp"
#include "support/recording_gateway.hpp"

#include "velmarin_can_bridge/business_layer/business_container_node.hpp"

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using velmarin_can_bridge::OperateResult;
using velmarin_can_bridge::testing::kPatience;
using velmarin_can_bridge::business_layer::BusinessContainerNode;
using velmarin_can_bridge::business_layer::SensorStateCache;
using velmarin_can_bridge::test_support::BackgroundSpin;
using velmarin_can_bridge::test_support::HoldGate;
using velmarin_can_bridge::test_support::RecordingGateway;
using BottomInteractSrv = velmarin_protocol::srv::BottomInteractSrv;
using CtrlTool = velmarin_protocol::srv::CtrlTool;
using SetBool = std_srvs::srv::SetBool;

constexpr char kHeldBoard[] = "tools_board";
constexpr size_t kExecutorThreads = 8;

/// Every operation of the tools board waits at the gate, as behind a move
/// that holds the board's resource; other boards answer at once.
class HeldBoardGateway : public RecordingGateway
{
public:
  OperateResult operate(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload) override
  {
    if (board == kHeldBoard) {
      gate.pass();
    }
    return RecordingGateway::operate(board, device, operation, payload);
  }

  HoldGate gate;
};

class WaitingCommandsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    rclcpp::shutdown();
    rclcpp::init(0, nullptr);
    node = std::make_shared<BusinessContainerNode>(
      gateway, std::make_shared<SensorStateCache>(),
      rclcpp::NodeOptions().parameter_overrides({{"bottom_compat_robot_info_update_enabled",
          false}}));
    probe = std::make_shared<rclcpp::Node>("waiting_commands_probe");
    servo_query = probe->create_client<SetBool>("/robot/servo_query_service");
    bottom = probe->create_client<BottomInteractSrv>("/bottom_operate");
    ctrl_tool = probe->create_client<CtrlTool>("/robot/ctrl_tool_service");
    node_executor.add_node(node);
    probe_executor.add_node(probe);
    node_spin = std::make_unique<BackgroundSpin>(node_executor);
    probe_spin = std::make_unique<BackgroundSpin>(probe_executor);
  }

  void TearDown() override
  {
    // Whatever the test left waiting ends, so the node can go.
    gateway->gate.release();
    node_spin.reset();
    probe_spin.reset();
    node.reset();
    probe.reset();
    rclcpp::shutdown();
  }

  std::shared_future<SetBool::Response::SharedPtr> ask_servo_query()
  {
    return servo_query->async_send_request(std::make_shared<SetBool::Request>()).future.share();
  }

  /// Asks `count` servo queries and waits until the first of them holds the
  /// tools board's gate.
  std::vector<std::shared_future<SetBool::Response::SharedPtr>> hold_servo_queries(size_t count)
  {
    std::vector<std::shared_future<SetBool::Response::SharedPtr>> queries;
    for (size_t i = 0; i < count; ++i) {
      queries.push_back(ask_servo_query());
    }
    EXPECT_TRUE(gateway->gate.wait_held(kPatience));
    return queries;
  }

  /// Asks servo queries until the lane is full and one more is refused at
  /// once (so the node has taken all before it); the tools board is still
  /// held then.
  std::vector<std::shared_future<SetBool::Response::SharedPtr>> fill_servo_query_lane()
  {
    constexpr size_t kLaneCapacity = 64;  // the one running included
    auto queries = hold_servo_queries(kLaneCapacity);
    auto refused = ask_servo_query();
    if (refused.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "a request beyond the full queue was not refused at once";
      return queries;
    }
    EXPECT_FALSE(refused.get()->success);
    EXPECT_EQ(
      refused.get()->message,
      "Too many requests waiting for /robot/servo_query_service; ask again later");
    for (const auto & query : queries) {
      EXPECT_EQ(query.wait_for(0s), std::future_status::timeout);
    }
    return queries;
  }

  /// Whether every query is answered within one patience.
  static bool all_answered(
    const std::vector<std::shared_future<SetBool::Response::SharedPtr>> & queries)
  {
    return velmarin_can_bridge::testing::eventually([&queries] {
               for (const auto & query : queries) {
                 if (query.wait_for(0s) != std::future_status::ready) {
                   return false;
                 }
               }
               return true;
             });
  }

  std::shared_ptr<HeldBoardGateway> gateway = std::make_shared<HeldBoardGateway>();
  std::shared_ptr<BusinessContainerNode> node;
  std::shared_ptr<rclcpp::Node> probe;
  rclcpp::Client<SetBool>::SharedPtr servo_query;
  rclcpp::Client<BottomInteractSrv>::SharedPtr bottom;
  rclcpp::Client<CtrlTool>::SharedPtr ctrl_tool;
  rclcpp::executors::MultiThreadedExecutor node_executor{
    rclcpp::ExecutorOptions(), kExecutorThreads};
  rclcpp::executors::SingleThreadedExecutor probe_executor;
  std::unique_ptr<BackgroundSpin> node_spin;
  std::unique_ptr<BackgroundSpin> probe_spin;
};

TEST_F(WaitingCommandsTest, CommandsWaitingForAHeldBoardLeaveTheOtherCallsAnswered)
{
  // More waiting queries than the executor has threads, and commands on the
  // arm's topics waiting behind them too.
  auto queries = hold_servo_queries(kExecutorThreads + 4);
  auto servo_topic = probe->create_publisher<std_msgs::msg::Float32>(
    "/robot/servo1_ctrl_topic", rclcpp::SystemDefaultsQoS());
  for (size_t i = 0; i < kExecutorThreads; ++i) {
    std_msgs::msg::Float32 angle;
    angle.data = 10.0f;
    servo_topic->publish(angle);
  }

  // A chassis command to the power board is answered meanwhile.
  auto light = std::make_shared<BottomInteractSrv::Request>();
  light->type = 2;
  light->bottom_light_rgb = 0xff0000;
  auto chassis = bottom->async_send_request(light).future.share();
  ASSERT_EQ(chassis.wait_for(kPatience), std::future_status::ready)
    << "a chassis command waited behind commands of another board";
  EXPECT_EQ(chassis.get()->result, 0) << chassis.get()->message;
  EXPECT_TRUE(gateway->wait_call("left_light", "set_led"));

  // So are the tool type and a power rail.
  auto tool_type = std::make_shared<CtrlTool::Request>();
  tool_type->kind = 1;
  auto answer = ctrl_tool->async_send_request(tool_type).future.share();
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  auto rail = probe->create_publisher<std_msgs::msg::Bool>(
    "/robot/power_board/chassis_power", rclcpp::SystemDefaultsQoS());
  std_msgs::msg::Bool on;
  on.data = true;
  rail->publish(on);
  EXPECT_TRUE(gateway->wait_call("power_control", "set_bit"));

  // None of the waiting queries was answered before the board was free.
  for (const auto & query : queries) {
    EXPECT_EQ(query.wait_for(0s), std::future_status::timeout);
  }
  gateway->gate.release();
  EXPECT_TRUE(all_answered(queries));
}

TEST_F(WaitingCommandsTest, AFullQueueIsRefusedAtOnceAndTheRestAnswered)
{
  auto queries = fill_servo_query_lane();
  gateway->gate.release();
  EXPECT_TRUE(all_answered(queries));
}

TEST_F(WaitingCommandsTest, CommandsTakenAreAnsweredWhenTheNodeGoes)
{
  auto queries = fill_servo_query_lane();

  // The board is freed once the node has begun to go (as a move's waits
  // end at the program's stop): what the node took still runs, and answers.
  std::thread release([gate = gateway->gate, going = std::weak_ptr<BusinessContainerNode>(node)] {
      velmarin_can_bridge::testing::eventually([&going] {return going.expired();});
      gate.release();
    });
  node_spin.reset();
  node_executor.remove_node(node);
  node.reset();
  release.join();
  EXPECT_TRUE(all_answered(queries));
}

}  // namespace
