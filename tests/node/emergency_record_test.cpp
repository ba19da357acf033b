// The software stop's record as the bridge keeps it: a location that cannot
// take a record holds the robot at start until it is recovered, no location
// is said at start and in every stop's answer, and a slow disk delays
// neither a stop, nor a physical press, nor the bus's heartbeats, while the
// record still ends with the last decision.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bridge_node_fixture.hpp"
#include "gated_record_writer.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

namespace fs = std::filesystem;

constexpr const char * kStopRecorded = "software_estop_active=true\n";
constexpr const char * kNoStopRecorded = "software_estop_active=false\n";

class EmergencyRecordTest : public BridgeNodeTest
{
protected:
  std::shared_ptr<CanBridgeNode::EmergencyControl::Response> emergency(bool stop)
  {
    auto request = std::make_shared<CanBridgeNode::EmergencyControl::Request>();
    request->stop = stop;
    return call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
  }

  std::string record() const
  {
    std::ifstream in(estop_state_path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  /// A disk that writes the test's record as the bridge does, once its gate opens.
  SoftwareEstopRecorder::Writer record_file_writer() const
  {
    const SoftwareEstopStateFile file(estop_state_path);
    return [file](bool stop_in_force, std::string & error) {
             return file.write(stop_in_force, error);
           };
  }

  /// Waits until the bridge has taken `count` more heartbeats of every board.
  bool heartbeats_taken(int count)
  {
    std::map<uint8_t, std::pair<int64_t, int>> seen;  // last time, changes
    for (const uint8_t id : {kPowerId, kSelfCleanId, kToolsId}) {
      const NodeHandlePtr handle = node->node_manager->get_node(id);
      if (!handle) {
        return false;
      }
      seen[id] = {handle->last_heartbeat_ns.load(), 0};
    }
    return eventually([&] {
        bool all = true;
        for (auto & entry : seen) {
          const NodeHandlePtr handle = node->node_manager->get_node(entry.first);
          const int64_t last = handle ? handle->last_heartbeat_ns.load() : 0;
          if (last != entry.second.first) {
            entry.second = {last, entry.second.second + 1};
          }
          all = all && entry.second.second >= count;
        }
        return all;
      }, 10000ms);
  }

  bool every_board_held()
  {
    for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
      if (!eventually([&] {return node->node_state(board) == NodeState::Emergency;}) ||
        !sim_node(board)->wait_for_state(sim::NmtState::EmergencyStop, kPatience))
      {
        return false;
      }
    }
    return true;
  }

  /// Position of the first frame of the NMT command `cs`, to any node; npos
  /// when there is none.
  std::size_t first_nmt(uint8_t cs) const
  {
    const auto frames = tap.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].id == 0 && frames[i].len == 2 && frames[i].data[0] == cs) {
        return i;
      }
    }
    return std::string::npos;
  }

  void press_self_clean_input()
  {
    sim_node("selfclean_board")->write(0x2500, 1, {0x01});
  }
};

TEST_F(EmergencyRecordTest, ALocationThatCannotTakeARecordHoldsEveryBoardAndSaysWhy)
{
  add_boards();
  const std::string base = estop_state_path;
  const std::string folder = base + "_folder";
  struct Case
  {
    const char * name;
    std::string path;
    std::function<void()> make;
    std::string reason;
    bool root_writes_anyway;
  };
  const std::vector<Case> cases = {
    {"below a regular file", base + "_plain/state",
      [&] {std::ofstream(base + "_plain") << "a file";},
      "cannot create " + base + "_plain: Not a directory; cannot clear " + base +
      "_plain/state: Not a directory", false},
    {"the record's name taken by a directory", base,
      [&] {fs::create_directories(base + "/inside");},
      "cannot rename " + base + ".tmp to " + base + ": Is a directory; cannot clear " + base +
      ": Is a directory", false},
    {"the temporary file's name taken by a directory", base,
      [&] {fs::create_directories(base + ".tmp/inside");},
      "cannot create " + base + ".tmp: Is a directory", false},
    {"a folder without write permission", folder + "/state",
      [&] {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
      },
      "cannot create " + folder + "/state.tmp: Permission denied", true},
  };
  const auto clean = [&] {
      std::error_code ignored;
      fs::permissions(folder, fs::perms::owner_all, ignored);
      for (const std::string & path : {base, base + ".tmp", base + "_plain", folder}) {
        fs::remove_all(path, ignored);
      }
    };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_writes_anyway && ::geteuid() == 0) {
      continue;  // permissions do not hold root back
    }
    stop_executor();
    client_node.reset();
    node.reset();
    clean();
    tap.clear();
    capture.clear();
    c.make();
    start_node({"software_estop_state_file:=" + c.path});
    start_executor();

    EXPECT_TRUE(node->software_stop_active());
    // The stop is on the bus before anything could start a board.
    const std::size_t stop = first_nmt(0x10);
    ASSERT_NE(stop, std::string::npos);
    EXPECT_EQ(first_nmt(0x01), std::string::npos);
    EXPECT_TRUE(every_board_held());
    EXPECT_EQ(first_nmt(0x01), std::string::npos);
    EXPECT_TRUE(event_lines("startup_estop_reconcile_broadcast").empty());

    // One error line, which covers a record that cannot be read either.
    const auto errors = event_lines("software_estop_state_unwritable");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(),
      "[bridge] lang=zh event=software_estop_state_unwritable path=" + c.path + " reason=\"" +
      c.reason + "\" software_estop_state_file " + c.path + " 无法写入（" + c.reason +
      "），软件急停无法记录；启动时广播 NMT 0x10 保持所有板卡，直到机器人恢复。");
    for (const auto & line : capture.lines()) {
      if (bridge_event(line) == "software_estop_state_unwritable") {
        EXPECT_EQ(line.level, rclcpp::Logger::Level::Error);
      }
    }
    EXPECT_TRUE(event_lines("software_estop_state_unreadable").empty());
    EXPECT_TRUE(event_lines("software_estop_restored").empty());
  }
  stop_executor();
  client_node.reset();
  node.reset();
  clean();
}

