// Arm-tools ROS interfaces on the rclcpp stand-in: the entities, tool-status
// aggregation, camera-mask states, the CtrlTool answers, outcome logging and
// the callback groups on a multi-threaded executor.
#include <gtest/gtest.h>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>

#include "support/background_spin.hpp"
#include "support/device_record.hpp"
#include "support/eventually.hpp"
#include "support/recording_gateway.hpp"

#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_interfaces.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using velmarin_can_bridge::DeviceData;
using velmarin_can_bridge::DeviceFieldValue;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolsInterfaces;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolsResult;
using velmarin_can_bridge::test_support::RecordingGateway;
using ToolStatus = velmarin_protocol::msg::ToolStatus;
using CtrlTool = velmarin_protocol::srv::CtrlTool;
using BoolMsg = std_msgs::msg::Bool;

using velmarin_can_bridge::test_support::record;

/// Collects what arrives on one topic.
template<typename MsgT>
struct Collector
{
  // Subscribes with depth 20 and stores each message under the mutex, so count can be read at any
  // time.
  Collector(rclcpp::Node & node, const std::string & topic)
  {
    sub = node.create_subscription<MsgT>(topic, rclcpp::QoS(20), [this](const MsgT & msg) {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(msg);
      });
  }

  // count takes the lock too; received is read directly only after deliver has returned.
  size_t count()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }

  std::mutex mutex;
  std::vector<MsgT> received;
  typename rclcpp::Subscription<MsgT>::SharedPtr sub;
};

// Shares one RecordingGateway between the interfaces and the assertions for the whole test; each
// test calls build to create the nodes.
class ArmToolsInterfacesTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    rclcpp::shutdown();  // a fixture that shares one context may have left it up
    rclcpp::init(0, nullptr);
  }

  // Teardown goes from the executor that spins the probe, through the collectors and the
  // interfaces built on *node, to the nodes themselves, and only then shuts rclcpp down.
  void TearDown() override
  {
    executor.reset();
    tool_status.reset();
    mask_status.reset();
    interfaces.reset();
    probe.reset();
    node.reset();
    rclcpp::shutdown();
  }

  // Only the probe is added to the single-threaded executor, so the interfaces' own subscriptions
  // and services run only in tests that add node or spin it elsewhere. Published status reaches
  // the collectors through deliver.
  void build(std::vector<rclcpp::Parameter> overrides = {})
  {
    node = std::make_shared<rclcpp::Node>(
      "can_bridge_business", rclcpp::NodeOptions().parameter_overrides(std::move(overrides)));
    interfaces = std::make_unique<ArmToolsInterfaces>(*node, gateway);
    probe = std::make_shared<rclcpp::Node>("arm_tools_probe");
    tool_status = std::make_unique<Collector<ToolStatus>>(*probe, "/robot/tool_status_topic");
    mask_status = std::make_unique<Collector<BoolMsg>>(*probe, "/robot/camera_mask_status");
    executor = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor->add_node(probe);
  }

  /// Delivers what is pending to the probe.
  void deliver() {executor->spin_some();}

  std::shared_ptr<RecordingGateway> gateway = std::make_shared<RecordingGateway>();
  std::shared_ptr<rclcpp::Node> node;
  std::unique_ptr<ArmToolsInterfaces> interfaces;
  std::shared_ptr<rclcpp::Node> probe;
  std::unique_ptr<Collector<ToolStatus>> tool_status;
  std::unique_ptr<Collector<BoolMsg>> mask_status;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor;
};

// The ten command topics the enabled interfaces subscribe to, with one subscription each.
const std::vector<std::string> kCommandTopics = {
  "/robot/servo_motor_ctrl_topic", "/robot/servo_ctrl_topic_new", "/robot/servo0_ctrl_topic",
  "/robot/servo1_ctrl_topic", "/robot/servo_torque_ctrl_topic",
  "/robot/servo1_position_max_ctrl_topic", "/robot/fill_light_ctrl_topic",
  "/robot/grasp_enable_topic", "/robot/tool_motor_query", "/robot/camera_mask_ctrl"};

