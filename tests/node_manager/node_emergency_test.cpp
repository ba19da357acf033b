// EMCY history, emergency stop and recovery, recovery of one node.
#include <algorithm>

#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Mef = std::array<uint8_t, 5>;

class NodeEmergencyTest : public NodeManagerTest
{
};

TEST_F(NodeEmergencyTest, HistoryRowsAndReports)
{
  NodeHandlePtr node = ready_node();
  master.emcy(5, 0x3000, 0x01, Mef{1, 2, 3, 4, 5});
  advance_ms(5);
  master.emcy(5, 0x3000, 0x09, Mef{1, 2, 3, 4, 5});   // repeated, other register
  auto reported = take_events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].event, NodeEvent::Emcy);
  EXPECT_EQ(reported[0].state, NodeState::Working);
  EXPECT_EQ(reported[0].emcy.count, 1u);
  EXPECT_EQ(reported[0].emcy.reg, 0x01);
  EXPECT_EQ(reported[0].emcy.mef, (Mef{1, 2, 3, 4, 5}));
  EXPECT_EQ(count_event("emcy"), 1u);
  ASSERT_EQ(node->emcy_history.size(), 1u);
  EXPECT_EQ(node->emcy_history[0].count, 2u);
  EXPECT_EQ(node->emcy_history[0].reg, 0x01);
  EXPECT_EQ(node->emcy_history[0].last_seen_ns, clock_ns.load());
  EXPECT_EQ(log.lines()[0].level, rclcpp::Logger::Level::Warn);
  const std::string line = line_of("emcy");
  EXPECT_EQ(line.rfind("[canopen] lang=zh event=emcy node_id=5 board=power_board code=0x3000 "
    "reg=0x01 mef=01:02:03:04:05 msg=", 0), 0u) << line;
  EXPECT_NE(line.find(" count=1 节点 5 上报 EMCY。"), std::string::npos) << line;

  master.emcy(5, 0x3000, 0x01, Mef{9, 9, 9, 9, 9});   // other bytes: a new row
  EXPECT_EQ(node->emcy_history.size(), 2u);
  EXPECT_EQ(take_events().size(), 1u);

  // Error reset, then the known condition again continues its count.
  master.emcy(5, 0, 0);
  reported = take_events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].emcy.count, 0u);
  EXPECT_EQ(reported[0].emcy.first_seen_ns, 0);
  EXPECT_EQ(reported[0].state, NodeState::Working);
  master.emcy(5, 0x3000, 0x01, Mef{1, 2, 3, 4, 5});
  reported = take_events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].emcy.count, 3u);
  EXPECT_EQ(reported[0].emcy.first_seen_ns, 1000 * kMs);

  master.emcy(99, 0x3000, 0);  // no record: dropped
  EXPECT_TRUE(take_events().empty());
}

TEST_F(NodeEmergencyTest, HistoryKeepsThirtyTwoRows)
{
  NodeHandlePtr node = ready_node();
  for (uint8_t i = 0; i < 33; ++i) {
    master.emcy(5, 0x3000, 0, Mef{i, 0, 0, 0, 0});
  }
  ASSERT_EQ(node->emcy_history.size(), 32u);
  EXPECT_EQ(node->emcy_history.front().mef[0], 1);
  EXPECT_EQ(node->emcy_history.back().mef[0], 32);
  take_events();
  master.emcy(5, 0x3000, 0, Mef{0, 0, 0, 0, 0});
  const auto reported = take_events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].emcy.count, 1u);
}

