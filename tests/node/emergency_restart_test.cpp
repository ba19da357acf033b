// The software stop across a restart of the bridge: recorded on a stop,
// applied at start-up before the boards run, cleared by a recover; and a
// record that cannot be trusted.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <optional>

#include "bridge_node_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

namespace fs = std::filesystem;

class EmergencyRestartTest : public BridgeNodeTest
{
protected:
  std::shared_ptr<CanBridgeNode::EmergencyControl::Response> emergency(bool stop)
  {
    auto request = std::make_shared<CanBridgeNode::EmergencyControl::Request>();
    request->stop = stop;
    return call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
  }

  /// The bridge goes, as a killed process would, and a new one starts.
  void restart(const std::vector<std::string> & extra = {})
  {
    stop_executor();
    client_node.reset();
    node.reset();
    tap.clear();
    capture.clear();
    start_node(extra);
    start_executor();
  }

  /// Position of the first frame of the NMT command `cs` from `from` on, for
  /// `node_id` or, when it is not given, any node; npos when there is none.
  std::size_t first_nmt(
    uint8_t cs, std::optional<uint8_t> node_id = std::nullopt, std::size_t from = 0) const
  {
    const auto frames = tap.frames();
    for (std::size_t i = from; i < frames.size(); ++i) {
      if (frames[i].id == 0 && frames[i].len == 2 && frames[i].data[0] == cs &&
        (!node_id || frames[i].data[1] == *node_id))
      {
        return i;
      }
    }
    return std::string::npos;
  }

  /// A software stop is recorded, and the bridge restarts under it.
  void restart_under_a_recorded_stop()
  {
    ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast", 1));
    auto stopped = emergency(true);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(stopped->success);
    restart();
    ASSERT_TRUE(node->software_stop_active());
    for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
      ASSERT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Emergency;}))
        << board;
    }
  }

  std::string record() const
  {
    std::ifstream in(estop_state_path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  /// Waits until the record holds `content`: it is written after the answer.
  bool record_becomes(const std::string & content) const
  {
    return eventually([&] {return record() == content;});
  }

  /// Both sources have reported to the running node: a recover is let through.
  bool sources_reported()
  {
    return eventually([&] {return !node->sources_offline_locked();});
  }
};

TEST_F(EmergencyRestartTest, ARecordedStopHoldsTheBoardsAcrossARestartUntilRecovered)
{
  add_boards();
  start_node();
  start_executor();
  ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast", 1));
  // Written at start, which proves the location can take a record.
  EXPECT_EQ(record(), "software_estop_active=false\n");
  auto stopped = emergency(true);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success);
  EXPECT_TRUE(record_becomes("software_estop_active=true\n")) << record();

  restart();
  EXPECT_TRUE(node->software_stop_active());
  EXPECT_TRUE(capture.contains(
      "[bridge] lang=zh event=software_estop_restored path=" + estop_state_path +
      " 软件急停仍然有效（记录于 " + estop_state_path + "），启动时广播 NMT 0x10 急停。"));
  // The stop is on the bus before anything could start a board.
  ASSERT_NE(first_nmt(0x10), std::string::npos);
  const std::size_t first_start = first_nmt(0x01);
  if (first_start != std::string::npos) {
    EXPECT_LT(first_nmt(0x10), first_start);
  }
  // Held as they are found (by the discovery, or by the rescan when a loaded
  // machine let them miss its window).
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Emergency;})) << board;
  }
  // Held before they were ever started, the boards send no process data;
  // their inputs, read before, show released, and nothing releases the
  // boards on its own.
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(sim_node(board)->wait_until([&] {
        return sim_node(board)->nmt_state() == sim::NmtState::EmergencyStop;
      }, kPatience)) << board;
  }
  const auto inputs = event_lines("estop_source_input_read");
  EXPECT_EQ(inputs.size(), 2u);
  for (const std::string & line : inputs) {
    EXPECT_NE(line.find(" input=released "), std::string::npos) << line;
  }
  EXPECT_EQ(broadcasts(), (std::vector<uint8_t>{0x10, 0x10}));

  // The operator's recover releases the boards, starts them after the 0x11
  // and clears the record; their sources then report.
  auto recovered = emergency(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_EQ(recovered->count, 3);
  EXPECT_TRUE(record_becomes("software_estop_active=false\n")) << record();
  EXPECT_TRUE(broadcasts_become({0x10, 0x10, 0x11})) << ::testing::PrintToString(broadcasts());
  const std::size_t release = first_nmt(0x11);
  for (const uint8_t id : {kPowerId, kSelfCleanId, kToolsId}) {
    EXPECT_TRUE(eventually([&] {return first_nmt(0x01, id, release) != std::string::npos;}))
      << int(id);
  }
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Working;}))
      << board;
  }
  EXPECT_TRUE(sources_reported());
  EXPECT_TRUE(event_lines("startup_estop_reconcile_broadcast").empty());

  // Restarted without a stop: the start-up reconciliation releases as usual.
  restart();
  EXPECT_FALSE(node->software_stop_active());
  EXPECT_TRUE(wait_event("startup_estop_reconcile_broadcast", 1));
  EXPECT_TRUE(event_lines("software_estop_restored").empty());
  EXPECT_EQ(first_nmt(0x10), std::string::npos);
}

