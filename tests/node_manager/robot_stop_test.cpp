// The robot-wide stop in the node manager: nodes are held instead of started,
// a node not held gets the stop again, a held node is Emergency, and one
// recovery per node runs at a time.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Nmt = std::vector<std::pair<NmtCommand, uint8_t>>;

class RobotStopTest : public NodeManagerTest
{
};

TEST_F(RobotStopTest, AHeldHeartbeatMakesTheNodeEmergencyWhateverItWas)
{
  const NodeState states[] = {
    NodeState::PowerOn, NodeState::Ready, NodeState::Working, NodeState::Error};
  NodeHandlePtr node = ready_node();
  for (const NodeState before : states) {
    SCOPED_TRACE(node_state_name(before));
    force_state(*node, before);
    take_events();
    log.clear();
    master.heartbeat(5, 0x06);
    EXPECT_EQ(state_of(*node), NodeState::Emergency);
    const auto reported = take_events();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].event, NodeEvent::StateChanged);
    EXPECT_EQ(reported[0].state, NodeState::Emergency);
    EXPECT_EQ(node->error_since_ns, 0) << "a held node is online";
    EXPECT_EQ(line_of("node_estop_held_hb", "en"),
      std::string("[canopen] lang=en event=node_estop_held_hb node_id=5 from=") +
      node_state_name(before) +
      " Node 5 heartbeat 0x06 shows it held in emergency stop, marked Emergency.");
    // Only the robot's recover releases it: Operational heartbeats alone do not.
    master.heartbeat(5, 0x05);
    master.heartbeat(5, 0x05);
    EXPECT_EQ(state_of(*node), NodeState::Emergency);
  }

  // The robot's recover, then the board's Operational heartbeat, confirm it;
  // a 0x06 still on its way after the recover keeps it pending.
  manager().emergency_recover_all();
  master.heartbeat(5, 0x06);
  EXPECT_TRUE(node->estop_recovery_pending);
  master.heartbeat(5, 0x05);
  EXPECT_EQ(state_of(*node), NodeState::Working);
}

// A board answers the stop with a held heartbeat at once; after a quick
// release that heartbeat may arrive when the node is already confirmed (by
// its input) or is still in Error: it holds nothing. A held heartbeat a
// heartbeat period after the release is believed again.
TEST_F(RobotStopTest, AHeldHeartbeatSentBeforeAQuickReleaseArrivedHoldsNothing)
{
  struct Case
  {
    const char * name;
    std::function<void(NodeHandle &)> after_release;
    NodeState state;  ///< the node's state after the release
  };
  const Case cases[] = {
    {"confirmed by its input", [this](NodeHandle &) {
        EXPECT_TRUE(manager().confirm_emergency_recovery(5));
      }, NodeState::Working},
    {"in Error", [this](NodeHandle & node) {force_state(node, NodeState::Error);},
      NodeState::Error},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    NodeHandlePtr node = ready_node();
    manager().emergency_stop_all();
    advance_ms(10);
    manager().emergency_recover_all();
    c.after_release(*node);
    take_events();
    advance_ms(99);
    master.heartbeat(5, 0x06);
    EXPECT_EQ(state_of(*node), c.state);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(count_event("node_estop_held_hb"), 0u);
    advance_ms(1);
    master.heartbeat(5, 0x06);
    EXPECT_EQ(state_of(*node), NodeState::Emergency);
    EXPECT_EQ(count_event("node_estop_held_hb"), 1u);
    log.clear();
  }
}

