// Start-up of the bridge node against the shipped boards, its failures, and a
// start without boards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <lely/util/diag.h>
#include <rclcpp/exceptions.hpp>

#include "bridge_node_fixture.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

// The fixture adds nothing of its own; it only names the suite.
class StartupTest : public BridgeNodeTest {};

TEST_F(StartupTest, LogsTheStartInOrderAndReportsThreeWorkingBoards)
{
  // Called without an argument, it adds all three boards before the node starts, so the discovery
  // can hear them.
  add_boards();
  // The discovery must hear every board: a window no loaded machine's
  // boot-ups miss.
  start_node({"discovery_window_ms:=2000"});

  // Boards are onboarded in the order they showed themselves on the bus, which
  // the boot timing decides; each board's steps stay together.
  const std::vector<std::string> onboarded = node->controller_boards();
  // Sorting compares which boards came up, apart from their boot order.
  std::vector<std::string> sorted_boards = onboarded;
  std::sort(sorted_boards.begin(), sorted_boards.end());
  EXPECT_EQ(sorted_boards,
    (std::vector<std::string>{"power_board", "selfclean_board", "tools_board"}));
  // The expected events are built from the actual onboarding order. tools_board is not an
  // emergency source, so it logs neither an input read nor a source coming online.
  std::vector<std::string> expected = {"node_starting", "can_started"};
  // The emergency inputs are read before any board starts, in the same order.
  for (const std::string & board : onboarded) {
    if (board != "tools_board") {
      expected.push_back("estop_source_input_read");
    }
  }
  expected.push_back("discovery_complete");
  std::vector<std::string> onboarded_lines;
  for (const std::string & board : onboarded) {
    expected.push_back("interfaces_created");
    if (board != "tools_board") {
      expected.push_back("estop_source_online");
    }
    expected.push_back("node_onboarded");
    onboarded_lines.push_back("board=" + board + " ");
  }
  expected.push_back("node_ready");
  // Once both sources are online, their first input records may already
  // reconcile the emergency state on the bus's thread before "node_ready";
  // never earlier.
  const std::string reconcile = "startup_estop_reconcile_broadcast";
  std::vector<std::string> start_events = events();
  const auto ready = std::find(start_events.begin(), start_events.end(), "node_ready");
  // Everything after "node_ready" is dropped. If "node_ready" is missing, the erase starts at
  // end() and removes nothing, so the full list is compared and the mismatch shows it.
  start_events.erase(ready == start_events.end() ? ready : ready + 1, start_events.end());
  const auto reconciled = std::find(start_events.begin(), start_events.end(), reconcile);
  // The reconcile event is optional. When present, both sources must have come online before it;
  // it is then removed so that the fixed list still matches.
  if (reconciled != start_events.end()) {
    EXPECT_EQ(std::count(start_events.begin(), reconciled, "estop_source_online"), 2)
      << ::testing::PrintToString(start_events);
    start_events.erase(reconciled);
  }
  EXPECT_EQ(start_events, expected);
  const std::vector<std::string> onboarded_events = event_lines("node_onboarded");
  // The assertion keeps the indexing below in range.
  ASSERT_GE(onboarded_events.size(), onboarded_lines.size());
  for (size_t i = 0; i < onboarded_lines.size(); ++i) {
    // Line i must name the i-th onboarded board. The trailing space stops one board's name from
    // matching the start of a longer one.
    EXPECT_NE(onboarded_events[i].find(onboarded_lines[i]), std::string::npos)
      << onboarded_events[i];
  }
  EXPECT_THAT(event_lines("estop_source_input_read"), ::testing::Contains(
    "[bridge] lang=zh event=estop_source_input_read board=power_board input=released "
    "object=0x2000:1 急停源节点 power_board 启动前读取急停输入：已释放。"));
  EXPECT_THAT(event_lines("estop_source_input_read"), ::testing::Contains(
    "[bridge] lang=zh event=estop_source_input_read board=selfclean_board input=released "
    "object=0x2500:1 急停源节点 selfclean_board 启动前读取急停输入：已释放。"));
  EXPECT_EQ(event_lines("discovery_complete"),
    std::vector<std::string>{"[bridge] lang=zh event=discovery_complete count=3 节点发现完成，3 块板卡在线。"});
  EXPECT_THAT(onboarded_events, ::testing::Contains(
    "[bridge] lang=zh event=node_onboarded node_id=16 board=power_board 节点 16（power_board）上线完成。"));
  EXPECT_EQ(event_lines("can_started").front(),
    "[bridge] lang=zh event=can_started interface=" + bus_name + " CAN 接口 " + bus_name +
    " 已启动。");
  for (const char * topic : {"/power_board/report", "/selfclean_board/report",
      "/tools_board/report"})
  {
    // Each board gets exactly one report publisher.
    EXPECT_EQ(node->count_publishers(topic), 1u) << topic;
  }

  start_executor();
  std::mutex mutex;
  CanBridgeNode::BoardsStatus last;
  // The callback runs on the executor's thread, so the mutex guards the last status, which the
  // test thread reads.
  auto subscription = client_node->create_subscription<CanBridgeNode::BoardsStatus>(
    "/boards_status", rclcpp::QoS(10).reliable(),
    [&](const CanBridgeNode::BoardsStatus & status) {
      std::lock_guard<std::mutex> lock(mutex);
      last = status;
    });
  // Waits until one status lists all three boards as Working, online and with their bus working.
  EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return last.boards.size() == 3 && std::all_of(last.boards.begin(), last.boards.end(),
      [](const velmarin_protocol::msg::BoardStatus & b) {
        return b.state == "Working" && b.online && b.bus_ok;
      });
    }));
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::pair<std::string, int>> seen;
  for (const auto & b : last.boards) {
    seen.emplace_back(b.board_name, b.node_id);
  }
  const std::map<std::string, int> ids = {
    {"power_board", kPowerId}, {"selfclean_board", kSelfCleanId}, {"tools_board", kToolsId}};
  std::vector<std::pair<std::string, int>> expected_seen;
  // The status lists the boards in onboarding order, each with the node id that the map gives for
  // its name.
  for (const std::string & board : onboarded) {
    expected_seen.emplace_back(board, ids.at(board));
  }
  EXPECT_EQ(seen, expected_seen);
}

