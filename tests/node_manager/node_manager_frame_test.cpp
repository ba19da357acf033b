// Records, lookups, boot-ups, ignored nodes, event delivery and teardown.
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

// Two boot-ups of an unknown node leave one record in PowerOn with no board name, no EMCY history
// and a zero error time. Its first-seen and last-heartbeat times both equal the fixture's starting
// clock of 1000 ms, since no time is advanced. Neither boot-up reports an event.
TEST_F(NodeManagerTest, BootupOfAnUnknownNodeAddsOneFreshRecord)
{
  // manager() builds the manager lazily, so it is called before the boot-ups are scripted to have
  // them reach it.
  manager();
  master.bootup(5);
  master.bootup(5);
  NodeHandlePtr node = manager().get_node(5);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(state_of(*node), NodeState::PowerOn);
  EXPECT_TRUE(node->board_name().empty());
  EXPECT_TRUE(node->emcy_history.empty());
  EXPECT_EQ(node->error_since_ns, 0);
  EXPECT_EQ(node->first_seen_ns, 1000 * kMs);
  EXPECT_EQ(node->last_heartbeat_ns, 1000 * kMs);
  EXPECT_EQ(manager().get_all_nodes().size(), 1u);
  EXPECT_EQ(manager().collect_online_nodes(), std::vector<uint8_t>{5});
  // The first boot-up creates the record silently, and the repeat on a record still in PowerOn
  // without identity is not treated as a reboot either.
  EXPECT_TRUE(take_events().empty());
}

// Node 0 and the configured master id 127 are turned away for both boot-ups and heartbeats, and
// unlike ignored nodes they produce no log line at all.
TEST_F(NodeManagerTest, BroadcastAndOwnIdsNeverMakeRecords)
{
  config.canopen_master_node_id = 127;
  manager();
  // The braces keep the initializer list's element type uint8_t, matching the loop variable.
  for (uint8_t id : {uint8_t{0}, uint8_t{127}}) {
    master.bootup(id);
    master.heartbeat(id, 0x05);
  }
  EXPECT_TRUE(manager().get_all_nodes().empty());
  EXPECT_TRUE(log.lines().empty());
}

// Both the OTA master id and the ignored list exclude a node. The exclusion is logged once per
// node: 126 is met by a boot-up, a heartbeat and init_single_node, and 9 by two boot-ups. That
// makes two lines in all.
TEST_F(NodeManagerTest, IgnoredNodeIsReportedOnceWhicheverPathMeetsIt)
{
  config.ota_master_node_id = 126;
  config.ignored_node_ids = {9};
  manager();
  master.bootup(126);
  master.heartbeat(126, 0x05);
  EXPECT_EQ(manager().init_single_node(126), nullptr);
  master.bootup(9);
  master.bootup(9);
  EXPECT_TRUE(manager().get_all_nodes().empty());
  EXPECT_EQ(count_event("node_discovery_excluded"), 2u);
  EXPECT_EQ(line_of("node_discovery_excluded"),
    "[canopen] lang=zh event=node_discovery_excluded node_id=126 节点 126 被排除在发现之外，跳过扫描。");
  EXPECT_EQ(line_of("node_discovery_excluded", "en"),
    "[canopen] lang=en event=node_discovery_excluded node_id=126 Node 126 excluded from "
    "discovery; skipping discovery scan.");
}

// The predicates read config at each call, so changes made after manager() has built the manager
// still change the answers.
TEST_F(NodeManagerTest, IgnoredAndLifecyclePredicates)
{
  config.ota_master_node_id = 0;
  // Neither 261 nor -1 wraps around to a node id, so nodes 5 and 255 stay unignored.
  config.ignored_node_ids = {256 + 5, -1};
  config.nmt_slave_nodes = {16};
  config.nmt_lifecycle_enabled = false;
  EXPECT_FALSE(manager().is_ignored_node(0));
  EXPECT_FALSE(manager().is_ignored_node(5));
  EXPECT_FALSE(manager().is_ignored_node(255));
  EXPECT_FALSE(manager().is_lifecycle_node(16));
  config.ota_master_node_id = 128;
  // An OTA master id of 128 does not mark node 128 as ignored.
  EXPECT_FALSE(manager().is_ignored_node(128));
  config.nmt_lifecycle_enabled = true;
  EXPECT_TRUE(manager().is_lifecycle_node(16));
  EXPECT_FALSE(manager().is_lifecycle_node(17));
  // A bare NodeHandle that the manager never registered still passes run_prerun_sync.
  NodeHandle node(3);
  EXPECT_TRUE(manager().run_prerun_sync(node));
}

