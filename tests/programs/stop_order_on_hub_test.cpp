// The software stop across processes is never behind a recover: not behind
// its reads of a held source board that answers late, nor behind the
// configuration of a source board whose start failed, which the recover only
// asks the node manager for. And a release decided while a source board is
// configured never reaches the bus once a stop has been asked. The bus hub,
// board_sim with the shipped boards, bridgehub and infofaker run as
// processes; this process is a DDS client and records every frame on the bus.
// Each test ends with every board Working once the fault is cleared.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <velmarin_protocol/srv/emergency_control.hpp>

#include "programs/emergency_system.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing::stop_order_on_hub
{
namespace
{

using namespace std::chrono_literals;
using namespace emergency_system;

// The bridge's SDO time-out here, and how late the held board answers the
// recover's reads, still in time: a stop asked once the read has gone out has
// that long to reach the bus before the board's answer.
constexpr auto kSdoTimeout = 8000ms;
constexpr auto kLateAnswer = 2500ms;
// How soon a stop asked during the recover's read is on the bus, from the
// call: a fifth of the board's lateness, so that a stop that waited for
// anything of the recover fails, with room for a busy machine.
constexpr auto kStopFromTheCall = 500ms;

bool stops_all(const std::string & frame) {return frame == nmt(0x10, 0);}
bool releases(const std::string & frame) {return is_nmt(frame, 0x11);}
// An SDO request to `board`: an upload (read) or a download (write).
bool reads_from(const std::string & frame, const Board & board)
{
  return frame.rfind(cob_id(0x600 + board.node) + " 40", 0) == 0;
}
bool writes_to(const std::string & frame, const Board & board)
{
  return frame.rfind(cob_id(0x600 + board.node) + " 2", 0) == 0;
}
bool answers_from(const std::string & frame, const Board & board)
{
  return frame.rfind(cob_id(0x580 + board.node) + " ", 0) == 0;
}

class StopOrderOnHub : public WorkingSystem
{
protected:
  StopOrderOnHub()
  : WorkingSystem("stop_order_on_hub_client", {"rescan_period_ms:=1000",
        "sdo_timeout_ms:=" + std::to_string(kSdoTimeout.count())})
  {
  }

  std::future<Outcome> robot_call_meanwhile(std::vector<std::string> arguments)
  {
    return std::async(std::launch::async, [this, arguments] {return robot_call(arguments);});
  }

  // The power board's PDO configuration is refused from its reboot on: its
  // start fails, which stops the robot, and every rescan tries it again.
  void fail_power_board_start()
  {
    const std::size_t from_line = bridge_->line_count();
    ASSERT_TRUE(board_command("abort power_board 0x1017:0 0x08000000"));
    ASSERT_TRUE(board_command("reboot power_board"));
    ASSERT_TRUE(bridge_logs(source_lost(kPowerBoard) + "start_failed", from_line))
      << bridge_->all();
  }

  // With its steps allowed again, the rescan configures the power board, and
  // it is held under the software stop.
  void power_board_back_held(std::size_t from_line)
  {
    ASSERT_TRUE(bridge_logs(node_event("node_start_held_estop", kPowerBoard.node), from_line))
      << bridge_->all();
  }

  // "/emergency_control" called from this process: a call's time is when
  // it was asked, with no program to start first.
  rclcpp::Client<velmarin_protocol::srv::EmergencyControl>::SharedPtr emergency_;
};

// The recover reads the self-clean board, held since it joined under the
// software stop and answering late, and asks for the configuration of the
// power board, whose start failed. A stop asked meanwhile reaches the bus
// before the board's answer, while the recover still waits for it; the
// recover is refused and says that the power board is being configured (or
// that its configuration failed again).
TEST_F(StopOrderOnHub, AStopIsNotBehindARecoverThatReadsAndAsksForAConfiguration)
{
  emergency_ = client_->client<velmarin_protocol::srv::EmergencyControl>("/emergency_control");
  ASSERT_TRUE(emergency_);
  fail_power_board_start();
  const std::size_t before_stop = observer_->size();
  ASSERT_EQ(robot_call({"emergency", "stop"}).status, 0);
  const std::size_t reboot_line = bridge_->line_count();
  ASSERT_TRUE(board_command("reboot selfclean_board"));
  ASSERT_TRUE(bridge_logs(node_event("node_start_held_estop", kSelfCleanBoard.node), reboot_line))
    << frames_since(before_stop) << bridge_->all();

  ASSERT_TRUE(board_command(
    "sdodelay selfclean_board " + std::to_string(kLateAnswer.count())));
  const std::size_t from_frame = observer_->size();
  auto recover = robot_call_meanwhile({"emergency", "recover"});
  const auto read = observer_->wait_matching_from([](const std::string & frame) {
        return reads_from(frame, kSelfCleanBoard);
      }, from_frame, kPatience);
  ASSERT_TRUE(read) << "the recover reads the held self-clean board\n" << frames_since(from_frame);

  const std::size_t stop_frame = observer_->size();
  velmarin_protocol::srv::EmergencyControl::Request stop_request;
  stop_request.stop = true;
  const auto called = std::chrono::steady_clock::now();
  auto stop = SystemClient::send<velmarin_protocol::srv::EmergencyControl>(
    emergency_, stop_request);
  const auto stopped = observer_->wait_matching_from(stops_all, stop_frame, kPatience);
  ASSERT_TRUE(stopped) << frames_since(from_frame) << bridge_->all();
  const double from_the_call = fractional_ms_between(called, observer_->time_at(*stopped));
  std::printf("stop asked during the recover's read: NMT 0x10 %.1f ms after the call\n",
    from_the_call);
  EXPECT_LE(from_the_call, static_cast<double>(kStopFromTheCall.count()))
    << frames_since(from_frame);
  const auto answered = observer_->wait_matching_from([](const std::string & frame) {
        return answers_from(frame, kSelfCleanBoard);
      }, *read, 0ms);
  EXPECT_TRUE(!answered || *answered > *stopped)
    << "the stop reached the bus only after the board answered the recover\n"
    << frames_since(from_frame);
  std::printf("stop asked during the recover's read: NMT 0x10 %.1f ms after the read's request\n",
    (observer_->bus_seconds_at(*stopped) - observer_->bus_seconds_at(*read)) * 1000.0);
  ASSERT_EQ(stop.wait_for(kPatience), std::future_status::ready);
  const auto stop_answer = stop.get();
  EXPECT_TRUE(stop_answer.response.success) << stop_answer.response.message;

  const Outcome refused = recover.get();
  EXPECT_NE(refused.status, 0) << refused.all();
  // Asked again, or already tried again by the rescans and failed again.
  EXPECT_FALSE(refused.matching("power_board: being configured").empty() &&
    refused.matching("power_board: its configuration failed again at its heartbeat setting "
    "(0x1017)").empty()) << refused.all();
  EXPECT_EQ(frames_matching(releases, from_frame), 0U) << frames_since(from_frame);

  const std::size_t clear_line = bridge_->line_count();
  ASSERT_TRUE(board_command("sdodelay selfclean_board 0"));
  ASSERT_TRUE(board_command("clearaborts power_board"));
  power_board_back_held(clear_line);
  if (HasFatalFailure()) {return;}
  recover_runs_every_board();
}

// The power board, its start failed, is configured again by the rescan with
// every answer 100 ms late, while the recover is refused for it. A software
// stop asked during that configuration is the last word: the configuration's
// released read releases nothing, and every board stays held until the
// robot's recover.
TEST_F(StopOrderOnHub, NoReleaseReachesTheBusAfterAStopWasAsked)
{
  fail_power_board_start();
  ASSERT_TRUE(board_command("sdodelay power_board 100"));
  const std::size_t clear_line = bridge_->line_count();
  const std::size_t clear_frame = observer_->size();
  ASSERT_TRUE(board_command("clearaborts power_board"));
  auto recover = robot_call_meanwhile({"emergency", "recover"});
  const auto configuring = observer_->wait_matching_from([](const std::string & frame) {
        return writes_to(frame, kPowerBoard);
      }, clear_frame, kPatience);
  ASSERT_TRUE(configuring) << frames_since(clear_frame) << bridge_->all();

  const std::size_t stop_line = bridge_->line_count();
  const std::size_t stop_frame = observer_->size();
  const Outcome stopped = robot_call({"emergency", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.all();
  const Outcome refused = recover.get();
  EXPECT_NE(refused.status, 0) << refused.all();

  power_board_back_held(clear_line);
  if (HasFatalFailure()) {return;}
  EXPECT_TRUE(bridge_logs("event=estop_source_input_read board=power_board input=released",
    clear_line)) << bridge_->all();
  ASSERT_TRUE(boards_beat(0x06, stop_frame)) << frames_since(stop_frame);
  EXPECT_EQ(frames_matching(releases, stop_frame), 0U) << frames_since(stop_frame);
  EXPECT_EQ(bridge_lines_holding("event=physical_estop_released", stop_line), 0U)
    << bridge_->all();

  ASSERT_TRUE(board_command("sdodelay power_board 0"));
  recover_runs_every_board();
}

// bridgehub's first two writes of the stop broadcast fail as writes to a full
// transmit queue do, while the hub and every other write are fine: the stack
// never judges the bus down, so nothing would report it back.
class RefusedStopOnHub : public WorkingSystem
{
protected:
  RefusedStopOnHub()
  : WorkingSystem("refused_stop_on_hub_client", {})
  {
    bridge_faults_.push_back("VCAN_HUB_REFUSE_WRITES=000#1000*2");
  }
};

// The refused broadcast is written again at once and then at the resend
// interval: it is the bridge's next NMT frame after the stop was asked, ahead
// of the per-board stops that confirm it a heartbeat period later, and every
// board beats held.
TEST_F(RefusedStopOnHub, ARefusedStopBroadcastIsTheBridgesNextNmtFrame)
{
  const std::size_t before_stop = observer_->size();
  const std::size_t before_line = bridge_->line_count();
  const Outcome stopped = robot_call({"emergency", "stop"});
  EXPECT_FALSE(stopped.matching("Emergency stop could not be sent to the CAN bus").empty())
    << stopped.all();
  // The bridge's first NMT frame after the stop was asked.
  const auto first_nmt = observer_->wait_matching_from(
    [](const std::string & frame) {return frame.rfind("000 ", 0) == 0;}, before_stop, kPatience);
  ASSERT_TRUE(first_nmt) << frames_since(before_stop) << bridge_->all();
  EXPECT_EQ(observer_->frames_from(*first_nmt).front(), nmt(0x10, 0))
    << "the broadcast was not the bridge's next NMT frame\n" << frames_since(before_stop);
  EXPECT_TRUE(bridge_logs("event=estop_broadcast_failed", before_line)) << bridge_->all();
  EXPECT_TRUE(bridge_logs("event=estop_broadcast_resent", before_line)) << bridge_->all();
  ASSERT_TRUE(boards_beat(0x06, *first_nmt)) << frames_since(before_stop);
  EXPECT_EQ(unheld_beats_after_held(before_stop), 0U) << frames_since(before_stop);
  recover_runs_every_board();
}

}  // namespace
}  // namespace velmarin_can_bridge::testing::stop_order_on_hub
