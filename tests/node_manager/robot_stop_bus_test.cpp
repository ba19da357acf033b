// The robot-wide stop on the bus: simulated boards of the shipped
// configuration are held until the robot's recover, however they come and go.
#include <algorithm>
#include <functional>
#include <future>

#include "node_manager_bus_fixture.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

const std::vector<uint8_t> kBoards = {kPower, kSelfClean, kTools};

class RobotStopBusTest : public NodeManagerBusTest
{
protected:
  /// NMT frames {command, node} with this node byte since the tap was cleared.
  std::vector<uint8_t> nmt_to(uint8_t node) const
  {
    std::vector<uint8_t> out;
    for (const can_msg & m : tap.frames()) {
      if (m.id == 0 && m.len == 2 && m.data[1] == node) {
        out.push_back(m.data[0]);
      }
    }
    return out;
  }

  bool held(uint8_t node, std::chrono::milliseconds timeout = kPatience)
  {
    return sims[node]->node()->wait_for_state(sim::NmtState::EmergencyStop, timeout);
  }

  /// Runs rescan passes (with time moving on) until `done` holds.
  bool rescan_until(const std::function<bool()> & done, std::chrono::milliseconds timeout)
  {
    return eventually([&] {
               skip_a_second();
               rescan_pass();
               return done();
             }, timeout);
  }
};

// A stop broadcast that an outage kept off the bus is written again as soon
// as the bus takes frames, with no report of the bus from the stack (a few
// refused writes are no lost bus): every board is held. (The per-board
// confirmation of a stop that was written but lost is the next test's.)
TEST_F(RobotStopBusTest, AStopLostInAnOutageIsWrittenAgainAndHoldsEveryBoard)
{
  start();
  ASSERT_EQ(discover().size(), 3u);
  for (uint8_t id : kBoards) {
    ASSERT_TRUE(wait_operational_heartbeat(id));
  }
  forget_events();
  bus.fail_writes(std::make_error_code(std::errc::network_down));
  EXPECT_FALSE(manager->emergency_stop_all());
  tap.clear();
  bus.fail_writes({});
  EXPECT_TRUE(eventually([&] {return !nmt_to(0).empty();}));
  EXPECT_EQ(nmt_to(0), std::vector<uint8_t>{0x10});
  EXPECT_TRUE(eventually([&] {return log.contains("event=estop_broadcast_resent");}));
  for (uint8_t id : kBoards) {
    SCOPED_TRACE(static_cast<int>(id));
    EXPECT_TRUE(held(id));
    EXPECT_TRUE(eventually([&] {return state_of(id) == NodeState::Emergency;}, 2000ms));
    const auto to_board = nmt_to(id);
    EXPECT_EQ(std::count(to_board.begin(), to_board.end(), 0x01), 0);
  }
  // No board is taken back to Working while the stop is in force.
  EXPECT_FALSE(wait_event(kTools, NodeEvent::StateChanged, NodeState::Working, 300ms));
}

TEST_F(RobotStopBusTest, ABoardThatIgnoresTheStopGetsItOncePerHeartbeatPeriod)
{
  // At the shipped period: at 200 ms a heartbeat that a loaded machine
  // delayed timed out, and the board showed Error instead of Emergency.
  config.heartbeat_period_ms = kSlowHeartbeatMs;
  start();
  ASSERT_EQ(discover().size(), 3u);
  ASSERT_TRUE(wait_operational_heartbeat(kTools));
  bus.drop_frames(0x000);   // no stop reaches the boards
  tap.clear();
  manager->emergency_stop_all();
  // A heartbeat 0x05 a period or more after the last stop brings one more:
  // three come, however late the heartbeats, and never more than one a beat.
  ASSERT_TRUE(eventually([&] {return nmt_to(kTools).size() >= 3;}));
  const auto to_tools = nmt_to(kTools);
  const std::size_t heartbeats = tap.count(0x700u + kTools);
  bus.clear_frame_faults();
  EXPECT_EQ(static_cast<std::size_t>(std::count(to_tools.begin(), to_tools.end(), 0x10)),
    to_tools.size());  // stops only
  EXPECT_LE(to_tools.size(), heartbeats);
  EXPECT_EQ(state_of(kTools), NodeState::Emergency);
}

