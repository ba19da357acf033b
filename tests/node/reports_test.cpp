// Board reports, error reports and board status as subscribers see them.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge_node_fixture.hpp"
#include "config/temp_dir.hpp"
#include "firmware/firmware_images.hpp"
#include "velmarin_can_bridge/canopen/emcy_texts.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

/// Keeps what a subscription received.
template<typename MessageT>
class Inbox
{
public:
  // Called from subscription callbacks on executor threads while the test thread reads through
  // all(), so every access to the list holds the mutex.
  void add(const MessageT & message)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  // Returns a copy taken under the lock, so callers can iterate it while callbacks keep appending.
  std::vector<MessageT> all()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Polls the copy until at least n messages have arrived, not exactly n, so extra timer-driven
  // messages do not fail a wait. It returns false if the timeout (kPatience by default) passes
  // first.
  bool wait_count(std::size_t n, std::chrono::milliseconds timeout = kPatience)
  {
    return eventually([&] {return all().size() >= n;}, timeout);
  }

private:
  std::mutex mutex_;
  std::vector<MessageT> messages_;
};

class ReportsTest : public BridgeNodeTest
{
protected:
  // The callback captures the inbox by reference, so the inbox must outlive the subscription. The
  // tests declare the inbox first, so the subscription is destroyed before it.
  template<typename MessageT>
  std::shared_ptr<rclcpp::Subscription<MessageT>> subscribe(
    const std::string & topic, const rclcpp::QoS & qos, Inbox<MessageT> & inbox)
  {
    return client_node->create_subscription<MessageT>(topic, qos,
             [&inbox](const MessageT & message) {inbox.add(message);});
  }

  /// Writes a package of `image` into `dir` and points `board`'s updates at
  /// it, with no digest to check. Call after start_node().
  void use_package(
    test::TempDir & dir, const std::vector<uint8_t> & image, const std::string & board)
  {
    // version.yaml names the image file, which is written next to it in pkg.
    dir.write("pkg/version.yaml", "fw.bin\n");
    dir.write("pkg/fw.bin", std::string(image.begin(), image.end()));
    // Only entries whose board_name matches are redirected and have the digest check turned off.
    // If no entry matches, nothing changes and the update would use the configured package.
    for (auto & entry : node->config_loader.board_configs) {
      if (entry.second.board_name == board) {
        entry.second.ota->firmware_directory = (dir.path() / "pkg").string();
        entry.second.ota->verify_md5 = false;
      }
    }
  }
};

TEST_F(ReportsTest, BoardReportsCarryEveryFieldAsTextToBestEffortSubscribers)
{
  start_node();
  start_executor();
  node->create_board_interfaces("test_board");
  Inbox<CanBridgeNode::BoardReport> best_effort;
  Inbox<CanBridgeNode::BoardReport> reliable;
  auto s1 = subscribe("/test_board/report", rclcpp::QoS(10).best_effort(), best_effort);
  auto s2 = subscribe("/test_board/report", rclcpp::QoS(10).reliable(), reliable);

  // The record mixes the three field kinds: int64, double and string. Each must arrive as text.
  DeviceData record;
  record.board_name = "test_board";
  record.device_name = "dev";
  record.device_type = "sensor";
  record.fields = {{"i", int64_t{7}}, {"n", int64_t{-3}}, {"d", 0.5}, {"s", std::string("on")}};
  node->publish_board_report(record);
  DeviceData other = record;
  // This board never had its interfaces created, so its report is dropped. Only two of the three
  // publishes reach the subscriber.
  other.board_name = "no_interfaces_board";
  node->publish_board_report(other);
  DeviceData empty = record;
  empty.fields.clear();
  // A record with no fields is still published, as an empty field list.
  node->publish_board_report(empty);

  ASSERT_TRUE(best_effort.wait_count(2));
  const auto reports = best_effort.all();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].board_name, "test_board");
  EXPECT_EQ(reports[0].device_name, "dev");
  EXPECT_EQ(reports[0].device_type, "sensor");
  std::map<std::string, std::string> fields;
  for (const auto & kv : reports[0].fields) {
    fields[kv.key] = kv.value;
  }
  // Integers print plainly, including the sign, while the double prints with six decimals: 0.5
  // becomes "0.500000".
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
      {"i", "7"}, {"n", "-3"}, {"d", "0.500000"}, {"s", "on"}}));
  EXPECT_TRUE(reports[1].fields.empty());
  EXPECT_GT(rclcpp::Time(reports[0].header.stamp).nanoseconds(), 0);
  // A reliable subscription does not match a best-effort publisher in ROS 2, so an empty reliable
  // inbox shows the report topic is best effort only.
  EXPECT_TRUE(reliable.all().empty());
}

