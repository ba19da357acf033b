// Boards leaving and coming back, what onboarding wires for each board, and a
// board that cannot be onboarded.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge_node_fixture.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

// Adds nothing to BridgeNodeTest; the fixture's boards, node, executor, capture and tap are used
// as they are.
class HotplugTest : public BridgeNodeTest {};

TEST_F(HotplugTest, ABoardThatLeavesIsRefusedAndComesBackOnItsOldInterfaces)
{
  add_boards();
  start_node();
  start_executor();
  // The start is over once the emergency sources are reconciled and the board
  // works; one whose identification timed out under load comes in by the rescan.
  ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast", 1));
  // Counting exactly one tools_board entry shows that a board picked up late by the rescan is not
  // also given a second controller.
  ASSERT_TRUE(eventually([&] {
      const auto boards = node->controller_boards();
      return std::count(boards.begin(), boards.end(), "tools_board") == 1 &&
      node->node_state("tools_board") == NodeState::Working;
    }));
  // These handles are kept so that after the board returns the test can show the same publisher
  // and services were reused, not rebuilt.
  const auto before = node->interfaces_of("tools_board");
  ASSERT_TRUE(before.report_publisher);
  // Clearing the capture here makes event_lines hold only what follows the drop-out, so each
  // front() below is this offboarding's line.
  capture.clear();

  sim_node("tools_board")->drop_out();
  ASSERT_TRUE(wait_event("board_offboarded", 1)) << ::testing::PrintToString(events());
  EXPECT_EQ(event_lines("node_offboarding").front(),
    "[bridge] lang=zh event=node_offboarding node_id=18 board=tools_board "
    "节点 18（tools_board）缺失，开始下线。");
  EXPECT_EQ(event_lines("board_offboarded").front(),
    "[bridge] lang=zh event=board_offboarded board=tools_board 板卡 tools_board 已下线（接口保留）。");
  // The controller goes just after the line is written. The others are in
  // the order they came: a board that missed the discovery comes last.
  EXPECT_TRUE(eventually([&] {
      std::vector<std::string> boards = node->controller_boards();
      // Sorted because the remaining boards keep their arrival order, which can vary with the
      // discovery.
      std::sort(boards.begin(), boards.end());
      return boards == std::vector<std::string>{"power_board", "selfclean_board"};
    })) << ::testing::PrintToString(node->controller_boards());

  // Offline: both services still answer, through the router's refusals.
  auto operate = std::make_shared<CanBridgeNode::BoardOperate::Request>();
  operate->device_name = "motor";
  operate->operation = "enable";
  // The per-board services are still reachable over ROS while the board is away; the answer comes
  // from the router refusing an unknown board.
  auto operated = call<CanBridgeNode::BoardOperate>("/tools_board/operate", operate);
  ASSERT_TRUE(operated);
  EXPECT_FALSE(operated->success);
  EXPECT_EQ(operated->message, "Board not found in router: tools_board");
  auto status = std::make_shared<CanBridgeNode::BoardStatusControl::Request>();
  status->command = "estop_recover";
  auto controlled = call<CanBridgeNode::BoardStatusControl>("/tools_board/status_control", status);
  ASSERT_TRUE(controlled);
  EXPECT_FALSE(controlled->success);
  EXPECT_EQ(controlled->message, "Board not found: tools_board");
  // Calling the node's route_operate directly gives the same refusal as the service.
  EXPECT_EQ(node->route_operate("tools_board", "motor", "enable", {}).message,
    "Board not found in router: tools_board");
  EXPECT_EQ(node->node_state("tools_board"), NodeState::PowerOn);

  sim_node("tools_board")->come_back();
  ASSERT_TRUE(wait_event("node_onboarded", 1));
  // Only these five keys are kept from the event list, so other events interleaved with the
  // hotplug cannot break the order check.
  const std::vector<std::string> expected = {
    "node_offboarding", "board_offboarded", "node_hotplug_onboarding", "interfaces_reused",
    "node_onboarded"};
  std::vector<std::string> seen;
  for (const std::string & key : events()) {
    if (std::find(expected.begin(), expected.end(), key) != expected.end()) {
      seen.push_back(key);
    }
  }
  EXPECT_EQ(seen, expected);
  // Nothing logged since the clear above may be an interface creation: the return reuses what the
  // board had.
  EXPECT_TRUE(event_lines("interfaces_created").empty());
  const auto after = node->interfaces_of("tools_board");
  EXPECT_EQ(after.report_publisher, before.report_publisher);
  EXPECT_EQ(after.operate_service, before.operate_service);
  EXPECT_EQ(after.status_control_service, before.status_control_service);
  // One publisher on the report topic shows the return did not add a second one beside the kept
  // one.
  EXPECT_EQ(node->count_publishers("/tools_board/report"), 1u);
  EXPECT_TRUE(eventually([&] {return node->node_state("tools_board") == NodeState::Working;}));
}

