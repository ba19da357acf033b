// Which readings of the emergency sources may release the robot, across
// processes: a board held since it joined sends nothing, so its button can
// change unseen and only an SDO read asked for the release at hand counts; a
// source board whose configuration failed is never started with a step
// missing; a late SDO answer sampled before a press must not count as a read
// after it; a source lost by its silence is read by no recover, but
// configured again and read. The bus hub, board_sim with the shipped boards,
// bridgehub with the shipped parameters and infofaker run as processes; this
// process is a DDS client and records every frame on the bus. Each test
// starts one system and takes it through its steps in order.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "programs/emergency_system.hpp"

namespace velmarin_can_bridge::testing::source_readings_on_hub
{

using namespace std::chrono_literals;
using namespace emergency_system;

const std::string kRecoverRefused =
  "message=Recovery failed: hardware emergency still active or source offline ";

// bridgehub's log of a source's input read by SDO: before the board's start,
// or again (for a release, a recover, a returning board).
std::string input_read(const Board & board, const char * input)
{
  return "event=estop_source_input_read board=" + std::string(board.name) + " input=" + input +
         " ";
}
std::string input_reread(const Board & board, const char * input)
{
  return "event=estop_source_input_reread board=" + std::string(board.name) + " input=" +
         input + " ";
}

// The power board's SDO traffic of its emergency input (0x2000:1): the
// bridge's upload request, and any answer of the board.
/// An upload request to the power board: of its input, or of a fence read
/// before it.
bool is_power_upload_request(const std::string & frame)
{
  return frame.rfind(cob_id(0x600 + kPowerBoard.node) + " 40", 0) == 0;
}
bool is_power_sdo_answer(const std::string & frame)
{
  return frame.rfind(cob_id(0x580 + kPowerBoard.node) + " ", 0) == 0;
}
// A read of the power board's emergency input itself (0x2000:1).
bool reads_power_input(const std::string & frame)
{
  return is_power_upload_request(frame) && frame.size() >= 12 &&
         frame.compare(6, 6, "002001") == 0;
}
// Process data of the power board: any of its three TPDOs.
bool is_power_tpdo(const std::string & frame)
{
  for (unsigned n = 0; n < 3; ++n) {
    if (frame.rfind(cob_id(0x180 + 0x100 * n + kPowerBoard.node) + " ", 0) == 0) {return true;}
  }
  return false;
}

class SourceReadingsOnHub : public SourceFaultSystem
{
protected:
  SourceReadingsOnHub()
  : SourceFaultSystem("source_readings_on_hub_client")
  {
  }

