// State changes, heartbeats, consumer events, bus status, absence, removal.
#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

class NodeSupervisionTest : public NodeManagerTest
{
protected:
  /// A Working node under local supervision, heard just now.
  NodeHandlePtr local_node(uint8_t id = 5)
  {
    master.consumer_result = false;
    NodeHandlePtr node = working_node(id);
    master.consumer_result = true;
    master.heartbeat(id, 0x05);
    take_events();
    log.clear();
    return node;
  }
};

// Setting the state a Working node already has reports nothing; only a real change is reported.
TEST_F(NodeSupervisionTest, SetNodeStateBookkeeping)
{
  NodeHandlePtr node = local_node();
  manager().set_node_state(*node, NodeState::Working);
  EXPECT_TRUE(take_events().empty());

  {
    // The recovery bookkeeping is set under the node's state lock, so the test can show that
    // entering Error clears it.
    std::lock_guard<std::mutex> lock(node->state_mutex);
    node->estop_recovery_pending = true;
    node->estop_recovery_sent_ns = 7;
    node->recovery_hb_count = 2;
  }
  // Entering Error stamps error_since_ns with the manager's clock. It also clears
  // estop_recovery_pending and recovery_hb_count, so an earlier recovery in progress does not
  // carry over.
  manager().set_node_state(*node, NodeState::Error);
  EXPECT_EQ(node->error_since_ns, clock_ns.load());
  EXPECT_FALSE(node->estop_recovery_pending);
  EXPECT_EQ(node->recovery_hb_count, 0u);
  // An EMCY with code 0x3000 marks the first history entry active; leaving Error should clear that
  // flag.
  master.emcy(5, 0x3000, 1);
  ASSERT_TRUE(node->emcy_history[0].active);

  // Leaving Error for Working zeroes error_since_ns and deactivates the EMCY history entry.
  manager().set_node_state(*node, NodeState::Working);
  EXPECT_EQ(node->error_since_ns, 0);
  EXPECT_FALSE(node->emcy_history[0].active);
  const auto reported = take_events();
  // The EMCY sent above may add its own event between them, so only the first (Error) and the last
  // (Working) are pinned.
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported.front().state, NodeState::Error);
  EXPECT_EQ(reported.back().state, NodeState::Working);
  // State-change events carry an all-zero EMCY payload; only Emcy events carry real EMCY data.
  for (const RecordedEvent & e : reported) {
    if (e.event != NodeEvent::Emcy) {
      EXPECT_EQ(e.emcy.code, 0);
      EXPECT_EQ(e.emcy.count, 0u);
      EXPECT_EQ(e.emcy.last_seen_ns, 0);
    }
  }
}

TEST_F(NodeSupervisionTest, HeartbeatCreatesRecordsButLeasedNodesAreLeftAlone)
{
  // Id 126 is set as the OTA master. Its heartbeat creates no record, while the 0x7F heartbeat
  // from unknown node 9 creates one silently.
  config.ota_master_node_id = 126;
  manager();
  master.heartbeat(9, 0x7F);
  master.heartbeat(126, 0x05);
  ASSERT_NE(manager().get_node(9), nullptr);
  EXPECT_EQ(manager().get_node(126), nullptr);
  EXPECT_TRUE(take_events().empty());

  NodeHandlePtr node = local_node(5);
  const int64_t before = node->last_heartbeat_ns;
  // While a lease is held, a heartbeat neither refreshes last_heartbeat_ns nor counts towards
  // recovery from Error. Releasing the lease does not catch up on it either.
  auto lease = manager().acquire_ota_session(5);
  advance_ms(50);
  force_state(*node, NodeState::Error);
  master.heartbeat(5, 0x05);
  EXPECT_EQ(node->last_heartbeat_ns, before);
  EXPECT_EQ(node->recovery_hb_count, 0u);
  lease.reset();
  EXPECT_EQ(node->last_heartbeat_ns, before);
}

