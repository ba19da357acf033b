// The business node over the live bridge: a bridge node with the shipped
// configuration's simulated boards on an in-process bus, the live gateway, the
// cache fed by the bridge's device-data callback, and the business node on a
// multi-threaded executor, driven through its topics and services.
#include <gtest/gtest.h>

#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_srvs/srv/set_bool.hpp>
#include <velmarin_protocol/msg/robot_info_level_zero.hpp>
#include <velmarin_protocol/msg/tool_status.hpp>

#include "node/bridge_node_fixture.hpp"

#include "velmarin_can_bridge/business_layer/bridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/business_container_node.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"
#include "velmarin_can_bridge/infofaker/robot_info_update_faker_node.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/background_spin.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using business_layer::BridgeGateway;
using business_layer::BusinessContainerNode;
using business_layer::SensorStateCache;

// Fixture over BridgeNodeTest that adds the business layer: a cache shared with a gateway and a
// BusinessContainerNode, a probe node that records what the business node publishes, and a second,
// four-thread executor that spins them apart from the bridge node's own executor.
class BusinessEndToEndTest : public BridgeNodeTest
{
protected:
  /// The robot-info report as infofaker republishes it: when it arrived and
  /// whether it showed an emergency stop.
  struct LevelZero
  {
    // Taken from the steady clock when the probe's callback runs, not from the message, so tests
    // can compare arrivals against their own clock readings.
    std::chrono::steady_clock::time_point time;
    bool emergency_stop;
  };

  // The spinner stops before its executor goes, and the extra node goes after both. The
  // device-data callback captures this and calls the container, so it is removed before the
  // container is reset. The node check covers a start_business that failed before start_node.
  ~BusinessEndToEndTest() override
  {
    business_spinner.reset();
    business_executor.reset();
    also_spun.reset();
    if (node) {
      node->remove_device_data_callback("business_layer_cache");
    }
    probe.reset();
    container.reset();
    gateway.reset();
  }

  /// The business node with `parameters`, spun together with a probe node
  /// and `spin_too` (when given). Call it through ASSERT_NO_FATAL_FAILURE: a
  /// failed step leaves the business node and the probe unset.
  void start_business(
    const std::vector<rclcpp::Parameter> & parameters = {{"bottom_compat_enabled", false}},
    std::shared_ptr<rclcpp::Node> spin_too = nullptr)
  {
    // Boards first, then the bridge node, then its executor: each later step needs the earlier
    // one. A fatal failure in any of them returns at once.
    ASSERT_NO_FATAL_FAILURE(add_boards());
    ASSERT_NO_FATAL_FAILURE(start_node());
    ASSERT_NO_FATAL_FAILURE(start_executor());
    // Waits for get_board_state to report 2 for the tools and power boards only. The self-clean
    // board is not part of this check.
    ASSERT_TRUE(eventually([this] {return gateway_state("tools_board") == 2 &&
        gateway_state("power_board") == 2;})) << "the gateway never saw both boards working";
    // Built only after both boards report 2, on the fixture's cache.
    gateway = std::make_shared<BridgeGateway>(*node, cache);
    rclcpp::NodeOptions options;
    options.parameter_overrides(parameters);
    container = std::make_shared<BusinessContainerNode>(gateway, cache_ptr, options);
    // Every device-data report from the bridge updates the cache first and then reaches the
    // container with the same data.
    node->add_device_data_callback(
      "business_layer_cache", [this](const DeviceData & data) {
        cache.update(data);
        container->on_device_data(data);
      });
    probe = std::make_shared<rclcpp::Node>("business_probe");
    // Probe callbacks run on the multi-threaded executor, so both recorded lists are guarded by
    // the fixture mutex.
    tool_status_sub = probe->create_subscription<velmarin_protocol::msg::ToolStatus>(
      "/robot/tool_status_topic", rclcpp::QoS(10),
      [this](const velmarin_protocol::msg::ToolStatus & msg) {
        std::lock_guard<std::mutex> lock(mutex);
        tool_types.push_back(msg.tool_type);
      });
    level_zero_sub = probe->create_subscription<velmarin_protocol::msg::RobotInfoLevelZero>(
      "/robot_info_level_zero", rclcpp::QoS(10),
      [this](const velmarin_protocol::msg::RobotInfoLevelZero & msg) {
        std::lock_guard<std::mutex> lock(mutex);
        // Each report keeps only its arrival time and its emergency_stop flag.
        level_zero.push_back({std::chrono::steady_clock::now(), msg.emergency_stop});
      });
    business_executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
      rclcpp::ExecutorOptions(), 4);
    business_executor->add_node(container);
    business_executor->add_node(probe);
    // Kept as a member so that the destructor releases it only after the spinner and executor are
    // gone.
    also_spun = std::move(spin_too);
    if (also_spun) {
      business_executor->add_node(also_spun);
    }
    // From here the business executor spins in the background, alongside the executor that
    // start_executor began for the bridge node.
    business_spinner = std::make_unique<test_support::BackgroundSpin>(*business_executor);
  }

  // A throwaway gateway on each call, so the check works before the member gateway exists.
  int32_t gateway_state(const std::string & board)
  {
    BridgeGateway probe_gateway(*node, cache);
    return probe_gateway.get_board_state(board);
  }

  // Reads the simulated board's object dictionary inside run_locked, so the read does not
  // interleave with the board's own updates.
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

  // Only the newest recorded tool type counts. An earlier match that a later status overwrote does
  // not satisfy the wait.
  bool saw_tool_type(int32_t type)
  {
    return eventually([&] {
               std::lock_guard<std::mutex> lock(mutex);
               return !tool_types.empty() && tool_types.back() == type;
             });
  }

  /// Waits until a level-zero report from the `from`-th on satisfies `check`.
  bool level_zero_arrives(std::size_t from, const std::function<bool(const LevelZero &)> & check,
    std::chrono::milliseconds timeout = kPatience)
  {
    // The start index is clamped to the list size. With from 5 and only 3 reports, the range is
    // empty and the wait keeps polling until a later report matches.
    return eventually([&] {
               std::lock_guard<std::mutex> lock(mutex);
               return std::any_of(
                 level_zero.begin() + static_cast<std::ptrdiff_t>(std::min(from, level_zero.size())),
                 level_zero.end(), check);
             }, timeout);
  }

  std::vector<LevelZero> level_zero_reports()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return level_zero;
  }

  // Polls the bridge node's state for all three simulated boards until every one equals state.
  bool every_board_is(NodeState state)
  {
    return eventually([&] {
               for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
                 if (node->node_state(board) != state) {
                   return false;
                 }
               }
               return true;
             });
  }

  // Declared before cache, so the reference binds to an object that already exists. The same cache
  // goes to the gateway and the container.
  std::shared_ptr<SensorStateCache> cache_ptr = std::make_shared<SensorStateCache>();
  SensorStateCache & cache = *cache_ptr;
  std::shared_ptr<BridgeGateway> gateway;
  std::shared_ptr<BusinessContainerNode> container;
  std::shared_ptr<rclcpp::Node> probe;
  std::shared_ptr<rclcpp::Node> also_spun;
  rclcpp::Subscription<velmarin_protocol::msg::ToolStatus>::SharedPtr tool_status_sub;
  rclcpp::Subscription<velmarin_protocol::msg::RobotInfoLevelZero>::SharedPtr level_zero_sub;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> business_executor;
  std::unique_ptr<test_support::BackgroundSpin> business_spinner;
  // Guards tool_types and level_zero, which the probe callbacks write and the tests read from
  // another thread.
  std::mutex mutex;
  std::vector<int32_t> tool_types;
  std::vector<LevelZero> level_zero;
};

