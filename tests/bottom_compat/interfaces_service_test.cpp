// The chassis command service: command texts in the log, results copied into
// the response, and a round trip through a real client.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "interfaces_fixture.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{
namespace
{

using testing::InterfacesTest;
using Srv = velmarin_protocol::srv::BottomInteractSrv;

// Every field but `type` keeps its default.
Srv::Request typed(int32_t type)
{
  Srv::Request request;
  request.type = type;
  return request;
}

// The pump's valve delay at its longest: the program's stop ends it at once.
// No pump starts behind valves opened for it, and those valves close again; a
// stopped pump's valves close.
TEST_F(InterfacesTest, TheLongestValveDelayEndsAtShutdown)
{
  using testing::GatewayCall;
  const std::string clean = "selfclean_board";
  Srv::Request open = typed(0);
  open.clean_pump_select = 2;
  open.clean_pump_cmd = 1;
  open.clean_pump_duty = 40;
  Srv::Request close = typed(0);
  close.dirty_pump_cmd = 1;
  const std::string stopping = "pump not started: the program is stopping";
  const struct
  {
    const char * name;
    Srv::Request request;
    std::vector<OperateResult> valve_answers;
    // The last gateway call expected before the valve delay begins; the test waits for it before
    // stopping the program.
    GatewayCall before_the_wait;
    std::vector<GatewayCall> calls;
    std::string failure;  ///< empty: success
  } cases[] = {
    {"open", open, {testing::answer_ok()}, {clean, "valve", "set_valves", {0x38, 0x10}},
      {{clean, "valve", "set_valves", {0x38, 0x10}}, {clean, "valve", "set_valves", {0x38, 0}}},
      stopping},
    {"open, and the board refuses the close", open,
      {testing::answer_ok(), testing::answer_fail("Node not operational")},
      {clean, "valve", "set_valves", {0x38, 0x10}},
      {{clean, "valve", "set_valves", {0x38, 0x10}}, {clean, "valve", "set_valves", {0x38, 0}}},
      stopping + "; closing its valves failed: Node not operational"},
    {"close", close, {testing::answer_ok()}, {clean, "pump", "set_duty", {2, 0, 0}},
      {{clean, "pump", "set_duty", {2, 0, 0}}, {clean, "valve", "set_valves", {0x07, 0}}}, ""},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new node and interfaces; the previous case shut rclcpp down, so it
    // is initialised again when needed.
    interfaces.reset();
    node.reset();
    gateway->clear_calls();
    gateway->script("valve/set_valves", c.valve_answers);
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr);
    }
    // A one-hour delay (3600000 ms), so only the shutdown can end the wait within the patience
    // period.
    auto access = make({rclcpp::Parameter("bottom_compat_pump_valve_delay_ms", int64_t{3600000})});
    // Run on another thread, so this thread can call shutdown while the request sits in the delay.
    auto response = std::async(std::launch::async, [&] {return access.operate(c.request);});
    // The request has reached the wait once the last recorded call equals `before_the_wait`.
    ASSERT_TRUE(velmarin_can_bridge::testing::eventually([&] {
        const auto calls = gateway->calls();
        return !calls.empty() && calls.back() == c.before_the_wait;
      }));
    rclcpp::shutdown();
    // Fails if the request still waits after the patience period, meaning the shutdown did not end
    // the delay.
    ASSERT_EQ(response.wait_for(velmarin_can_bridge::testing::kPatience),
      std::future_status::ready) << "the valve delay held the shutdown";
    const Srv::Response answer = response.get();
    EXPECT_EQ(answer.result, c.failure.empty() ? 0 : 1) << answer.message;
    EXPECT_EQ(answer.message, c.failure);
    // Compares the complete call list in order, so an extra pump start or a missing valve close
    // fails the case.
    EXPECT_EQ(gateway->calls(), c.calls);
  }
}

TEST_F(InterfacesTest, CommandTextsInTheLog)
{
  // The channel appears as "channel=4" in the hand pump text, and bilingual logging makes both the
  // zh and en request lines appear.
  auto access = make({rclcpp::Parameter("bottom_compat_hand_pump_channel", int64_t{4}),
      rclcpp::Parameter("can_bridge_bilingual_logging_enabled", true)});
  // Lets the claw part of the first command succeed, so each case expects result 0.
  gateway->simulate_claws();

  Srv::Request vistrel = typed(0);
  vistrel.clean_motor_select = 1;
  vistrel.clean_motor_cmd = 1;
  vistrel.clean_motor_duty = 50;
  vistrel.tool_claw_select = 2;
  vistrel.tool_claw_cmd = 3;
  vistrel.tool_claw_duty = 1;
  Srv::Request lights = typed(2);
  lights.bottom_light_rgb = 0xFF0000;
  Srv::Request hand_pump = typed(13);
  hand_pump.end_tool_pump_cmd = 1;
  hand_pump.end_tool_pump_duty = 30;
  Srv::Request wheel = typed(8);
  wheel.wheel_cmd = -2;
  Srv::Request projection = typed(14);
  projection.forward_projection_light = 0x0000FF;

  const std::vector<std::pair<Srv::Request, std::string>> cases = {
    {vistrel, "清洁代理(0) 清洗电机(select=1 自清洁电机1 cmd=正转 duty=50) "
      "工具爪(select=2 工具爪电机2 cmd=收回/降 duty=1)"},
    {typed(0), "清洁代理(0)"},
    {lights, "操作灯(2) bottom_rgb=0xff0000(100%)"},
    {hand_pump, "末端工具喷水泵(13) channel=4 duty=30"},
    {wheel, "底盘控制(上电/刹车/锁轮)(8) wheel_cmd=-2"},
    {projection, "投影灯(14) forward_rgb=0x0000ff(100%) backward_rgb=off"},
    {typed(7), "防撞条解锁(7)"},
  };
  for (const auto & [request, text] : cases) {
    SCOPED_TRACE(text);
    // Cleared per case so each expected line must come from this command alone, exactly once.
    log.clear();
    const Srv::Response response = access.operate(request);
    EXPECT_EQ(response.result, 0) << response.message;
    // The expected field goes through the same `quote_value` the logger's fields use, because the
    // texts contain spaces.
    const std::string field = "cmd=" + logging::Fields::quote_value(text);
    EXPECT_EQ(count_message("lang=zh event=bottom_operate_req " + field + " 收到命令[" +
      text + "]。"), 1u);
    EXPECT_EQ(count_message("lang=en event=bottom_operate_req " + field +
      " Received command[" + text + "]."), 1u);
    EXPECT_EQ(count_message("event=bottom_operate_result " + field + " result=success 执行成功。"),
      1u);
  }
}