// Board lookup compares names exactly, including case and trailing spaces. A node booted without
// identity has an empty board name, so searching for "" finds node 6.
TEST_F(NodeManagerTest, FindByBoardIsExact)
{
  working_node(5, "power_board");
  master.bootup(6);
  EXPECT_EQ(manager().find_node_id_by_board("power_board"), std::optional<uint8_t>(5));
  EXPECT_EQ(manager().find_node_id_by_board(""), std::optional<uint8_t>(6));
  EXPECT_FALSE(manager().find_node_id_by_board("Power_board").has_value());
  EXPECT_FALSE(manager().find_node_id_by_board("power_board ").has_value());
}

// remove_node returns the board name and drops the record from every lookup. Handles taken
// earlier, singly or in a snapshot, still point at the same object with its name and Working
// state.
TEST_F(NodeManagerTest, RemovedRecordStaysValidForItsHolder)
{
  NodeHandlePtr held = working_node(5);
  std::vector<NodeHandlePtr> snapshot = manager().get_all_nodes();
  EXPECT_EQ(manager().remove_node(5), "power_board");
  EXPECT_EQ(manager().get_node(5), nullptr);
  EXPECT_TRUE(manager().get_all_nodes().empty());
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0], held);
  EXPECT_EQ(held->board_name(), "power_board");
  EXPECT_EQ(state_of(*held), NodeState::Working);
}

// Each case puts a record into a given state, with or without identity, then boots it again 10 ms
// later. An identified node that is not a lifecycle node goes to Error with its error time reset
// to now. Unidentified and lifecycle nodes keep their state and have the error time cleared to 0.
TEST_F(NodeManagerTest, BootupOfKnownNodes)
{
  // Node 16 is an NMT lifecycle slave, so its boot-up is expected and leaves it Working.
  config.nmt_lifecycle_enabled = true;
  config.nmt_slave_nodes = {16};
  struct Case
  {
    const char * name;
    uint8_t node;
    NodeState before;
    bool identified;
    NodeState after;
    bool error_time_now;
    bool unexpected;
  };
  manager();
  const Case cases[] = {
    {"working ordinary", 5, NodeState::Working, true, NodeState::Error, true, true},
    {"ready ordinary", 6, NodeState::Ready, true, NodeState::Error, true, true},
    {"emergency rebooted", 7, NodeState::Emergency, true, NodeState::Error, true, true},
    // A board in Error may run and report: its boot-up is a reboot as well.
    {"error rebooted, absence clock restarted", 8, NodeState::Error, true, NodeState::Error, true,
      true},
    {"unidentified", 9, NodeState::PowerOn, false, NodeState::PowerOn, false, false},
    {"working lifecycle", 16, NodeState::Working, true, NodeState::Working, false, false},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    master.bootup(c.node);
    NodeHandlePtr node = manager().get_node(c.node);
    ASSERT_NE(node, nullptr);
    if (c.identified) {
      // Identity is set directly by name to stand for an onboarded board.
      node->set_board_name("power_board");
    }
    {
      std::lock_guard<std::mutex> lock(node->state_mutex);
      node->state = c.before;
    }
    // A nonzero error time shows whether the boot-up resets it to the clock or clears it to 0.
    node->error_since_ns = 5 * kMs;
    log.clear();
    take_events();
    advance_ms(10);
    master.bootup(c.node);
    EXPECT_EQ(state_of(*node), c.after);
    // Every boot-up refreshes the last heartbeat time, whether it is expected or not.
    EXPECT_EQ(node->last_heartbeat_ns, clock_ns.load());
    EXPECT_EQ(node->error_since_ns, c.error_time_now ? clock_ns.load() : 0);
    const auto reported = take_events();
    if (c.unexpected) {
      // The change of state (if any), then what caused it.
      const std::size_t changes = c.before != c.after ? 1u : 0u;
      ASSERT_EQ(reported.size(), changes + 1u);
      if (changes != 0) {
        EXPECT_EQ(reported[0].event, NodeEvent::StateChanged);
        EXPECT_EQ(reported[0].state, NodeState::Error);
      }
      EXPECT_EQ(reported[changes].event, NodeEvent::Rebooted);
      EXPECT_EQ(reported[changes].state, NodeState::Error);
      EXPECT_EQ(line_of("node_unexpected_bootup"),
        "[canopen] lang=zh event=node_unexpected_bootup node_id=" + std::to_string(c.node) +
        " board=power_board 节点意外重启，需要重新配置");
      EXPECT_EQ(line_of("node_unexpected_bootup", "en"),
        "[canopen] lang=en event=node_unexpected_bootup node_id=" + std::to_string(c.node) +
        " board=power_board node rebooted unexpectedly; reconfiguration needed");
      // log.clear() ran before the boot-up, so the first captured line is the reboot warning.
      EXPECT_EQ(log.lines()[0].level, rclcpp::Logger::Level::Warn);
    } else {
      EXPECT_TRUE(reported.empty());
      EXPECT_EQ(count_event("node_unexpected_bootup"), 0u);
    }
  }
}