TEST_F(ReportsTest, ErrorReportsOfEmcysHeartbeatsAndTheBus)
{
  start_node();
  start_executor();
  Inbox<CanBridgeNode::ErrorReport> inbox;
  auto subscription = subscribe("/error_report", rclcpp::QoS(10).reliable(), inbox);

  EmcyEvent emcy;
  emcy.code = 0x8110;
  emcy.count = 1;
  // The same EMCY is reported twice. With count 1 the text is the bare EMCY message; with count 2
  // the register, manufacturer bytes and count are appended, as the second expected entry shows.
  node->on_node_event(5, NodeEvent::Emcy, NodeState::Working, emcy);
  emcy.count = 2;
  node->on_node_event(5, NodeEvent::Emcy, NodeState::Working, emcy);
  node->on_node_event(6, NodeEvent::HeartbeatTimeout, NodeState::Error, EmcyEvent{});
  // A state change back to Working produces no error report, which is why seven calls yield six
  // reports.
  node->on_node_event(6, NodeEvent::StateChanged, NodeState::Working, EmcyEvent{});
  // The first argument selects the degraded, bus-off or recovered report. Per the expected table,
  // the second is printed as named error flags, with 0 shown as "none" and omitted on recovery.
  node->publish_bus_error(1, 0x05);
  node->publish_bus_error(2, 0);
  node->publish_bus_error(0, 0x3F);

  ASSERT_TRUE(inbox.wait_count(6));
  const auto reports = inbox.all();
  ASSERT_EQ(reports.size(), 6u);
  struct Expected
  {
    std::string source;
    int node_id;
    int severity;
    uint32_t code;
    std::string text;
  };
  // The expected texts are built from the same EMCY helpers the node uses, so this checks how
  // reports are composed rather than the text tables.
  const std::string emcy_text = emcy_message("node_5", 0x8110);
  const std::vector<Expected> expected = {
    {"node_5", 5, emcy_severity_from_code(0x8110), 0x8110, emcy_text},
    {"node_5", 5, emcy_severity_from_code(0x8110), 0x8110,
      emcy_text + " reg=0x00 mef=00:00:00:00:00 count=2"},
    {"node_6", 6, 3, 0x8100, "Heartbeat timeout"},
    {bus_name, 0, 1, 0x8120, "CAN bus degraded: state=error-passive error=bit|crc"},
    {bus_name, 0, 2, 0xFF04, "CAN bus off: state=bus-off error=none"},
    {bus_name, 0, 0, 0x8140, "CAN bus recovered: state=error-active"},
  };
  // Index-by-index comparison also requires the reports to arrive in the order the calls were
  // made.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(reports[i].source, expected[i].source);
    EXPECT_EQ(reports[i].node_id, expected[i].node_id);
    EXPECT_EQ(reports[i].severity, expected[i].severity);
    EXPECT_EQ(reports[i].code, expected[i].code);
    EXPECT_EQ(reports[i].text, expected[i].text);
  }
}

TEST_F(ReportsTest, BoardStatusNamesEveryStateAndBoardsReportTheirData)
{
  add_boards({"power_board"});
  start_node();
  start_executor();
  Inbox<CanBridgeNode::BoardReport> reports;
  auto s1 = subscribe("/power_board/report", rclcpp::QoS(10).best_effort(), reports);
  ASSERT_TRUE(reports.wait_count(1));
  EXPECT_EQ(reports.all().front().board_name, "power_board");

  Inbox<CanBridgeNode::BoardsStatus> status;
  auto s2 = subscribe("/boards_status", rclcpp::QoS(10).reliable(), status);
  // The handle is looked up by node id. Its state is changed under state_mutex, as the node's own
  // threads read it concurrently.
  const NodeHandlePtr handle = node->node_manager->get_node(kPowerId);
  ASSERT_TRUE(handle);
  {
    std::lock_guard<std::mutex> lock(handle->state_mutex);
    // 7 is outside the named states, so the status must fall back to the name "Unknown".
    handle->state = static_cast<NodeState>(7);
  }
  node->publish_boards_status();
  // The status timer publishes too; the one published after the change counts.
  EXPECT_TRUE(eventually([&] {
      for (const auto & message : status.all()) {
        // Messages published before the change show the real state and are skipped. The first one
        // that says Unknown must also carry the board's name and id.
        if (message.boards.size() == 1 && message.boards[0].state == "Unknown") {
          return message.boards[0].board_name == "power_board" &&
                 message.boards[0].node_id == kPowerId;
        }
      }
      return false;
    }));
}