// Fourteen is the two status publishers, the ten command subscriptions and the two services,
// ctrl_tool and servo_query.
TEST_F(ArmToolsInterfacesTest, EnabledCreatesTheFourteenEntities)
{
  rclcpp::testing::LogCapture capture;
  build();
  EXPECT_EQ(node->count_publishers("/robot/tool_status_topic"), 1u);
  EXPECT_EQ(node->count_publishers("/robot/camera_mask_status"), 1u);
  for (const auto & topic : kCommandTopics) {
    EXPECT_EQ(node->count_subscribers(topic), 1u) << topic;
  }
  auto ctrl = probe->create_client<CtrlTool>("/robot/ctrl_tool_service");
  auto query = probe->create_client<std_srvs::srv::SetBool>("/robot/servo_query_service");
  EXPECT_TRUE(ctrl->service_is_ready());
  EXPECT_TRUE(query->service_is_ready());
  EXPECT_TRUE(capture.contains("event=interfaces_ready"));
}

// A disabled build creates none of the fourteen entities, drops device data without publishing or
// calling the gateway, and logs its disabled notice once.
TEST_F(ArmToolsInterfacesTest, DisabledCreatesNothingAndIgnoresDeviceData)
{
  rclcpp::testing::LogCapture capture;
  build({{"arm_tools_enabled", false}});
  EXPECT_EQ(node->count_publishers("/robot/tool_status_topic"), 0u);
  EXPECT_EQ(node->count_publishers("/robot/camera_mask_status"), 0u);
  for (const auto & topic : kCommandTopics) {
    EXPECT_EQ(node->count_subscribers(topic), 0u) << topic;
  }
  auto ctrl = probe->create_client<CtrlTool>("/robot/ctrl_tool_service");
  EXPECT_FALSE(ctrl->service_is_ready());
  interfaces->on_device_data(record("servo", {{"servo1_position", int64_t{228}},
      {"position_actual", int64_t{1}}, {"velocity_actual", int64_t{1}},
      {"di_value", int64_t{1}}}));
  EXPECT_FALSE(interfaces->update_status_aggregation(record("motor", {{"x", int64_t{1}}})));
  EXPECT_TRUE(gateway->calls().empty());
  size_t disabled_lines = 0;
  for (const auto & message : capture.messages()) {
    disabled_lines += message.find("event=interfaces_disabled") != std::string::npos;
  }
  EXPECT_EQ(disabled_lines, 1u);
}

// With the default required fields position_actual, velocity_actual and di_value, a tool status is
// published only once each of them has arrived in some record since the last publish. The gateway
// cache is seeded with the same values the records carry.
TEST_F(ArmToolsInterfacesTest, AToolStatusNeedsEveryRequiredFieldSinceTheLastOne)
{
  build();
  gateway->set_device_data(record("digital_in", {{"di_value", int64_t{3}}}));
  gateway->set_device_data(
    record("motor", {{"position_actual", int64_t{120}}, {"velocity_actual", int64_t{7}}}));
  const auto motor = record("motor", {{"position_actual", int64_t{120}},
      {"velocity_actual", int64_t{7}}});
  const auto digital = record("digital_in", {{"di_value", int64_t{3}}});

  interfaces->on_device_data(motor);
  deliver();
  EXPECT_EQ(tool_status->count(), 0u);
  interfaces->on_device_data(digital);
  deliver();
  ASSERT_EQ(tool_status->count(), 1u);
  // With the default mask 7 and the identity map, di_value 3 is reported as tool type 3.
  EXPECT_EQ(tool_status->received[0].tool_type, 3);
  EXPECT_EQ(tool_status->received[0].position, 120.0);
  EXPECT_NE(tool_status->received[0].header.stamp.sec, 0);  // stamped by the publisher

  // In the second round, two motor records followed by the digital one give one more status, not
  // two.
  interfaces->on_device_data(motor);
  interfaces->on_device_data(motor);  // a repeat before the set is complete changes nothing
  interfaces->on_device_data(digital);
  deliver();
  EXPECT_EQ(tool_status->count(), 2u);

  // Other boards and empty records never count.
  interfaces->on_device_data(record("motor", {{"position_actual", int64_t{1}},
      {"velocity_actual", int64_t{1}}, {"di_value", int64_t{1}}}, "power_board"));
  interfaces->on_device_data(record("motor", {}));
  deliver();
  EXPECT_EQ(tool_status->count(), 2u);

  // One record holding all three publishes at once.
  interfaces->on_device_data(record("system", {{"position_actual", int64_t{1}},
      {"velocity_actual", int64_t{1}}, {"di_value", int64_t{1}}}));
  deliver();
  EXPECT_EQ(tool_status->count(), 3u);
}