TEST_F(EmergencyRecordTest, TheRobotsRecoverReleasesABridgeThatCannotRecordAndSaysSo)
{
  add_boards();
  // The temporary file's name is taken: no state can be written, and each
  // write fails for the same reason.
  fs::create_directories(estop_state_path + ".tmp/inside");
  const std::string reason = "cannot create " + estop_state_path + ".tmp: Is a directory";
  const std::string note = "; it could not be recorded and may not survive a restart: " + reason;
  // A recover that is not recorded leaves a stop for the next start.
  const std::string recover_note = "; it could not be recorded (" + reason +
    "): the next start holds the robot again until it is recovered";
  start_node({"software_estop_record_wait_ms:=10000"});
  start_executor();
  ASSERT_TRUE(every_board_held());
  // The stops at start: one, or two when discovery found the boards.
  std::vector<uint8_t> sent = broadcasts();

  auto recovered = emergency(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_EQ(recovered->count, 3);
  EXPECT_EQ(recovered->message, "3 board(s) recovery broadcast" + recover_note);
  EXPECT_FALSE(node->software_stop_active());
  sent.push_back(0x11);
  EXPECT_TRUE(broadcasts_become(sent)) << ::testing::PrintToString(broadcasts());
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Working;})) << board;
    EXPECT_TRUE(sim_node(board)->wait_for_state(sim::NmtState::Operational, kPatience)) << board;
  }
  EXPECT_TRUE(eventually([&] {return !node->sources_offline_locked();}, 5000ms));

  // A stop says it too, and it still stops.
  auto stopped = emergency(true);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success);
  EXPECT_EQ(stopped->message, "Emergency stop sent to 3 board(s)" + note);
  sent.push_back(0x10);
  EXPECT_TRUE(broadcasts_become(sent)) << ::testing::PrintToString(broadcasts());
  EXPECT_TRUE(every_board_held());

  // Once the location takes a record again, an answer says nothing more.
  fs::remove_all(estop_state_path + ".tmp");
  recovered = emergency(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_TRUE(eventually([&] {return record() == kNoStopRecorded;})) << record();
  stopped = emergency(true);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->message, "Emergency stop sent to 3 board(s)");
  recovered = emergency(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_EQ(recovered->message, "3 board(s) recovery broadcast");
}

TEST_F(EmergencyRecordTest, WithNoRecordTheStartWarnsAndEveryStopSaysItWillNotSurviveARestart)
{
  add_boards();
  start_node({"software_estop_state_file:="});
  start_executor();
  const auto warnings = event_lines("software_estop_state_not_recorded");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings.front(),
    "[bridge] lang=zh event=software_estop_state_not_recorded "
    "参数 software_estop_state_file 为空：软件急停不会被记录，重启后不再保持。");
  for (const auto & line : capture.lines()) {
    if (bridge_event(line) == "software_estop_state_not_recorded") {
      EXPECT_EQ(line.level, rclcpp::Logger::Level::Warn);
    }
  }
  // Nothing holds the robot: the boards start as usual.
  ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast", 1, 5000ms));
  EXPECT_FALSE(node->software_stop_active());

  const std::string note = "; software_estop_state_file is empty: this stop will not survive a "
    "restart";
  auto stopped = emergency(true);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success);
  EXPECT_EQ(stopped->message, "Emergency stop sent to 3 board(s)" + note);
  ASSERT_TRUE(every_board_held());
  ASSERT_TRUE(eventually([&] {return !node->sources_offline_locked();}, 5000ms));
  auto recovered = emergency(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_EQ(recovered->message, "3 board(s) recovery broadcast");
  // Every stop, not the first alone.
  stopped = emergency(true);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->message, "Emergency stop sent to 3 board(s)" + note);
  EXPECT_FALSE(fs::exists(estop_state_path));
  EXPECT_EQ(event_lines("software_estop_state_not_recorded").size(), 1u);
}

