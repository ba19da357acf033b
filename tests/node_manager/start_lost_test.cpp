// A started board whose heartbeat shows it pre-operational or stopped has
// lost its start without a boot-up the master saw: it goes to Error and the
// next rescan configures it again. Heartbeats that only look like it (sent
// before the start arrived, from a node never started, being configured,
// booting or under a firmware download) change nothing.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Nmt = std::vector<std::pair<NmtCommand, uint8_t>>;

class StartLostTest : public NodeManagerTest
{
protected:
  StartLostTest()
  {
    // The fixture hands its hook to the manager when it is built: forward
    // to one each case can set.
    before_start = [this](NodeHandle & node) {
        if (during_configuration) {
          during_configuration(node);
        }
      };
  }

  /// A manager without records, stop, lease or captured traffic.
  void restart_manager()
  {
    lease.reset();
    during_configuration = nullptr;
    NodeManagerTest::restart_manager();
  }

  std::size_t start_lost_events(uint8_t id)
  {
    std::size_t n = 0;
    for (const RecordedEvent & e : events_seen) {
      n += e.node == id && e.event == NodeEvent::StartLost;
    }
    return n;
  }

  std::function<void(NodeHandle &)> during_configuration;
  std::vector<RecordedEvent> events_seen;
  std::optional<CanOpenNodeManager::OtaSessionLease> lease;
};