// A node that floods the bus with EMCYs (a counter in the manufacturer
// bytes makes every one new) writes at most ten lines a second; one line says
// how many were left out. History, events and states go on as without a bound.
TEST_F(NodeEmergencyTest, AFloodOfEmcysIsBoundedInTheLogButNotInTheHistory)
{
  NodeHandlePtr node = ready_node();
  NodeHandlePtr other = working_node(6, "tools_board");
  take_events();
  log.clear();
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) {
    master.emcy(5, 0x3000, 0, Mef{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0, 0});
  }
  EXPECT_EQ(count_event("emcy"), 10u);
  EXPECT_EQ(count_event("emcy_log_lines_left_out"), 0u);
  EXPECT_EQ(take_events().size(), static_cast<std::size_t>(kFlood));
  EXPECT_EQ(node->emcy_history.size(), 32u);
  // A severe code whose line is left out still puts the node in Error.
  master.emcy(5, 0x2310, 0x03);
  EXPECT_EQ(state_of(*node), NodeState::Error);
  // The other node's lines are its own.
  master.emcy(6, 0x3000, 0);
  EXPECT_EQ(count_event("emcy"), 11u);

  // The second ends with no further EMCY of the node: the next supervision
  // tick says the count, once.
  advance_ms(999);
  manager().check_heartbeats();
  EXPECT_EQ(count_event("emcy_log_lines_left_out"), 0u);
  advance_ms(1);
  manager().check_heartbeats();
  manager().check_heartbeats();
  ASSERT_EQ(count_event("emcy_log_lines_left_out"), 1u);
  EXPECT_NE(line_of("emcy_log_lines_left_out", "en").find(
      "node_id=5 left_out=991 per_second=10 Node 5 sent too many EMCYs: 991 EMCY log lines left "
      "out (at most 10 a second)"), std::string::npos) << line_of("emcy_log_lines_left_out", "en");

  // A new second writes again; a count that an EMCY of the next second finds
  // is said before that EMCY's line.
  log.clear();
  for (int i = 0; i < 15; ++i) {
    master.emcy(5, 0x4000, 0, Mef{static_cast<uint8_t>(i), 0, 0, 0, 0});
  }
  EXPECT_EQ(count_event("emcy"), 10u);
  advance_ms(1500);
  master.emcy(5, 0x5000, 0);
  const std::vector<std::string> keys = event_keys();
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[keys.size() - 2], "emcy_log_lines_left_out");
  EXPECT_EQ(keys.back(), "emcy");
  EXPECT_NE(line_of("emcy_log_lines_left_out").find("left_out=5 "), std::string::npos);
  manager().check_heartbeats();
  EXPECT_EQ(count_event("emcy_log_lines_left_out"), 1u);
}

TEST_F(NodeEmergencyTest, SevereCodeAndErrorReset)
{
  NodeHandlePtr node = ready_node();
  master.emcy(5, 0x2310, 0x03);
  auto reported = take_events();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].event, NodeEvent::StateChanged);
  EXPECT_EQ(reported[0].state, NodeState::Error);
  EXPECT_EQ(reported[1].event, NodeEvent::Emcy);
  EXPECT_EQ(reported[1].state, NodeState::Error);
  EXPECT_EQ(log.lines()[0].level, rclcpp::Logger::Level::Error);

  master.emcy(5, 0, 0);
  reported = take_events();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].state, NodeState::Working);
  EXPECT_EQ(reported[1].event, NodeEvent::Emcy);
  EXPECT_EQ(reported[1].state, NodeState::Working);
  EXPECT_EQ(reported[1].emcy.count, 0u);
  EXPECT_FALSE(node->emcy_history[0].active);

  // Recovered by heartbeats, the rows stay active: a repetition puts the node
  // back into Error without an "emcy" line or report.
  master.emcy(5, 0x2310, 0x03);
  config.heartbeat_recovery_count = 1;
  master.heartbeat(5, 0x05);
  ASSERT_EQ(state_of(*node), NodeState::Working);
  take_events();
  log.clear();
  master.emcy(5, 0x2310, 0x03);
  reported = take_events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].event, NodeEvent::StateChanged);
  EXPECT_EQ(count_event("emcy"), 0u);
}

// An error reset ends Error only: a node in any other state keeps it, and the
// reset is still recorded and reported.
TEST_F(NodeEmergencyTest, ErrorResetOutsideErrorKeepsTheState)
{
  for (const NodeState state : {NodeState::PowerOn, NodeState::Ready, NodeState::Emergency}) {
    SCOPED_TRACE(static_cast<int>(state));
    NodeHandlePtr node = ready_node();
    manager().set_node_state(*node, state);
    take_events();
    master.emcy(5, 0, 0);
    EXPECT_EQ(state_of(*node), state);
    const auto reported = take_events();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].event, NodeEvent::Emcy);
    EXPECT_EQ(reported[0].state, state);
    manager().remove_node(5);
  }
}