// An empty required list makes every non-empty tools-board record publish, provided the gateway
// cache holds data. Here the record sent before seeding publishes nothing, the next two publish,
// and the empty record does not, for a total of 2.
TEST_F(ArmToolsInterfacesTest, AnEmptyRequiredListPublishesForEveryToolsBoardRecord)
{
  build({{"arm_tools_tool_status_required_fields", std::vector<std::string>{}}});
  const auto fill = record("fill_light", {{"brightness", int64_t{40}}});
  interfaces->on_device_data(fill);  // no data in the cache yet: not valid, nothing published
  deliver();
  EXPECT_EQ(tool_status->count(), 0u);
  gateway->set_device_data(fill);
  interfaces->on_device_data(fill);
  deliver();
  interfaces->on_device_data(fill);
  deliver();
  // An empty record does not publish, even with no required fields.
  interfaces->on_device_data(record("fill_light", {}));
  deliver();
  EXPECT_EQ(tool_status->count(), 2u);
}

// Every servo1_position record publishes the mask state, repeats included. 228 and 248 read as
// closed and 249 as open, so for the default angles and tolerance the closed/open border lies
// between 248 and 249.
TEST_F(ArmToolsInterfacesTest, CameraMaskStateIsPublishedForEveryServo1Record)
{
  build();
  struct Case
  {
    int64_t position;
    bool closed;
  };
  size_t expected = 0;
  for (const Case c : {Case{228, true}, Case{249, false}, Case{248, true}}) {
    const auto servo = record("servo", {{"servo1_position", c.position}});
    gateway->set_device_data(servo);
    for (int twice = 0; twice < 2; ++twice) {
      interfaces->on_device_data(servo);
      deliver();  // the system-default publisher keeps only the latest message
    }
    expected += 2;
    // Each case adds two messages, so six have arrived after the three cases.
    ASSERT_EQ(mask_status->count(), expected) << c.position;
    EXPECT_EQ(mask_status->received[expected - 1].data, c.closed) << c.position;
    EXPECT_EQ(mask_status->received[expected - 2].data, c.closed) << c.position;
  }
  // Another board's servo1_position publishes nothing.
  interfaces->on_device_data(record("servo", {{"servo1_position", int64_t{228}}}, "power_board"));
  deliver();
  EXPECT_EQ(mask_status->count(), expected);
  EXPECT_TRUE(gateway->calls().empty());
}

// Kind 1 with sub-code 0 answers the tool type from the cached di_value 3. Kind 0 is refused as an
// unsupported passthrough, and kind 2 or sub-code 5 gets the generic refusal with result -1.
TEST_F(ArmToolsInterfacesTest, CtrlToolAnswers)
{
  build();
  gateway->set_device_data(record("digital_in", {{"di_value", int64_t{3}}}));
  struct Case
  {
    int32_t kind;
    int32_t sub_code;
    int32_t result;
    std::string message;
  };
  const std::vector<Case> cases = {
    {1, 0, 0, "tool_type: 3"},
    {0, 0, -1, "raw datas passthrough is not supported by CanBridge"},
    {2, 0, -1, "unsupported ctrl_tool request"},
    {1, 5, -1, "unsupported ctrl_tool request"},
  };
  for (const auto & c : cases) {
    auto request = std::make_shared<CtrlTool::Request>();
    request->kind = c.kind;
    request->sub_code = c.sub_code;
    auto response = std::make_shared<CtrlTool::Response>();
    interfaces->on_ctrl_tool(request, response);
    EXPECT_EQ(response->result, c.result) << c.kind << "/" << c.sub_code;
    EXPECT_EQ(response->message, c.message) << c.kind << "/" << c.sub_code;
  }
}

