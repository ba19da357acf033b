// The check that runs before a node is started: every node of a discovery or
// rescan is checked before the first one starts, a check that stops the robot
// holds them all, and a start that fails after its check is reported.
#include <algorithm>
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
  start_failed = [&](NodeHandle & node) {seen.push_back("failed " + node.board_name());};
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
  EXPECT_EQ(seen, (std::vector<std::string>{"failed power_board", "ready selfclean_board",
    "started selfclean_board"}));
  const Nmt nmt = master.nmt();
  EXPECT_EQ(std::count(nmt.begin(), nmt.end(), std::make_pair(NmtCommand::Start, uint8_t{5})),
    0);
  EXPECT_EQ(count_event("node_pdo_config_failed_not_started"), 1u);
  EXPECT_EQ(count_event("node_pdo_config_failed"), 1u);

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
  EXPECT_EQ(seen, std::vector<std::string>{"failed tools_board"});
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