TEST_F(InterfacesTest, RefusalsAndBoardFailuresAreAnsweredAndWarned)
{
  auto access = make();
  // Type 3 is refused before any gateway call, with the reason both in the response and in the
  // failed result line.
  const Srv::Response retired = access.operate(typed(3));
  EXPECT_EQ(retired.result, 1);
  EXPECT_EQ(retired.message, "cmd 3 unsupported after bottom migration");
  EXPECT_EQ(count_message("event=bottom_operate_result cmd=查询充电桩状态(3) result=failed "
    "reason=\"cmd 3 unsupported after bottom migration\" 执行失败：cmd 3 unsupported after "
    "bottom migration。"), 1u);

  gateway->script("power_control/set_bit", {testing::answer_fail("Node not operational")});
  const Srv::Response failed = access.operate(typed(7));
  EXPECT_EQ(failed.result, 1);
  EXPECT_EQ(failed.message, "Node not operational");
  bool warned = false;
  for (const auto & line : log.lines()) {
    if (line.message.find("reason=\"Node not operational\"") != std::string::npos) {
      // Keeps only the level of the last matching line, so the check needs that last line to be a
      // warning.
      warned = line.level == rclcpp::Logger::Level::Warn;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(InterfacesTest, GatewayExceptionBecomesAFailedResponse)
{
  // Neither this type nor the int thrown below derives from std::exception; both must produce the
  // generic message.
  struct NotAStandardException {};
  struct Case
  {
    std::function<void()> raise;
    std::string message;
  };
  const std::vector<Case> cases = {
    {[] {throw std::runtime_error("bus gone");}, "bus gone"},
    {[] {throw std::logic_error("bad state");}, "bad state"},
    {[] {throw std::out_of_range("slot 9");}, "slot 9"},
    {[] {throw NotAStandardException{};}, "Unknown exception in bottom command"},
    {[] {throw 42;}, "Unknown exception in bottom command"},
  };
  auto access = make();
  for (const Case & c : cases) {
    SCOPED_TRACE(c.message);
    // Every gateway call throws, whatever its operation, so any type that reaches the gateway
    // fails with the case's message.
    gateway->set_hook([&c](const testing::GatewayCall &) {c.raise();});
    for (const int32_t type : {7, 8}) {
      log.clear();
      const Srv::Response response = access.operate(typed(type));
      EXPECT_EQ(response.result, 1);
      EXPECT_EQ(response.message, c.message);
      // Each failure is logged once per request, since the log is cleared before each one.
      EXPECT_EQ(count_message("result=failed"), 1u);
    }
  }
}

TEST_F(InterfacesTest, ServedThroughTheNodesExecutor)
{
  // The access object is not needed; the request arrives through a real client on "/chassis".
  make({rclcpp::Parameter("bottom_operate_service_name", std::string("/chassis"))});
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  auto client_node = std::make_shared<rclcpp::Node>("chassis_client");
  // Both nodes are on one executor, so spinning it here serves the request and delivers the
  // response on this thread.
  executor.add_node(client_node);
  auto client = client_node->create_client<Srv>("/chassis");
  ASSERT_TRUE(client->wait_for_service(std::chrono::seconds(2)));
  auto request = std::make_shared<Srv::Request>(typed(8));
  request->wheel_cmd = 1;
  auto future = client->async_send_request(request);
  ASSERT_EQ(
    executor.spin_until_future_complete(future, std::chrono::seconds(5)),
    rclcpp::FutureReturnCode::SUCCESS);
  const auto response = future.get();
  EXPECT_EQ(response->result, 0);
  EXPECT_EQ(response->message, "OK");
  // The wheel command must produce exactly this one call and nothing else.
  EXPECT_EQ(gateway->calls(), (std::vector<testing::GatewayCall>{
      {"power_board", "power_control", "set_bit", {1, 5, 1}}}));
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::bottom_compat
