// Faults of the emergency stop's sources across processes: boards that leave
// Operational with no boot-up the bridge saw, source boards that fall silent
// and come back, a source board whose start keeps failing, and inputs pressed
// while bridgehub starts. The bus hub, board_sim with the shipped boards,
// bridgehub with the shipped parameters and infofaker run as processes; this
// process is a DDS client, records every frame on the bus and sends NMT
// commands on it as another master would. Each test starts one system and
// takes it through its steps in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include <velmarin_protocol/msg/boards_status.hpp>
#include <velmarin_protocol/msg/robot_info_level_zero.hpp>

#include "support/background_spin.hpp"
#include "support/eventually.hpp"
#include "programs/emergency_system.hpp"

namespace velmarin_can_bridge::testing::emergency_faults_on_hub
{

using namespace std::chrono_literals;
using namespace emergency_system;
namespace msg = velmarin_protocol::msg;
using Clock = std::chrono::steady_clock;

// The power board's SDO abort of an access to its heartbeat producer time
// (0x1017:0) with "general error" (0x08000000).
std::string heartbeat_time_refused()
{
  return cob_id(0x580 + kPowerBoard.node) + " 8017100000000008";
}

// The system with a rescan every second, every board Working.
class EmergencyFaultsOnHub : public SourceFaultSystem
{
protected:
  EmergencyFaultsOnHub()
  : SourceFaultSystem("emergency_faults_on_hub_client")
  {
  }
};

// A board whose heartbeat shows it pre-operational (0x7F) or stopped (0x04)
// has lost its start, however it got there: it goes to Error at once, a source
// board's loss stops the robot, and it is configured again as a rebooted
// board is. The robot's recover then runs every board again.
TEST_F(EmergencyFaultsOnHub, ABoardThatLeavesOperationalOnItsOwnIsConfiguredAgain)
{
  struct Case
  {
    Board board;
    uint8_t command;  ///< NMT command another master sends it
    uint8_t state;    ///< the heartbeat state it then shows
    bool source;
  };
  const Case cases[] = {
    {kPowerBoard, 0x80, 0x7F, true},
    {kSelfCleanBoard, 0x02, 0x04, true},
    {kToolsBoard, 0x80, 0x7F, false},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(std::string(c.board.name) + " sent NMT " + hex_byte(c.command));
    const std::size_t from_frame = observer_->size();
    const std::size_t from_line = bridge_->line_count();
    ASSERT_TRUE(send_nmt(c.command, c.board.node));
    ASSERT_TRUE(observer_->wait_for_from(heartbeat(c.board.node, c.state), from_frame, kPatience))
      << frames_since(from_frame);
    EXPECT_TRUE(bridge_logs(node_event("node_start_lost", c.board.node), from_line))
      << bridge_->all();
    if (c.source) {
      EXPECT_TRUE(bridge_logs(source_lost(c.board) + "start_lost", from_line)) << bridge_->all();
      const auto stop = observer_->wait_matching_from(
        [](const std::string & frame) {return is_nmt(frame, 0x10);}, from_frame, kPatience);
      ASSERT_TRUE(stop) << frames_since(from_frame);
      for (const Board & other : kBoards) {
        if (other.node == c.board.node) {continue;}
        EXPECT_TRUE(observer_->wait_for_from(heartbeat(other.node, 0x06), *stop, kPatience))
          << other.name << " not held\n" << frames_since(from_frame);
      }
    }
    ASSERT_TRUE(configured_again(c.board, from_line, from_frame));
    recover_runs_every_board();
    if (HasFatalFailure()) {return;}
  }

  // The power board reboots while the bus is down: its boot-up goes nowhere,
  // and it comes back pre-operational.
  SCOPED_TRACE("power_board rebooted while the hub was down");
  ASSERT_TRUE(board_command("poweron power_board 0x2000:1 0x90"));
  observer_.reset();
  const std::size_t from_line = bridge_->line_count();
  ASSERT_TRUE(hub_->stop(SIGKILL, 10s).has_value());
  ASSERT_TRUE(board_command("reboot power_board"));
  const uint16_t port = port_;
  start_hub(std::to_string(port));
  ASSERT_EQ(port_, port) << hub_->all();
  observer_ = std::make_unique<BusObserver>(port_, kBus);
  // The bus is back once the observer, board_sim and bridgehub have opened
  // it again.
  std::optional<std::size_t> opened;
  for (int i = 0; i < 3; ++i) {
    opened = hub_->wait_for(std::string("opened bus ") + kBus, kPatience, opened ? *opened + 1 : 0);
    ASSERT_TRUE(opened) << hub_->all();
  }
  EXPECT_TRUE(bridge_logs(source_lost(kPowerBoard), from_line)) << bridge_->all();
  ASSERT_TRUE(configured_again(kPowerBoard, from_line, 0));
  // A long enough break also silences the self-clean board, which is then
  // configured again after the power board: the stop the losses caused is
  // released once both inputs are read, and only then can a recover pass.
  ASSERT_TRUE(bridge_logs("event=physical_estop_released", from_line)) << bridge_->all();
  recover_runs_every_board();
}

// Both source boards fall silent, and the robot stops; they come back one
// after the other, their inputs released. The first alone releases nothing;
// once both are read again the stop their loss caused is released with no
// recover. The first is back for three heartbeats before the second returns:
// the consumer's deadline from before its silence runs out meanwhile.
TEST_F(EmergencyFaultsOnHub, SourceBoardsThatComeBackReleaseTheStopTheirLossCaused)
{
  const std::pair<Board, Board> orders[] = {
    {kPowerBoard, kSelfCleanBoard},
    {kSelfCleanBoard, kPowerBoard},
  };
  const auto release = [](const std::string & frame) {return is_nmt(frame, 0x11);};
  for (const auto & [first, second] : orders) {
    SCOPED_TRACE(std::string(first.name) + " back first");
    const std::size_t from_frame = observer_->size();
    const std::size_t from_line = bridge_->line_count();
    ASSERT_TRUE(board_command("silence power_board"));
    ASSERT_TRUE(board_command("silence selfclean_board"));
    ASSERT_TRUE(bridge_logs(source_lost(kPowerBoard), from_line)) << bridge_->all();
    ASSERT_TRUE(bridge_logs(source_lost(kSelfCleanBoard), from_line)) << bridge_->all();
    ASSERT_TRUE(observer_->wait_for_from(heartbeat(kToolsBoard.node, 0x06), from_frame, kPatience))
      << frames_since(from_frame);

    const std::size_t first_back = observer_->size();
    ASSERT_TRUE(board_command("restore " + std::string(first.name)));
    const auto booted = observer_->wait_for_from(heartbeat(first.node, 0x00), first_back,
        kPatience);
    ASSERT_TRUE(booted) << frames_since(first_back);
    ASSERT_TRUE(frames_arrive([&](const std::string & frame) {
        return is_heartbeat_of(frame, first.node);
      }, *booted + 1, 3)) << frames_since(first_back);
    EXPECT_EQ(frames_matching(release, from_frame), 0U)
      << "released while " << second.name << " was lost\n" << frames_since(from_frame);

    const std::size_t second_back = observer_->size();
    ASSERT_TRUE(board_command("restore " + std::string(second.name)));
    const auto released = observer_->wait_matching_from(release, second_back, kPatience);
    ASSERT_TRUE(released) << frames_since(first_back) << bridge_->all();
    EXPECT_TRUE(boards_beat(0x05, *released)) << frames_since(first_back);
    ASSERT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
  }
}

// The power board refuses its heartbeat time after a reboot, its input
// released: while its start keeps failing, nothing releases the robot and no
// board runs. Once it accepts the write, the next rescan starts it.
TEST_F(EmergencyFaultsOnHub, ASourceBoardWhoseStartKeepsFailingKeepsTheRobotStopped)
{
  ASSERT_TRUE(board_command("poweron power_board 0x2000:1 0x90"));
  ASSERT_TRUE(board_command("abort power_board 0x1017:0 0x08000000"));
  const std::size_t from_frame = observer_->size();
  const std::size_t from_line = bridge_->line_count();
  ASSERT_TRUE(board_command("reboot power_board"));
  ASSERT_TRUE(observer_->wait_for_from(heartbeat(kPowerBoard.node, 0x00), from_frame, kPatience))
    << frames_since(from_frame);
  EXPECT_TRUE(bridge_logs(source_lost(kPowerBoard), from_line)) << bridge_->all();
  const auto stop = observer_->wait_matching_from(
    [](const std::string & frame) {return is_nmt(frame, 0x10);}, from_frame, kPatience);
  ASSERT_TRUE(stop) << frames_since(from_frame);

  // Three rescans that try to configure it, each refused.
  const std::string attempt = node_event("node_reboot_reconfigure", kPowerBoard.node);
  ASSERT_TRUE(eventually([&] {return bridge_lines_holding(attempt, from_line) >= 3;},
    kPatience, [] {std::this_thread::sleep_for(10ms);})) << bridge_->all();
  ASSERT_TRUE(frames_arrive([](const std::string & frame) {
      return frame == heartbeat_time_refused();
    }, from_frame, 3)) << frames_since(from_frame);
  // The last attempt's outcome on the bus: a heartbeat of each board after it.
  ASSERT_TRUE(boards_beat(0x06, observer_->size())) << frames_since(from_frame);
  EXPECT_EQ(frames_matching([](const std::string & frame) {return is_nmt(frame, 0x11);},
    from_frame), 0U) << frames_since(from_frame) << bridge_->all();
  EXPECT_EQ(unheld_beats_after_held(*stop), 0U) << frames_since(from_frame);

  const std::size_t accepted_frame = observer_->size();
  const std::size_t accepted_line = bridge_->line_count();
  ASSERT_TRUE(board_command("clearaborts power_board"));
  // An attempt under way may be the one that succeeds.
  ASSERT_TRUE(held_or_started(kPowerBoard, accepted_line, accepted_frame));
  recover_runs_every_board();
}

// bridgehub and infofaker started while the power input is pressed: every
// board is held, and the level-zero report shows the stop within a second of
// the input's read.
TEST_F(EmergencyFaultsOnHub, AnInputPressedBeforeTheStartIsInTheReportWithinASecond)
{
  EXPECT_FALSE(faker_->has_sanitizer_report()) << faker_->all();
  faker_->stop(SIGINT, 10s);
  stop_bridge(SIGINT);
  ASSERT_TRUE(board_command(kPressPowerInput));
  const std::size_t before_restart = observer_->size();
  const std::size_t reports = client_->level_zero_count();
  // This client has found the new infofaker before bridgehub starts: its own
  // discovery is no part of the report's way.
  ASSERT_TRUE(client_->level_zero_publishers(0));
  start_faker();
  ASSERT_TRUE(client_->level_zero_publishers(1)) << faker_->all();
  start_bridge();
  const auto read = bridge_logs(
    "event=estop_source_input_read board=power_board input=pressed", 0, 25s);
  ASSERT_TRUE(read) << bridge_->all();
  // When this process read the line: no earlier than the read itself.
  const Clock::time_point read_at = bridge_->lines()[*read].time;
  const auto reported = client_->wait_for_level_zero(true, reports);
  ASSERT_TRUE(reported) << faker_->all() << bridge_->all();
  const auto since_read = [&](Clock::time_point time) {
      return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time - read_at).count());
    };
  std::printf("pressed before the start: in the level-zero report %lld ms after the read\n",
    since_read(reported->time));
  const auto first_report = client_->level_zero_since(reports).front();
  const auto ready = bridge_logs("event=container_ready", 0, 0ms);
  EXPECT_LE(since_read(reported->time), 1000) <<
    "the first report of this start came " << since_read(first_report.time) <<
    " ms after the read; the business layer was ready after " <<
    (ready ? since_read(bridge_->lines()[*ready].time) : -1) << " ms";

  // The boards of the run before beat on until the new one resets them.
  const auto reset = observer_->wait_for_from(nmt(0x82, 0), before_restart, kPatience);
  ASSERT_TRUE(reset) << frames_since(before_restart);
  ASSERT_TRUE(boards_beat(0x06, *reset)) << frames_since(before_restart);
  const auto starts = [](const std::string & frame) {return is_nmt(frame, 0x01);};
  EXPECT_EQ(frames_matching(starts, *reset), 0U) << frames_since(before_restart);
  // A heartbeat on its way when the reset came may still show the old run:
  // each board counts from its boot-up.
  for (const Board & board : kBoards) {
    const auto booted = observer_->wait_for_from(heartbeat(board.node, 0x00), *reset, kPatience);
    ASSERT_TRUE(booted) << frames_since(before_restart);
    const auto runs = [&board](const std::string & frame) {
        return frame == heartbeat(board.node, 0x05);
      };
    EXPECT_EQ(frames_matching(runs, *booted), 0U) << board.name << "\n" <<
      frames_since(before_restart);
  }
  ASSERT_TRUE(board_command(kReleasePowerInput));
  recover_runs_every_board();
}