TEST_F(BusinessEndToEndTest, CommandsReachTheSimulatedBoardsAndTheirDataComesBack)
{
  // Uses the default parameters, with bottom_compat_enabled false.
  ASSERT_NO_FATAL_FAILURE(start_business());

  // Servo1 at 150 degrees: enable, speed and target land in the board.
  auto servo1 = probe->create_publisher<std_msgs::msg::Float32>("/robot/servo1_ctrl_topic", 10);
  std_msgs::msg::Float32 angle;
  angle.data = 150.0F;
  servo1->publish(angle);
  // Waits for the target register to reach 512, then checks enable and speed once without waiting.
  EXPECT_TRUE(eventually([&] {return board_value("tools_board", 0x6104, 0) == 512;}));
  EXPECT_EQ(board_value("tools_board", 0x610A, 0), 1);
  EXPECT_EQ(board_value("tools_board", 0x6105, 0), 500);

  // The servo query reads position, velocity and current.
  set_board_value("tools_board", 0x6102, 0, 1024);
  // Velocity and current are set raw. The expected reply shows them unchanged, while position 1024
  // is reported as 90.00.
  set_board_value("tools_board", 0x6103, 0, 12);
  set_board_value("tools_board", 0x610F, 0, 150);
  auto query = probe->create_client<std_srvs::srv::SetBool>("/robot/servo_query_service");
  ASSERT_TRUE(query->wait_for_service(2s));
  // A default request, so its data field is false.
  auto future = query->async_send_request(std::make_shared<std_srvs::srv::SetBool::Request>());
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  const auto answer = future.get();
  EXPECT_TRUE(answer->success) << answer->message;
  // Voltage and temperature are read as 0.0 because the test sets no value for them.
  EXPECT_EQ(answer->message, "pos: 90.00\nvel: 12.000\ncurrent: 150.0\nvoltage: 0.0\ntemperature: 0.0");

  // The arm rail is bit 0 of the power board's power_ctrl_1.
  auto arm_power = probe->create_publisher<std_msgs::msg::Bool>("/robot/power_board/arm_power", 10);
  std_msgs::msg::Bool on;
  on.data = true;
  arm_power->publish(on);
  // Only bit 0 of sub-index 1 of 0x2101 is checked. The other bits of that register may hold
  // anything.
  EXPECT_TRUE(eventually([&] {return (board_value("power_board", 0x2101, 1) & 0x01) == 0x01;}));

  // The board's TPDOs complete tool statuses whose type follows di_value.
  set_board_value("tools_board", 0x2000, 1, 5);
  // di_value 5 passes the mask of 7 unchanged.
  EXPECT_TRUE(saw_tool_type(5));
  set_board_value("tools_board", 0x2000, 1, 10);  // masked with 7
  EXPECT_TRUE(saw_tool_type(2));
}