TEST_F(NodeSupervisionTest, RecoveryCountingFromError)
{
  struct Case
  {
    const char * name;
    int32_t setting;
    std::vector<uint8_t> heartbeats;
    bool recovered;
  };
  // Recovery needs that many 0x05 heartbeats in a row. For example, with setting 3, the sequence
  // {5,5,4,5,5} counts 2, is reset by 0x04, and counts 2 again, so the node stays in Error.
  // Settings below 1 act as 1.
  const Case cases[] = {
    {"three in a row", 3, {5, 5, 5}, true},
    {"0x04 restarts the count", 3, {5, 5, 4, 5, 5}, false},
    {"0x7F restarts the count", 3, {5, 0x7F, 5, 5}, false},
    {"setting 0 means one", 0, {5}, true},
    {"negative setting means one", -2, {5}, true},
  };
  NodeHandlePtr node = local_node();
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    config.heartbeat_recovery_count = c.setting;
    // Each case starts from a fresh transition into Error with empty events and log. The Working
    // set at the end of the loop makes this a real change.
    manager().set_node_state(*node, NodeState::Error);
    take_events();
    log.clear();
    for (uint8_t hb : c.heartbeats) {
      master.heartbeat(5, hb);
    }
    EXPECT_EQ(state_of(*node), c.recovered ? NodeState::Working : NodeState::Error);
    const auto reported = take_events();
    EXPECT_EQ(reported.size(), c.recovered ? 1u : 0u);
    if (c.recovered) {
      EXPECT_EQ(reported[0].state, NodeState::Working);
      EXPECT_EQ(node->error_since_ns, 0);
      // The logged count is the setting clamped to at least 1, mirroring the cases' expected rule.
      const std::string n = std::to_string(c.setting < 1 ? 1 : c.setting);
      EXPECT_EQ(line_of("node_hb_recovered"),
        "[canopen] lang=zh event=node_hb_recovered node_id=5 count=" + n + " 节点 5 连续收到 " +
        n + " 次 Operational 心跳，恢复 Working。");
    }
    manager().set_node_state(*node, NodeState::Working);
  }
}

TEST_F(NodeSupervisionTest, HeldHeartbeatKeepsAnErrorNodeFromAbsence)
{
  // Error at time 0, then a 0x06 heartbeat at 101 ms, past the 100 ms absence limit. The held
  // heartbeat clears error_since_ns, so the node is not absent, and it moves to Emergency.
  config.absence_timeout_ms = 100;
  NodeHandlePtr node = local_node();
  manager().set_node_state(*node, NodeState::Error);
  advance_ms(101);
  master.heartbeat(5, 0x06);
  EXPECT_EQ(node->error_since_ns, 0);
  EXPECT_TRUE(manager().collect_absent_nodes().empty());
  EXPECT_EQ(state_of(*node), NodeState::Emergency) << "a held node is Emergency";
}

TEST_F(NodeSupervisionTest, LocalTimeoutAfterOneAndAHalfPeriods)
{
  // With a 1000 ms period, the timeout is strictly over 1.5 periods: at exactly 1500 ms the node
  // is still Working, and 1 ns later it is in Error.
  config.heartbeat_period_ms = 1000;
  NodeHandlePtr node = local_node();
  advance_ms(1500);
  manager().check_heartbeats();
  EXPECT_EQ(state_of(*node), NodeState::Working);
  clock_ns += 1;
  manager().check_heartbeats();
  EXPECT_EQ(state_of(*node), NodeState::Error);
  EXPECT_EQ(node->error_since_ns, clock_ns.load());
  auto reported = take_events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].event, NodeEvent::HeartbeatTimeout);
  EXPECT_EQ(reported[0].state, NodeState::Error);
  EXPECT_EQ(line_of("node_hb_timeout", "en"),
    "[canopen] lang=en event=node_hb_timeout node_id=5 Node 5 heartbeat timeout!");

  // A second time-out of a node in Error reports nothing.
  advance_ms(5000);
  // A node already in Error is not timed out again: there is no second event and no second log
  // line.
  manager().check_heartbeats();
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(count_event("node_hb_timeout"), 1u);
}

TEST_F(NodeSupervisionTest, LocalCheckSkipsWhatItDoesNotSupervise)
{
  // Configured with the consumer and heard since, node 5 belongs to the consumer, so the local
  // check leaves it alone. Node 6 is local and times out, and node 7 is skipped because it is in
  // Emergency.
  NodeHandlePtr lely = working_node(5);          // consumer configured
  master.heartbeat(5, 0x05);                      // and heard since: the consumer's
  NodeHandlePtr local = local_node(6);
  NodeHandlePtr emergency = local_node(7);
  force_state(*emergency, NodeState::Emergency);
  manager();
  master.heartbeat(8, 0x7F);
  // Node 8 was listed by a heartbeat but its last_heartbeat_ns is zeroed. A never-heard node is
  // not timed out and stays in PowerOn.
  manager().get_node(8)->last_heartbeat_ns = 0;   // never heard
  advance_ms(10000);
  manager().check_heartbeats();
  EXPECT_EQ(state_of(*lely), NodeState::Working);
  EXPECT_EQ(state_of(*local), NodeState::Error);
  EXPECT_EQ(state_of(*emergency), NodeState::Emergency);
  EXPECT_EQ(state_of(*manager().get_node(8)), NodeState::PowerOn);
}