TEST_F(StartupTest, FailuresEndTheConstruction)
{
  struct Case
  {
    const char * name;
    std::function<rclcpp::NodeOptions()> options;
    std::string message;  ///< start of what(); empty: only the type is checked
    // False in every case: each failure comes before the CAN interface starts.
    bool can_started;
  };
  // Builds a factory for each case that turns the fixture's arguments plus the extra ones into
  // options. The extra arguments are copied into the factory because it is called later, inside
  // the loop.
  const auto with = [this](std::vector<std::string> extra) {
      return [this, extra] {
               rclcpp::NodeOptions options;
               options.arguments(node_arguments(extra));
               return options;
             };
    };
  // A bit must lie in 0 to 63, so both 64 and -1 are refused. An empty message only checks that
  // something is thrown.
  const std::vector<Case> cases = {
    {"no parameters", [] {return rclcpp::NodeOptions();}, "ConfigLoader: ", false},
    {"emergency bit of the wrong type", with({"bottom_compat_power_emergency_bit:=four"}), "",
      false},
    {"power bit out of range", with({"bottom_compat_power_emergency_bit:=64"}),
      "CanBridgeNode: bottom_compat_power_emergency_bit out of range (0-63): 64", false},
    {"self-clean bit out of range", with({"bottom_compat_self_clean_emergency_bit:=-1"}),
      "CanBridgeNode: bottom_compat_self_clean_emergency_bit out of range (0-63): -1", false},
    {"missing CAN interface", with({"can_device:=nocan_bridge_test"}), "", false},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the capture makes events() show only this case's attempt.
    capture.clear();
    bool thrown = false;
    try {
      CanBridgeNode probe("can_bridge", c.options());
    } catch (const std::exception & error) {
      thrown = true;
      if (!c.message.empty()) {
        // rfind from position 0 returning 0 means the message starts with the expected text.
        EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
      }
    }
    EXPECT_TRUE(thrown);
    const std::vector<std::string> logged = events();
    // Every failed start has still logged "node_starting" first.
    EXPECT_EQ(logged.empty() ? "" : logged.front(), "node_starting");
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "can_started"), c.can_started ? 1 : 0);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "node_ready"), 0);
  }
  // A failed start leaves the process able to build a working node.
  start_node();
  EXPECT_TRUE(wait_event("node_ready"));
}