TEST_F(NodeEmergencyTest, StopRecoverAndConfirmation)
{
  NodeHandlePtr a = ready_node(5);
  NodeHandlePtr b = ready_node(6);
  NodeHandlePtr c = ready_node(7);
  manager().emergency_stop_all();
  EXPECT_EQ(master.nmt().back(), std::make_pair(NmtCommand::EmergencyStop, uint8_t{0}));
  auto reported = take_events();
  ASSERT_EQ(reported.size(), 3u);
  for (const auto & e : reported) {
    EXPECT_EQ(e.state, NodeState::Emergency);
  }
  EXPECT_TRUE(log.lines().empty());

  // Without a recovery pending, 0x05 and a confirmation change nothing.
  master.heartbeat(5, 0x05);
  EXPECT_FALSE(manager().confirm_emergency_recovery(5));
  EXPECT_EQ(state_of(*a), NodeState::Emergency);

  manager().emergency_recover_all();
  EXPECT_EQ(master.nmt().back(), std::make_pair(NmtCommand::EmergencyRecover, uint8_t{0}));
  EXPECT_EQ(line_of("estop_recovery_broadcast", "en"),
    "[canopen] lang=en event=estop_recovery_broadcast pending=3 NMT 0x11 recovery broadcast, "
    "3 node(s) waiting for confirmation.");
  master.heartbeat(5, 0x05);
  EXPECT_EQ(state_of(*a), NodeState::Working);
  EXPECT_EQ(count_event("node_estop_recovery_operational_hb"), 1u);
  EXPECT_TRUE(manager().confirm_emergency_recovery(6));
  EXPECT_EQ(state_of(*b), NodeState::Working);
  EXPECT_EQ(line_of("node_estop_recovery_confirmed"),
    "[canopen] lang=zh event=node_estop_recovery_confirmed node_id=6 节点 6 收到急停恢复确认，恢复 Working。");
  EXPECT_FALSE(manager().confirm_emergency_recovery(99));

  // Node 7 never confirms: one resend after the time-out, then warnings.
  master.clear_logs();
  log.clear();
  advance_ms(2000);
  manager().check_emergency_recovery_timeouts();
  EXPECT_TRUE(master.nmt().empty());
  advance_ms(1);
  manager().check_emergency_recovery_timeouts();
  EXPECT_EQ(master.nmt().size(), 1u);
  EXPECT_EQ(line_of("node_estop_recovery_retry", "en"),
    "[canopen] lang=en event=node_estop_recovery_retry node_id=7 timeout_ms=2000 Node 7 did "
    "not confirm recovery within 2s of 0x11, resending 0x11.");
  advance_ms(2001);
  manager().check_emergency_recovery_timeouts();
  manager().check_emergency_recovery_timeouts();
  EXPECT_EQ(master.nmt().size(), 1u);
  EXPECT_EQ(count_event("node_estop_recovery_still_emergency"), 2u);
  EXPECT_EQ(state_of(*c), NodeState::Emergency);
  master.heartbeat(7, 0x05);   // a late confirmation still restores it
  EXPECT_EQ(state_of(*c), NodeState::Working);
}

TEST_F(NodeEmergencyTest, RecoverAllWithoutEmergencyNodesOnlyBroadcasts)
{
  manager().emergency_recover_all();
  EXPECT_EQ(master.nmt().size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(NodeEmergencyTest, PendingNodeThatLeftEmergencyIsUnmarked)
{
  NodeHandlePtr node = ready_node();
  manager().emergency_stop_all();
  manager().emergency_recover_all();
  manager().on_bus_status_changed(false);
  EXPECT_TRUE(node->estop_recovery_pending);
  log.clear();
  master.clear_logs();
  advance_ms(5000);
  manager().check_emergency_recovery_timeouts();
  EXPECT_FALSE(node->estop_recovery_pending);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(master.nmt().empty());
}

TEST_F(NodeEmergencyTest, RecoverOneNode)
{
  NodeHandlePtr node = ready_node();
  manager().set_node_state(*node, NodeState::Emergency);
  master.clear_logs();
  EXPECT_TRUE(manager().emergency_recover(5));
  EXPECT_EQ(master.nmt(), (std::vector<std::pair<NmtCommand, uint8_t>>{
    {NmtCommand::EmergencyRecover, 5}}));
  EXPECT_EQ(state_of(*node), NodeState::Working);
  EXPECT_FALSE(manager().emergency_recover(99));

  manager().set_node_state(*node, NodeState::Error);
  take_events();
  master.clear_logs();
  EXPECT_TRUE(manager().error_recover(5));
  EXPECT_EQ(state_of(*node), NodeState::Working);
  const auto reported = take_events();
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].state, NodeState::PowerOn);
  EXPECT_EQ(reported[1].state, NodeState::Ready);
  EXPECT_EQ(reported[2].state, NodeState::Working);

  // A failed configuration keeps the node's identity: it is named, and
  // configured again at the next rescan.
  master.fail_write(5, 0x1017, 0);
  EXPECT_FALSE(manager().error_recover(5));
  EXPECT_EQ(state_of(*node), NodeState::Error);
  EXPECT_EQ(node->board_name(), "power_board");
  EXPECT_TRUE(node->reboot_pending);
  EXPECT_FALSE(manager().error_recover(99));
}