// The tools board goes silent during a software stop and comes back by
// rebooting before it could be declared absent: it keeps its controller and
// record, is configured again and held, and the robot's recover starts it.
TEST_F(HotplugTest, ABoardRebootedDuringASoftwareStopIsConfiguredAgainAndStartedByTheRecover)
{
  add_boards();
  // A 600000 ms absence timeout (ten minutes) is far beyond the 5 s waits here, so the board
  // returns before it can be declared absent and offboarded.
  start_node({"absence_timeout_ms:=600000"});
  start_executor();
  ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast", 1, 5000ms));
  ASSERT_TRUE(eventually([&] {return node->node_state("tools_board") == NodeState::Working;},
    5000ms));
  auto request = std::make_shared<CanBridgeNode::EmergencyControl::Request>();
  request->stop = true;
  auto stopped = call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(stopped->success);
  const auto tools = sim_node("tools_board");
  ASSERT_TRUE(tools->wait_for_state(sim::NmtState::EmergencyStop, kPatience));

  tools->drop_out();
  // The silent board is marked Error but, under the long timeout, keeps its controller.
  ASSERT_TRUE(eventually([&] {return node->node_state("tools_board") == NodeState::Error;},
    5000ms));
  // Both are cleared so the checks below see only the reboot's log lines and frames.
  capture.clear();
  tap.clear();
  tools->come_back();
  ASSERT_TRUE(capture.wait_for("event=node_start_held_estop node_id=18", 5s));
  EXPECT_TRUE(capture.contains("event=node_reboot_reconfigure node_id=18 board=tools_board"));
  EXPECT_TRUE(tools->wait_for_state(sim::NmtState::EmergencyStop, kPatience));
  EXPECT_EQ(node->node_state("tools_board"), NodeState::Emergency);
  // Object 0x1017 sub 0 is the CANopen producer heartbeat time; reading it back equal to
  // kHeartbeatPeriodMs shows the rebooted board was written to again.
  EXPECT_EQ(tools->read_uint(0x1017, 0), kHeartbeatPeriodMs) << "its heartbeat producer is configured again";
  EXPECT_TRUE(event_lines("node_offboarding").empty());
  const auto boards = node->controller_boards();
  EXPECT_EQ(std::count(boards.begin(), boards.end(), "tools_board"), 1);

  // The same request with stop false asks for the robot's recover.
  request->stop = false;
  auto recovered = call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_TRUE(eventually([&] {return node->node_state("tools_board") == NodeState::Working;},
    5000ms));
  EXPECT_TRUE(tools->wait_for_state(sim::NmtState::Operational, kPatience));
  // A frame with id 0x700 plus the node id is the CANopen heartbeat; one data byte of 0x05 reports
  // Operational, so this checks the board itself says it runs.
  EXPECT_TRUE(tap.wait_for([](const std::vector<can_msg> & frames) {
      return std::any_of(frames.begin(), frames.end(), [](const can_msg & m) {
        return m.id == 0x700u + kToolsId && m.len == 1 && m.data[0] == 0x05;
      });
    }, kPatience));
  EXPECT_FALSE(capture.contains("event=node_estop_recovery_still_emergency"));
}