TEST_F(RobotStopBusTest, NoBoardIsStartedDuringAStopAndTheRobotsRecoverStartsIt)
{
  struct Case
  {
    const char * name;
    std::function<void()> configure;   // brings the tools board up during the stop
  };
  const Case cases[] = {
    {"discovery", [this] {
        ASSERT_EQ(discover().size(), 3u);
      }},
    {"error_recover", [this] {
        EXPECT_FALSE(manager->error_recover(kTools));
        EXPECT_EQ(manager->get_node(kTools)->board_name(), "tools_board");
      }},
    {"reboot and rescan", [this] {
        sims[kTools]->node()->reboot();
        ASSERT_TRUE(eventually([&] {return log.contains("event=node_unexpected_bootup node_id=18");},
          2000ms));
        // Held again by the repeated stop, removed by absence, found again
        // by the rescan and configured afresh.
        ASSERT_TRUE(rescan_until([&] {
            NodeHandlePtr n = manager->get_node(kTools);
            return n && n->is_identified() && n->start_held;
          }, 5000ms));
      }},
  };
  start();
  bool discovered = false;
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    if (discovered) {
      // The stop of a running robot.
      manager->emergency_stop_all();
      ASSERT_TRUE(held(kTools));
    } else {
      manager->emergency_stop_all();   // before any board is known
    }
    tap.clear();
    c.configure();
    discovered = true;
    const auto to_tools = nmt_to(kTools);
    EXPECT_NE(std::find(to_tools.begin(), to_tools.end(), 0x10), to_tools.end());
    EXPECT_EQ(std::count(to_tools.begin(), to_tools.end(), 0x01), 0) << "no NMT Start";
    EXPECT_EQ(state_of(kTools), NodeState::Emergency);
    EXPECT_TRUE(held(kTools));

    tap.clear();
    forget_events();
    manager->emergency_recover_all();
    EXPECT_EQ(nmt_to(0), std::vector<uint8_t>{0x11});
    EXPECT_EQ(nmt_to(kTools), std::vector<uint8_t>{0x01}) << "started after the 0x11";
    EXPECT_TRUE(wait_event(kTools, NodeEvent::StateChanged, NodeState::Working));
    EXPECT_TRUE(sims[kTools]->node()->wait_for_state(sim::NmtState::Operational, 2000ms));
  }
}

// A board back from a reboot before the absence time-out is never removed:
// the rescan configures the same record again, and the robot-wide stop holds
// it until the robot's recover starts it.
TEST_F(RobotStopBusTest, ABoardRebootedWithinTheAbsenceTimeIsConfiguredAgainHeldDuringAStop)
{
  struct Case
  {
    const char * name;
    bool stopped;        // the robot is stopped before the reboot
    bool silent_first;   // silent until its heartbeat times out, then powered on again
    bool stopped_again;  // a further stop after the reboot
  };
  const Case cases[] = {
    {"reboot outside a stop", false, false, false},
    {"silence and reboot outside a stop", false, true, false},
    {"reboot while held", true, false, false},
    {"silence and reboot during a stop", true, true, false},
    {"silence and reboot, stopped again after it", true, true, true},
  };
  config.heartbeat_period_ms = kSlowHeartbeatMs;
  config.absence_timeout_ms = 1000000000;   // however many seconds the rescans skip
  start();
  // A board whose identification timed out on a loaded machine comes in by
  // the rescan.
  manager->discover_and_init();
  ASSERT_TRUE(rescan_until([&] {
      const NodeHandlePtr tools = manager->get_node(kTools);
      return tools && tools->is_identified() && state_of(kTools) == NodeState::Working;
    }, 5000ms));
  const NodeHandlePtr record = manager->get_node(kTools);
  const auto configuration = expected_configuration(
    *config.get_board_config_by_name("tools_board"), kTools, kSlowHeartbeatMs);
  // The master's consumer supervises the board from its first heartbeat on.
  ASSERT_TRUE(wait_operational_heartbeat(kTools));
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stopped) {
      manager->emergency_stop_all();
      ASSERT_TRUE(held(kTools));
    }
    log.clear();
    if (c.silent_first) {
      sims[kTools]->node()->drop_out();
      ASSERT_TRUE(eventually([&] {return state_of(kTools) == NodeState::Error;}, 4000ms));
      sims[kTools]->node()->come_back();
    } else {
      sims[kTools]->node()->reboot();
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(record->state_mutex);
        return record->reboot_pending;
      }, 2000ms)) << "the boot-up is handled";
    EXPECT_EQ(state_of(kTools), NodeState::Error);
    if (c.stopped_again) {
      manager->emergency_stop_all();
    }
    tap.clear();
    forget_events();
    ASSERT_TRUE(rescan_until([&] {
        return sdo_writes(tap.frames(), kTools) == configuration;
      }, 5000ms));
    EXPECT_TRUE(log.contains("event=node_reboot_reconfigure node_id=18 board=tools_board"));
    EXPECT_EQ(manager->get_node(kTools), record) << "configured again, not removed";
    EXPECT_EQ(sims[kTools]->node()->read_uint(0x1017, 0), kSlowHeartbeatMs);
    if (c.stopped) {
      // Held by the configuration's own stop, not started.
      EXPECT_TRUE(log.contains("event=node_start_held_estop node_id=18"));
      const auto to_tools = nmt_to(kTools);
      EXPECT_NE(std::find(to_tools.begin(), to_tools.end(), 0x10), to_tools.end());
      EXPECT_EQ(std::count(to_tools.begin(), to_tools.end(), 0x01), 0) << "no NMT Start";
      EXPECT_EQ(state_of(kTools), NodeState::Emergency);
      EXPECT_TRUE(record->start_held);
      EXPECT_TRUE(held(kTools));
      tap.clear();
      manager->emergency_recover_all();
      EXPECT_EQ(nmt_to(0), std::vector<uint8_t>{0x11});
      EXPECT_EQ(nmt_to(kTools), std::vector<uint8_t>{0x01}) << "started after the 0x11";
    } else {
      EXPECT_EQ(nmt_to(kTools), std::vector<uint8_t>{0x01});
    }
    EXPECT_TRUE(wait_event(kTools, NodeEvent::StateChanged, NodeState::Working));
    EXPECT_TRUE(sims[kTools]->node()->wait_for_state(sim::NmtState::Operational, 2000ms));
    EXPECT_TRUE(tap.wait_for([](const std::vector<can_msg> & frames) {
        return std::any_of(frames.begin(), frames.end(), [](const can_msg & m) {
          return m.id == 0x700u + kTools && m.len == 1 && m.data[0] == 0x05;
        });
      }, 2s)) << "beats operational since its start";
    EXPECT_EQ(state_of(kTools), NodeState::Working);
    EXPECT_FALSE(log.contains("event=node_offline"));
  }
}