  // Nothing released or started a board from frame `from` on: no NMT 0x11,
  // no NMT Start, no board beating operational once it beat held.
  ::testing::AssertionResult nothing_released(std::size_t from) const
  {
    const std::size_t releases = frames_matching([](const std::string & frame) {
          return is_nmt(frame, 0x11) || is_nmt(frame, 0x01);
        }, from);
    const std::size_t unheld = unheld_beats_after_held(from);
    if (releases == 0 && unheld == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << releases << " releases or starts and " << unheld <<
           " operational heartbeats while an input was pressed\n" << frames_since(from) <<
           bridge_->all();
  }

  // The power board's three TPDOs switched on (the COB-IDs its configuration
  // gave them) or off (the same with the not-valid bit).
  ::testing::AssertionResult switch_power_tpdos(bool on)
  {
    for (unsigned n = 0; n < 3; ++n) {
      char command[64];
      std::snprintf(command, sizeof command, "set power_board 0x%04X:1 0x%08X", 0x1800U + n,
        (on ? 0U : 0x80000000U) | (0x180U + 0x100U * n + kPowerBoard.node));
      const ::testing::AssertionResult done = board_command(command);
      if (!done) {return done;}
    }
    return ::testing::AssertionSuccess();
  }

  // The robot's recover is refused, its answer naming exactly the blocking
  // boards of `refusal`.
  void recover_refused(const std::string & refusal)
  {
    const Outcome recover = robot_call({"emergency", "recover"});
    EXPECT_NE(recover.status, 0) << recover.all();
    EXPECT_EQ(recover.matching(kRecoverRefused + "(" + refusal + ")").size(), 1U) <<
      recover.all() << bridge_->all();
  }
};

// The power board reboots while the self-clean input holds the robot: it is
// read released before its start and joins held, sending nothing. Its input
// is pressed meanwhile; when the self-clean input is released, the release
// reads the held board first, finds it pressed and releases nothing. The
// recover, once it is released, reads it again and runs every board.
TEST_F(SourceReadingsOnHub, AHeldSourceIsReadAgainBeforeAnotherSourceReleasesTheRobot)
{
  const std::size_t stop_frame = observer_->size();
  ASSERT_TRUE(board_command(kPressSelfCleanInput));
  ASSERT_TRUE(boards_beat(0x06, stop_frame)) << frames_since(stop_frame);

  const std::size_t reboot_line = bridge_->line_count();
  ASSERT_TRUE(board_command("reboot power_board"));
  ASSERT_TRUE(bridge_logs(source_lost(kPowerBoard) + "unexpected_boot", reboot_line))
    << bridge_->all();
  ASSERT_TRUE(bridge_logs(input_read(kPowerBoard, "released"), reboot_line)) << bridge_->all();
  ASSERT_TRUE(bridge_logs(node_event("node_start_held_estop", kPowerBoard.node), reboot_line))
    << bridge_->all();

  const std::size_t press_frame = observer_->size();
  const std::size_t press_line = bridge_->line_count();
  ASSERT_TRUE(board_command(kPressPowerInput));
  ASSERT_TRUE(board_command(kReleaseSelfCleanInput));
  ASSERT_TRUE(bridge_logs(input_reread(kPowerBoard, "pressed"), press_line)) << bridge_->all();
  // A release decided on the reading would be on the bus before every board's
  // next heartbeat.
  ASSERT_TRUE(boards_beat(0x06, observer_->size())) << frames_since(press_frame);
  EXPECT_TRUE(nothing_released(press_frame));

  ASSERT_TRUE(board_command(kReleasePowerInput));
  const std::size_t recover_line = bridge_->line_count();
  recover_runs_every_board();
  EXPECT_TRUE(bridge_logs(input_reread(kPowerBoard, "released"), recover_line))
    << bridge_->all();
}

// bridgehub restarted under a software stop: every board joins held and sends
// nothing. Each recover reads both held sources again, and its refusal names
// every board whose input is pressed; once both are released, it runs every
// board.
TEST_F(SourceReadingsOnHub, ARecoverReadsEveryHeldSourceAndNamesEachPressedOne)
{
  const std::size_t stop_frame = observer_->size();
  const Outcome stop = robot_call({"emergency", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.all();
  ASSERT_TRUE(boards_beat(0x06, stop_frame)) << frames_since(stop_frame);
  stop_bridge(SIGINT);
  const std::size_t restart_frame = observer_->size();
  start_bridge();
  ASSERT_TRUE(bridge_logs("event=container_ready", 0, 25s)) << bridge_->all();
  EXPECT_TRUE(bridge_logs("event=software_estop_restored", 0, 0ms)) << bridge_->all();
  for (const Board & board : kBoards) {
    ASSERT_TRUE(bridge_logs(node_event("node_start_held_estop", board.node), 0))
      << board.name << "\n" << bridge_->all();
  }
  const auto reset = observer_->wait_for_from(nmt(0x82, 0), restart_frame, kPatience);
  ASSERT_TRUE(reset) << frames_since(restart_frame);
  ASSERT_TRUE(boards_beat(0x06, *reset)) << frames_since(restart_frame);

  struct Step
  {
    std::string command;
    const char * power_input;
    const char * self_clean_input;
    std::string refusal;
  };
  const Step steps[] = {
    {kPressPowerInput, "pressed", "released", "power_board: input pressed"},
    {kPressSelfCleanInput, "pressed", "pressed",
      "power_board: input pressed; selfclean_board: input pressed"},
    {kReleasePowerInput, "released", "pressed", "selfclean_board: input pressed"},
  };
  for (const Step & step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_TRUE(board_command(step.command));
    const std::size_t recover_line = bridge_->line_count();
    recover_refused(step.refusal);
    EXPECT_TRUE(bridge_logs(input_reread(kPowerBoard, step.power_input), recover_line))
      << bridge_->all();
    EXPECT_TRUE(bridge_logs(input_reread(kSelfCleanBoard, step.self_clean_input), recover_line))
      << bridge_->all();
  }
  ASSERT_TRUE(boards_beat(0x06, observer_->size())) << frames_since(*reset);
  EXPECT_TRUE(nothing_released(*reset));

  ASSERT_TRUE(board_command(kReleaseSelfCleanInput));
  recover_runs_every_board();
}

// A failed step of its PDO configuration leaves a source board unstarted: a
// failed start, which stops the robot, refuses the recover and is tried again
// at each rescan; once a retry failed too, the recover names the step. Once
// the board takes its configuration, the stop its loss caused releases by
// itself. Another board goes on with the step missing.
TEST_F(SourceReadingsOnHub, ASourceBoardWithAFailedConfigurationStepIsNotStarted)
{
  ASSERT_TRUE(board_command("abort power_board 0x1A00:2 0x08000000"));
  const std::size_t from_frame = observer_->size();
  const std::size_t from_line = bridge_->line_count();
  ASSERT_TRUE(board_command("reboot power_board"));
  const std::string not_started =
    node_event("node_pdo_config_failed_not_started", kPowerBoard.node);
  ASSERT_TRUE(bridge_logs(not_started, from_line)) << bridge_->all();
  ASSERT_TRUE(bridge_logs(source_lost(kPowerBoard) + "start_failed", from_line))
    << bridge_->all();
  const auto stop = observer_->wait_matching_from(
    [](const std::string & frame) {return is_nmt(frame, 0x10);}, from_frame, kPatience);
  ASSERT_TRUE(stop) << frames_since(from_frame);
  for (const Board & other : {kSelfCleanBoard, kToolsBoard}) {
    ASSERT_TRUE(observer_->wait_for_from(heartbeat(other.node, 0x06), *stop, kPatience))
      << other.name << " not held\n" << frames_since(from_frame);
  }

  // While it fails, the rescans configure it again; once a retry failed
  // too, the recover's answer names the step that failed.
  ASSERT_TRUE(eventually([&] {return bridge_lines_holding(not_started, from_line) >= 2;},
    kPatience, [] {std::this_thread::sleep_for(10ms);})) << bridge_->all();
  recover_refused("power_board: its configuration failed again at PDO 0x1800 step 3 (map)");
  ASSERT_TRUE(eventually([&] {return bridge_lines_holding(not_started, from_line) >= 3;},
    kPatience, [] {std::this_thread::sleep_for(10ms);})) << bridge_->all();
  ASSERT_TRUE(boards_beat(0x06, observer_->size())) << frames_since(from_frame);
  EXPECT_EQ(frames_matching([](const std::string & frame) {
      return is_nmt(frame, 0x11) || starts(frame, kPowerBoard.node);
    }, from_frame), 0U) << frames_since(from_frame) << bridge_->all();
  EXPECT_EQ(unheld_beats_after_held(*stop), 0U) << frames_since(from_frame);

  const std::size_t cleared_frame = observer_->size();
  ASSERT_TRUE(board_command("clearaborts power_board"));
  const auto released = observer_->wait_for_from(nmt(0x11, 0), cleared_frame, kPatience);
  ASSERT_TRUE(released) << frames_since(cleared_frame) << bridge_->all();
  EXPECT_TRUE(boards_beat(0x05, *released)) << frames_since(cleared_frame);
  ASSERT_TRUE(client_->boards_reach("Working")) << client_->describe_status();

  SCOPED_TRACE("tools_board");
  ASSERT_TRUE(board_command("abort tools_board 0x1A00:2 0x08000000"));
  const std::size_t tools_frame = observer_->size();
  const std::size_t tools_line = bridge_->line_count();
  ASSERT_TRUE(board_command("reboot tools_board"));
  EXPECT_TRUE(bridge_logs(node_event("node_pdo_config_failed", kToolsBoard.node), tools_line))
    << bridge_->all();
  const auto started = observer_->wait_matching_from([](const std::string & frame) {
        return starts(frame, kToolsBoard.node);
      }, tools_frame, kPatience);
  ASSERT_TRUE(started) << frames_since(tools_frame) << bridge_->all();
  EXPECT_TRUE(observer_->wait_for_from(heartbeat(kToolsBoard.node, 0x05), *started, kPatience))
    << frames_since(tools_frame);
  EXPECT_EQ(frames_matching([](const std::string & frame) {return is_nmt(frame, 0x10);},
    tools_frame), 0U) << frames_since(tools_frame);
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
}

// The power board, held since it joined under a software stop, answers every
// SDO request later than the bridge waits: the recover's read of its input
// times out and is asked again. Its input is pressed just after the first
// request went out, so that a late answer (sampled released) comes while a
// later request is open. No recover may release the robot while the input is
// pressed.
TEST_F(SourceReadingsOnHub, ALateAnswerSampledBeforeAPressReleasesNothing)
{
  stop_and_rejoin_held(kPowerBoard);
  if (HasFatalFailure()) {return;}
  // Later than the bridge's SDO time-out on a loaded machine (1000 ms), and
  // due within the next attempt's wait.
  ASSERT_TRUE(board_command("sdodelay power_board 1500"));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t round_frame = observer_->size();
    const std::size_t round_line = bridge_->line_count();
    auto recover = std::async(std::launch::async, [this] {
          return robot_call({"emergency", "recover"});
        });
    const auto asked = observer_->wait_matching_from(is_power_upload_request, round_frame,
        kPatience);
    if (asked) {EXPECT_TRUE(board_command(kPressPowerInput));}
    const Outcome answer = recover.get();
    ASSERT_TRUE(asked) << frames_since(round_frame) << answer.all() << bridge_->all();
    EXPECT_NE(answer.status, 0) << answer.all();
    ASSERT_TRUE(bridge_logs("event=estop_source_input_reread board=power_board ", round_line))
      << bridge_->all();
    EXPECT_EQ(bridge_lines_holding(input_reread(kPowerBoard, "released"), round_line), 0U)
      << bridge_->all();
    ASSERT_TRUE(boards_beat(0x06, observer_->size())) << frames_since(round_frame);
    // A board started by a released reading shows the press in its process
    // data and stops the robot again: the next round would read no held board.
    ASSERT_TRUE(nothing_released(round_frame)) << answer.all();

    // Every answer held back has come before the next round.
    ASSERT_TRUE(eventually([&] {
        return frames_matching(is_power_sdo_answer, round_frame) >=
               frames_matching(is_power_upload_request, round_frame);
      }, kPatience, [] {std::this_thread::sleep_for(10ms);})) << frames_since(round_frame);
    ASSERT_TRUE(board_command(kReleasePowerInput));
  }

  ASSERT_TRUE(board_command("sdodelay power_board 0"));
  recover_runs_every_board();
}

// The power board joins held under a software stop and its TPDOs are
// switched off: the recover reads it released and runs the robot, until the
// board's silence stops it again. Lost by its silence while it beats, it is
// read by no recover; it is configured again instead, as a board whose
// heartbeat came back is, and the recover asks for that configuration and
// says so (the board answers no SDO meanwhile, so that the recover comes
// before it). Configured again, its TPDOs are on: read released, it releases
// the stop by itself, and every board runs.
TEST_F(SourceReadingsOnHub, ASourceLostByItsSilenceIsConfiguredAgainAndReleasesTheStop)
{
  stop_and_rejoin_held(kPowerBoard);
  if (HasFatalFailure()) {return;}
  const std::size_t silent_frame = observer_->size();
  ASSERT_TRUE(switch_power_tpdos(false));

  // Held since it joined, it is read for the recover, which runs the robot.
  const std::size_t recover_frame = observer_->size();
  const std::size_t recover_line = bridge_->line_count();
  const Outcome recover = robot_call({"emergency", "recover"});
  ASSERT_EQ(recover.status, 0) << recover.all() << bridge_->all();
  EXPECT_TRUE(bridge_logs(input_reread(kPowerBoard, "released"), recover_line))
    << bridge_->all();
  const auto released = observer_->wait_for_from(nmt(0x11, 0), recover_frame, kPatience);
  ASSERT_TRUE(released) << frames_since(recover_frame) << bridge_->all();
  const auto started = observer_->wait_matching_from([](const std::string & frame) {
        return starts(frame, kPowerBoard.node);
      }, recover_frame, kPatience);
  ASSERT_TRUE(started) << frames_since(recover_frame) << bridge_->all();
  ASSERT_TRUE(board_command("sdosilent power_board 1"));

  // Its silence makes it lost and stops the robot again.
  ASSERT_TRUE(bridge_logs(source_lost(kPowerBoard) + "process_data_timeout", recover_line))
    << frames_since(recover_frame) << bridge_->all();
  const auto stop = observer_->wait_matching_from([](const std::string & frame) {
        return is_nmt(frame, 0x10);
      }, *released, kPatience);
  ASSERT_TRUE(stop) << frames_since(recover_frame) << bridge_->all();
  EXPECT_GT(*stop, *started) << frames_since(recover_frame);
  ASSERT_TRUE(boards_beat(0x06, *stop)) << frames_since(*stop);

  const std::size_t refused_frame = observer_->size();
  const std::size_t refused_line = bridge_->line_count();
  recover_refused("power_board: being configured again; recover again once it is back");
  EXPECT_TRUE(bridge_logs(node_event("node_reconfigure_no_process_data", kPowerBoard.node),
    recover_line)) << bridge_->all();
  EXPECT_TRUE(nothing_released(*stop));
  EXPECT_EQ(frames_matching(reads_power_input, refused_frame), 0U) << frames_since(refused_frame);
  EXPECT_EQ(bridge_lines_holding("event=estop_source_input_reread board=power_board",
    refused_line), 0U) << bridge_->all();
  EXPECT_EQ(frames_matching(is_power_tpdo, silent_frame), 0U) << frames_since(silent_frame);

  // Answering again, it is configured, read released and started.
  const std::size_t back_frame = observer_->size();
  const std::size_t back_line = bridge_->line_count();
  ASSERT_TRUE(board_command("sdosilent power_board 0"));
  const auto released_again = observer_->wait_for_from(nmt(0x11, 0), back_frame, kPatience);
  ASSERT_TRUE(released_again) << frames_since(back_frame) << bridge_->all();
  const auto read = bridge_logs("event=estop_source_input_read board=power_board input=released",
      back_line);
  const auto release_line = bridge_logs("event=physical_estop_released", back_line);
  ASSERT_TRUE(read && release_line) << bridge_->all();
  EXPECT_LT(*read, *release_line) << bridge_->all();
  EXPECT_TRUE(observer_->wait_matching_from(is_power_tpdo, back_frame, kPatience))
    << frames_since(back_frame);
  EXPECT_TRUE(boards_beat(0x05, *released_again)) << frames_since(back_frame);
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
}

}  // namespace velmarin_can_bridge::testing::source_readings_on_hub