TEST_F(StartupTest, StartsWithoutBoardsAndOnboardsALaterOne)
{
  // Bilingual logging is switched on, so each event is logged in both languages, as the English
  // lines checked below show.
  start_node({"bottom_compat_power_emergency_bit:=6", "can_bridge_bilingual_logging_enabled:=true"});
  EXPECT_EQ(node->power_emergency_bit, 6);
  EXPECT_TRUE(node->power_emergency_active_low);
  EXPECT_EQ(event_lines("discovery_complete"),
    std::vector<std::string>{"[bridge] lang=zh event=discovery_complete count=0 节点发现完成，0 块板卡在线。"});
  EXPECT_TRUE(capture.contains(
      "[bridge] lang=en event=discovery_complete count=0 Discovery complete, 0 board(s) online."));
  EXPECT_TRUE(capture.contains("lang=en event=node_ready"));
  // Both services are offered even though no board is on the bus.
  EXPECT_TRUE(node->create_client<CanBridgeNode::ComplexOperate>("/complex_operate")
    ->service_is_ready());
  EXPECT_TRUE(node->create_client<CanBridgeNode::EmergencyControl>("/emergency_control")
    ->service_is_ready());
  EXPECT_EQ(node->count_publishers("/error_report"), 1u);
  EXPECT_EQ(node->count_publishers("/boards_status"), 1u);

  // The switch is read for every later event.
  node->set_parameter(rclcpp::Parameter("can_bridge_bilingual_logging_enabled", false));
  add_boards({"tools_board"});  // powered on now: the rescan timer finds it
  start_executor();
  ASSERT_TRUE(wait_event("node_onboarded", 1));
  EXPECT_EQ(event_lines("node_hotplug_onboarding").front(),
    "[bridge] lang=zh event=node_hotplug_onboarding node_id=18 board=tools_board "
    "节点 18（tools_board）热插拔，开始上线。");
  // The switch was turned off before the hotplug, so the onboarding is logged only in Chinese.
  EXPECT_FALSE(capture.contains("lang=en event=node_onboarded"));
  EXPECT_EQ(node->controller_boards(), std::vector<std::string>{"tools_board"});
}

// The library's own diagnostics go to the node's event log while it lives
// (warnings at WARN; the library's informational chatter at DEBUG).
TEST_F(StartupTest, TheLibrarysDiagnosticsGoToTheEventLog)
{
  start_node({"can_bridge_bilingual_logging_enabled:=true"});
  capture.clear();
  // The warning is sent through the library's diagnostic call; the node's handler logs it once per
  // language.
  diag(DIAG_WARNING, 0, "io_can_net_fini() invoked with pending operations");
  const auto lines = capture.lines();
  // Exactly two lines appear: the capture was cleared just before, and bilingual logging is on.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].logger, "can_bridge");
  EXPECT_EQ(lines[0].level, rclcpp::Logger::Level::Warn);
  EXPECT_EQ(lines[0].message,
    "[canopen] lang=zh event=lely_diagnostic severity=warning "
    "Lely 库诊断：io_can_net_fini() invoked with pending operations");
  EXPECT_EQ(lines[1].message,
    "[canopen] lang=en event=lely_diagnostic severity=warning "
    "Lely diagnostic: io_can_net_fini() invoked with pending operations");
  node.reset();
  // After the node is destroyed, the library's handler is its default one again.
  diag_handler_t * handler = nullptr;
  diag_get_handler(&handler, nullptr);
  EXPECT_EQ(handler, &default_diag_handler) << "the node's handler goes with it";
}

TEST_F(StartupTest, ASecondNodeRunsComplexOperationsAgain)
{
  // Submits the request to the shared service and blocks until it answers, returning only the
  // message.
  const auto run = [](const std::string & operation) {
      OperationRequest request;
      request.operation = operation;
      request.board_name = "tools_board";
      return BusinessLogicService::instance().submit(request).get().message;
    };
  start_node();
  node.reset();  // shuts the pool down
  // The shared service outlives the node, so it answers even after the shutdown, by refusing the
  // request.
  EXPECT_EQ(run("echo"), "BusinessLogicService is shutting down");

  start_node();
  // "echo" is registered on the second node's service, so it now gets as far as the board lookup.
  // tools_board is unknown because no board was added.
  BusinessLogicService::instance().register_operation(std::make_unique<EchoOperation>("echo"));
  EXPECT_EQ(run("echo"), "Board not registered: tools_board");
  for (const char * operation : {"actuator_move", "firmware_update"}) {
    // The second node has registered the built-in operations again, so neither is reported as
    // unknown.
    EXPECT_NE(run(operation), std::string("Unknown operation: ") + operation);
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