// With a 500 ms absence timeout, 501 ms without heartbeats marks the node absent. After removal, a
// fresh boot-up and a rescan 1000 ms later onboard a new record, distinct from the old handle, and
// configure it to Working.
TEST_F(NodeManagerTest, RebootedNodeIsRemovedAndConfiguredAgain)
{
  config.absence_timeout_ms = 500;
  NodeHandlePtr first = working_node(5);
  master.bootup(5);
  advance_ms(501);
  EXPECT_EQ(manager().collect_absent_nodes(), std::vector<uint8_t>{5});
  manager().remove_node(5);
  master.bootup(5);
  advance_ms(1000);
  const auto ready = manager().rescan_uninitialized();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_NE(ready[0], first);
  EXPECT_EQ(state_of(*ready[0]), NodeState::Working);
}

using Nmt = std::vector<std::pair<NmtCommand, uint8_t>>;

// A node back from a reboot before the absence time-out is configured again,
// on its record, by the next rescan: started, or held while the robot is
// stopped. Until then neither heartbeats, an error reset, a confirmation nor
// the robot's recover make it Working.
TEST_F(NodeManagerTest, ARebootedNodeIsConfiguredAgainByTheNextRescan)
{
  struct Case
  {
    const char * name;
    bool stop_before;    // the robot is stopped when the node reboots
    bool stop_after;     // a stop comes after the reboot
    bool recover_first;  // the robot's recover comes before the rescan
    bool never_started;  // held by the stop since its configuration
  };
  const Case cases[] = {
    {"outside a stop", false, false, false, false},
    {"held when it rebooted", true, false, false, false},
    {"stopped after the reboot", false, true, false, false},
    {"recovered before the rescan", true, false, true, false},
    {"stopped after the reboot, recovered before the rescan", false, true, true, false},
    {"held since its configuration, stopped and recovered", true, true, true, true},
  };
  // One heartbeat counts as recovery, so the heartbeats below would suffice if heartbeats alone
  // could bring the rebooted node back.
  config.heartbeat_recovery_count = 1;
  NodeHandlePtr node = ready_node(5);
  // These are the SDO writes of the first configuration, and each reconfiguring rescan must repeat
  // exactly this sequence.
  const std::vector<SdoWrite> configuration = master.writes();
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stop_before) {
      manager().emergency_stop_all();
    }
    if (c.never_started) {
      // While the stop holds the node, error_recover is refused and the node stays held from
      // starting.
      EXPECT_FALSE(manager().error_recover(5));
      ASSERT_TRUE(node->start_held);
    }
    master.bootup(5);
    EXPECT_EQ(state_of(*node), NodeState::Error);
    if (c.stop_after) {
      manager().emergency_stop_all();
    }
    if (c.recover_first) {
      master.clear_logs();
      manager().emergency_recover_all();
      // The robot's recover sends only the broadcast EmergencyRecover, because the rebooted node
      // is not started by it.
      EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyRecover, 0}})) << "nothing started";
    }
    master.heartbeat(5, 0x05);
    master.heartbeat(5, 0x05);
    // An EMCY with error code 0x0000 is the CANopen error reset, which must not restore the node
    // either.
    master.emcy(5, 0x0000, 0);
    EXPECT_FALSE(manager().confirm_emergency_recovery(5));
    EXPECT_NE(state_of(*node), NodeState::Working) << "not configured again yet";

    // Whether the stop is still in force decides below whether the rescan starts the node or holds
    // it in Emergency.
    const bool stopped = manager().robot_stop_in_force();
    master.clear_logs();
    log.clear();
    // The rescan returns only newly onboarded nodes, so a reconfigured existing record is absent
    // from its result and keeps the same object.
    EXPECT_TRUE(manager().rescan_uninitialized().empty()) << "onboarded already";
    EXPECT_EQ(manager().get_node(5), node);
    EXPECT_EQ(master.writes(), configuration);
    EXPECT_EQ(line_of("node_reboot_reconfigure", "en"),
      "[canopen] lang=en event=node_reboot_reconfigure node_id=5 board=power_board Node 5 "
      "rebooted; configuring it again.");
    // Under a stop, the reconfigured node gets its own EmergencyStop and is held. The later
    // recover then sends the broadcast EmergencyRecover followed by Start for node 5.
    if (stopped) {
      EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyStop, 5}}));
      EXPECT_EQ(state_of(*node), NodeState::Emergency);
      EXPECT_TRUE(node->start_held);
      master.clear_logs();
      manager().emergency_recover_all();
      EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyRecover, 0}, {NmtCommand::Start, 5}}));
    } else {
      EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::Start, 5}}));
    }
    // 0x05 is the CANopen operational heartbeat state, and only now, after the reconfiguration and
    // start, does it make the node Working.
    master.heartbeat(5, 0x05);
    EXPECT_EQ(state_of(*node), NodeState::Working);

    // Configured once: the next rescan leaves it alone.
    master.clear_logs();
    EXPECT_TRUE(manager().rescan_uninitialized().empty());
    EXPECT_TRUE(master.writes().empty());
  }
}