TEST_F(StartLostTest, APreOperationalOrStoppedHeartbeatAfterTheStartIsALostStart)
{
  struct Case
  {
    const char * name;
    /// Brings node 5 where the case begins; returns it.
    std::function<NodeHandlePtr()> setup;
    uint8_t hb;
    bool lost;
    NodeState before;   ///< the node's state when the heartbeat arrives
  };
  const uint32_t power_type = config.get_board_config_by_name("power_board")->device_type;
  const Case cases[] = {
    {"Working, pre-operational", [this] {
        NodeHandlePtr node = ready_node();
        advance_ms(100);
        return node;
      }, 0x7F, true, NodeState::Working},
    {"Working, stopped", [this] {
        NodeHandlePtr node = ready_node();
        advance_ms(500);
        return node;
      }, 0x04, true, NodeState::Working},
    {"Ready", [this] {
        NodeHandlePtr node = ready_node();
        EXPECT_TRUE(manager().configure_node(*node));
        advance_ms(100);
        return node;
      }, 0x7F, true, NodeState::Ready},
    {"Emergency, started before the stop", [this] {
        NodeHandlePtr node = ready_node();
        manager().emergency_stop_all();
        advance_ms(100);
        return node;
      }, 0x7F, true, NodeState::Emergency},
    {"Error after its heartbeat timed out", [this] {
        NodeHandlePtr node = ready_node();
        advance_ms(150);
        master.heartbeat_timeout(5, true);
        advance_ms(50);
        return node;
      }, 0x7F, true, NodeState::Error},
    {"started on a record that a heartbeat listed meanwhile", [this, power_type] {
        publish_board(5, "power_board", power_type);
        during_configuration = [this](NodeHandle &) {master.heartbeat(5, 0x7F);};
        NodeHandlePtr node = manager().init_single_node(5);
        during_configuration = nullptr;
        EXPECT_EQ(node, manager().get_node(5)) << "the listed record takes the identity";
        advance_ms(100);
        return node;
      }, 0x7F, true, NodeState::Working},
    {"within one period of the start", [this] {
        NodeHandlePtr node = ready_node();
        advance_ms(99);
        return node;
      }, 0x7F, false, NodeState::Working},
    {"held since it joined", [this, power_type] {
        manager().emergency_stop_all();
        publish_board(5, "power_board", power_type);
        NodeHandlePtr node = manager().init_single_node(5);
        EXPECT_TRUE(node && node->start_held);
        advance_ms(500);
        return node;
      }, 0x7F, false, NodeState::Emergency},
    {"held at its configuration after a reboot, started before", [this] {
        NodeHandlePtr node = ready_node();
        manager().emergency_stop_all();
        master.bootup(5);
        manager().rescan_uninitialized();
        EXPECT_TRUE(node->start_held);
        advance_ms(500);
        return node;
      }, 0x7F, false, NodeState::Emergency},
    {"in PowerOn", [this] {
        NodeHandlePtr node = ready_node();
        manager().set_node_state(*node, NodeState::PowerOn);
        advance_ms(500);
        return node;
      }, 0x7F, false, NodeState::PowerOn},
    {"leased for a firmware download", [this] {
        NodeHandlePtr node = ready_node();
        advance_ms(500);
        lease = manager().acquire_ota_session(5);
        EXPECT_TRUE(lease.has_value());
        return node;
      }, 0x7F, false, NodeState::Working},
    {"left in its boot loader by a failed download", [this] {
        NodeHandlePtr node = ready_node();
        master.set_object(5, config.od_program_mode.index, config.od_program_mode.sub_index, {1});
        {
          auto download = manager().acquire_ota_session(5);
          manager().record_ota_outcome(5, false, "flash erase failed");
        }
        advance_ms(500);
        return node;
      }, 0x7F, false, NodeState::Error},
    {"an NMT lifecycle node", [this, power_type] {
        config.nmt_lifecycle_enabled = true;
        config.nmt_slave_nodes = {5};
        publish_board(5, "power_board", power_type);
        NodeHandlePtr node = manager().init_single_node(5);
        master.nmt_boot(5, 0);
        advance_ms(500);
        return node;
      }, 0x7F, false, NodeState::Working},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    restart_manager();
    config.nmt_lifecycle_enabled = false;
    config.nmt_slave_nodes.clear();
    NodeHandlePtr node = c.setup();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(state_of(*node), c.before);
    const bool stopped = manager().robot_stop_in_force();
    const int64_t error_since = node->error_since_ns.load();
    const bool pending_before = node->reboot_pending;
    take_events();
    log.clear();

    master.heartbeat(5, c.hb);
    events_seen = take_events();
    if (!c.lost) {
      EXPECT_EQ(state_of(*node), c.before);
      EXPECT_EQ(node->reboot_pending, pending_before);
      EXPECT_EQ(start_lost_events(5), 0u);
      EXPECT_EQ(count_event("node_start_lost"), 0u);
      master.clear_logs();
      manager().rescan_uninitialized();
      EXPECT_EQ(count_event("node_reboot_reconfigure"), 0u);
      EXPECT_TRUE(master.writes().empty());
      continue;
    }
    EXPECT_EQ(state_of(*node), NodeState::Error);
    EXPECT_TRUE(node->reboot_pending);
    if (!events_seen.empty()) {
      EXPECT_EQ(events_seen.back().event, NodeEvent::StartLost);
      EXPECT_EQ(events_seen.back().state, NodeState::Error);
    }
    EXPECT_EQ(start_lost_events(5), 1u);
    const std::string hb = c.hb == 0x04 ? "0x04" : "0x7F";
    EXPECT_EQ(line_of("node_start_lost", "en"),
      "[canopen] lang=en event=node_start_lost node_id=5 hb=" + hb + " Node 5 heartbeat " + hb +
      " shows it no longer started without a boot-up; marked Error, to be configured again at "
      "the next rescan.");
    if (c.before == NodeState::Error) {
      EXPECT_EQ(node->error_since_ns.load(), error_since) << "its absence clock runs on";
    } else {
      EXPECT_EQ(node->error_since_ns.load(), clock_ns.load());
    }

    // Lost once: further heartbeats neither report it again nor bring the
    // node back before it is configured again.
    master.heartbeat(5, c.hb);
    master.heartbeat(5, 0x05);
    master.heartbeat(5, 0x05);
    EXPECT_EQ(state_of(*node), NodeState::Error);
    EXPECT_EQ(count_event("node_start_lost"), 1u);
    events_seen = take_events();
    EXPECT_EQ(start_lost_events(5), 0u);

    master.clear_logs();
    log.clear();
    EXPECT_TRUE(manager().rescan_uninitialized().empty()) << "onboarded already";
    EXPECT_EQ(count_event("node_reboot_reconfigure"), 1u);
    EXPECT_FALSE(master.writes().empty());
    EXPECT_FALSE(node->reboot_pending);
    const Nmt nmt = master.nmt();
    const auto start = std::make_pair(NmtCommand::Start, uint8_t{5});
    ASSERT_FALSE(nmt.empty());
    EXPECT_EQ(std::count(nmt.begin(), nmt.end(), start), stopped ? 0 : 1);
    if (stopped) {
      EXPECT_EQ(nmt.back(), std::make_pair(NmtCommand::EmergencyStop, uint8_t{5}));
      EXPECT_EQ(count_event("node_start_held_estop"), 1u);
      EXPECT_EQ(state_of(*node), NodeState::Emergency);
      EXPECT_TRUE(node->start_held);
      manager().emergency_recover_all();
      master.heartbeat(5, 0x05);
    } else {
      EXPECT_EQ(nmt.back(), start);
    }
    EXPECT_EQ(state_of(*node), NodeState::Working);
  }
}

