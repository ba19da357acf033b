// The check that runs before a node is started: every node of a discovery or
// rescan is checked before the first one starts, a check that stops the robot
// holds them all, and a start that fails after its check is reported.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Nmt = std::vector<std::pair<NmtCommand, uint8_t>>;

class StartCheckTest : public NodeManagerTest
{
protected:
  StartCheckTest()
  {
    before_start = [this](NodeHandle & node) {
        checks.push_back(node.board_name() + " starts_before=" + std::to_string(starts()));
        if (node.node_id == stop_at) {
          manager().emergency_stop_all();
        }
      };
    start_failed = [this](NodeHandle & node) {failed.push_back(node.board_name());};
  }

  std::size_t starts() const
  {
    std::size_t n = 0;
    for (const auto & command : master.nmt()) {
      n += command.first == NmtCommand::Start;
    }
    return n;
  }

  void publish(uint8_t node, const std::string & board)
  {
    publish_board(node, board, config.get_board_config_by_name(board)->device_type);
  }

  std::vector<std::string> checks;
  std::vector<std::string> failed;
  uint8_t stop_at = 0;  ///< the check of this node stops the robot
};

TEST_F(StartCheckTest, EveryNodeOfABatchIsCheckedBeforeTheFirstStarts)
{
  struct Case
  {
    const char * name;
    bool rescan;
    uint8_t stop_at;
    Nmt nmt;
  };
  const Nmt started = {{NmtCommand::Start, 5}, {NmtCommand::Start, 6}, {NmtCommand::Start, 7}};
  const Nmt held = {{NmtCommand::EmergencyStop, 0}, {NmtCommand::EmergencyStop, 5},
    {NmtCommand::EmergencyStop, 6}, {NmtCommand::EmergencyStop, 7}};
  const Case cases[] = {
    {"discovery", false, 0, started},
    {"rescan", true, 0, started},
    {"discovery, the second check stops the robot", false, 6, held},
    {"rescan, the last check stops the robot", true, 7, held},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    master.clear_logs();
    checks.clear();
    stop_at = c.stop_at;
    publish(5, "power_board");
    publish(6, "selfclean_board");
    publish(7, "tools_board");
    manager();
    for (const uint8_t id : {5, 6, 7}) {
      master.bootup(id);
    }
    std::vector<NodeHandlePtr> ready;
    if (c.rescan) {
      advance_ms(1001);
      ready = manager().rescan_uninitialized();
    } else {
      ready = manager().discover_and_init();
    }
    EXPECT_EQ(ready.size(), 3u);
    EXPECT_EQ(checks, (std::vector<std::string>{"power_board starts_before=0",
      "selfclean_board starts_before=0", "tools_board starts_before=0"}));
    EXPECT_EQ(master.nmt(), c.nmt);
    for (const NodeHandlePtr & node : ready) {
      EXPECT_EQ(state_of(*node), c.stop_at != 0 ? NodeState::Emergency : NodeState::Working);
      EXPECT_EQ(node->start_held, c.stop_at != 0);
    }
    EXPECT_TRUE(failed.empty());
  }
}

TEST_F(StartCheckTest, ASingleNodeIsCheckedBeforeItsStartAndAFailedStartIsReported)
{
  config.nmt_lifecycle_enabled = true;
  config.nmt_slave_nodes = {7};
  publish(5, "power_board");
  ASSERT_NE(manager().init_single_node(5), nullptr);
  EXPECT_TRUE(manager().error_recover(5));
  EXPECT_EQ(checks, (std::vector<std::string>{
    "power_board starts_before=0", "power_board starts_before=1"}));
  EXPECT_EQ(starts(), 2u);

  // The heartbeat of the checked node cannot be configured: reported before
  // the node loses its board name.
  publish(6, "selfclean_board");
  master.fail_write(6, 0x1017, 0);
  EXPECT_EQ(manager().init_single_node(6), nullptr);
  EXPECT_EQ(failed, std::vector<std::string>{"selfclean_board"});

  // A lifecycle node is checked before its boot begins.
  publish(7, "tools_board");
  master.boot_result = false;
  before_start = nullptr;
  checks.clear();
  manager_.reset();
  before_start = [this](NodeHandle & node) {
      const auto calls = master.calls();
      checks.push_back(node.board_name() + " booted_before=" +
        std::to_string(std::count(calls.begin(), calls.end(), "boot_node 7")));
    };
  EXPECT_EQ(manager().init_single_node(7), nullptr);
  EXPECT_EQ(checks, std::vector<std::string>{"tools_board booted_before=0"});
  EXPECT_EQ(failed, (std::vector<std::string>{"selfclean_board", "tools_board"}));
}