// No device data is cached, so the tool type is the configured unknown value -1, printed as the
// 32-bit unsigned 4294967295 (2^32 - 1).
TEST_F(ArmToolsInterfacesTest, ANegativeToolTypeReadsAsUnsigned)
{
  build({{"arm_tools_tool_id_unknown", int64_t{-1}}});
  auto request = std::make_shared<CtrlTool::Request>();
  request->kind = 1;
  auto response = std::make_shared<CtrlTool::Response>();
  interfaces->on_ctrl_tool(request, response);
  EXPECT_EQ(response->message, "tool_type: 4294967295");
}

// Adding node lets the single-threaded executor run the service while it waits on the future. The
// three scripted reads answer in order; read little-endian, 0x0C,0x00 is 12 and 0x96,0x00 is 150,
// the vel and current in the reply.
TEST_F(ArmToolsInterfacesTest, ServicesAnswerThroughTheNode)
{
  build();
  gateway->script("servo", "read", {true, {0x00, 0x04, 0x00, 0x00}, "OK"});
  gateway->script("servo", "read", {true, {0x0C, 0x00}, "OK"});
  gateway->script("servo", "read", {true, {0x96, 0x00}, "OK"});
  executor->add_node(node);
  auto query = probe->create_client<std_srvs::srv::SetBool>("/robot/servo_query_service");
  auto future = query->async_send_request(std::make_shared<std_srvs::srv::SetBool::Request>());
  ASSERT_EQ(executor->spin_until_future_complete(future, 3s), rclcpp::FutureReturnCode::SUCCESS);
  const auto response = future.get();
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "pos: 90.00\nvel: 12.000\ncurrent: 150.0\nvoltage: 0.0\ntemperature: 0.0");

  // Once reads fail, the reply is unsuccessful and names the object 0x6102 together with the
  // gateway's text.
  gateway->fail("servo", "read", "no answer");
  future = query->async_send_request(std::make_shared<std_srvs::srv::SetBool::Request>());
  ASSERT_EQ(executor->spin_until_future_complete(future, 3s), rclcpp::FutureReturnCode::SUCCESS);
  const auto failed = future.get();
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->message, "SDO read 0x6102 failed: no answer");
}