TEST_F(EmergencyRestartTest, AnInputPressedWhileTheBridgeWasDownRefusesTheRecover)
{
  add_boards();
  start_node();
  start_executor();
  restart_under_a_recorded_stop();
  sim_node("power_board")->write(0x2000, 1, {0x80});  // emergency input low

  // The held power board sends nothing: the recover reads it, is refused,
  // and releases no board.
  auto refused = emergency(false);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->message, "Recovery failed: hardware emergency still active or source "
    "offline (power_board: input pressed)");
  const std::vector<uint8_t> sent = broadcasts();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), uint8_t{0x11}), 0);
  EXPECT_EQ(node->node_state("tools_board"), NodeState::Emergency);

  sim_node("power_board")->write(0x2000, 1, {0x90});  // released
  auto recovered = emergency(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_TRUE(eventually([&] {return node->node_state("tools_board") == NodeState::Working;},
    kPatience));
}

TEST_F(EmergencyRestartTest, ARecordThatCannotBeTrustedIsAStopInForceAndNamesThePath)
{
  struct Case
  {
    const char * name;
    std::function<void(const std::string &)> make;
    bool stop;
    const char * reason;  ///< of the error line; nullptr: none
  };
  const std::vector<Case> cases = {
    {"absent", [](const std::string &) {}, false, nullptr},
    {"no stop recorded",
      [](const std::string & path) {std::ofstream(path) << "software_estop_active=false\n";},
      false, nullptr},
    {"garbage", [](const std::string & path) {std::ofstream(path) << "on\n";}, true,
      "unrecognised content"},
    {"empty", [](const std::string & path) {std::ofstream{path};}, true, "unrecognised content"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    node.reset();
    fs::remove_all(estop_state_path);
    tap.clear();
    capture.clear();
    c.make(estop_state_path);
    start_node();
    EXPECT_EQ(node->software_stop_active(), c.stop);
    EXPECT_EQ(broadcasts(), c.stop ? std::vector<uint8_t>{0x10} : std::vector<uint8_t>{});
    const auto errors = event_lines("software_estop_state_unreadable");
    if (c.reason == nullptr) {
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    for (const auto & line : capture.lines()) {
      if (bridge_event(line) == "software_estop_state_unreadable") {
        EXPECT_EQ(line.level, rclcpp::Logger::Level::Error);
      }
    }
    EXPECT_EQ(errors.front(),
      "[bridge] lang=zh event=software_estop_state_unreadable path=" + estop_state_path +
      " reason=\"" + c.reason + "\" 软件急停状态文件 " + estop_state_path + " 无法读取或解析（" +
      c.reason + "），按软件急停处理。");
  }
  fs::remove_all(estop_state_path);
}

TEST_F(EmergencyRestartTest, AStopThatCannotBeRecordedStillStopsSaysWhyAndHoldsAfterARestart)
{
  add_boards();
  // The answer waits for the record's outcome however loaded the machine is.
  const std::string wait = "software_estop_record_wait_ms:=10000";
  start_node({wait});
  start_executor();
  ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast", 1, 5000ms));
  EXPECT_EQ(record(), "software_estop_active=false\n");  // proven writable at start
  // The disk fills up: the temporary file becomes a device that takes no byte.
  const std::string temporary = estop_state_path + ".tmp";
  fs::create_symlink("/dev/full", temporary);

  auto stopped = emergency(true);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success);
  EXPECT_EQ(stopped->count, 3);
  EXPECT_EQ(stopped->message,
    "Emergency stop sent to 3 board(s); it could not be recorded and may not survive a "
    "restart: cannot write " + temporary + ": No space left on device");
  EXPECT_TRUE(node->software_stop_active());
  EXPECT_TRUE(broadcasts_become({0x11, 0x10})) << ::testing::PrintToString(broadcasts());
  const auto errors = event_lines("software_estop_state_write_failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors.front().find("path=" + estop_state_path + " active=1 reason="),
    std::string::npos) << errors.front();
  // The old record said "no stop": it is emptied, which reads as a stop.
  EXPECT_EQ(record(), "");

  fs::remove(temporary);  // space again
  restart({wait});
  EXPECT_TRUE(node->software_stop_active());
  EXPECT_EQ(event_lines("software_estop_state_unreadable").size(), 1u);
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Emergency;}))
      << board;
  }
  EXPECT_EQ(record(), "software_estop_active=true\n");
  // Only the operator's recover releases it.
  auto recovered = emergency(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_TRUE(record_becomes("software_estop_active=false\n")) << record();
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