TEST_F(RobotStopTest, TheStopIsRepeatedToANodeNotHeldAtMostOncePerHeartbeatPeriod)
{
  NodeHandlePtr node = ready_node();
  EXPECT_TRUE(manager().emergency_stop_all());
  EXPECT_TRUE(manager().robot_stop_in_force());
  master.clear_logs();
  log.clear();

  advance_ms(99);
  master.heartbeat(5, 0x05);           // may have left before the stop: nothing yet
  advance_ms(1);
  master.heartbeat(5, 0x05);           // not held a period after the stop: the stop again
  advance_ms(99);
  master.heartbeat(5, 0x05);           // within the period: nothing
  advance_ms(1);
  master.heartbeat(5, 0x05);           // a period later: again
  advance_ms(100);
  master.heartbeat(5, 0x06);           // held: nothing
  EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyStop, 5}, {NmtCommand::EmergencyStop, 5}}));
  EXPECT_EQ(count_event("node_estop_retry"), 2u);
  EXPECT_EQ(line_of("node_estop_retry", "en"),
    "[canopen] lang=en event=node_estop_retry node_id=5 hb=0x05 Node 5 heartbeat 0x05 shows it "
    "not held during the emergency stop, resending 0x10.");
  EXPECT_EQ(state_of(*node), NodeState::Emergency);

  // After the robot's recover nothing is repeated any more.
  manager().emergency_recover_all();
  EXPECT_FALSE(manager().robot_stop_in_force());
  master.clear_logs();
  advance_ms(500);
  master.heartbeat(5, 0x05);
  EXPECT_TRUE(master.nmt().empty());
  EXPECT_EQ(state_of(*node), NodeState::Working);
}

TEST_F(RobotStopTest, AHeldHeartbeatOnItsWayAtTheRecoverDoesNotHoldTheNodeAgain)
{
  config.heartbeat_recovery_count = 1;
  NodeHandlePtr node = ready_node(5);
  NodeHandlePtr silent = ready_node(6);
  master.heartbeat_timeout(6, true);
  manager().emergency_stop_all();
  master.heartbeat(5, 0x06);
  manager().emergency_recover_all();
  master.heartbeat(5, 0x05);
  advance_ms(99);
  master.heartbeat(5, 0x06);  // sent before the 0x11 reached the board
  master.heartbeat(6, 0x06);  // the silent one, back, the same
  EXPECT_EQ(state_of(*node), NodeState::Working);
  EXPECT_EQ(state_of(*silent), NodeState::Error);
  master.heartbeat(6, 0x05);
  EXPECT_EQ(state_of(*silent), NodeState::Working);
  // A period after the recover a held board is held again.
  advance_ms(1);
  master.heartbeat(5, 0x06);
  EXPECT_EQ(state_of(*node), NodeState::Emergency);
}

TEST_F(RobotStopTest, ANodeInErrorIsNotBroughtBackToWorkingDuringAStop)
{
  config.heartbeat_recovery_count = 1;
  NodeHandlePtr node = ready_node();
  manager().emergency_stop_all();
  manager().set_node_state(*node, NodeState::Error);   // e.g. timed out during an outage
  master.clear_logs();
  advance_ms(100);
  master.heartbeat(5, 0x05);
  master.heartbeat(5, 0x05);
  EXPECT_EQ(state_of(*node), NodeState::Error);
  EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyStop, 5}}));
  EXPECT_EQ(count_event("node_hb_recovered"), 0u);
}

TEST_F(RobotStopTest, ANodeConfiguredDuringAStopIsHeldAndStartedByTheRobotsRecover)
{
  manager().emergency_stop_all();
  master.clear_logs();
  publish_board(5, "power_board", config.get_board_config_by_name("power_board")->device_type);
  NodeHandlePtr node = manager().init_single_node(5);
  ASSERT_NE(node, nullptr) << "a held node is still onboarded";
  EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyStop, 5}}));
  EXPECT_EQ(state_of(*node), NodeState::Emergency);
  EXPECT_TRUE(node->start_held);
  EXPECT_EQ(count_event("node_start_held_estop"), 1u);

  // error_recover holds it again, keeps its identity and answers false.
  master.clear_logs();
  EXPECT_FALSE(manager().error_recover(5));
  EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyStop, 5}}));
  EXPECT_EQ(state_of(*node), NodeState::Emergency);
  EXPECT_EQ(node->board_name(), "power_board");
  // A per-board emergency recover sends nothing.
  EXPECT_FALSE(manager().emergency_recover(5));

  master.clear_logs();
  manager().emergency_recover_all();
  EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyRecover, 0}, {NmtCommand::Start, 5}}));
  // Unconfirmed: the resend of 0x11 starts it again.
  master.clear_logs();
  advance_ms(2001);
  manager().check_emergency_recovery_timeouts();
  EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyRecover, 0}, {NmtCommand::Start, 5}}));
  master.heartbeat(5, 0x05);
  EXPECT_EQ(state_of(*node), NodeState::Working);
  EXPECT_FALSE(node->start_held);
}