// With bilingual logging on and the level at Debug, success and failure each give a Chinese and an
// English line. The grasp success gives one plain line at Debug, and the servo-torque success with
// an empty message gives none: 2+2+1+0+2+2 = 9 lines.
TEST_F(ArmToolsInterfacesTest, OutcomeLines)
{
  build({{"can_bridge_bilingual_logging_enabled", true}});
  node->get_logger().set_level(rclcpp::Logger::Level::Debug);
  rclcpp::testing::LogCapture capture;
  interfaces->log_result("servo control", {true, "servo0 angle command: 90 deg -> target 1024"});
  interfaces->log_result("motor control", {true, "motor enabled"});
  interfaces->log_result("grasp", {true, "grasp command completed"});
  interfaces->log_result("servo torque", {true, ""});
  interfaces->log_result("servo1 control", {false, "servo angle out of range"});
  interfaces->log_result("camera mask", {false, ""});
  const std::vector<std::string> expected = {
    "[末端工具板] lang=zh event=operation_succeeded operation=\"servo control\" "
    "message=\"servo0 angle command: 90 deg -> target 1024\" "
    "末端工具板 操作成功：servo0 angle command: 90 deg -> target 1024。",
    "[arm_tools] lang=en event=operation_succeeded operation=\"servo control\" "
    "message=\"servo0 angle command: 90 deg -> target 1024\" "
    "arm_tools operation succeeded: servo0 angle command: 90 deg -> target 1024.",
    "[末端工具板] lang=zh event=operation_succeeded operation=\"motor control\" "
    "message=\"motor enabled\" 末端工具板 操作成功：motor enabled。",
    "[arm_tools] lang=en event=operation_succeeded operation=\"motor control\" "
    "message=\"motor enabled\" arm_tools operation succeeded: motor enabled.",
    "arm_tools grasp: grasp command completed",
    "[末端工具板] lang=zh event=operation_failed operation=\"servo1 control\" "
    "reason=\"servo angle out of range\" 末端工具板 操作失败：servo angle out of range。",
    "[arm_tools] lang=en event=operation_failed operation=\"servo1 control\" "
    "reason=\"servo angle out of range\" arm_tools operation failed: servo angle out of range.",
    "[末端工具板] lang=zh event=operation_failed operation=\"camera mask\" reason=\"\" "
    "末端工具板 操作失败：。",
    "[arm_tools] lang=en event=operation_failed operation=\"camera mask\" reason=\"\" "
    "arm_tools operation failed: .",
  };
  EXPECT_EQ(capture.messages(), expected);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), expected.size());
  // Index 4 is the grasp line, and index 5 is the first failure line, logged as a warning.
  EXPECT_EQ(lines[4].level, rclcpp::Logger::Level::Debug);
  EXPECT_EQ(lines[5].level, rclcpp::Logger::Level::Warn);
  // The level is put back so that later tests log at Info again.
  node->get_logger().set_level(rclcpp::Logger::Level::Info);
}

// Only the node's subscriptions make these lines. 101 is outside the fill-light percent range, so
// it is logged as a failed operation without reaching the gateway, and false on the motor-query
// topic logs nothing. Bilingual logging is off, so only the Chinese lines appear.
TEST_F(ArmToolsInterfacesTest, CommandsFromTopicsAreLogged)
{
  build();
  executor->add_node(node);
  auto fill = probe->create_publisher<std_msgs::msg::Int32>("/robot/fill_light_ctrl_topic", 10);
  auto query = probe->create_publisher<BoolMsg>("/robot/tool_motor_query", 10);
  rclcpp::testing::LogCapture capture;
  std_msgs::msg::Int32 value;
  value.data = 101;
  fill->publish(value);
  BoolMsg no;
  no.data = false;
  query->publish(no);
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (capture.messages().size() < 2 && std::chrono::steady_clock::now() < end) {
    executor->spin_once(10ms);
  }
  executor->spin_some();  // the query's false, if it were handled, would show now
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  // The received line carries a time field t= whose value changes, so only its prefix and its
  // trailing text are compared.
  EXPECT_EQ(messages[0].rfind("[末端工具板] lang=zh event=fill_light_cmd action=open data=101 t=", 0), 0u)
    << messages[0];
  EXPECT_NE(messages[0].find(" 收到请求，打开顶部补光灯。"), std::string::npos);
  EXPECT_EQ(
    messages[1],
    "[末端工具板] lang=zh event=operation_failed operation=\"fill light\" "
    "reason=\"fill light percent out of range\" 末端工具板 操作失败：fill light percent out of range。");
  EXPECT_TRUE(gateway->calls().empty());
}