TEST_F(HotplugTest, OnboardingWiresThePowerButtonByNameAndReArmsTheSources)
{
  // Each case starts a node with its own parameters and lists which boards must get a power button
  // callback and which must log their emergency source back online.
  struct Case
  {
    const char * name;
    std::vector<std::string> parameters;
    std::vector<std::string> button;  ///< boards with a power button
    std::vector<std::string> rearmed;  ///< boards logged "estop_source_online"
  };
  // In the second case the power source is named tools_board: the button still goes to power_board
  // by its name, while tools_board replaces power_board among the re-armed sources.
  const std::vector<Case> cases = {
    {"defaults", {}, {"power_board"}, {"power_board", "selfclean_board"}},
    {"power source named otherwise", {"bottom_compat_power_board_name:=tools_board"},
      {"power_board"}, {"selfclean_board", "tools_board"}},
  };
  add_boards();
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's node is destroyed before the next starts; the boards added once above
    // stay for every case.
    node.reset();
    capture.clear();
    start_node(c.parameters);
    std::vector<std::string> button;
    {
      // The controllers are read under a shared lock on the node's own mutex, as any reader of
      // that list must.
      std::shared_lock<ReaderWriterLock> lock(node->controllers_mutex);
      for (const auto & controller : node->controllers) {
        if (controller->power_button_callback) {
          button.push_back(controller->board_config().board_name);
        }
      }
    }
    EXPECT_EQ(button, c.button);
    std::vector<std::string> rearmed;
    for (const std::string & line : event_lines("estop_source_online")) {
      // The name runs from just after "board=" (6 characters) to the next space; for "...
      // board=power_board 急停..." it gives "power_board".
      rearmed.push_back(line.substr(line.find("board=") + 6, line.find(' ', line.find("board=")) -
        line.find("board=") - 6));
    }
    // Sorted because the boards come online in any order.
    std::sort(rearmed.begin(), rearmed.end());
    EXPECT_EQ(rearmed, c.rearmed);
    if (c.parameters.empty()) {
      // Boards come online in any order; the power board's line as a whole.
      const auto lines = event_lines("estop_source_online");
      EXPECT_NE(std::find(lines.begin(), lines.end(),
        "[bridge] lang=zh event=estop_source_online board=power_board "
        "急停源节点 power_board 上线，重新启用状态调和。"), lines.end());
    }
  }
}

TEST_F(HotplugTest, ABoardNameRosRefusesLeavesNoRegistration)
{
  // No boards are added, so the only board this test can meet is the handle built below.
  start_node();
  // An operation is registered so the submit below reaches the board check instead of being
  // refused as an unknown operation.
  BusinessLogicService::instance().register_operation(std::make_unique<EchoOperation>("echo"));
  auto handle = std::make_shared<NodeHandle>(0x33);
  NodeHardwareInfo info;
  info.node_id = 0x33;
  // A name with a space in it, which the test expects onboarding to reject.
  info.board_name = "bad board";
  handle->set_identity(info, &test_support::shipped_board("tools_board"));
  handle->state = NodeState::Working;

  // Onboarding must throw, and the checks after it show that nothing it began remains in the
  // router, the business logic service or the controller list.
  EXPECT_ANY_THROW(node->onboard_new_node(handle));
  EXPECT_EQ(node->route_operate("bad board", "motor", "enable", {}).message,
    "Board not found in router: bad board");
  OperationRequest request;
  request.operation = "echo";
  request.board_name = "bad board";
  request.resource_keys = {"bad board/x"};
  EXPECT_EQ(BusinessLogicService::instance().submit(request).get().message,
    "Board not registered: bad board");
  EXPECT_TRUE(node->controller_boards().empty());
  EXPECT_TRUE(event_lines("node_onboarded").empty());
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