// A node held since it joined that shows anything but held (operational,
// pre-operational after a stop it missed, stopped) gets the stop again; it
// has lost no start, having had none.
TEST_F(RobotStopTest, ANodeHeldSinceItJoinedThatDoesNotShowItHeldGetsTheStopAgain)
{
  for (const uint8_t shown : {uint8_t{0x05}, uint8_t{0x7F}, uint8_t{0x04}}) {
    SCOPED_TRACE(static_cast<int>(shown));
    manager().emergency_stop_all();
    publish_board(5, "power_board", config.get_board_config_by_name("power_board")->device_type);
    NodeHandlePtr node = manager().init_single_node(5);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->start_held);
    master.clear_logs();
    log.clear();
    advance_ms(100);
    master.heartbeat(5, shown);
    EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyStop, 5}}));
    EXPECT_EQ(count_event("node_start_lost"), 0u);
    EXPECT_EQ(state_of(*node), NodeState::Emergency);
    manager().remove_node(5);
    manager().emergency_recover_all();
  }
}

// A stop that comes after a node's NMT Start but before the manager has
// decided the node's state wins, whichever path started the node; a stop
// and a recover in that gap leave the node to its confirmation.
TEST_F(RobotStopTest, AStopBetweenTheStartFrameAndTheStateUpdateWins)
{
  struct Path
  {
    const char * name;
    bool lifecycle;
    std::function<void(uint8_t)> prepare;   // before the start, no stop in force
    std::function<void(uint8_t)> start;
  };
  const Path paths[] = {
    {"discovery of a node not yet listed", false, [](uint8_t) {},
      [this](uint8_t id) {manager().init_single_node(id);}},
    {"discovery of a listed node", false, [this](uint8_t id) {master.bootup(id);},
      [this](uint8_t id) {manager().init_single_node(id);}},
    {"error_recover", false, [this](uint8_t id) {manager().init_single_node(id);},
      [this](uint8_t id) {manager().error_recover(id);}},
    {"lifecycle boot", true, [this](uint8_t id) {manager().init_single_node(id);},
      [this](uint8_t id) {master.nmt_boot(id, 0);}},
  };
  config.nmt_lifecycle_enabled = true;
  const uint32_t power_type = config.get_board_config_by_name("power_board")->device_type;
  uint8_t id = 5;
  for (const bool recover_too : {false, true}) {
    for (const Path & path : paths) {
      SCOPED_TRACE(std::string(path.name) + (recover_too ? ", stop and recover" : ", stop"));
      ++id;
      if (path.lifecycle) {
        config.nmt_slave_nodes.push_back(id);
      }
      publish_board(id, "power_board", power_type);
      path.prepare(id);
      std::function<void()> interleave = [&] {
          manager().emergency_stop_all();
          if (recover_too) {
            manager().emergency_recover_all();
          }
        };
      before_start_settled = [&](uint8_t) {
          if (auto run = std::exchange(interleave, nullptr)) {
            run();
          }
        };
      take_events();
      master.clear_logs();
      path.start(id);
      before_start_settled = nullptr;
      ASSERT_FALSE(interleave) << "the stop came between the Start and the state update";
      NodeHandlePtr node = manager().get_node(id);
      ASSERT_NE(node, nullptr);
      const Nmt nmt = master.nmt();
      ASSERT_GE(nmt.size(), 2u);
      EXPECT_EQ(nmt[0], std::make_pair(NmtCommand::Start, id));
      EXPECT_EQ(nmt[1], std::make_pair(NmtCommand::EmergencyStop, uint8_t{0}));
      EXPECT_FALSE(node->start_held) << "started before the stop: its 0x11 resumes it";
      if (!recover_too) {
        EXPECT_EQ(state_of(*node), NodeState::Emergency);
        const auto reported = take_events();
        std::vector<NodeState> states;
        for (const RecordedEvent & e : reported) {
          if (e.node == id) {
            states.push_back(e.state);
          }
        }
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), NodeState::Emergency);
        EXPECT_EQ(std::count(states.begin(), states.end(), NodeState::Working), 0);
        manager().emergency_recover_all();
      }
      // The board's Operational heartbeat after the 0x11 confirms it.
      master.heartbeat(id, 0x05);
      EXPECT_EQ(state_of(*node), NodeState::Working);
      // One power board at a time: the next path's node would be its duplicate.
      manager().remove_node(id);
    }
  }
}

