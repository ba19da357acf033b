// A second node with the identity of a board whose node is live: held back,
// reported once, gone when it falls silent, and onboarded as the board once
// the board's own node is removed.
#include <string>
#include <vector>

#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

constexpr uint8_t kLive = 16;
constexpr uint8_t kSecond = 37;

struct Report
{
  uint8_t duplicate;
  uint8_t live;
  std::string board;
  bool present;
};

class DuplicateIdentityTest : public NodeManagerTest
{
protected:
  DuplicateIdentityTest()
  {
    config.absence_timeout_ms = 5000;
    duplicate_identity = [this](uint8_t duplicate, uint8_t live, const std::string & board,
        bool present) {
        reports.push_back(Report{duplicate, live, board, present});
      };
  }

  // The power board Working at kLive, and a second power board at kSecond
  // seen and identified by the rescan.
  void second_power_board_found()
  {
    working_node(kLive);
    master.heartbeat(kLive, 0x05);
    master.bootup(kSecond);
    publish_board(kSecond, "power_board",
      config.get_board_config_by_name("power_board")->device_type);
    advance_ms(1000);
    master.clear_logs();
    log.clear();
    EXPECT_TRUE(manager().rescan_uninitialized().empty());
  }

  // Both nodes beat for `ms`, kSecond only while `second_beats`.
  void beat_for(int64_t ms, bool second_beats)
  {
    for (int64_t t = 0; t < ms; t += 100) {
      advance_ms(100);
      master.heartbeat(kLive, 0x05);
      if (second_beats) {
        master.heartbeat(kSecond, 0x7F);
      }
      manager().check_heartbeats();
    }
  }

  std::vector<Report> reports;
};

TEST_F(DuplicateIdentityTest, ASecondNodeWithTheIdentityOfALiveBoardIsHeldBackAndReportedOnce)
{
  second_power_board_found();

  EXPECT_EQ(manager().find_node_id_by_board("power_board"), kLive);
  const NodeHandlePtr second = manager().get_node(kSecond);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->is_identified());
  EXPECT_EQ(second->board_config(), nullptr);
  EXPECT_TRUE(manager().is_duplicate(kSecond));
  EXPECT_TRUE(manager().has_duplicate(kLive));
  EXPECT_FALSE(manager().has_duplicate(kSecond));
  // Read, never configured nor started.
  EXPECT_TRUE(master.writes().empty());
  EXPECT_TRUE(master.nmt().empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].duplicate, kSecond);
  EXPECT_EQ(reports[0].live, kLive);
  EXPECT_EQ(reports[0].board, "power_board");
  EXPECT_TRUE(reports[0].present);
  EXPECT_EQ(line_of("node_duplicate_identity", "en"),
    "[canopen] lang=en event=node_duplicate_identity node_id=37 live_node_id=16 "
    "board=power_board Node 37 has the identity of power_board, live at node 16; not "
    "onboarded while both are on the bus.");

  // Later rescans leave it alone: no traffic, no second report.
  master.clear_logs();
  advance_ms(1000);
  EXPECT_TRUE(manager().rescan_uninitialized().empty());
  EXPECT_EQ(master.read_count(), 0u);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(count_event("node_duplicate_identity"), 1u);
}

TEST_F(DuplicateIdentityTest, ADuplicateThatKeepsBeatingIsNeverAbsentWhateverItsState)
{
  second_power_board_found();
  // A bus loss puts it in Error and a stop makes it Emergency: neither makes
  // it absent while it beats, nor keeps it listed once it falls silent.
  manager().on_bus_status_changed(false);
  beat_for(6000, true);
  EXPECT_TRUE(manager().collect_absent_nodes().empty());
  manager().emergency_stop_all();
  beat_for(6000, true);
  EXPECT_TRUE(manager().collect_absent_nodes().empty());

  beat_for(5000, false);
  EXPECT_TRUE(manager().collect_absent_nodes().empty());
  beat_for(100, false);
  EXPECT_EQ(manager().collect_absent_nodes(), std::vector<uint8_t>{kSecond});
}

TEST_F(DuplicateIdentityTest, TheDuplicateRemovedIsReportedGoneWhileTheBoardStays)
{
  second_power_board_found();
  manager().remove_node(kSecond);

  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].duplicate, kSecond);
  EXPECT_EQ(reports[1].live, kLive);
  EXPECT_FALSE(reports[1].present);
  EXPECT_FALSE(manager().has_duplicate(kLive));
  EXPECT_EQ(count_event("node_duplicate_identity_gone"), 1u);
  EXPECT_EQ(manager().find_node_id_by_board("power_board"), kLive);
}

TEST_F(DuplicateIdentityTest, OnceTheBoardsNodeIsRemovedTheDuplicateIsOnboardedAsTheMovedBoard)
{
  second_power_board_found();
  manager().remove_node(kLive);
  EXPECT_EQ(reports.size(), 1u);   // a board that moved, not a duplicate gone
  EXPECT_FALSE(manager().is_duplicate(kSecond));

  advance_ms(1000);
  const std::vector<NodeHandlePtr> ready = manager().rescan_uninitialized();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]->node_id, kSecond);
  EXPECT_EQ(manager().find_node_id_by_board("power_board"), kSecond);
  EXPECT_EQ(state_of(*ready[0]), NodeState::Working);
}

TEST_F(DuplicateIdentityTest, AnotherBoardOnAnotherNodeIsNoDuplicate)
{
  working_node(kLive);
  master.bootup(kSecond);
  publish_board(kSecond, "tools_board",
    config.get_board_config_by_name("tools_board")->device_type);
  advance_ms(1000);
  ASSERT_EQ(manager().rescan_uninitialized().size(), 1u);
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(manager().has_duplicate(kLive));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