// The hooks around a start tell what the node came to: ready only once its
// configuration, or its lifecycle boot, has come through; then started or
// held; a failed PDO step of a node that must be complete, or a failed boot,
// is a failed start; a firmware download's reservation is told before it.
TEST_F(StartCheckTest, TheStartHooksFollowWhatTheNodeCameTo)
{
  std::vector<std::string> seen;
  ready_to_start = [&](NodeHandle & node) {seen.push_back("ready " + node.board_name());};
  started = [&](NodeHandle & node, bool held) {
      seen.push_back((held ? "held " : "started ") + node.board_name());
    };
  // A failed start names the step it failed at.
  start_failed = [&](NodeHandle & node) {
      std::lock_guard<std::mutex> lock(node.state_mutex);
      seen.push_back("failed " + node.board_name() + " at " + node.start_failure);
    };
  complete_configuration_required = [](const NodeHandle & node) {
      return node.board_name() == "power_board";
    };
  ota_session_started = [&](NodeHandle & node) {seen.push_back("ota " + node.board_name());};
  config.nmt_lifecycle_enabled = true;
  config.nmt_slave_nodes = {7};

  publish(5, "power_board");
  ASSERT_NE(manager().init_single_node(5), nullptr);
  manager().emergency_stop_all();
  EXPECT_FALSE(manager().error_recover(5));  // configured again, held
  manager().emergency_recover_all();
  {
    auto lease = manager().acquire_ota_session(5);
    ASSERT_TRUE(lease.has_value());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ready power_board", "started power_board",
    "ready power_board", "held power_board", "ota power_board"}));

  // A failed PDO step: the power board must be complete and is not started;
  // the self-clean board goes on with the step missing.
  seen.clear();
  master.clear_logs();
  const uint16_t tpdo1_mapping = 0x1A00;
  master.fail_write(5, tpdo1_mapping, 0);
  EXPECT_FALSE(manager().error_recover(5));
  publish(6, "selfclean_board");
  master.fail_write(6, tpdo1_mapping, 0);
  ASSERT_NE(manager().init_single_node(6), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{
    "failed power_board at PDO 0x1800 step 2 (clear count)", "ready selfclean_board",
    "started selfclean_board"}));
  const Nmt nmt = master.nmt();
  EXPECT_EQ(std::count(nmt.begin(), nmt.end(), std::make_pair(NmtCommand::Start, uint8_t{5})),
    0);
  EXPECT_EQ(count_event("node_pdo_config_failed_not_started"), 1u);
  EXPECT_EQ(count_event("node_pdo_config_failed"), 1u);
  // Its heartbeat setting refused, then its NMT Start.
  seen.clear();
  master.heal_write(5, tpdo1_mapping, 0);
  master.fail_write(5, 0x1017, 0);
  EXPECT_FALSE(manager().error_recover(5));
  master.heal_write(5, 0x1017, 0);
  master.command_result = false;
  EXPECT_FALSE(manager().error_recover(5));
  master.command_result = true;
  EXPECT_EQ(seen, (std::vector<std::string>{
    "failed power_board at its heartbeat setting (0x1017)", "ready power_board",
    "failed power_board at its NMT Start"}));

  // A lifecycle node is ready only once its boot has succeeded; a failed
  // boot is a failed start.
  seen.clear();
  publish(7, "tools_board");
  NodeHandlePtr node = manager().init_single_node(7);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(seen.empty());
  master.nmt_boot(7, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready tools_board", "started tools_board"}));
  seen.clear();
  node->set_board_name("tools_board");
  master.nmt_boot(7, 'B', "no answer");
  EXPECT_EQ(seen, std::vector<std::string>{"failed tools_board at its NMT boot"});
}