// The master's consumer, once configured, supervises a node from its next
// heartbeat on (a boot-up makes it wait for one again): a node that never
// beats after that is timed out by the local check, counted from then.
TEST_F(NodeSupervisionTest, ANodeSilentSinceItsConsumerWasConfiguredIsTimedOutLocally)
{
  // All three are configured with the consumer at time 0. Node 5 never beats, node 6 beats, and
  // node 7 beats, then boots up at 1000 ms, which puts it back to waiting for a heartbeat.
  config.heartbeat_period_ms = 1000;
  NodeHandlePtr silent = working_node(5);
  NodeHandlePtr beating = working_node(6);
  NodeHandlePtr rebooted = working_node(7);
  master.heartbeat(6, 0x05);
  master.heartbeat(7, 0x05);
  take_events();
  advance_ms(1000);
  master.bootup(7);
  take_events();

  advance_ms(500);
  // At 1500 ms node 5 has been silent exactly 1.5 periods since configuration, which is not yet a
  // timeout.
  manager().check_heartbeats();
  EXPECT_EQ(state_of(*silent), NodeState::Working) << "one and a half periods, not more";
  clock_ns += 1;
  manager().check_heartbeats();
  EXPECT_EQ(state_of(*silent), NodeState::Error);
  EXPECT_EQ(state_of(*beating), NodeState::Working) << "the consumer's own";
  auto reported = take_events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].node, 5u);
  EXPECT_EQ(reported[0].event, NodeEvent::HeartbeatTimeout);
  EXPECT_EQ(count_event("node_hb_timeout"), 1u);
  EXPECT_FALSE(rebooted->heartbeat_lost) << "booted up half a period ago";

  // Silent since its boot-up (in Error until it is configured again): its
  // absence counts from the time-out after the boot-up.
  advance_ms(1000);
  // At 2500 ms plus 1 ns, node 7 has been silent 1.5 periods and 1 ns since its boot-up, so it is
  // now flagged heartbeat_lost.
  manager().check_heartbeats();
  EXPECT_EQ(state_of(*beating), NodeState::Working);
  EXPECT_TRUE(rebooted->heartbeat_lost);
}

TEST_F(NodeSupervisionTest, NonPositivePeriodTimesOutEveryHeardNode)
{
  NodeHandlePtr node = local_node();
  // A period of 0 makes the limit zero. Any node heard before is timed out once the clock moves by
  // 1 ns.
  config.heartbeat_period_ms = 0;
  clock_ns += 1;
  manager().check_heartbeats();
  EXPECT_EQ(state_of(*node), NodeState::Error);
}

TEST_F(NodeSupervisionTest, LelyConsumerEvents)
{
  // Emergency with a pending stop recovery: the consumer's timeout must move the node to Error and
  // cancel that recovery.
  NodeHandlePtr node = working_node(5);
  force_state(*node, NodeState::Emergency);
  {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    node->estop_recovery_pending = true;
  }
  take_events();
  master.heartbeat_timeout(5, true);
  EXPECT_EQ(state_of(*node), NodeState::Error);
  EXPECT_FALSE(node->estop_recovery_pending);
  auto reported = take_events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].event, NodeEvent::HeartbeatTimeout);
  EXPECT_EQ(line_of("node_lely_hb_timeout"),
    "[canopen] lang=zh event=node_lely_hb_timeout node_id=5 节点 5 lely 心跳超时。");

  advance_ms(10);
  // A repeat timeout while in Error only restamps error_since_ns; it reports nothing and logs
  // nothing.
  master.heartbeat_timeout(5, true);   // already in Error: time only
  EXPECT_EQ(node->error_since_ns, clock_ns.load());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(count_event("node_lely_hb_timeout"), 1u);

  // A resolved timeout clears error_since_ns but leaves the node in Error until recovery
  // heartbeats arrive.
  master.heartbeat_timeout(5, false);
  EXPECT_EQ(node->error_since_ns, 0);
  EXPECT_EQ(state_of(*node), NodeState::Error);
  EXPECT_EQ(line_of("node_hb_timeout_resolved", "en"),
    "[canopen] lang=en event=node_hb_timeout_resolved node_id=5 Lely heartbeat timeout "
    "resolved, waiting for recovery heartbeats.");
  // A timeout for an id with no record is ignored and creates no record.
  master.heartbeat_timeout(77, true);  // no record: nothing
  EXPECT_EQ(manager().get_node(77), nullptr);
}