// The power input pressed right after bridgehub has started the power board
// at a start, while the rest of its batch is being started and onboarded (the
// tools board answers late, which keeps the batch going): the stop is on the
// bus within 100 ms of the press, and within 100 ms of the board's pressed
// process data by the hub's clock.
TEST_F(EmergencyFaultsOnHub, AnInputPressedDuringTheStartReachesTheBusWithin100Ms)
{
  stop_bridge(SIGINT);
  ASSERT_TRUE(board_command("sdodelay tools_board 45"));
  const std::size_t before_restart = observer_->size();
  start_bridge();
  // Pressed as soon as the power board is started, the first board of the
  // batch: every board was configured and read before, so its process data
  // shows the press while the batch is being started and onboarded.
  const auto power_started = observer_->wait_matching_from([](const std::string & frame) {
        return starts(frame, kPowerBoard.node);
      }, before_restart, 25s);
  ASSERT_TRUE(power_started) << frames_since(before_restart) << bridge_->all();
  const std::size_t before_press = observer_->size();
  const Clock::time_point press = Clock::now();
  ASSERT_TRUE(board_command(kPressPowerInput));
  const auto stop = observer_->wait_matching_from(
    [](const std::string & frame) {return is_nmt(frame, 0x10);}, before_press, kPatience);
  ASSERT_TRUE(stop) << frames_since(before_press) << bridge_->all();
  const double from_the_press = fractional_ms_between(press, observer_->time_at(*stop));
  // By the hub's clock: when the frames were on the bus, not when this
  // process got to read them.
  const auto frames = observer_->frames_from(before_press);
  const auto pressed = std::find_if(frames.begin(), frames.end(), shows_power_input_pressed);
  ASSERT_NE(pressed, frames.end()) << frames_since(before_press);
  const std::size_t at = before_press + static_cast<std::size_t>(pressed - frames.begin());
  ASSERT_LT(at, *stop) << frames_since(before_press);
  const double latency_ms =
    (observer_->bus_seconds_at(*stop) - observer_->bus_seconds_at(at)) * 1000.0;
  std::printf("pressed during the start: NMT 0x10 %.1f ms after the press, %.1f ms after the "
    "pressed frame\n", from_the_press, latency_ms);
  EXPECT_LE(from_the_press, 100.0) << frames_since(before_press);
  EXPECT_LE(latency_ms, 100.0) << frames_since(before_press);
  // The board sends its process data at once on the press, then once per
  // event period: a stop that waited for the onboarding follows a later
  // frame, not the first pressed one.
  const std::string power_tpdo1 = cob_id(0x180 + kPowerBoard.node) + " ";
  const auto later_data = std::count_if(pressed + 1, frames.begin() +
      static_cast<std::ptrdiff_t>(*stop - before_press),
      [&](const std::string & frame) {return frame.rfind(power_tpdo1, 0) == 0;});
  EXPECT_EQ(later_data, 0) << "the stop followed a later frame than the first pressed one\n"
                           << frames_since(before_press);
  ASSERT_TRUE(board_command("sdodelay tools_board 0"));
  ASSERT_TRUE(board_command(kReleasePowerInput));
  recover_runs_every_board();
}

}  // namespace velmarin_can_bridge::testing::emergency_faults_on_hub
