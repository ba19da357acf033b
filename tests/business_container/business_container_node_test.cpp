// The business node: what it builds and logs, the injection text and its
// answers, and the fan-out of device data to the components.
#include <gtest/gtest.h>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/u_int16.hpp>
#include <velmarin_protocol/msg/tool_status.hpp>

#include "support/recording_gateway.hpp"

#include "velmarin_can_bridge/business_layer/business_container_node.hpp"
#include "velmarin_can_bridge/business_layer/simulated_bridge_gateway.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using velmarin_can_bridge::DeviceData;
using velmarin_can_bridge::DeviceFieldValue;
using velmarin_can_bridge::business_layer::BusinessContainerNode;
using velmarin_can_bridge::business_layer::SensorStateCache;
using velmarin_can_bridge::business_layer::SimulatedBridgeGateway;
using velmarin_can_bridge::test_support::RecordingGateway;
using FunctionString = velmarin_protocol::srv::FunctionString;

/// A gateway whose reads of device data fail, so that a component's
/// device-data handler throws.
class FailingReadsGateway : public RecordingGateway
{
public:
  // Every read of device data throws, whatever the board or device.
  std::optional<DeviceData> get_device_data(const std::string &, const std::string &) override
  {
    throw std::runtime_error("cache read failed");
  }
};

class BusinessContainerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // rclcpp::init would fail if a context were still up, hence the shutdown first.
    rclcpp::shutdown();  // a fixture that shares one context may have left it up
    rclcpp::init(0, nullptr);
  }

  void TearDown() override
  {
    // The node is destroyed while its context is still valid, before shutdown.
    node.reset();
    rclcpp::shutdown();
  }

  void build(
    std::vector<rclcpp::Parameter> overrides = {{"business_injection_enabled", true}},
    bool with_cache = true)
  {
    // Every node built here has bottom compat turned off, which is why the construction logs
    // include interfaces_disabled. The default overrides enable injection, and with_cache=false
    // passes a null cache.
    overrides.push_back({"bottom_compat_enabled", false});
    node = std::make_shared<BusinessContainerNode>(
      gateway, with_cache ? cache : nullptr,
      rclcpp::NodeOptions().parameter_overrides(overrides));
  }

  std::pair<bool, std::string> inject(const std::string & text)
  {
    // Calls the service callback directly, with no client or executor, and returns its success
    // flag and message.
    auto request = std::make_shared<FunctionString::Request>();
    request->data = text;
    auto response = std::make_shared<FunctionString::Response>();
    node->on_inject_device_data(request, response);
    return {response->success, response->message};
  }

  // Each test gets a fresh gateway; a test may replace it before build(), as the failing-reads
  // test does.
  std::shared_ptr<RecordingGateway> gateway = std::make_shared<RecordingGateway>();
  std::shared_ptr<SensorStateCache> cache = std::make_shared<SensorStateCache>();
  std::shared_ptr<BusinessContainerNode> node;
};

std::vector<std::string> event_keys(const rclcpp::testing::LogCapture & capture)
{
  std::vector<std::string> keys;
  for (const auto & message : capture.messages()) {
    // Takes the word after " event=" up to the next space. For example, "[business] lang=zh
    // event=injection_ready service=..." yields "injection_ready". 7 is the length of " event=".
    // With no later space, find gives npos and substr takes the rest of the line.
    const auto at = message.find(" event=");
    if (at != std::string::npos) {
      const auto start = at + 7;
      keys.push_back(message.substr(start, message.find(' ', start) - start));
    }
  }
  return keys;
}