// On a four-thread executor, a grasp blocked in its first gateway call must not hold up the servo
// and fill-light topics.
TEST_F(ArmToolsInterfacesTest, OtherTopicsRunWhileAGraspWaits)
{
  build({{"tool_grasp_open_delay_ms", int64_t{0}}, {"tool_grasp_sleep_ms", int64_t{0}}});
  rclcpp::executors::MultiThreadedExecutor mt(rclcpp::ExecutorOptions(), 4);
  mt.add_node(node);
  velmarin_can_bridge::test_support::BackgroundSpin spinner(mt);

  auto grasp = probe->create_publisher<BoolMsg>("/robot/grasp_enable_topic", 10);
  auto servo = probe->create_publisher<std_msgs::msg::Float32>("/robot/servo0_ctrl_topic", 10);
  auto fill = probe->create_publisher<std_msgs::msg::Int32>("/robot/fill_light_ctrl_topic", 10);

  gateway->hold("motor", "enable");  // the grasp stays in its first operation
  BoolMsg on;
  on.data = true;
  grasp->publish(on);
  // wait_call returns once enable has been reached, so the grasp is known to be blocked there.
  ASSERT_TRUE(gateway->wait_call("motor", "enable"));

  // Each topic runs its commands on its own queue: neither the light nor the
  // servo waits behind the grasp.
  std_msgs::msg::Float32 angle;
  angle.data = 90.0F;
  servo->publish(angle);
  std_msgs::msg::Int32 light;
  light.data = 40;
  fill->publish(light);
  EXPECT_TRUE(gateway->wait_call("fill_light", "set_brightness"));
  EXPECT_TRUE(gateway->wait_calls(4));  // enable, light, two servo writes
  // With zero wait, this checks that the grasp's next step has not run while enable is held.
  EXPECT_FALSE(gateway->wait_call("motor", "set_target", 0ms));

  gateway->release();
  EXPECT_TRUE(gateway->wait_calls(6));  // and the grasp's two targets
  spinner.stop();

  const auto calls = gateway->calls();
  std::vector<std::string> order;
  for (const auto & call : calls) {
    order.push_back(call.device + "/" + call.operation);
  }
  ASSERT_EQ(order.size(), 6u);
  // The light and the two servo writes run concurrently, so positions 1 to 3 are sorted before
  // comparing. The held enable comes first and the grasp's two targets last.
  std::sort(order.begin() + 1, order.begin() + 4);
  const std::vector<std::string> expected = {
    "motor/enable", "fill_light/set_brightness", "servo/write", "servo/write",
    "motor/set_target", "motor/set_target"};
  EXPECT_EQ(order, expected);
}

}  // namespace

namespace
{

// A grasp whose waits are at their longest, cut by the program's stop: the
// executor's spin ends at once, and the motor is set to velocity 0 before the
// interfaces are gone, whether the stop came while the motor ran or in the
// pause after.
TEST_F(ArmToolsInterfacesTest, TheLongestGraspWaitsEndAtShutdownWithTheMotorStopped)
{
  using velmarin_can_bridge::testing::kPatience;
  // Each case sets where the stop falls, how many gateway calls come before it, and the failure
  // text expected in the log.
  const struct
  {
    const char * name;
    int64_t open_delay_ms;
    size_t calls_before_the_stop;
    const char * failure;  // null: the grasp succeeds
  } cases[] = {
    {"while the motor runs", 3600000, 2, "grasp cut short: the program is stopping"},
    {"in the pause after", 0, 3, nullptr},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case shut the context down, so it is brought up again.
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr);
    }
    // The calls of the previous case are dropped, so each case compares only its own three.
    gateway->clear();
    rclcpp::testing::LogCapture capture;
    build({{"tool_grasp_open_delay_ms", c.open_delay_ms},
        {"tool_grasp_sleep_ms", int64_t{3600000}}});
    rclcpp::executors::MultiThreadedExecutor mt(rclcpp::ExecutorOptions(), 2);
    mt.add_node(node);
    // spin blocks until shutdown, so it runs on its own thread, and its future shows whether it
    // ended.
    auto spin = std::async(std::launch::async, [&mt] {mt.spin();});
    auto grasp = probe->create_publisher<BoolMsg>("/robot/grasp_enable_topic", 10);
    BoolMsg on;
    on.data = true;
    grasp->publish(on);
    // An open delay of 3600000 ms is one hour. The first case stops after enable and the first
    // target; with delay 0, the second case has also sent the zero target and sits in the one-hour
    // pause.
    ASSERT_TRUE(gateway->wait_calls(c.calls_before_the_stop, kPatience));