// A reconfiguration that fails is repeated by the next rescan, one that a
// further boot-up overtakes starts over at once; the node keeps its identity
// meanwhile and is started only on a configuration that came through.
TEST_F(NodeManagerTest, AnUnfinishedReconfigurationIsRepeated)
{
  struct Case
  {
    const char * name;
    bool fail_heartbeat_write;
    bool boot_during_configuration;
  };
  const Case cases[] = {
    {"a write fails", true, false},
    {"the node boots again meanwhile", false, true},
  };
  NodeHandlePtr node = ready_node(5);
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    master.bootup(5);
    if (c.fail_heartbeat_write) {
      // Failing the heartbeat-period write (0x1017 sub 0) makes the reconfiguration fail partway.
      master.fail_write(5, 0x1017, 0);
    }
    bool booted_again = false;
    if (c.boot_during_configuration) {
      // std::exchange lets the hook fire only at the first SDO write, giving exactly one extra
      // boot-up in the middle of the configuration.
      master.on_write = [&](const SdoWrite &) {
          if (!std::exchange(booted_again, true)) {
            master.bootup(5);
          }
        };
    }
    log.clear();
    master.clear_logs();
    EXPECT_TRUE(manager().rescan_uninitialized().empty());
    master.on_write = nullptr;
    // The scripted failure is undone so that the repeat at the next rescan can come through.
    master.heal_write(5, 0x1017, 0);
    EXPECT_EQ(node->board_name(), "power_board");
    if (c.boot_during_configuration) {
      // Started over: the start follows a whole configuration after the boot-up.
      EXPECT_EQ(count_event("node_configuration_restarted"), 1u);
      EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::Start, 5}}));
      EXPECT_EQ(state_of(*node), NodeState::Working);
      const std::vector<SdoWrite> writes = master.writes();
      const auto heartbeat_writes = std::count_if(writes.begin(), writes.end(),
          [](const SdoWrite & w) {return w.index == 0x1017;});
      // The heartbeat period is written twice: once by the overtaken configuration and once by the
      // whole configuration that restarted after the boot-up.
      EXPECT_EQ(heartbeat_writes, 2);
      continue;
    }
    // A failed reconfiguration leaves the node in Error and sends no NMT command, so the node is
    // not started.
    EXPECT_EQ(state_of(*node), NodeState::Error);
    EXPECT_TRUE(master.nmt().empty());
    EXPECT_EQ(line_of("node_reboot_reconfigure_failed", "en"),
      "[canopen] lang=en event=node_reboot_reconfigure_failed node_id=5 board=power_board "
      "Node 5 could not be configured again after its reboot; retrying at the next rescan.");

    master.clear_logs();
    EXPECT_TRUE(manager().rescan_uninitialized().empty());
    EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::Start, 5}}));
    EXPECT_EQ(state_of(*node), NodeState::Working);
  }
}