TEST_F(BusinessContainerTest, ConstructionLogsInOrder)
{
  {
    rclcpp::testing::LogCapture capture;
    // With bilingual logging, each event is logged twice, zh then en, which gives eight lines for
    // four events.
    build({{"business_injection_enabled", true}, {"can_bridge_bilingual_logging_enabled", true}});
    EXPECT_EQ(
      event_keys(capture),
      (std::vector<std::string>{"interfaces_ready", "interfaces_ready", "interfaces_disabled",
        "interfaces_disabled", "injection_ready", "injection_ready", "container_ready",
        "container_ready"}));
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 8u);
    EXPECT_EQ(messages[0].rfind("[末端工具板] ", 0), 0u);  // arm tools before bottom compat
    EXPECT_EQ(messages[2].rfind("[bottom_compat] ", 0), 0u);
    // After the two arm-tool lines are dropped, [0] and [1] are the bottom-compat lines, [2] and
    // [3] injection_ready, and [4] and [5] container_ready.
    messages.erase(messages.begin(), messages.begin() + 2);
    EXPECT_EQ(
      messages[2],
      "[business] lang=zh event=injection_ready service=/can_bridge_business/inject_device_data "
      "业务数据注入服务就绪：/can_bridge_business/inject_device_data。");
    EXPECT_EQ(
      messages[3],
      "[business] lang=en event=injection_ready service=/can_bridge_business/inject_device_data "
      "business data injection service ready: /can_bridge_business/inject_device_data.");
    EXPECT_EQ(messages[4], "[business] lang=zh event=container_ready BusinessContainerNode 就绪。");
    EXPECT_EQ(messages[5], "[business] lang=en event=container_ready BusinessContainerNode ready.");
    EXPECT_NE(node->injection_service(), nullptr);
  }
  {
    rclcpp::testing::LogCapture capture;
    // Without bilingual logging, each event is logged once, and the single line is the zh one.
    build({});
    EXPECT_EQ(
      event_keys(capture),
      (std::vector<std::string>{"interfaces_ready", "interfaces_disabled", "injection_disabled",
        "container_ready"}));
    EXPECT_EQ(capture.messages()[2],
      "[business] lang=zh event=injection_disabled 业务数据注入服务已禁用。");
  }
  {
    rclcpp::testing::LogCapture capture;
    build({{"business_injection_enabled", true}}, false);
    EXPECT_EQ(
      event_keys(capture),
      (std::vector<std::string>{"interfaces_ready", "interfaces_disabled", "injection_null_cache",
        "container_ready"}));
    // A null cache is reported at Warn level.
    EXPECT_EQ(capture.lines()[2].level, rclcpp::Logger::Level::Warn);
    EXPECT_EQ(capture.messages()[2],
      "[business] lang=zh event=injection_null_cache 收到数据注入请求但 SensorStateCache 为空。");
  }
}

TEST_F(BusinessContainerTest, DefaultParametersBuildEveryComponent)
{
  rclcpp::testing::LogCapture capture;
  // Built without build(), so bottom compat keeps its default. The absence of interfaces_disabled
  // shows that it is enabled by default, while injection is off by default.
  node = std::make_shared<BusinessContainerNode>(gateway, cache, rclcpp::NodeOptions());
  EXPECT_NE(node->arm_tools()->orchestrator(), nullptr);
  EXPECT_EQ(node->count_subscribers("/robot/power_board/arm_power"), 1u);
  EXPECT_EQ(node->count_subscribers("/robot/servo1_ctrl_topic"), 1u);
  EXPECT_EQ(node->injection_service(), nullptr);
  EXPECT_FALSE(capture.contains("event=interfaces_disabled"));
  EXPECT_TRUE(capture.contains("event=container_ready"));
  EXPECT_FALSE(node->get_parameter("business_injection_enabled").as_bool());
  EXPECT_EQ(node->get_parameter("business_injection_service_name").as_string(),
    "/can_bridge_business/inject_device_data");
}