TEST_F(ReportsTest, ALostBusSetsEveryBoardToErrorAndItsReturnIsSeen)
{
  add_boards();
  start_node();
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    ASSERT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Working;}));
  }
  // With the bus in bus-off, the stack's writes fail.
  bus.set_state(CAN_STATE_BUSOFF);
  // Frames the stack cannot write: after enough of them it declares the bus
  // lost. (Frames no board reads, so that nothing but the loss moves a state.)
  ASSERT_TRUE(eventually([&] {
      // A fresh write on every poll. Id 0x7F0 is read by no board, so only the loss itself can
      // change a board's state.
      node->can_stack->write_raw_frame(CanFrame{0x7F0, 0, {}});
      return capture.contains("event=can_bus_unavailable");
    }));
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Error;})) << board;
  }
  bus.set_state(CAN_STATE_ACTIVE);
  // Setting the bus back to active must be noticed within 3 s without any further writes from the
  // test.
  EXPECT_TRUE(capture.wait_for("event=can_bus_restored", 3s));
}

// The node stopping its own stack takes the bus down on purpose: that is an
// Info line, not the Error of a lost bus.
TEST_F(ReportsTest, StoppingTheNodeIsNoBusLoss)
{
  add_boards({"power_board"});
  start_node();
  ASSERT_TRUE(eventually([&] {return node->node_state("power_board") == NodeState::Working;}));
  // Destroying the node stops its stack. Every captured line is then checked: no loss event at
  // all, and exactly one stop line, at Info.
  node.reset();
  std::vector<rclcpp::testing::LogLine> stopped;
  for (const auto & line : capture.lines()) {
    EXPECT_EQ(line.message.find("event=can_bus_unavailable"), std::string::npos) << line.text;
    if (bridge_event(line) == "can_bus_stopped") {
      stopped.push_back(line);
    }
  }
  ASSERT_EQ(stopped.size(), 1U);
  EXPECT_EQ(stopped[0].level, rclcpp::Logger::Level::Info);
  EXPECT_EQ(stopped[0].message, "[bridge] lang=zh event=can_bus_stopped CAN 总线已按请求停止。");
}

TEST_F(ReportsTest, ABoardLeftInItsBootLoaderByAFailedUpdateIsInErrorAndRefusesOperations)
{
  // The tools board goes to its boot loader when its program is stopped and
  // fails to flash the new one.
  add_boards({"power_board", "selfclean_board", "tools_board"},
    [](const std::string & name, sim::BoardSetup & setup) {
      if (name == "tools_board") {
        setup.program_download_knobs = [](sim::ProgramDownloadOptions & o) {
            o.reboot_on_stop = true;
            o.flash_error = 3;
          };
      }
    });
  test::TempDir dir;
  start_node();
  // Called after start_node, as use_package requires, and before the executor starts, so no
  // service call can see the old package directory.
  use_package(dir, firmware_image(0xAB), "tools_board");
  start_executor();
  ASSERT_TRUE(eventually([&] {return node->node_state("tools_board") == NodeState::Working;}));

  auto update = std::make_shared<CanBridgeNode::ComplexOperate::Request>();
  update->operation = "firmware_update";
  update->board_name = "tools_board";
  // The download gets 20 s rather than the default wait.
  auto updated = call<CanBridgeNode::ComplexOperate>("/complex_operate", update, 20000ms);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->success);
  // The failed answer carries an " es=I " fragment, which this test expects the failed flash to
  // produce.
  EXPECT_NE(updated->message.find(" es=I "), std::string::npos) << updated->message;
  EXPECT_TRUE(eventually([&] {return capture.contains("event=node_ota_failed");}));

  // Its boot loader beats pre-operational; the next status shows it in Error.
  Inbox<CanBridgeNode::BoardsStatus> status;
  auto subscription = subscribe("/boards_status", rclcpp::QoS(10).reliable(), status);
  // A heartbeat of the tools board with the single byte 0x7F, which the comment above calls the
  // boot loader's pre-operational beat.
  EXPECT_TRUE(eventually([&] {
      const auto frames = tap.frames();
      return std::any_of(frames.begin(), frames.end(), [](const can_msg & m) {
        return m.id == 0x700u + kToolsId && m.len == 1 && m.data[0] == 0x7F;
      });
    }));
  EXPECT_TRUE(eventually([&] {
      // Each poll decides on the first received message that lists tools_board. The subscription
      // is created after the failure, so that message already reflects it.
      for (const auto & message : status.all()) {
        for (const auto & board : message.boards) {
          if (board.board_name == "tools_board") {
            return board.state == "Error";
          }
        }
      }
      return false;
    }));

  auto operate = std::make_shared<CanBridgeNode::BoardOperate::Request>();
  operate->device_name = "system";
  operate->operation = "read_temperature";
  auto refused = call<CanBridgeNode::BoardOperate>("/tools_board/operate", operate);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  // The per-board service rejects operations by the node's state, quoting the state name.
  EXPECT_EQ(refused->message, "Node not in operable state: Error");
}