// What happened to node 5 while a path ran, in order: its configuration
// writes ("write 1017"), its input check ("check", "stale check" when it was
// no longer current), "ready", "started" or "held", and its NMT Start.
class BringUpTest : public StartCheckTest
{
protected:
  BringUpTest()
  {
    before_start = [this](NodeHandle & node) {
        if (node.node_id != 5) {
          return;
        }
        if (during_check) {
          std::exchange(during_check, nullptr)();
        }
        trace.push_back(manager().configuration_current(node) ? "check" : "stale check");
      };
    ready_to_start = [this](NodeHandle & node) {
        if (node.node_id != 5) {
          return;
        }
        if (during_ready) {
          std::exchange(during_ready, nullptr)();
        }
        trace.push_back("ready");
      };
    started = [this](NodeHandle & node, bool held) {
        if (node.node_id == 5) {
          trace.push_back(starts_of_5() > starts_before ? "start" : "no start");
          trace.push_back(held ? "held" : "started");
        }
      };
    start_failed = [this](NodeHandle & node) {
        if (node.node_id == 5) {
          trace.push_back("failed");
        }
      };
    complete_configuration_required = [](const NodeHandle & node) {
        return node.board_name() == "power_board";
      };
    master.on_write = [this](const SdoWrite & write) {
        // TPDO 1 off and on, and the heartbeat: the first, the PDOs' and the
        // last step of the configuration.
        if (write.node == 5 && (write.index == 0x1017 || (write.index == 0x1800 && write.sub == 1))) {
          char text[16];
          std::snprintf(text, sizeof text, "write %04X", static_cast<unsigned>(write.index));
          trace.push_back(text);
        }
      };
  }

  std::size_t starts_of_5() const
  {
    const Nmt nmt = master.nmt();
    return static_cast<std::size_t>(
      std::count(nmt.begin(), nmt.end(), std::make_pair(NmtCommand::Start, uint8_t{5})));
  }

  void begin_trace()
  {
    trace.clear();
    log.clear();
    starts_before = starts_of_5();
  }

  std::vector<std::string> trace;
  std::size_t starts_before = 0;
  std::function<void()> during_check;
  std::function<void()> during_ready;
};

const std::vector<std::string> kBroughtUp = {
  "write 1800", "write 1800", "write 1017", "check", "ready", "start", "started"};

