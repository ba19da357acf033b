// Breaks in the life of a source board across processes: the power board
// reboots while it is in Error, reboots while its input is being read, gets a
// firmware update, or loses its start to another master's NMT commands. Each
// break stops the robot, and nothing the board said before or right after it
// releases the robot: only the board configured again and read released does,
// or the robot's recover. The bus hub, board_sim with the shipped boards,
// bridgehub and infofaker run as processes; this process is a DDS client,
// records every frame on the bus and sends NMT commands on it as another
// master would. Each test starts one system and takes it through its steps in
// order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "programs/emergency_system.hpp"
#include "programs/firmware_packages.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing::source_breaks_on_hub
{
namespace
{

using namespace std::chrono_literals;
using namespace emergency_system;

// The bridge's SDO time-out here: a read that the test holds unanswered
// spans the board's reboot, however slowly this process gets there.
constexpr auto kSdoTimeout = 3000ms;
// How soon after a source board's boot-up its loss is on the bus, by the
// hub's clock: well within the rescan period and the process data time-out,
// either of which would stop the robot later for a board whose boot-up went
// unseen.
constexpr double kPromptStopMs = 100.0;

bool stops(const std::string & frame) {return is_nmt(frame, 0x10);}
// An SDO upload request to the power board.
bool asks_power_board(const std::string & frame)
{
  return frame.rfind(cob_id(0x600 + kPowerBoard.node) + " 40", 0) == 0;
}
bool releases(const std::string & frame) {return is_nmt(frame, 0x11);}
// The power board's answer to a read of 0x2000:1: data or abort.
bool answers_power_input_read(const std::string & frame)
{
  const std::string answer = cob_id(0x580 + kPowerBoard.node) + " ";
  return frame.rfind(answer, 0) == 0 && frame.compare(answer.size() + 2, 6, "002001") == 0;
}
// The power board's input byte (TPDO 1) with its emergency input released.
bool shows_power_input_released(const std::string & frame)
{
  return frame.rfind(cob_id(0x180 + kPowerBoard.node) + " ", 0) == 0 &&
         !shows_power_input_pressed(frame);
}

// The system with a rescan every second, on board files whose firmware this
// test provides.
class SourceBreaksOnHub : protected FirmwarePackages, public WorkingSystem
{
protected:
  SourceBreaksOnHub()
  : WorkingSystem("source_breaks_on_hub_client", {"rescan_period_ms:=1000",
        "sdo_timeout_ms:=" + std::to_string(kSdoTimeout.count()),
        "board_config_dir:=" + boards_dir()})
  {
  }

  // robot_call on a thread of its own, for a call whose steps this test
  // takes meanwhile.
  std::future<Outcome> robot_call_meanwhile(std::vector<std::string> arguments)
  {
    return std::async(std::launch::async, [this, arguments] {return robot_call(arguments);});
  }

  // Waits until every board other than `board` beats held from position
  // `from` on.
  ::testing::AssertionResult others_held(const Board & board, std::size_t from)
  {
    for (const Board & other : kBoards) {
      if (other.node == board.node) {continue;}
      if (!observer_->wait_for_from(heartbeat(other.node, 0x06), from, kPatience)) {
        return ::testing::AssertionFailure() << other.name << " not held\n" << frames_since(from);
      }
    }
    return ::testing::AssertionSuccess();
  }
};

// The power board in Error (a severe EMCY, under which the robot runs on)
// reboots, its input pressed, as pressed in the field 0.3 s after the
// boot-up: a board that has just booted sends no process data, so only its
// boot-up can stop the robot, and it does at once. The input is pressed from
// the boot on (its power-on value) so that no rescan can read it released
// first. Nothing releases the robot while the board reads pressed; released,
// the robot's recover runs every board again.
TEST_F(SourceBreaksOnHub, ASourceBoardInErrorThatRebootsStopsTheRobotAtItsBootUp)
{
  const std::size_t before_emcy = observer_->size();
  ASSERT_TRUE(board_command("emcy power_board 0x5010"));
  ASSERT_TRUE(client_->board_reaches(kPowerBoard.name, "Error")) << client_->describe_status() <<
    bridge_->all();
  ASSERT_EQ(frames_matching(stops, before_emcy), 0U) << frames_since(before_emcy);

  ASSERT_TRUE(board_command("poweron power_board 0x2000:1 0x80"));
  const std::size_t from_frame = observer_->size();
  const std::size_t from_line = bridge_->line_count();
  ASSERT_TRUE(board_command("reboot power_board"));
  const auto booted = observer_->wait_for_from(heartbeat(kPowerBoard.node, 0x00), from_frame,
      kPatience);
  ASSERT_TRUE(booted) << frames_since(from_frame);
  EXPECT_TRUE(bridge_logs(node_event("node_unexpected_bootup", kPowerBoard.node), from_line))
    << bridge_->all();
  EXPECT_TRUE(bridge_logs(source_lost(kPowerBoard) + "unexpected_boot", from_line))
    << bridge_->all();
  const auto stop = observer_->wait_matching_from(stops, *booted, kPatience);
  ASSERT_TRUE(stop) << frames_since(from_frame) << bridge_->all();
  const double stop_ms =
    (observer_->bus_seconds_at(*stop) - observer_->bus_seconds_at(*booted)) * 1000.0;
  std::printf("rebooted in Error: NMT 0x10 %.1f ms after the boot-up\n", stop_ms);
  EXPECT_LE(stop_ms, kPromptStopMs) << frames_since(from_frame);
  EXPECT_TRUE(others_held(kPowerBoard, *stop));

  // Configured again, it reads pressed and is held.
  ASSERT_TRUE(bridge_logs(node_event("node_reboot_reconfigure", kPowerBoard.node), from_line))
    << bridge_->all();
  EXPECT_TRUE(bridge_logs("event=estop_source_input_read board=power_board input=pressed",
    from_line)) << bridge_->all();
  ASSERT_TRUE(bridge_logs(node_event("node_start_held_estop", kPowerBoard.node), from_line))
    << frames_since(from_frame) << bridge_->all();
  const Outcome refused = robot_call({"emergency", "recover"});
  EXPECT_NE(refused.status, 0) << refused.all();
  EXPECT_FALSE(refused.matching("power_board: input pressed").empty()) << refused.all();
  EXPECT_EQ(frames_matching(releases, from_frame), 0U) << frames_since(from_frame) <<
    bridge_->all();

  ASSERT_TRUE(board_command("poweron power_board 0x2000:1 0x90"));
  ASSERT_TRUE(board_command(kReleasePowerInput));
  recover_runs_every_board(*client_);
}

// The power board reboots while the robot's recover reads its input: it was
// held since it joined under the software stop, so the recover asks it by
// SDO, and it does not answer before its reboot; what comes of
// that read counts for nothing, and the recover is refused. Once the board
// has been configured again and read released, the next recover runs every
// board.
TEST_F(SourceBreaksOnHub, AReadOfASourceAcrossItsRebootReleasesNothing)
{
  const std::size_t before_stop = observer_->size();
  const std::size_t first_line = bridge_->line_count();
  stop_and_rejoin_held(kPowerBoard);
  if (HasFatalFailure()) {return;}

  // Unanswered until its reboot, however long this process takes to get
  // there: the read spans the reboot.
  ASSERT_TRUE(board_command("sdosilent power_board 1"));
  const std::size_t from_frame = observer_->size();
  const std::size_t from_line = bridge_->line_count();
  auto recover = robot_call_meanwhile({"emergency", "recover"});
  // The read's first request: the fence before the input.
  const auto asked = observer_->wait_matching_from(asks_power_board, from_frame, kPatience);
  ASSERT_TRUE(asked) << frames_since(from_frame) << bridge_->all();
  ASSERT_TRUE(board_command("sdosilent power_board 0"));
  const std::size_t reboot_frame = observer_->size();
  const std::size_t reboot_line = bridge_->line_count();
  ASSERT_TRUE(board_command("reboot power_board"));
  const auto booted = observer_->wait_for_from(heartbeat(kPowerBoard.node, 0x00), *asked,
      kPatience);
  ASSERT_TRUE(booted) << frames_since(from_frame);
  const auto answered = observer_->wait_matching_from(answers_power_input_read, *asked, 0ms);
  ASSERT_TRUE(!answered || *answered > *booted) <<
    "the board answered before its reboot: the read did not span it\n" << frames_since(from_frame);

  const Outcome refused = recover.get();
  EXPECT_NE(refused.status, 0) << refused.all() << bridge_->all();
  const auto reread = bridge_logs("event=estop_source_input_reread board=power_board", from_line);
  ASSERT_TRUE(reread) << bridge_->all();
  EXPECT_NE(bridge_->lines()[*reread].text.find("stale=1"), std::string::npos) <<
    bridge_->lines()[*reread].text;
  EXPECT_TRUE(bridge_logs(source_lost(kPowerBoard) + "unexpected_boot", reboot_line))
    << bridge_->all();

  ASSERT_TRUE(configured_again(kPowerBoard, reboot_line, reboot_frame));
  EXPECT_TRUE(bridge_logs("event=estop_source_input_read board=power_board input=released",
    reboot_line)) << bridge_->all();
  ASSERT_TRUE(bridge_logs(node_event("node_start_held_estop", kPowerBoard.node), reboot_line))
    << frames_since(reboot_frame) << bridge_->all();
  EXPECT_EQ(frames_matching(releases, before_stop), 0U) << frames_since(before_stop);
  EXPECT_EQ(bridge_lines_holding("event=physical_estop_released", first_line), 0U)
    << bridge_->all();
  recover_runs_every_board(*client_);
}

// A firmware update of the power board stops the robot before the download's
// first frame; a press and release of its input during the download changes
// nothing. Back with its new firmware, configured again and read released, the
// board releases the stop by itself. An update of the tools board stops
// nothing.
TEST_F(SourceBreaksOnHub, AFirmwareUpdateOfASourceBoardStopsTheRobotForItsDownload)
{
  // From the download master's first frame on (its boot-up, node 126).
  const auto from_download_master = [](const std::string & frame) {
      return frame.rfind(cob_id(0x700 + 126) + " ", 0) == 0;
    };
  // The download's first answer leaves a second after its request, so that
  // the input is pressed and released while the download lasts.
  ASSERT_TRUE(board_command("sdodelay power_board 1000"));
  const std::size_t from_frame = observer_->size();
  const std::size_t from_line = bridge_->line_count();
  auto update = robot_call_meanwhile({"complex", "firmware_update", "power_board"});
  const auto download = observer_->wait_matching_from(from_download_master, from_frame,
      kPatience);
  ASSERT_TRUE(download) << frames_since(from_frame) << bridge_->all();
  EXPECT_TRUE(bridge_logs(source_lost(kPowerBoard) + "firmware_update", from_line))
    << bridge_->all();
  const auto stop = observer_->wait_matching_from(stops, from_frame, 0ms);
  ASSERT_TRUE(stop && *stop < *download) << "no stop before the download\n" <<
    frames_since(from_frame);
  EXPECT_TRUE(others_held(kPowerBoard, *stop));

  // The download's first request waits for its answer meanwhile.
  ASSERT_TRUE(observer_->wait_matching_from([](const std::string & frame) {
      return frame.rfind(cob_id(0x600 + kPowerBoard.node) + " ", 0) == 0;
    }, *download, kPatience)) << frames_since(from_frame);
  const std::size_t before_press = observer_->size();
  ASSERT_TRUE(board_command(kPressPowerInput));
  const auto pressed = observer_->wait_matching_from(shows_power_input_pressed, before_press,
      kPatience);
  ASSERT_TRUE(pressed) << frames_since(from_frame);
  ASSERT_TRUE(board_command(kReleasePowerInput));
  // The rest is answered at once: an answer held back when the new firmware
  // starts would be lost.
  ASSERT_TRUE(board_command("sdodelay power_board 0"));
  const auto booted = observer_->wait_for_from(heartbeat(kPowerBoard.node, 0x00), *download,
      kPatience);
  ASSERT_TRUE(booted) << frames_since(from_frame);
  const Outcome updated = update.get();
  EXPECT_EQ(updated.status, 0) << updated.all() << frames_since(from_frame) << bridge_->all();
  EXPECT_FALSE(updated.matching("Firmware OTA completed").empty()) << updated.all();
  EXPECT_FALSE(updated.matching("emergency stop held every board during the download").empty())
    << updated.all();
  ASSERT_LT(*pressed, *booted) << "the input was not pressed during the download\n" <<
    frames_since(from_frame);

  const auto released = observer_->wait_matching_from(releases, from_frame, kPatience);
  ASSERT_TRUE(released) << frames_since(from_frame) << bridge_->all();
  EXPECT_GT(*released, *booted) << frames_since(from_frame);
  const auto read = bridge_logs(
    "event=estop_source_input_read board=power_board input=released", from_line);
  const auto release_line = bridge_logs("event=physical_estop_released", from_line);
  ASSERT_TRUE(read && release_line) << bridge_->all();
  EXPECT_LT(*read, *release_line) << bridge_->all();
  EXPECT_TRUE(boards_beat(0x05, *released)) << frames_since(*released);
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();

  SCOPED_TRACE("tools_board updated");
  const std::size_t tools_frame = observer_->size();
  const std::size_t tools_line = bridge_->line_count();
  const Outcome tools = robot_call({"complex", "firmware_update", "tools_board"});
  EXPECT_EQ(tools.status, 0) << tools.all() << bridge_->all();
  EXPECT_FALSE(tools.matching("Firmware OTA completed").empty()) << tools.all();
  EXPECT_TRUE(tools.matching("emergency stop held").empty()) << tools.all();
  EXPECT_TRUE(observer_->wait_matching_from(from_download_master, tools_frame, 0ms))
    << frames_since(tools_frame);
  EXPECT_EQ(frames_matching(stops, tools_frame), 0U) << frames_since(tools_frame);
  EXPECT_EQ(bridge_lines_holding("event=estop_source_lost", tools_line), 0U) << bridge_->all();
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
}

// Another master sends the power board to pre-operational and starts it again
// a moment later. Its heartbeat showed the lost start: the robot stops, and
// the board's process data after its new start, released, releases nothing.
// Only once the board has been configured again and read released does the
// stop release, by itself.
TEST_F(SourceBreaksOnHub, AFlappedSourceBoardReleasesNothingBeforeItIsConfiguredAgain)
{
  const std::size_t from_frame = observer_->size();
  const std::size_t from_line = bridge_->line_count();
  ASSERT_TRUE(send_nmt(0x80, kPowerBoard.node));
  ASSERT_TRUE(observer_->wait_for_from(heartbeat(kPowerBoard.node, 0x7F), from_frame, kPatience))
    << frames_since(from_frame);
  const std::size_t restarted = observer_->size();
  ASSERT_TRUE(send_nmt(0x01, kPowerBoard.node));
  ASSERT_TRUE(observer_->wait_matching_from(shows_power_input_released, restarted, kPatience))
    << frames_since(from_frame);

  EXPECT_TRUE(bridge_logs(node_event("node_start_lost", kPowerBoard.node), from_line))
    << bridge_->all();
  EXPECT_TRUE(bridge_logs(source_lost(kPowerBoard) + "start_lost", from_line)) << bridge_->all();
  const auto stop = observer_->wait_matching_from(stops, from_frame, kPatience);
  ASSERT_TRUE(stop) << frames_since(from_frame) << bridge_->all();
  EXPECT_TRUE(others_held(kPowerBoard, *stop));

  const auto released = observer_->wait_matching_from(releases, from_frame, kPatience);
  ASSERT_TRUE(released) << frames_since(from_frame) << bridge_->all();
  // On the bus: the release follows the answer to the input's read of the
  // configuration. In the log: configured again, read, released.
  const auto read_answer = observer_->wait_matching_from(answers_power_input_read, *stop, 0ms);
  EXPECT_TRUE(read_answer && *read_answer < *released) << frames_since(from_frame);
  // The lines were written before the frames went out; this process may
  // read them later.
  const auto reconfigured =
    bridge_logs(node_event("node_reboot_reconfigure", kPowerBoard.node), from_line);
  ASSERT_TRUE(reconfigured) << bridge_->all();
  const auto read = bridge_logs("event=estop_source_input_read board=power_board input=released",
      *reconfigured);
  const auto release_line = bridge_logs("event=physical_estop_released", from_line);
  ASSERT_TRUE(read && release_line) << bridge_->all();
  EXPECT_LT(*read, *release_line) << bridge_->all();
  EXPECT_TRUE(boards_beat(0x05, *released)) << frames_since(*released);
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
}

}  // namespace
}  // namespace velmarin_can_bridge::testing::source_breaks_on_hub