TEST_F(EmergencyRecordTest, ASlowDiskDelaysNeitherTheStopNorAPressNorTheHeartbeats)
{
  add_boards();
  // Heartbeats every second, a time-out after 1.5 s: a stalled bridge misses
  // them, a loaded machine does not.
  start_node({"heartbeat_period_ms:=1000"});
  start_executor();
  ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast", 1, 5000ms));
  GatedRecordWriter disk(record_file_writer());
  node->set_software_estop_writer(disk.writer());
  disk.close();

  // Answered while the record waits at the gate.
  auto stopped = emergency(true);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success);
  EXPECT_EQ(stopped->message, "Emergency stop sent to 3 board(s); its record is still being written");
  EXPECT_TRUE(broadcasts_become({0x11, 0x10})) << ::testing::PrintToString(broadcasts());
  ASSERT_TRUE(disk.wait_started(1, 5000ms));

  press_self_clean_input();
  EXPECT_TRUE(wait_event("physical_estop_triggered", 1, 5000ms));
  EXPECT_TRUE(broadcasts_become({0x11, 0x10, 0x10})) << ::testing::PrintToString(broadcasts());
  ASSERT_TRUE(every_board_held());
  ASSERT_TRUE(heartbeats_taken(2));
  EXPECT_FALSE(capture.contains("hb_timeout"));
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_EQ(node->node_state(board), NodeState::Emergency) << board;
  }
  // All of it happened while the one write was stalled.
  EXPECT_EQ(disk.started(), std::vector<bool>{true});
  EXPECT_EQ(record(), kNoStopRecorded);

  disk.open();
  ASSERT_TRUE(disk.wait_finished(1, 5000ms));
  EXPECT_EQ(record(), kStopRecorded);
}

TEST_F(EmergencyRecordTest, APressDuringASlowRecoverLeavesTheRobotStopped)
{
  add_boards();
  start_node({"software_estop_record_wait_ms:=10000"});
  start_executor();
  ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast", 1, 5000ms));
  GatedRecordWriter disk(record_file_writer());
  node->set_software_estop_writer(disk.writer());
  auto stopped = emergency(true);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->message, "Emergency stop sent to 3 board(s)");
  ASSERT_TRUE(every_board_held());
  ASSERT_TRUE(eventually([&] {return !node->sources_offline_locked();}, 5000ms));

  disk.close();
  auto recovered = emergency(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_TRUE(broadcasts_become({0x11, 0x10, 0x11})) << ::testing::PrintToString(broadcasts());
  ASSERT_TRUE(disk.wait_started(2, 5000ms));

  // Pressed while the recover's record is stalled: the press wins, and
  // nothing releases the robot when the record is written.
  press_self_clean_input();
  EXPECT_TRUE(broadcasts_become({0x11, 0x10, 0x11, 0x10})) << ::testing::PrintToString(broadcasts());
  disk.open();
  ASSERT_TRUE(disk.wait_finished(2, 5000ms));
  // The last decision recorded is the recover; the input is read anew at start.
  EXPECT_EQ(record(), kNoStopRecorded);
  ASSERT_TRUE(every_board_held());
  ASSERT_TRUE(heartbeats_taken(2));
  EXPECT_EQ(broadcasts(), (std::vector<uint8_t>{0x11, 0x10, 0x11, 0x10}));
  EXPECT_EQ(node->node_state("tools_board"), NodeState::Emergency);
}

TEST_F(EmergencyRecordTest, TheLastDecisionIsTheOneOnDisk)
{
  add_boards();
  start_node();
  start_executor();
  ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast", 1, 5000ms));
  GatedRecordWriter disk(record_file_writer());
  node->set_software_estop_writer(disk.writer());
  disk.close();

  // Stop, recover and stop again while the first record is stalled: each
  // reaches the bus at once, and the recover's record, still waiting, gives
  // way to the later stop's.
  ASSERT_TRUE(emergency(true));
  ASSERT_TRUE(disk.wait_started(1, 5000ms));
  ASSERT_TRUE(every_board_held());
  ASSERT_TRUE(eventually([&] {return !node->sources_offline_locked();}, 5000ms));
  auto recovered = emergency(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  ASSERT_TRUE(emergency(true));
  EXPECT_TRUE(broadcasts_become({0x11, 0x10, 0x11, 0x10})) << ::testing::PrintToString(broadcasts());
  EXPECT_EQ(disk.started(), std::vector<bool>{true});

  disk.open();
  ASSERT_TRUE(disk.wait_finished(2, 5000ms));
  EXPECT_EQ(disk.started(), (std::vector<bool>{true, true}));
  EXPECT_EQ(record(), kStopRecorded);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