TEST_F(RobotStopTest, AStopThatCouldNotBeSentIsStillInForce)
{
  NodeHandlePtr node = ready_node();
  master.nmt_result = false;
  EXPECT_FALSE(manager().emergency_stop_all());
  master.nmt_result = true;
  EXPECT_TRUE(manager().robot_stop_in_force());
  EXPECT_EQ(state_of(*node), NodeState::Emergency);
  EXPECT_EQ(line_of("estop_broadcast_failed", "en"),
    "[canopen] lang=en event=estop_broadcast_failed NMT 0x10 emergency stop broadcast could not "
    "be sent; the stop stays in force: the broadcast is sent again at once and at a short "
    "interval until it goes out, and is resent to nodes that are not held.");
}

// A refused stop broadcast is written again at once, then once per interval
// of the manager's clock until it goes out, without the bus ever being
// reported down; then no more.
TEST_F(RobotStopTest, ARefusedStopBroadcastIsWrittenAgainAtOnceThenEveryIntervalUntilItGoesOut)
{
  ready_node();
  master.clear_logs();
  const auto stops = [this] {
      const auto sent = master.nmt();
      return static_cast<std::size_t>(std::count(sent.begin(), sent.end(),
        std::make_pair(NmtCommand::EmergencyStop, uint8_t{0})));
    };
  // The resender has read the clock twice since now: it looked at the time,
  // and tried again if it was due.
  const auto resender_looked = [this] {
      const uint64_t from = clock_reads.load();
      return eventually([&] {return clock_reads.load() >= from + 2;});
    };
  const int64_t interval_ms = CanOpenNodeManager::kStopResendInterval.count();
  master.nmt_result = false;
  EXPECT_FALSE(manager().emergency_stop_all());
  ASSERT_TRUE(eventually([&] {return stops() == 2;})) << "the first retry runs at once";
  ASSERT_TRUE(resender_looked());   // the next one is due from the retry's time
  advance_ms(interval_ms - 1);
  ASSERT_TRUE(resender_looked());
  EXPECT_EQ(stops(), 2U) << "not before the interval";
  advance_ms(1);
  ASSERT_TRUE(eventually([&] {return stops() == 3;}));
  ASSERT_TRUE(resender_looked());
  master.nmt_result = true;
  advance_ms(interval_ms);
  ASSERT_TRUE(eventually([&] {return stops() == 4;}));
  ASSERT_TRUE(eventually([&] {return !line_of("estop_broadcast_resent", "en").empty();}));
  EXPECT_EQ(line_of("estop_broadcast_resent", "en"),
    "[canopen] lang=en event=estop_broadcast_resent The NMT 0x10 emergency stop broadcast that "
    "could not be sent has been sent now.");
  // Written: a look asked when the bus is reported back sends nothing.
  const uint64_t before_look = clock_reads.load();
  manager().on_bus_status_changed(true);
  ASSERT_TRUE(eventually([&] {return clock_reads.load() > before_look;}));
  EXPECT_EQ(stops(), 4U);
}