// The robot-info report as infofaker republishes it. The software stop is no
// button press. An emergency input pressed on the power board stays a stop
// in the report after that board has gone silent for longer than its age
// limit.
TEST_F(BusinessEndToEndTest, ThePressedInputOfABoardGoneSilentStaysInTheLevelZeroReport)
{
  using Clock = std::chrono::steady_clock;
  // Used both as the power-digital age limit parameter and in the waits below.
  constexpr auto kAgeLimit = 300ms;
  // Emergency bit 4, active low, age limit 300 ms, heartbeat every 50 ms. The infofaker node spins
  // on the business executor so that its reports reach the probe.
  ASSERT_NO_FATAL_FAILURE(start_business({{"bottom_compat_power_emergency_bit", int64_t{4}},
      {"bottom_compat_power_emergency_active_low", true},
      {"bottom_compat_power_digital_max_age_ms", int64_t{kAgeLimit.count()}},
      {"bottom_compat_robot_info_heartbeat_publish_period_ms", int64_t{50}}},
    std::make_shared<infofaker::RobotInfoUpdateFakerNode>()));
  // A first report without a stop confirms the chain works before any stop is applied.
  ASSERT_TRUE(level_zero_arrives(0, [](const LevelZero & r) {return !r.emergency_stop;}));

  auto request = std::make_shared<CanBridgeNode::EmergencyControl::Request>();
  request->stop = true;
  const auto stopped = call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
  ASSERT_TRUE(stopped && stopped->success);
  // The software stop counts only once all three boards report Emergency.
  ASSERT_TRUE(every_board_is(NodeState::Emergency));
  const std::size_t held = level_zero_reports().size();
  const auto held_at = Clock::now();
  // Waits for a report more than 2 × 300 = 600 ms after the stop took hold. Every report from held
  // on must then show no emergency stop.
  ASSERT_TRUE(level_zero_arrives(held,
    [&](const LevelZero & r) {return r.time > held_at + 2 * kAgeLimit;}));
  const auto during_software_stop = level_zero_reports();
  for (std::size_t i = held; i < during_software_stop.size(); ++i) {
    EXPECT_FALSE(during_software_stop[i].emergency_stop) << "report " << i;
  }
  request->stop = false;
  const auto recovered = call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
  ASSERT_TRUE(recovered && recovered->success) << (recovered ? recovered->message : "");
  // Boards must be back to Working before the input press, so the reports that follow reflect only
  // the input.
  ASSERT_TRUE(every_board_is(NodeState::Working));

  const std::size_t before_press = level_zero_reports().size();
  // 0x80 leaves bit 4 clear, which with active low counts as pressed.
  sim_node("power_board")->write(0x2000, 1, {0x80});  // emergency input low
  ASSERT_TRUE(level_zero_arrives(before_press, [](const LevelZero & r) {return r.emergency_stop;}));
  std::size_t pressed = before_press;
  // Finds the first pressed report in one snapshot. The loop ends because level_zero_arrives has
  // just found such a report at or after before_press.
  for (const auto after_press = level_zero_reports(); !after_press[pressed].emergency_stop;) {
    ++pressed;
  }
  // The board goes silent while its input still reads pressed.
  sim_node("power_board")->drop_out();
  const auto silent_at = Clock::now();
  // Waits up to 10 s for a report more than 300 + 1000 = 1300 ms after the silence began, well
  // past the age limit.
  ASSERT_TRUE(level_zero_arrives(pressed,
    [&](const LevelZero & r) {return r.time > silent_at + kAgeLimit + 1000ms;}, 10000ms));
  const auto reports = level_zero_reports();
  // Every report from the first pressed one on must still show the stop, including those after the
  // board's data has aged out.
  for (std::size_t i = pressed; i < reports.size(); ++i) {
    EXPECT_TRUE(reports[i].emergency_stop) << "report " << i << ", " <<
      std::chrono::duration_cast<std::chrono::milliseconds>(reports[i].time - silent_at).count() <<
      " ms after the board fell silent";
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