// The command subscriptions use the system-default QoS, which is reliable:
// a best-effort publisher (sensor data) reaches none of them, a reliable one
// each.
TEST_F(BusinessContainerTest, CommandSubscriptionsAreReliable)
{
  build();
  auto probe = std::make_shared<rclcpp::Node>("qos_probe");
  // Each call creates fresh publishers of the message's type and counts the subscriptions that
  // match each QoS. The pair {best-effort count, reliable count} must equal {0, 1}.
  const auto reach = [&probe](auto message, const std::string & topic) {
      using Message = decltype(message);
      auto best_effort = probe->create_publisher<Message>(topic, rclcpp::SensorDataQoS());
      auto reliable = probe->create_publisher<Message>(topic, rclcpp::QoS(10).reliable());
      return std::make_pair(
        best_effort->get_subscription_count(), reliable->get_subscription_count());
    };
  const std::pair<size_t, size_t> reliable_only{0u, 1u};
  for (const char * topic : {"/robot/power_board/arm_power", "/robot/power_board/tool_power",
      "/robot/power_board/chassis_power", "/robot/grasp_enable_topic", "/robot/tool_motor_query",
      "/robot/camera_mask_ctrl"})
  {
    EXPECT_EQ(reach(std_msgs::msg::Bool(), topic), reliable_only) << topic;
  }
  for (const char * topic : {"/robot/servo_motor_ctrl_topic", "/robot/fill_light_ctrl_topic"}) {
    EXPECT_EQ(reach(std_msgs::msg::Int32(), topic), reliable_only) << topic;
  }
  for (const char * topic : {"/robot/servo_ctrl_topic_new", "/robot/servo0_ctrl_topic",
      "/robot/servo1_ctrl_topic"})
  {
    EXPECT_EQ(reach(std_msgs::msg::Float32(), topic), reliable_only) << topic;
  }
  for (const char * topic : {"/robot/servo_torque_ctrl_topic",
      "/robot/servo1_position_max_ctrl_topic"})
  {
    EXPECT_EQ(reach(std_msgs::msg::UInt16(), topic), reliable_only) << topic;
  }
}

TEST_F(BusinessContainerTest, TheServiceExistsOnlyWhenEnabledWithACache)
{
  struct Case
  {
    bool enabled;
    bool with_cache;
    bool service;
  };
  // Each case gives enabled, with_cache and whether the service is expected; only enabled plus a
  // cache yields a service.
  for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false},
      Case{false, false, false}})
  {
    build({{"business_injection_enabled", c.enabled}}, c.with_cache);
    EXPECT_EQ(node->injection_service() != nullptr, c.service) << c.enabled << c.with_cache;
    auto client = node->create_client<FunctionString>("/can_bridge_business/inject_device_data");
    EXPECT_EQ(client->service_is_ready(), c.service) << c.enabled << c.with_cache;
    // The client and node are destroyed before the next iteration, so each readiness check sees
    // only the node built in that iteration.
    client.reset();
    node.reset();
  }
  // A configured name is used.
  build({{"business_injection_enabled", true},
      {"business_injection_service_name", std::string("/sim/inject")}});
  EXPECT_TRUE(node->create_client<FunctionString>("/sim/inject")->service_is_ready());
}

TEST_F(BusinessContainerTest, InjectionWithoutACacheIsRefused)
{
  build({{"business_injection_enabled", true}}, false);
  DeviceData data;
  data.board_name = "tools_board";
  data.device_name = "motor";
  try {
    // A direct call throws instead of answering, and the exception's text names the missing cache.
    node->inject_device_data(data);
    FAIL() << "no exception";
  } catch (const std::runtime_error & e) {
    EXPECT_STREQ(e.what(), "SensorStateCache is not available");
  }
}

