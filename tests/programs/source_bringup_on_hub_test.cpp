// How a source board is brought up, across processes: configured completely,
// then its emergency input read, then started or held. A press while it is
// being configured holds it; a reboot while its input is read starts its
// configuration over; a firmware update that fails, or a start that fails,
// brings it back through the same way, and a board whose start failed stays
// named and is not removed while it beats. The bus hub, board_sim with the
// shipped boards, bridgehub and infofaker run as processes; this process is a
// DDS client and records every frame on the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "programs/emergency_system.hpp"
#include "programs/firmware_packages.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing::source_bringup_on_hub
{
namespace
{

using namespace std::chrono_literals;
using namespace emergency_system;

bool stops(const std::string & frame) {return is_nmt(frame, 0x10);}
bool releases(const std::string & frame) {return is_nmt(frame, 0x11);}

// An SDO request to `board`, the command byte `command` (first hex digit)
// for object INDEX:SUB written as in the frame ("001801" for 0x1800:1).
bool sdo_request(const std::string & frame, const Board & board, char command,
  const std::string & object = "")
{
  const std::string id = cob_id(0x600 + board.node) + " ";
  return frame.rfind(id, 0) == 0 && frame.size() >= id.size() + 8 &&
         frame[id.size()] == command &&
         (object.empty() || frame.compare(id.size() + 2, 6, object) == 0);
}
// A configuration write (SDO download) to `board`, or to object `object`.
bool writes_to(const std::string & frame, const Board & board, const std::string & object = "")
{
  return sdo_request(frame, board, '2', object);
}
// The read (SDO upload request) of `board`'s emergency input.
bool reads_input_of(const std::string & frame, const Board & board)
{
  return sdo_request(frame, board, '4', board.node == kPowerBoard.node ? "002001" : "002501");
}
bool answers_input_read_of(const std::string & frame, const Board & board)
{
  const std::string answer = cob_id(0x580 + board.node) + " ";
  return frame.rfind(answer, 0) == 0 && frame.size() >= answer.size() + 8 &&
         frame.compare(answer.size() + 2, 6,
         board.node == kPowerBoard.node ? "002001" : "002501") == 0;
}
// The heartbeat producer's setting: the last step of a configuration.
const std::string kHeartbeatObject = "171000";

class SourceBringupOnHub : public SourceFaultSystem
{
protected:
  SourceBringupOnHub()
  : SourceFaultSystem("source_bringup_on_hub_client") {}

  // The first frame from `from` on that `match`es.
  template<typename Match>
  std::optional<std::size_t> first(Match match, std::size_t from,
    std::chrono::milliseconds timeout = kPatience)
  {
    return observer_->wait_matching_from(match, from, timeout);
  }
};

// The power board comes back after its removal; its input is pressed while it
// is being configured, after its first configuration write: the read that
// follows its configuration shows the press, and the board is held. Nothing
// releases the robot, and the board is not started, until the input is
// released and the robot recovered.
TEST_F(SourceBringupOnHub, ARejoiningSourcePressedDuringItsConfigurationIsHeld)
{
  const std::size_t silenced_line = bridge_->line_count();
  ASSERT_TRUE(board_command("silence power_board"));
  ASSERT_TRUE(bridge_logs(source_lost(kPowerBoard) + "removed", silenced_line)) << bridge_->all();
  // Every answer a little late, so that its configuration lasts.
  ASSERT_TRUE(board_command("sdodelay power_board 20"));
  const std::size_t from_frame = observer_->size();
  const std::size_t from_line = bridge_->line_count();
  ASSERT_TRUE(board_command("restore power_board"));
  const auto configuring = first([](const std::string & frame) {
        return writes_to(frame, kPowerBoard);
      }, from_frame);
  ASSERT_TRUE(configuring) << frames_since(from_frame) << bridge_->all();
  ASSERT_TRUE(board_command(kPressPowerInput));
  const std::size_t pressed = observer_->size();
  const auto heartbeat_set = first([](const std::string & frame) {
        return writes_to(frame, kPowerBoard, kHeartbeatObject);
      }, from_frame);
  ASSERT_TRUE(heartbeat_set) << frames_since(from_frame);
  ASSERT_GT(*heartbeat_set, pressed) << "pressed after its configuration\n" <<
    frames_since(from_frame);
  ASSERT_TRUE(bridge_logs(node_event("node_start_held_estop", kPowerBoard.node), from_line))
    << frames_since(from_frame) << bridge_->all();
  EXPECT_TRUE(bridge_logs("event=estop_source_input_read board=power_board input=pressed",
    from_line, 0ms)) << bridge_->all();
  // Its input read follows the whole configuration.
  const auto read = first([](const std::string & frame) {
        return reads_input_of(frame, kPowerBoard);
      }, from_frame, 0ms);
  ASSERT_TRUE(read) << frames_since(from_frame);
  EXPECT_GT(*read, *heartbeat_set) << frames_since(from_frame);
  EXPECT_EQ(frames_matching(releases, from_frame), 0U) << frames_since(from_frame);
  EXPECT_EQ(frames_matching([](const std::string & frame) {
      return starts(frame, kPowerBoard.node);
    }, from_frame), 0U) << frames_since(from_frame);

  const Outcome refused = robot_call({"emergency", "recover"});
  EXPECT_NE(refused.status, 0) << refused.all();
  EXPECT_FALSE(refused.matching("power_board: input pressed").empty()) << refused.all();
  ASSERT_TRUE(board_command("sdodelay power_board 0"));
  ASSERT_TRUE(board_command(kReleasePowerInput));
  recover_runs_every_board();
}

// The power board reboots as the read of its input comes in, at the end of
// its configuration after an earlier reboot: that read is never answered,
// and the board is configured over again. It is started, and the stop
// released, only after a configuration that followed that reboot.
TEST_F(SourceBringupOnHub, ARebootDuringTheLastReadStartsTheConfigurationOver)
{
  ASSERT_TRUE(board_command("rebootonrequest power_board 0x2000:1"));
  const std::size_t first_frame = observer_->size();
  const std::size_t first_line = bridge_->line_count();
  ASSERT_TRUE(board_command("reboot power_board"));
  ASSERT_TRUE(bridge_logs(source_lost(kPowerBoard) + "unexpected_boot", first_line))
    << bridge_->all();
  ASSERT_TRUE(bridge_logs(node_event("node_reboot_reconfigure", kPowerBoard.node), first_line))
    << bridge_->all();
  const auto read = first([](const std::string & frame) {
        return reads_input_of(frame, kPowerBoard);
      }, first_frame);
  ASSERT_TRUE(read) << frames_since(first_frame) << bridge_->all();
  const auto booted = first([](const std::string & frame) {
        return frame == heartbeat(kPowerBoard.node, 0x00);
      }, *read);
  ASSERT_TRUE(booted) << frames_since(first_frame);

  // Released by itself once configured again and read released.
  const auto released = first(releases, *booted);
  ASSERT_TRUE(released) << frames_since(first_frame) << bridge_->all();
  const auto started = first([](const std::string & frame) {
        return starts(frame, kPowerBoard.node);
      }, *booted);
  ASSERT_TRUE(started) << frames_since(first_frame);
  const auto configured = first([](const std::string & frame) {
        return writes_to(frame, kPowerBoard, kHeartbeatObject);
      }, *booted, 0ms);
  ASSERT_TRUE(configured && *configured < *started && *configured < *released) <<
    "started or released on its power-on settings\n" << frames_since(first_frame);
  EXPECT_EQ(frames_matching([](const std::string & frame) {
      return starts(frame, kPowerBoard.node);
    }, first_frame), 1U) << frames_since(first_frame);
  EXPECT_TRUE(bridge_logs(node_event("node_configuration_restarted", kPowerBoard.node),
    first_line, 0ms)) << bridge_->all();
  EXPECT_TRUE(boards_beat(0x05, *released)) << frames_since(*released);
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
}

// The power board's start fails (a PDO step it needs is refused): the robot
// stops, and the board stays named, in Error, with that cause, for longer
// than the absence time-out while it beats: it is never removed. Once the
// refusal ends, the rescan configures it again and the stop releases by
// itself.
TEST_F(SourceBringupOnHub, ASourceWhoseStartFailedIsNotRemovedWhileItBeats)
{
  ASSERT_TRUE(board_command("abort power_board 0x1A00:0 0x08000000"));
  const std::size_t from_frame = observer_->size();
  const std::size_t from_line = bridge_->line_count();
  ASSERT_TRUE(board_command("reboot power_board"));
  ASSERT_TRUE(bridge_logs(source_lost(kPowerBoard) + "start_failed", from_line)) << bridge_->all();
  ASSERT_TRUE(first(stops, from_frame)) << frames_since(from_frame);
  // Longer than the absence time-out (5 s): one failed configuration a rescan.
  ASSERT_TRUE(eventually([&] {
      return bridge_lines_holding(
        node_event("node_reboot_reconfigure_failed", kPowerBoard.node), from_line) >= 7;
    }, std::chrono::seconds(30), [] {std::this_thread::sleep_for(100ms);})) << bridge_->all();
  EXPECT_EQ(bridge_lines_holding(node_event("node_offline", kPowerBoard.node), from_line), 0U)
    << bridge_->all();
  EXPECT_EQ(bridge_lines_holding(source_lost(kPowerBoard) + "removed", from_line), 0U)
    << bridge_->all();
  EXPECT_TRUE(client_->board_reaches(kPowerBoard.name, "Error")) << client_->describe_status();
  const Outcome refused = robot_call({"emergency", "recover"});
  EXPECT_NE(refused.status, 0) << refused.all();
  // It names the board; it does not call it removed.
  EXPECT_FALSE(refused.matching("power_board: ").empty()) << refused.all();
  EXPECT_TRUE(refused.matching("removed").empty()) << refused.all();

  const std::size_t healed_frame = observer_->size();
  ASSERT_TRUE(board_command("clearaborts power_board"));
  const auto released = first(releases, healed_frame);
  ASSERT_TRUE(released) << frames_since(healed_frame) << bridge_->all();
  EXPECT_TRUE(boards_beat(0x05, *released)) << frames_since(*released);
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
}

// A system whose board files name firmware packages of the test's own.
class SourceUpdateOnHub : protected FirmwarePackages, public WorkingSystem
{
protected:
  SourceUpdateOnHub()
  : WorkingSystem("source_update_on_hub_client", {"rescan_period_ms:=1000",
        "board_config_dir:=" + boards_dir()}) {}
};

// A firmware update of the power board fails before the board reboots (its
// program download object refuses): the board, still running its old
// program, is brought back (configured, read released, started) and the
// stop its update caused releases by itself. An update that ends while the
// software stop holds the robot configures the board again and holds it,
// and its answer says so; the robot's recover starts it.
TEST_F(SourceUpdateOnHub, EveryEndOfASourceBoardsUpdateBringsItBack)
{
  ASSERT_TRUE(board_command("abort power_board 0x1F56:1 0x06020000"));
  const std::size_t from_frame = observer_->size();
  const std::size_t from_line = bridge_->line_count();
  const Outcome failed = robot_call({"complex", "firmware_update", "power_board"});
  EXPECT_NE(failed.status, 0) << failed.all();
  EXPECT_FALSE(failed.matching("Firmware OTA failed").empty()) << failed.all();
  EXPECT_TRUE(bridge_logs(source_lost(kPowerBoard) + "firmware_update", from_line))
    << bridge_->all();
  const auto stop = observer_->wait_matching_from(stops, from_frame, kPatience);
  ASSERT_TRUE(stop) << frames_since(from_frame);
  const auto released = observer_->wait_matching_from(releases, *stop, kPatience);
  ASSERT_TRUE(released) << frames_since(from_frame) << bridge_->all();
  const auto configured = observer_->wait_matching_from([](const std::string & frame) {
        return writes_to(frame, kPowerBoard, kHeartbeatObject);
      }, *stop, 0ms);
  EXPECT_TRUE(configured && *configured < *released) << frames_since(from_frame);
  EXPECT_TRUE(boards_beat(0x05, *released)) << frames_since(*released);
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
  ASSERT_TRUE(board_command("clearaborts power_board"));

  SCOPED_TRACE("updated during a software stop");
  const Outcome stopped = robot_call({"emergency", "stop"});
  ASSERT_EQ(stopped.status, 0) << stopped.all();
  const Outcome updated = robot_call({"complex", "firmware_update", "power_board"});
  EXPECT_EQ(updated.status, 0) << updated.all() << bridge_->all();
  EXPECT_FALSE(updated.matching("Firmware OTA completed").empty()) << updated.all();
  EXPECT_FALSE(updated.matching("held by the robot's emergency stop").empty()) << updated.all();
  EXPECT_TRUE(updated.matching("reconfiguration failed").empty()) << updated.all();
  recover_runs_every_board();
}

// A start-up whose self-clean input is pressed right after its read: every
// board is configured before the first input is read, and started right
// after the reads, so the press is seen in the started board's process data
// and stops the robot; released, the stop releases by itself.
TEST_F(SourceBringupOnHub, AtStartUpEveryInputIsReadAfterEveryConfiguration)
{
  stop_bridge(SIGINT);
  if (HasFatalFailure()) {return;}
  ASSERT_TRUE(board_command("sdodelay selfclean_board 20"));
  const std::size_t from_frame = observer_->size();
  start_bridge();
  const auto read = first([](const std::string & frame) {
        return reads_input_of(frame, kSelfCleanBoard);
      }, from_frame);
  ASSERT_TRUE(read) << frames_since(from_frame) << bridge_->all();
  ASSERT_TRUE(first([](const std::string & frame) {
      return answers_input_read_of(frame, kSelfCleanBoard);
    }, *read)) << frames_since(from_frame);
  ASSERT_TRUE(board_command(kPressSelfCleanInput));
  ASSERT_TRUE(board_command("sdodelay selfclean_board 0"));

  const auto first_read = first([](const std::string & frame) {
        return reads_input_of(frame, kPowerBoard) || reads_input_of(frame, kSelfCleanBoard);
      }, from_frame, 0ms);
  ASSERT_TRUE(first_read);
  const auto stop = first(stops, *read);
  ASSERT_TRUE(stop) << frames_since(from_frame) << bridge_->all();
  for (const Board & board : kBoards) {
    SCOPED_TRACE(board.name);
    const auto configured = first([&](const std::string & frame) {
          return writes_to(frame, board, kHeartbeatObject);
        }, from_frame, 0ms);
    EXPECT_TRUE(configured && *configured < *first_read) << frames_since(from_frame);
  }
  // Nothing written to any board between the first read and the starts.
  const auto last_start = first([](const std::string & frame) {
        return starts(frame, kToolsBoard.node);
      }, *first_read, 0ms);
  ASSERT_TRUE(last_start) << frames_since(from_frame);
  for (std::size_t i = *first_read; i < *last_start; ++i) {
    const std::string frame = observer_->frames_from(i).front();
    for (const Board & board : kBoards) {
      EXPECT_FALSE(writes_to(frame, board)) << frames_since(from_frame);
    }
  }
  EXPECT_TRUE(boards_beat(0x06, *stop)) << frames_since(*stop);
  const std::size_t release_frame = observer_->size();
  ASSERT_TRUE(board_command(kReleaseSelfCleanInput));
  const auto released = first(releases, release_frame);
  ASSERT_TRUE(released) << frames_since(from_frame) << bridge_->all();
  EXPECT_TRUE(boards_beat(0x05, *released)) << frames_since(*released);
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
}

}  // namespace
}  // namespace velmarin_can_bridge::testing::source_bringup_on_hub