TEST_F(NodeSupervisionTest, AbsenceIsMeasuredFromTheErrorTime)
{
  // Error at 0 with a 5000 ms limit. The 0x7F at 2000 ms does not reset the clock. At 5000 ms the
  // node is not absent, and at 5001 ms it is.
  config.absence_timeout_ms = 5000;
  NodeHandlePtr node = local_node();
  manager().set_node_state(*node, NodeState::Error);
  advance_ms(2000);
  master.heartbeat(5, 0x7F);   // heartbeats other than 0x05/0x06 do not stop the clock
  advance_ms(3000);
  EXPECT_TRUE(manager().collect_absent_nodes().empty());
  clock_ns += kMs;
  EXPECT_EQ(manager().collect_absent_nodes(), std::vector<uint8_t>{5});
  // Collecting does not change the node: it stays in Error and is listed again on every call until
  // it is removed.
  EXPECT_EQ(manager().collect_absent_nodes(), std::vector<uint8_t>{5});
  EXPECT_EQ(line_of("node_offline"),
    "[canopen] lang=zh event=node_offline node_id=5 absent_ms=5001 节点 5 已缺失 5001ms，声明离线。");
  EXPECT_EQ(state_of(*node), NodeState::Error);

  // With a zero limit, every Error node is absent as soon as its error time is 1 ns old, so nodes
  // 5 and 6 are both listed.
  config.absence_timeout_ms = 0;
  NodeHandlePtr other = local_node(6);
  manager().set_node_state(*other, NodeState::Error);
  clock_ns += 1;
  EXPECT_EQ(manager().collect_absent_nodes().size(), 2u);
}

TEST_F(NodeSupervisionTest, BusLossAndRestore)
{
  // a is Working, b is already in Error with an earlier stamp, and the third node is leased. Bus
  // loss must treat each of them differently.
  NodeHandlePtr a = local_node(5);
  NodeHandlePtr b = local_node(6);
  NodeHandlePtr leased = local_node(7);
  manager().set_node_state(*b, NodeState::Error);
  const int64_t b_since = b->error_since_ns;
  auto lease = manager().acquire_ota_session(7);
  take_events();
  log.clear();
  advance_ms(10);
  // a enters Error with a fresh stamp. b keeps its original error_since_ns but still gets a
  // BusLost event. The leased node is untouched.
  manager().on_bus_status_changed(false);
  EXPECT_EQ(state_of(*a), NodeState::Error);
  EXPECT_EQ(a->error_since_ns, clock_ns.load());
  EXPECT_EQ(b->error_since_ns, b_since);
  EXPECT_EQ(state_of(*leased), NodeState::Working);
  const auto reported = take_events();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].node, 5);
  EXPECT_EQ(reported[1].node, 6);
  EXPECT_EQ(reported[1].event, NodeEvent::BusLost);
  EXPECT_EQ(line_of("can_bus_unavailable"),
    "[canopen] lang=zh event=can_bus_unavailable CAN 总线不可用，所有节点标记为 Error。");
  // Restoring the bus only logs; nodes must recover through their own heartbeats.
  manager().on_bus_status_changed(true);
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(line_of("can_bus_restored", "en"),
    "[canopen] lang=en event=can_bus_restored CAN bus restored; awaiting node heartbeat "
    "recovery.");
}

TEST_F(NodeSupervisionTest, RemoveNode)
{
  // Removing an unknown id returns an empty string with no master calls and no log. A known id
  // returns its board name after "drop" and then "deconfig_node".
  NodeHandlePtr node = local_node();
  master.clear_logs();
  EXPECT_EQ(manager().remove_node(9), "");
  EXPECT_TRUE(master.calls().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(manager().remove_node(5), "power_board");
  EXPECT_EQ(master.calls(), (std::vector<std::string>{"drop 5", "deconfig_node 5"}));
  EXPECT_EQ(line_of("node_removed"),
    "[canopen] lang=zh event=node_removed node_id=5 board=power_board 节点 5（power_board）已移除。");
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