// Every way a board comes up configures it completely, then checks it (the
// bridge reads its emergency input there), then starts it: nothing is
// written to it between its check and its start.
TEST_F(BringUpTest, EveryPathConfiguresThenChecksThenStarts)
{
  struct Case
  {
    const char * name;
    std::function<void()> before;
    std::function<void()> path;
  };
  const uint16_t tpdo1_mapping = 0x1A00;
  const Case cases[] = {
    {"discovery", [] {}, [this] {EXPECT_EQ(manager().discover_and_init().size(), 1u);}},
    {"rescan of a board plugged in", [] {}, [this] {
        advance_ms(1001);
        EXPECT_EQ(manager().rescan_uninitialized().size(), 1u);
      }},
    {"a single node", [] {}, [this] {EXPECT_NE(manager().init_single_node(5), nullptr);}},
    {"error_recover", [this] {manager().discover_and_init();},
      [this] {EXPECT_TRUE(manager().error_recover(5));}},
    {"a reboot", [this] {
        manager().discover_and_init();
        master.bootup(5);
      }, [this] {manager().rescan_uninitialized();}},
    {"a silence, asked again", [this] {
        manager().discover_and_init();
        EXPECT_TRUE(manager().reconfigure_at_next_rescan(5));
      }, [this] {manager().rescan_uninitialized();}},
    {"a failed start, asked again (the robot's recover)", [this, tpdo1_mapping] {
        master.fail_write(5, tpdo1_mapping, 0);
        EXPECT_TRUE(manager().discover_and_init().empty());
        master.heal_write(5, tpdo1_mapping, 0);
        EXPECT_TRUE(manager().reconfigure_at_next_rescan(5));
      }, [this] {
        // Onboarded now: none of its configurations had come through.
        EXPECT_EQ(manager().rescan_uninitialized().size(), 1u);
      }},
    {"a firmware download", [this] {
        manager().discover_and_init();
        auto lease = manager().acquire_ota_session(5);
        manager().record_ota_outcome(5, true, "done");
      }, [this] {
        EXPECT_EQ(manager().configure_after_download(5), CanOpenNodeManager::StartOutcome::Started);
      }},
    {"a failed firmware download, the application still running", [this] {
        manager().discover_and_init();
        auto lease = manager().acquire_ota_session(5);
        manager().record_ota_outcome(5, false, "flash erase failed");
      }, [this] {
        EXPECT_EQ(manager().configure_after_download(5), CanOpenNodeManager::StartOutcome::Started);
      }},
    {"an update refused after its reservation, by the rescan", [this] {
        manager().discover_and_init();
        EXPECT_TRUE(manager().acquire_ota_session(5).has_value());
      }, [this] {manager().rescan_uninitialized();}},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    restart_manager();
    publish(5, "power_board");
    manager();
    master.bootup(5);
    c.before();
    begin_trace();
    c.path();
    EXPECT_EQ(trace, kBroughtUp);
    EXPECT_EQ(state_of(*manager().get_node(5)), NodeState::Working);
    EXPECT_FALSE(manager().get_node(5)->reboot_pending);
  }
}

// A boot-up during the configuration or its check starts the configuration
// over: what the check read counts for nothing, and the board is started
// only after a whole configuration and check since that boot-up.
TEST_F(BringUpTest, ABootUpDuringTheConfigurationOrItsCheckStartsItOver)
{
  struct Case
  {
    const char * name;
    bool first;  ///< the board's first configuration, else one after a reboot
    const char * boot_during;  ///< "write", "check" or "ready"
    std::vector<std::string> trace;
  };
  const std::vector<std::string> configure = {"write 1800", "write 1800", "write 1017"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
      std::vector<std::string> all;
      for (const auto & part : parts) {
        all.insert(all.end(), part.begin(), part.end());
      }
      return all;
    };
  const Case cases[] = {
    {"first configuration, during its writes", true, "write",
      join({configure, configure, {"check", "ready", "start", "started"}})},
    {"first configuration, during its read", true, "check",
      join({configure, {"stale check"}, kBroughtUp})},
    {"after a reboot, during its read", false, "check",
      join({configure, {"stale check"}, kBroughtUp})},
    {"after a reboot, before its start", false, "ready",
      join({configure, {"check", "ready"}, kBroughtUp})},
  };
  const auto trace_write = master.on_write;
  bool booted = false;
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    master.on_write = trace_write;
    booted = false;
    restart_manager();
    publish(5, "power_board");
    manager();
    master.bootup(5);
    if (!c.first) {
      manager().discover_and_init();
      master.bootup(5);
    }
    begin_trace();
    const std::string when = c.boot_during;
    if (when == "write") {
      master.on_write = [&](const SdoWrite & write) {
          trace_write(write);
          if (write.node == 5 && !std::exchange(booted, true)) {
            master.bootup(5);
          }
        };
    } else if (when == "check") {
      during_check = [this] {master.bootup(5);};
    } else {
      during_ready = [this] {master.bootup(5);};
    }
    if (c.first) {
      EXPECT_EQ(manager().discover_and_init().size(), 1u);
    } else {
      manager().rescan_uninitialized();
    }
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(starts_of_5(), starts_before + 1);
    EXPECT_EQ(count_event("node_configuration_restarted"), 1u);
    EXPECT_EQ(state_of(*manager().get_node(5)), NodeState::Working);
  }
  master.on_write = trace_write;
}