// The event callback may look up, snapshot and change state reentrantly. The nested change to
// PowerOn is reported after the Error change, and the callback sees each state in turn.
TEST_F(NodeManagerTest, EventCallbackMayCallBackIntoTheManager)
{
  NodeHandlePtr node = working_node(5);
  std::vector<NodeState> seen_in_callback;
  on_event = [&](uint8_t id, NodeEvent, NodeState) {
      // Lookups, snapshots and further changes from inside the callback.
      NodeHandlePtr looked_up = manager().get_node(id);
      ASSERT_NE(looked_up, nullptr);
      seen_in_callback.push_back(state_of(*looked_up));
      manager().get_all_nodes();
      if (state_of(*looked_up) == NodeState::Error) {
        manager().set_node_state(*looked_up, NodeState::PowerOn);
      }
    };
  take_events();
  manager().set_node_state(*node, NodeState::Error);
  const auto reported = take_events();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].state, NodeState::Error);
  EXPECT_EQ(reported[1].state, NodeState::PowerOn);
  EXPECT_EQ(seen_in_callback,
    (std::vector<NodeState>{NodeState::Error, NodeState::PowerOn}));
  EXPECT_EQ(state_of(*node), NodeState::PowerOn);
}

// Destroying the manager must wait while a callback is still running on another thread, then clear
// the master's callbacks. Copies of the functions taken earlier must then do nothing.
TEST_F(NodeManagerTest, DestructorUninstallsCallbacksAndWaitsForRunningOnes)
{
  NodeHandlePtr node = working_node(5);
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool entered = false;
  bool released = false;
  on_event = [&](uint8_t, NodeEvent event, NodeState) {
      if (event != NodeEvent::HeartbeatTimeout) {
        return;
      }
      std::unique_lock<std::mutex> lock(gate_mutex);
      entered = true;
      gate.notify_all();
      gate.wait(lock, [&] {return released;});
    };
  const NodeMasterCallbacks installed = master.installed();
  // This thread calls the installed heartbeat-timeout handler directly, standing for the master's
  // loop, and blocks inside on_event until released.
  std::thread loop([&] {installed.on_heartbeat_timeout(5, true);});
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, 2s, [&] {return entered;}));
  }
  auto destroyed = std::async(std::launch::async, [&] {manager_.reset();});
  // Having no completion after 100 ms shows that the destructor waits for the running callback.
  EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    released = true;
  }
  gate.notify_all();
  loop.join();
  EXPECT_EQ(destroyed.wait_for(2s), std::future_status::ready);
  // The last master call recorded is the clear that uninstalls the manager's callbacks, leaving
  // on_heartbeat empty.
  EXPECT_EQ(master.calls().back(), "clear");
  EXPECT_FALSE(master.installed().on_heartbeat);
  // A function the loop still holds does nothing any more.
  installed.on_bootup(9);
  installed.on_heartbeat_timeout(5, true);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
