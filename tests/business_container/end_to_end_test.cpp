// The business node over the live bridge: a bridge node with the shipped
// configuration's simulated boards on an in-process bus, the live gateway, the
// cache fed by the bridge's device-data callback, and the business node on a
// multi-threaded executor, driven through its topics and services.
#include <gtest/gtest.h>

#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_srvs/srv/set_bool.hpp>
#include <velmarin_protocol/msg/tool_status.hpp>

#include "node/bridge_node_fixture.hpp"

#include "velmarin_can_bridge/business_layer/bridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/business_container_node.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmarin_can_bridge::testing
{
namespace
{

using business_layer::BridgeGateway;
using business_layer::BusinessContainerNode;
using business_layer::SensorStateCache;

class BusinessEndToEndTest : public BridgeNodeTest
{
protected:
  ~BusinessEndToEndTest() override
  {
    if (business_executor) {
      business_executor->cancel();
    }
    if (business_spinner.joinable()) {
      business_spinner.join();
    }
    business_executor.reset();
    if (node) {
      node->remove_device_data_callback("business_layer_cache");
    }
    probe.reset();
    container.reset();
    gateway.reset();
  }

  void start_business()
  {
    add_boards();
    start_node();
    start_executor();
    ASSERT_TRUE(eventually([this] {return gateway_state("tools_board") == 2 &&
        gateway_state("power_board") == 2;}, 5000ms));
    gateway = std::make_shared<BridgeGateway>(*node, cache);
    rclcpp::NodeOptions options;
    options.parameter_overrides({{"bottom_compat_enabled", false}});
    container = std::make_shared<BusinessContainerNode>(gateway, cache_ptr, options);
    node->add_device_data_callback(
      "business_layer_cache", [this](const DeviceData & data) {
        cache.update(data);
        container->on_device_data(data);
      });
    probe = std::make_shared<rclcpp::Node>("business_probe");
    tool_status_sub = probe->create_subscription<velmarin_protocol::msg::ToolStatus>(
      "/robot/tool_status_topic", rclcpp::QoS(10),
      [this](const velmarin_protocol::msg::ToolStatus & msg) {
        std::lock_guard<std::mutex> lock(mutex);
        tool_types.push_back(msg.tool_type);
      });
    business_executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
      rclcpp::ExecutorOptions(), 4);
    business_executor->add_node(container);
    business_executor->add_node(probe);
    business_spinner = std::thread([this] {business_executor->spin();});
  }

  int32_t gateway_state(const std::string & board)
  {
    BridgeGateway probe_gateway(*node, cache);
    return probe_gateway.get_board_state(board);
  }

  int64_t board_value(const std::string & board, uint16_t index, uint8_t sub)
  {
    int64_t value = 0;
    sim_node(board)->run_locked([&](sim::ObjectDictionary & od) {value = od.get_int(index, sub);});
    return value;
  }

  void set_board_value(const std::string & board, uint16_t index, uint8_t sub, int64_t value)
  {
    sim_node(board)->run_locked([&](sim::ObjectDictionary & od) {od.set_int(index, sub, value);});
  }

  bool saw_tool_type(int32_t type)
  {
    return eventually([&] {
               std::lock_guard<std::mutex> lock(mutex);
               return !tool_types.empty() && tool_types.back() == type;
             }, 5000ms);
  }

  std::shared_ptr<SensorStateCache> cache_ptr = std::make_shared<SensorStateCache>();
  SensorStateCache & cache = *cache_ptr;
  std::shared_ptr<BridgeGateway> gateway;
  std::shared_ptr<BusinessContainerNode> container;
  std::shared_ptr<rclcpp::Node> probe;
  rclcpp::Subscription<velmarin_protocol::msg::ToolStatus>::SharedPtr tool_status_sub;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> business_executor;
  std::thread business_spinner;
  std::mutex mutex;
  std::vector<int32_t> tool_types;
};

TEST_F(BusinessEndToEndTest, CommandsReachTheSimulatedBoardsAndTheirDataComesBack)
{
  start_business();

  // Servo1 at 150 degrees: enable, speed and target land in the board.
  auto servo1 = probe->create_publisher<std_msgs::msg::Float32>("/robot/servo1_ctrl_topic", 10);
  std_msgs::msg::Float32 angle;
  angle.data = 150.0F;
  servo1->publish(angle);
  EXPECT_TRUE(eventually([&] {return board_value("tools_board", 0x6104, 0) == 512;}, 5000ms));
  EXPECT_EQ(board_value("tools_board", 0x610A, 0), 1);
  EXPECT_EQ(board_value("tools_board", 0x6105, 0), 500);

  // The servo query reads position, velocity and current.
  set_board_value("tools_board", 0x6102, 0, 1024);
  set_board_value("tools_board", 0x6103, 0, 12);
  set_board_value("tools_board", 0x610F, 0, 150);
  auto query = probe->create_client<std_srvs::srv::SetBool>("/robot/servo_query_service");
  ASSERT_TRUE(query->wait_for_service(2s));
  auto future = query->async_send_request(std::make_shared<std_srvs::srv::SetBool::Request>());
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto answer = future.get();
  EXPECT_TRUE(answer->success) << answer->message;
  EXPECT_EQ(answer->message, "pos: 90.00\nvel: 12.000\ncurrent: 150.0\nvoltage: 0.0\ntemperature: 0.0");

  // The arm rail is bit 0 of the power board's power_ctrl_1.
  auto arm_power = probe->create_publisher<std_msgs::msg::Bool>("/robot/power_board/arm_power", 10);
  std_msgs::msg::Bool on;
  on.data = true;
  arm_power->publish(on);
  EXPECT_TRUE(eventually([&] {return (board_value("power_board", 0x2101, 1) & 0x01) == 0x01;},
    5000ms));

  // The board's TPDOs complete tool statuses whose type follows di_value.
  set_board_value("tools_board", 0x2000, 1, 5);
  EXPECT_TRUE(saw_tool_type(5));
  set_board_value("tools_board", 0x2000, 1, 10);  // masked with 7
  EXPECT_TRUE(saw_tool_type(2));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