TEST_F(BusinessContainerTest, InjectionTexts)
{
  build();
  struct Case
  {
    const char * name;
    std::string text;
    bool ok;
    std::string message;  // empty for a failure: any library text
  };
  // An empty expected message means the parser's own error text is accepted as long as it is
  // non-empty. The "null board name" case is stored under the text "null", while a null field
  // value is refused as not scalar.
  const std::vector<Case> cases = {
    {"empty text", "", false, "injection payload must be a map"},
    {"a sequence", "[1, 2]", false, "injection payload must be a map"},
    {"a scalar", "hello", false, "injection payload must be a map"},
    {"syntax error", "{board_name: [", false, ""},
    {"json", R"({"board_name": "tools_board", "device_name": "motor", "fields": {"a": 5}})", true,
      "injected tools_board/motor fields=1"},
    {"null board name", "board_name: null\ndevice_name: d\nfields: {a: 1}", true,
      "injected null/d fields=1"},
    {"typed values", "board_name: b\ndevice_name: typed\nfields: {i: 10, d: 1.5, t: true, s: auto}",
      true, "injected b/typed fields=4"},
    {"no board name", "device_name: d\nfields: {a: 1}", false, "board_name is required"},
    {"board name not scalar", "board_name: [x]\ndevice_name: d\nfields: {a: 1}", false,
      "board_name is required"},
    {"empty device name", "board_name: b\ndevice_name: ''\nfields: {a: 1}", false,
      "device_name is required"},
    {"no fields", "board_name: b\ndevice_name: d", false, "fields map is required"},
    {"fields not a map", "board_name: b\ndevice_name: d\nfields: [1]", false,
      "fields map is required"},
    {"null value", "board_name: b\ndevice_name: d\nfields: {a: 1, gone: null}", false,
      "field 'gone' must be scalar"},
    {"map value", "board_name: b\ndevice_name: d\nfields: {m: {x: 1}}", false,
      "field 'm' must be scalar"},
    {"sequence value", "board_name: b\ndevice_name: d\nfields: {q: [1]}", false,
      "field 'q' must be scalar"},
    {"empty key", "board_name: b\ndevice_name: d\nfields: {'': 1}", false,
      "field name must not be empty"},
    {"map key", "board_name: b\ndevice_name: d\nfields: {{k: 1}: 1}", false, ""},
    {"empty fields map", "board_name: b\ndevice_name: empty\nfields: {}", true,
      "injected b/empty fields=0"},
  };
  for (const auto & c : cases) {
    const auto [ok, message] = inject(c.text);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
    } else {
      EXPECT_FALSE(message.empty()) << c.name;
    }
  }
  // Shows the value conversions: integers become int64, floats become double, true becomes int64
  // 1, and other text is kept as a string.
  const auto typed = cache->get("b", "typed");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->fields.at("i"), DeviceFieldValue(int64_t{10}));
  EXPECT_EQ(typed->fields.at("d"), DeviceFieldValue(1.5));
  EXPECT_EQ(typed->fields.at("t"), DeviceFieldValue(int64_t{1}));
  EXPECT_EQ(typed->fields.at("s"), DeviceFieldValue(std::string("auto")));
  EXPECT_TRUE(cache->get("null", "d").has_value());
  EXPECT_FALSE(cache->get("b", "d").has_value());  // nothing of a failed parse is stored
}

TEST_F(BusinessContainerTest, ScalarForms)
{
  build();
  // A numeric board_name is kept as the text "12". Hex and octal integers are decoded, and off
  // becomes 0. The count of 8 counts the duplicated key once: hex, oct, neg, no, inf, nan, word
  // and dup.
  const DeviceData data = node->parse_injected_device_data(
    "board_name: 12\ndevice_name: d\ndevice_type: servo\n"
    "fields: {hex: 0x10, oct: 010, neg: -3, no: off, inf: .inf, nan: .NaN, word: 'yes please',"
    " dup: 1, dup: 2}");
  EXPECT_EQ(data.board_name, "12");
  EXPECT_EQ(data.device_type, "servo");
  EXPECT_EQ(data.fields.at("hex"), DeviceFieldValue(int64_t{16}));
  EXPECT_EQ(data.fields.at("oct"), DeviceFieldValue(int64_t{8}));
  EXPECT_EQ(data.fields.at("neg"), DeviceFieldValue(int64_t{-3}));
  EXPECT_EQ(data.fields.at("no"), DeviceFieldValue(int64_t{0}));
  EXPECT_TRUE(std::isinf(std::get<double>(data.fields.at("inf"))));
  EXPECT_TRUE(std::isnan(std::get<double>(data.fields.at("nan"))));
  EXPECT_EQ(data.fields.at("word"), DeviceFieldValue(std::string("yes please")));
  EXPECT_EQ(data.fields.at("dup"), DeviceFieldValue(int64_t{2}));  // the later one wins
  EXPECT_EQ(data.fields.size(), 8u);
  // Without device_type, the type is empty.
  EXPECT_EQ(
    node->parse_injected_device_data("{board_name: b, device_name: d, fields: {a: 1}}").device_type,
    "");
}