TEST_F(RobotStopBusTest, ABoardHeldBehindTheManagersBackIsEmergencyUntilTheRobotsRecover)
{
  start();
  ASSERT_EQ(discover().size(), 3u);
  forget_events();
  // A stop that reached the tools board without the manager sending it.
  ASSERT_TRUE(stack->send_nmt(NmtCommand::EmergencyStop, kTools));
  ASSERT_TRUE(held(kTools));
  EXPECT_TRUE(wait_event(kTools, NodeEvent::StateChanged, NodeState::Emergency));
  EXPECT_TRUE(log.contains("event=node_estop_held_hb node_id=18 from=Working"));
  EXPECT_EQ(state_of(kPower), NodeState::Working);
  // Re-onboarding does not make it Working while it is held.
  EXPECT_FALSE(wait_event(kTools, NodeEvent::StateChanged, NodeState::Working, 300ms));

  manager->emergency_recover_all();
  EXPECT_TRUE(wait_event(kTools, NodeEvent::StateChanged, NodeState::Working));
  EXPECT_TRUE(sims[kTools]->node()->wait_for_state(sim::NmtState::Operational, 2000ms));
}

TEST_F(RobotStopBusTest, ConcurrentRecoveriesOfOneBoardConfigureItOneAfterTheOther)
{
  config.heartbeat_period_ms = kSlowHeartbeatMs;
  start();
  ASSERT_EQ(discover().size(), 3u);
  tap.clear();
  std::vector<std::future<bool>> recoveries;
  for (int i = 0; i < 3; ++i) {
    recoveries.push_back(std::async(std::launch::async, [this] {
        return manager->error_recover(kTools);
      }));
  }
  for (auto & r : recoveries) {
    EXPECT_TRUE(r.get());
  }
  const auto one = expected_configuration(
    *config.get_board_config_by_name("tools_board"), kTools, kSlowHeartbeatMs);
  std::vector<SdoWrite> three;
  for (int i = 0; i < 3; ++i) {
    three.insert(three.end(), one.begin(), one.end());
  }
  EXPECT_EQ(sdo_writes(tap.frames(), kTools), three);
  EXPECT_EQ(nmt_to(kTools), (std::vector<uint8_t>{0x01, 0x01, 0x01}));
  EXPECT_FALSE(log.contains("event=node_pdo_step_failed"));
  EXPECT_EQ(state_of(kTools), NodeState::Working);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