    rclcpp::shutdown();
    ASSERT_EQ(spin.wait_for(kPatience), std::future_status::ready)
      << "the grasp's wait held the executor";
    // The grasp runs on a lane of its own, which ends its command when the
    // interfaces go.
    interfaces.reset();
    // 0x3C,0x00 is 60 little-endian, the default open value; the last target, 0x00,0x00, stops the
    // motor in both cases.
    const std::vector<velmarin_can_bridge::test_support::RecordedOperation> expected = {
      {"tools_board", "motor", "enable", {}},
      {"tools_board", "motor", "set_target", {0x3C, 0x00}},
      {"tools_board", "motor", "set_target", {0x00, 0x00}}};
    EXPECT_EQ(gateway->calls(), expected);
    // Only the case stopped while the motor runs logs a failed operation.
    EXPECT_EQ(capture.contains("event=operation_failed"), c.failure != nullptr);
    if (c.failure != nullptr) {
      EXPECT_TRUE(capture.contains(c.failure));
    }
  }
}

// Two threads feed tools-board records as fast as they can while twenty rounds of servo1, motor
// and fill-light commands run on a three-thread executor.
TEST_F(ArmToolsInterfacesTest, DeviceDataFromTwoThreadsWhileCommandsRun)
{
  build({{"tool_grasp_open_delay_ms", int64_t{0}}, {"tool_grasp_sleep_ms", int64_t{0}}});
  rclcpp::executors::MultiThreadedExecutor mt(rclcpp::ExecutorOptions(), 3);
  mt.add_node(node);
  velmarin_can_bridge::test_support::BackgroundSpin spinner(mt);

  std::atomic<bool> stop{false};
  // Each feeder writes the cache and hands the same record to the interfaces, racing the command
  // threads on both.
  auto feed = [&](const std::string & device, DeviceData record) {
      record.device_name = device;
      while (!stop) {
        gateway->set_device_data(record);
        interfaces->on_device_data(record);
      }
    };
  // The servo record completes the camera-mask input, and together with the motor record's fields
  // it completes the tool-status set.
  std::thread servo_feed(feed, "servo", record("servo", {{"servo1_position", int64_t{228}},
      {"position_actual", int64_t{5}}}));
  std::thread motor_feed(feed, "motor", record("motor", {{"velocity_actual", int64_t{3}},
      {"di_value", int64_t{2}}}));

  auto servo = probe->create_publisher<std_msgs::msg::Float32>("/robot/servo1_ctrl_topic", 50);
  auto motor = probe->create_publisher<std_msgs::msg::Int32>("/robot/servo_motor_ctrl_topic", 50);
  auto fill = probe->create_publisher<std_msgs::msg::Int32>("/robot/fill_light_ctrl_topic", 50);
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    std_msgs::msg::Float32 angle;
    angle.data = static_cast<float>(i);
    servo->publish(angle);
    std_msgs::msg::Int32 value;
    value.data = 100 + i;
    motor->publish(value);
    value.data = i;
    fill->publish(value);
    // One round at a time: the system-default subscriptions keep the latest only.
    ASSERT_TRUE(gateway->wait_calls(static_cast<size_t>(6 * (i + 1)))) << i;
  }
  stop = true;
  servo_feed.join();
  motor_feed.join();
  spinner.stop();
  // The probe was not spun meanwhile, so pending status messages are delivered now, before
  // counting.
  deliver();
  // 6 calls per round over 20 rounds makes exactly 120, with none lost or doubled.
  EXPECT_EQ(gateway->calls().size(), static_cast<size_t>(6 * kRounds));
  EXPECT_GT(tool_status->count(), 0u);
  EXPECT_GT(mask_status->count(), 0u);
}

}  // namespace