// A stop broadcast still owed when the robot's recover ends the stop is
// never sent afterwards: a stop nobody asked for. Nor is it at any later
// retry, nor when the bus is reported back.
TEST_F(RobotStopTest, AnOwedStopBroadcastIsNeverSentAfterTheRecover)
{
  ready_node();
  master.clear_logs();
  master.nmt_result = false;
  EXPECT_FALSE(manager().emergency_stop_all());
  ASSERT_TRUE(eventually([&] {return master.nmt().size() == 2;})) << "the retry at once";
  manager().emergency_recover_all();
  master.nmt_result = true;
  const std::size_t at_recover = master.nmt().size();
  // The retry due at the next interval finds nothing owed (the resender
  // reads the clock to see it due, and again after the attempt) ...
  uint64_t from = clock_reads.load();
  advance_ms(CanOpenNodeManager::kStopResendInterval.count());
  ASSERT_TRUE(eventually([&] {return clock_reads.load() >= from + 2;}));
  // ... and so does one asked when the bus is reported back.
  from = clock_reads.load();
  manager().on_bus_status_changed(true);
  ASSERT_TRUE(eventually([&] {return clock_reads.load() > from;}));
  const auto sent = master.nmt();
  ASSERT_GE(sent.size(), at_recover);
  EXPECT_EQ(sent[at_recover - 1].first, NmtCommand::EmergencyRecover);
  for (std::size_t i = at_recover; i < sent.size(); ++i) {
    EXPECT_NE(sent[i].first, NmtCommand::EmergencyStop) << "frame " << i;
  }
  EXPECT_TRUE(line_of("estop_broadcast_resent", "en").empty());
}

TEST_F(RobotStopTest, ASilentOrRebootedNodeIsNotAssumedHeldByAStop)
{
  config.absence_timeout_ms = 500;
  NodeHandlePtr silent = ready_node(5);
  NodeHandlePtr rebooted = ready_node(6);
  NodeHandlePtr failing = ready_node(7);
  master.heartbeat_timeout(5, true);
  master.bootup(6);
  master.emcy(7, 0x2310, 0);  // severe, but the board is there
  manager().emergency_stop_all();
  EXPECT_EQ(state_of(*silent), NodeState::Error);
  EXPECT_EQ(state_of(*rebooted), NodeState::Error);
  EXPECT_EQ(state_of(*failing), NodeState::Emergency);
  // Heard again, the silent one shows its hold; the rebooted one stays in
  // Error, to be removed and configured afresh.
  master.heartbeat(5, 0x06);
  master.heartbeat(6, 0x06);
  EXPECT_EQ(state_of(*silent), NodeState::Emergency);
  EXPECT_EQ(state_of(*rebooted), NodeState::Error);
  advance_ms(501);
  EXPECT_EQ(manager().collect_absent_nodes(), std::vector<uint8_t>{6});
  manager().remove_node(6);
  master.bootup(6);
  advance_ms(1000);
  const auto ready = manager().rescan_uninitialized();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(state_of(*ready[0]), NodeState::Emergency);
  EXPECT_TRUE(ready[0]->start_held);
}

TEST_F(RobotStopTest, OneRecoveryPerNodeAtATime)
{
  ready_node(5);
  ready_node(6);
  master.clear_logs();
  // The first recovery of node 5 stops at its first write until released.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool first_write_seen = false;
  bool released = false;
  master.on_write = [&](const SdoWrite & write) {
      if (write.node != 5) {
        return;
      }
      std::unique_lock<std::mutex> lock(gate_mutex);
      if (!first_write_seen) {
        first_write_seen = true;
        gate_cv.notify_all();
        gate_cv.wait(lock, [&] {return released;});
      }
    };
  auto first = std::async(std::launch::async, [&] {return manager().error_recover(5);});
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(5), [&] {return first_write_seen;}));
  }
  auto second = std::async(std::launch::async, [&] {return manager().error_recover(5);});
  // Another node recovers meanwhile.
  EXPECT_TRUE(manager().error_recover(6));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::size_t writes_to_5 = 0;
  for (const SdoWrite & w : master.writes()) {
    writes_to_5 += w.node == 5;
  }
  EXPECT_EQ(writes_to_5, 1u) << "the second recovery waits for the first";
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    released = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());

  // The two configurations follow each other, not interleaved.
  std::vector<SdoWrite> to_5;
  for (const SdoWrite & w : master.writes()) {
    if (w.node == 5) {
      to_5.push_back(w);
    }
  }
  ASSERT_EQ(to_5.size() % 2, 0u);
  const std::size_t half = to_5.size() / 2;
  EXPECT_EQ(std::vector<SdoWrite>(to_5.begin(), to_5.begin() + half),
    std::vector<SdoWrite>(to_5.begin() + half, to_5.end()));
  EXPECT_EQ(to_5.back().index, 0x1017);
  EXPECT_EQ(to_5[half - 1].index, 0x1017);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