// A board that boots up at every configuration is left to the next rescan:
// not started, still named, marked to be configured again.
TEST_F(BringUpTest, ABoardThatKeepsBootingIsLeftToTheNextRescan)
{
  publish(5, "power_board");
  manager();
  master.bootup(5);
  manager().discover_and_init();
  master.bootup(5);
  begin_trace();
  master.on_write = [this](const SdoWrite & write) {
      if (write.node == 5 && write.index == 0x1017) {
        master.bootup(5);
      }
    };
  manager().rescan_uninitialized();
  master.on_write = nullptr;
  EXPECT_EQ(starts_of_5(), starts_before);
  EXPECT_EQ(count_event("node_configuration_abandoned"), 1u);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "failed"), 1);
  NodeHandlePtr node = manager().get_node(5);
  EXPECT_EQ(node->board_name(), "power_board");
  EXPECT_TRUE(node->reboot_pending);
  manager().rescan_uninitialized();
  EXPECT_EQ(starts_of_5(), starts_before + 1);
}

// A node whose start failed keeps its identity and that cause while it
// beats: it is not absent, however long; silent, it is.
TEST_F(BringUpTest, AFailedStartThatBeatsIsNotAbsent)
{
  config.absence_timeout_ms = 500;
  publish(5, "power_board");
  manager();
  master.bootup(5);
  master.fail_write(5, 0x1A00, 0);
  EXPECT_TRUE(manager().discover_and_init().empty());
  NodeHandlePtr node = manager().get_node(5);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->board_name(), "power_board");
  EXPECT_EQ(state_of(*node), NodeState::Error);
  EXPECT_TRUE(node->start_failed);
  for (int i = 0; i < 10; ++i) {
    advance_ms(100);
    master.heartbeat(5, 0x7F);
    // Each rescan tries again, and fails again.
    manager().rescan_uninitialized();
    EXPECT_TRUE(manager().collect_absent_nodes().empty());
  }
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "failed"), 11);
  EXPECT_EQ(starts_of_5(), 0u);
  advance_ms(501);
  EXPECT_EQ(manager().collect_absent_nodes(), std::vector<uint8_t>{5});
}

// A failed download that left the board in its boot loader: nothing is
// configured until its application runs; then the rescan brings it up.
TEST_F(BringUpTest, AFailedDownloadWaitsForTheApplicationThenTheRescanBringsItUp)
{
  publish(5, "power_board");
  manager();
  master.bootup(5);
  manager().discover_and_init();
  master.set_object(5, config.od_program_mode.index, config.od_program_mode.sub_index, {1});
  {
    auto lease = manager().acquire_ota_session(5);
    manager().record_ota_outcome(5, false, "flash erase failed");
  }
  begin_trace();
  EXPECT_EQ(manager().configure_after_download(5), CanOpenNodeManager::StartOutcome::Failed);
  manager().rescan_uninitialized();
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(count_event("node_ota_application_not_running"), 1u);
  master.set_object(5, config.od_program_mode.index, config.od_program_mode.sub_index, {2});
  manager().rescan_uninitialized();
  EXPECT_EQ(trace, kBroughtUp);
  EXPECT_EQ(state_of(*manager().get_node(5)), NodeState::Working);
}

// The end of a download while the robot is stopped: configured and held,
// which counts as configured; the robot's recover starts it.
TEST_F(BringUpTest, TheEndOfADownloadDuringAStopHoldsTheBoard)
{
  publish(5, "power_board");
  manager();
  master.bootup(5);
  manager().discover_and_init();
  manager().emergency_stop_all();
  {
    auto lease = manager().acquire_ota_session(5);
    manager().record_ota_outcome(5, true, "done");
  }
  begin_trace();
  EXPECT_EQ(manager().configure_after_download(5), CanOpenNodeManager::StartOutcome::Held);
  EXPECT_EQ(trace, (std::vector<std::string>{
    "write 1800", "write 1800", "write 1017", "check", "ready", "no start", "held"}));
  EXPECT_EQ(state_of(*manager().get_node(5)), NodeState::Emergency);
  manager().emergency_recover_all();
  EXPECT_EQ(starts_of_5(), starts_before + 1);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