// The boundary of the first rule: a pre-operational heartbeat within one
// period of the start may have left before the start arrived; the next one,
// a full period after it, tells.
TEST_F(StartLostTest, ThePreOperationalHeartbeatAPeriodAfterTheStartTells)
{
  NodeHandlePtr node = ready_node();
  advance_ms(99);
  master.heartbeat(5, 0x7F);
  EXPECT_EQ(state_of(*node), NodeState::Working);
  advance_ms(1);
  master.heartbeat(5, 0x7F);
  EXPECT_EQ(state_of(*node), NodeState::Error);
  EXPECT_TRUE(node->reboot_pending);

  // The robot's recover starts a node held since it joined: its period runs
  // from that start.
  restart_manager();
  manager().emergency_stop_all();
  NodeHandlePtr held = manager().init_single_node(5);
  ASSERT_NE(held, nullptr);
  advance_ms(1000);
  manager().emergency_recover_all();
  advance_ms(99);
  master.heartbeat(5, 0x7F);
  EXPECT_FALSE(held->reboot_pending);
  master.heartbeat(5, 0x05);
  EXPECT_EQ(state_of(*held), NodeState::Working);
  advance_ms(1);
  master.heartbeat(5, 0x7F);
  EXPECT_TRUE(held->reboot_pending);
  EXPECT_EQ(state_of(*held), NodeState::Error);
}

// While a node is configured again its heartbeats show it pre-operational
// until the start: no lost start, whichever path configures it.
TEST_F(StartLostTest, APreOperationalHeartbeatDuringTheConfigurationIsNoLostStart)
{
  struct Path
  {
    const char * name;
    std::function<void()> configure;
    NodeState after;
    std::size_t lost_before;   ///< lost starts that bring the configuration
  };
  const Path paths[] = {
    {"configure_node", [this] {EXPECT_TRUE(manager().configure_node(*manager().get_node(5)));},
      NodeState::Ready, 0},
    {"error_recover", [this] {EXPECT_TRUE(manager().error_recover(5));}, NodeState::Working, 0},
    {"the rescan after a lost start", [this] {
        advance_ms(100);
        master.heartbeat(5, 0x7F);
        ASSERT_TRUE(manager().get_node(5)->reboot_pending);
        manager().rescan_uninitialized();
      }, NodeState::Working, 1},
  };
  for (const Path & path : paths) {
    SCOPED_TRACE(path.name);
    restart_manager();
    NodeHandlePtr node = ready_node();
    advance_ms(500);
    std::size_t seen = 0;
    during_configuration = [&](NodeHandle & configured) {
        if (configured.node_id != 5) {
          return;
        }
        ++seen;
        advance_ms(500);
        master.heartbeat(5, 0x7F);
        master.heartbeat(5, 0x04);
      };
    path.configure();
    during_configuration = nullptr;
    EXPECT_EQ(seen, 1u);
    EXPECT_FALSE(node->reboot_pending);
    EXPECT_EQ(state_of(*node), path.after);
    EXPECT_EQ(count_event("node_start_lost"), path.lost_before);
    // Started again: its heartbeats are supervised again a period later.
    advance_ms(100);
    master.heartbeat(5, 0x7F);
    EXPECT_TRUE(node->reboot_pending);
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