TEST_F(BusinessContainerTest, TimestampsAreKeptWhenPositiveElseTheNodeClock)
{
  build();
  const std::string head = "board_name: b\ndevice_name: d\nfields: {a: 1}\n";
  EXPECT_EQ(node->parse_injected_device_data(head + "timestamp_ns: 123456789").timestamp_ns,
    123456789);
  // A missing, zero, negative, non-numeric, fractional or sequence timestamp falls back to the
  // node clock. The test checks this by bracketing the result between two now() readings.
  for (const std::string stamp : {"", "timestamp_ns: 0", "timestamp_ns: -5",
      "timestamp_ns: soon", "timestamp_ns: 1.5", "timestamp_ns: [1]"})
  {
    const int64_t before = node->now().nanoseconds();
    const int64_t got = node->parse_injected_device_data(head + stamp).timestamp_ns;
    EXPECT_GE(got, before) << stamp;
    EXPECT_LE(got, node->now().nanoseconds()) << stamp;
  }
}

TEST_F(BusinessContainerTest, AnswersAndLogLines)
{
  build({{"business_injection_enabled", true}, {"can_bridge_bilingual_logging_enabled", true}});
  // The capture starts after build(), so construction lines are excluded and exactly the four
  // injection lines are expected.
  rclcpp::testing::LogCapture capture;
  EXPECT_TRUE(inject("{board_name: b, device_name: d, fields: {a: 1, b: 2}}").first);
  EXPECT_FALSE(inject("[]").first);
  const std::vector<std::string> expected = {
    "[business] lang=zh event=injection_succeeded message=\"injected b/d fields=2\" "
    "业务数据注入成功：injected b/d fields=2。",
    "[business] lang=en event=injection_succeeded message=\"injected b/d fields=2\" "
    "business data injected: injected b/d fields=2.",
    "[business] lang=zh event=injection_failed reason=\"injection payload must be a map\" "
    "业务数据注入失败。",
    "[business] lang=en event=injection_failed reason=\"injection payload must be a map\" "
    "business data injection failed.",
  };
  EXPECT_EQ(capture.messages(), expected);
  EXPECT_EQ(capture.lines()[2].level, rclcpp::Logger::Level::Warn);
}

TEST_F(BusinessContainerTest, AHandlerThrowingAfterTheUpdateFailsTheAnswerButKeepsTheRecord)
{
  gateway = std::make_shared<FailingReadsGateway>();
  build();
  // The cache is written before the handler's read throws. The answer therefore fails with the
  // exception text, but the stored record remains.
  const auto [ok, message] =
    inject("{board_name: tools_board, device_name: servo, fields: {servo1_position: 228}}");
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "cache read failed");
  const auto stored = cache->get("tools_board", "servo");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->fields.at("servo1_position"), DeviceFieldValue(int64_t{228}));
}