// The power board updated while the robot is stopped: the answer says what
// will release the stop that holds the board after its download. The
// software stop waits for the recover; the other source board's loss (its
// own update under way) ends by itself once that board is back and read
// released, with no recover, and the answer says so.
TEST_F(ReportsTest, AnUpdateHeldByAStopSaysWhatReleasesTheStop)
{
  add_boards();
  test::TempDir dir;
  start_node();
  use_package(dir, firmware_image(0xAB), "power_board");
  start_executor();
  ASSERT_TRUE(eventually([&] {
      return node->node_state("power_board") == NodeState::Working &&
      node->node_state("selfclean_board") == NodeState::Working && node->sources_released();
    }));
  const auto update_power_board = [this] {
      auto request = std::make_shared<CanBridgeNode::ComplexOperate::Request>();
      request->operation = "firmware_update";
      request->board_name = "power_board";
      const auto response = call<CanBridgeNode::ComplexOperate>("/complex_operate", request,
          20000ms);
      return response ? response->message : std::string("no answer");
    };
  const auto emergency = [this](bool stop) {
      auto request = std::make_shared<CanBridgeNode::EmergencyControl::Request>();
      request->stop = stop;
      const auto response = call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
      return response && response->success;
    };
  // Both expected tails start with this prefix. tail_of returns the message from the prefix
  // onward, or the whole message in a marker, so a mismatch shows what was answered.
  const std::string held = "; node configured again and held by the robot's emergency stop ";
  const auto tail_of = [](const std::string & message, const std::string & from) {
      const size_t at = message.find(from);
      return at == std::string::npos ? "(none in: " + message + ")" : message.substr(at);
    };

  ASSERT_TRUE(emergency(true));
  // Under the software stop, the answer says only a recover will release the board.
  EXPECT_EQ(tail_of(update_power_board(), held), held + "until the robot is recovered");
  // Retried, because a recover may be refused until the updated board reads released again.
  ASSERT_TRUE(eventually([&] {return emergency(false);}));
  ASSERT_TRUE(eventually([&] {
      return node->node_state("power_board") == NodeState::Working && node->sources_released();
    }));

  // The self-clean board's update under way holds the robot.
  node->emergency_source_lost("selfclean_board", EmergencySources::Loss::FirmwareUpdate);
  capture.clear();
  EXPECT_EQ(tail_of(update_power_board(), held), held + "while selfclean_board: board lost "
    "(firmware_update); the stop releases by itself, with no recover, once that source reads "
    "released");
  // The loss holds the robot, so no physical release may be logged yet.
  EXPECT_TRUE(event_lines("physical_estop_released").empty());
  // Its update ends: configured again and read released, the self-clean
  // board releases the robot.
  ASSERT_TRUE(node->node_manager->reconfigure_at_next_rescan(kSelfCleanId));
  EXPECT_TRUE(wait_event("physical_estop_released"));
  EXPECT_TRUE(eventually([&] {
      return node->node_state("power_board") == NodeState::Working &&
      node->node_state("selfclean_board") == NodeState::Working;
    }));
  EXPECT_TRUE(event_lines("software_estop_recovered").empty());
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