// The absence path removes the node while its recovery writes the
// configuration, and a heartbeat lists it again as a new record: the
// recovery's outcome must not be reported for the node id.
TEST_F(NodeEmergencyTest, ErrorRecoverOfANodeRemovedMeanwhileReportsNothingForItsId)
{
  NodeHandlePtr old_record = ready_node();
  manager().set_node_state(*old_record, NodeState::Error);
  take_events();
  bool removed = false;
  master.on_write = [&](const SdoWrite & write) {
      if (write.node == 5 && !removed) {
        removed = true;
        EXPECT_EQ(manager().remove_node(5), "power_board");
        master.heartbeat(5, 0x7F);
      }
    };

  EXPECT_FALSE(manager().error_recover(5));
  ASSERT_TRUE(removed);
  NodeHandlePtr listed = manager().get_node(5);
  ASSERT_NE(listed, nullptr);
  ASSERT_NE(listed, old_record);
  EXPECT_EQ(state_of(*listed), NodeState::PowerOn);
  const auto reported = take_events();
  ASSERT_EQ(reported.size(), 1u) << "only the start of the recovery, before the removal";
  EXPECT_EQ(reported[0].state, NodeState::PowerOn);
  EXPECT_EQ(state_of(*old_record), NodeState::PowerOn);

  // Whatever else reaches the removed record changes and reports nothing.
  master.on_write = nullptr;
  manager().set_node_state(*old_record, NodeState::Working);
  EXPECT_EQ(state_of(*old_record), NodeState::PowerOn);
  EXPECT_TRUE(take_events().empty());
  // The listed record still reports.
  manager().set_node_state(*listed, NodeState::Error);
  const auto after = take_events();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].state, NodeState::Error);
}

// A heartbeat lists the node while its first configuration runs on a record
// not yet listed, and a state change reaches the listed record: the states the
// configuration reported were the other record's, so the node's last reported
// state is the listed record's.
TEST_F(NodeEmergencyTest, ANodeListedDuringItsFirstConfigurationReportsTheListedStateLast)
{
  publish_board(5, "power_board", config.get_board_config_by_name("power_board")->device_type);
  NodeHandlePtr listed;
  before_start_settled = [&](uint8_t id) {
      if (listed || id != 5) {
        return;
      }
      master.heartbeat(5, 0x7F);
      listed = manager().get_node(5);
      if (listed) {
        manager().set_node_state(*listed, NodeState::Emergency);
      }
    };
  NodeHandlePtr node = manager().init_single_node(5);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(node, listed);
  EXPECT_EQ(state_of(*listed), NodeState::Emergency);
  const auto reported = take_events();
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.back().state, NodeState::Emergency);
  EXPECT_NE(std::find_if(reported.begin(), reported.end(), [](const RecordedEvent & e) {
      return e.state == NodeState::Ready;
    }), reported.end()) << "the configured record's own report comes first";
}

TEST_F(NodeEmergencyTest, ErrorRecoverOfAnUnmatchedNodeChangesNothing)
{
  manager();
  master.heartbeat(9, 0x7F);
  NodeHandlePtr node = manager().get_node(9);
  manager().set_node_state(*node, NodeState::Error);
  take_events();
  master.clear_logs();
  EXPECT_FALSE(manager().error_recover(9));
  EXPECT_EQ(state_of(*node), NodeState::Error);
  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(master.writes().empty());
  EXPECT_TRUE(master.nmt().empty());
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