TEST_F(BusinessContainerTest, DeviceDataReachesTheArmToolsWithoutTouchingTheCache)
{
  build();
  auto probe = std::make_shared<rclcpp::Node>("container_probe");
  std::mutex mutex;
  std::vector<bool> states;
  auto sub = probe->create_subscription<std_msgs::msg::Bool>(
    "/robot/camera_mask_status", rclcpp::QoS(10), [&](const std_msgs::msg::Bool & msg) {
      std::lock_guard<std::mutex> lock(mutex);
      states.push_back(msg.data);
    });
  DeviceData servo;
  servo.board_name = "tools_board";
  servo.device_name = "servo";
  servo.fields["servo1_position"] = int64_t{228};
  // The gateway is given the same servo data, and on_device_data is called directly rather than
  // through injection; the cache is expected to stay empty.
  gateway->set_device_data(servo);
  node->on_device_data(servo);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(probe);
  // Spins the probe for up to 3 s until the first status message arrives; exactly one true is
  // expected.
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    executor.spin_once(10ms);
    std::lock_guard<std::mutex> lock(mutex);
    if (!states.empty()) {
      break;
    }
  }
  EXPECT_EQ(states, std::vector<bool>{true});
  EXPECT_FALSE(cache->get("tools_board", "servo").has_value());
}

TEST_F(BusinessContainerTest, SimulationModeWithInjectionAndARejectingGateway)
{
  rclcpp::testing::LogCapture capture;
  auto simulated = std::make_shared<SimulatedBridgeGateway>(*cache, false);
  node = std::make_shared<BusinessContainerNode>(
    simulated, cache, rclcpp::NodeOptions().parameter_overrides({
      {"business_injection_enabled", true}, {"bottom_compat_enabled", false}}));
  auto probe = std::make_shared<rclcpp::Node>("container_probe");
  std::mutex mutex;
  std::vector<velmarin_protocol::msg::ToolStatus> statuses;
  auto sub = probe->create_subscription<velmarin_protocol::msg::ToolStatus>(
    "/robot/tool_status_topic", rclcpp::QoS(10),
    [&](const velmarin_protocol::msg::ToolStatus & msg) {
      std::lock_guard<std::mutex> lock(mutex);
      statuses.push_back(msg);
    });
  auto client = probe->create_client<FunctionString>("/can_bridge_business/inject_device_data");
  // Two threads let the node's service callback run while the probe's client waits on the future.
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(node);
  executor.add_node(probe);
  for (const char * text : {
      "{board_name: tools_board, device_name: motor,"
      " fields: {position_actual: 120, velocity_actual: 7}}",
      "{board_name: tools_board, device_name: digital_in, fields: {di_value: 11}}"})
  {
    auto request = std::make_shared<FunctionString::Request>();
    request->data = text;
    auto future = client->async_send_request(request);
    ASSERT_EQ(executor.spin_until_future_complete(future, 3s), rclcpp::FutureReturnCode::SUCCESS);
    EXPECT_TRUE(future.get()->success);
  }
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    executor.spin_once(10ms);
    std::lock_guard<std::mutex> lock(mutex);
    if (!statuses.empty()) {
      break;
    }
  }
  // Both injections together produce exactly one status message, combining the motor's position
  // and velocity with the digital input's value.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].tool_type, 3);  // 11 & 7
  EXPECT_EQ(statuses[0].position, 120.0);
  EXPECT_EQ(statuses[0].velocity, 7.0);

  // A power rail under the simulated failure logs the rejection.
  auto arm_power = probe->create_publisher<std_msgs::msg::Bool>("/robot/power_board/arm_power", 10);
  std_msgs::msg::Bool on;
  on.data = true;
  arm_power->publish(on);
  // Publishing true on arm_power is expected to log this exact zh line, carrying the gateway's
  // rejection as the reason.
  const std::string line =
    "[power_board] lang=zh event=power_set_bit_failed sub_index=1 bit_index=0 value=1 "
    "reason=\"simulated operate rejected: power_board/power_control/set_bit\" "
    "power_control.set_bit 执行失败。";
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Spins until the line appears or 3 s pass, then checks once more so a timeout fails the test.
  while (!capture.contains(line) && std::chrono::steady_clock::now() < until) {
    executor.spin_once(10ms);
  }
  EXPECT_TRUE(capture.contains(line));
}

}  // namespace
