// robot_call against stand-ins of the bridge's /boards_status and the business
// layer's /bottom_operate: what it answers when the boards it is asked about
// are not there, and what it prints of a chassis command's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/msg/boards_status.hpp>
#include <velmarin_protocol/srv/bottom_interact_srv.hpp>
#include <velmarin_protocol/srv/complex_operate.hpp>

#include "programs/dds_domain_claim.hpp"
#include "programs/program_support.hpp"
#include "support/background_spin.hpp"

namespace
{

using namespace velmarin_can_bridge::testing;
using namespace std::chrono_literals;
using velmarin_protocol::msg::BoardsStatus;
using velmarin_protocol::srv::BottomInteractSrv;
using velmarin_protocol::srv::ComplexOperate;

// Publishes /boards_status every 100 ms on a DDS domain of its own, listing
// the boards it is given, as the bridge does every second; serves
// /bottom_operate with the answer it is given, and /complex_operate with a
// move that answers as late as it is told.
class RobotCallBoards : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_GE(domain_.id(), 0) << "no free DDS domain";
    domain_.join();
    rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    bridge_ = std::make_shared<rclcpp::Node>("boards_status_stand_in");
    publisher_ = bridge_->create_publisher<BoardsStatus>("/boards_status", rclcpp::QoS(10));
    timer_ = bridge_->create_wall_timer(100ms, [this] {
          BoardsStatus status;
          std::lock_guard<std::mutex> lock(mutex_);
          for (const std::string & name : boards_) {
            velmarin_protocol::msg::BoardStatus entry;
            entry.board_name = name;
            entry.state = state_;
            entry.online = true;
            status.boards.push_back(entry);
          }
          publisher_->publish(status);
        });
    bottom_ = bridge_->create_service<BottomInteractSrv>("/bottom_operate",
        [this](const std::shared_ptr<BottomInteractSrv::Request>,
        std::shared_ptr<BottomInteractSrv::Response> response) {
          std::lock_guard<std::mutex> lock(mutex_);
          *response = bottom_answer_;
        });
    complex_ = bridge_->create_service<ComplexOperate>("/complex_operate",
        [this](const std::shared_ptr<ComplexOperate::Request>,
        std::shared_ptr<ComplexOperate::Response> response) {
          // The move's own time, as the bridge takes it.
          std::this_thread::sleep_for(std::chrono::milliseconds(complex_delay_ms_.load()));
          response->success = true;
          response->message = "Actuator move complete";
        });
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(bridge_);
    spinner_ = std::make_unique<velmarin_can_bridge::test_support::BackgroundSpin>(*executor_);
  }

  void TearDown() override
  {
    spinner_.reset();
    executor_.reset();
    timer_.reset();
    bottom_.reset();
    complex_.reset();
    publisher_.reset();
    bridge_.reset();
    rclcpp::shutdown();
  }

  void list_boards(std::vector<std::string> boards)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    boards_ = std::move(boards);
  }

  void answer_bottom(int32_t result, const std::string & message)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bottom_answer_.result = result;
    bottom_answer_.message = message;
  }

  // robot_call on this domain with a wait limit far beyond the test's own
  // (unless the test waits for silence): an answer that comes at all came
  // without waiting it out.
  Outcome robot_call(const std::vector<std::string> & arguments, int limit_s = 600) const
  {
    return run_to_end(kRobotCall, arguments,
             {"PATH=" + sudo_.dir(), "VELMARIN_DDS=1",
               "ROS_DOMAIN_ID=" + std::to_string(domain_.id()), "CYCLONEDDS_URI=",
               "ROBOT_CALL_TIMEOUT_S=" + std::to_string(limit_s)}, 60s);
  }

  DdsDomainClaim domain_{101, 100};
  FakeSudo sudo_;
  std::mutex mutex_;
  std::vector<std::string> boards_;
  std::string state_ = "Working";
  BottomInteractSrv::Response bottom_answer_;
  rclcpp::Node::SharedPtr bridge_;
  rclcpp::Publisher<BoardsStatus>::SharedPtr publisher_;
  rclcpp::TimerBase::SharedPtr timer_;
  rclcpp::Service<BottomInteractSrv>::SharedPtr bottom_;
  rclcpp::Service<ComplexOperate>::SharedPtr complex_;
  std::atomic<int> complex_delay_ms_{0};
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::unique_ptr<velmarin_can_bridge::test_support::BackgroundSpin> spinner_;
};

TEST_F(RobotCallBoards, AnswersAtOnceWhenTheBoardIsNotThere)
{
  struct Case
  {
    const char * name;
    std::vector<std::string> listed;
    std::vector<std::string> arguments;
    std::string error;  // the one line on standard error
  };
  const std::vector<Case> cases{
    {"a board's report", {"power_board", "tools_board"}, {"echo", "report:powr_board", "3"},
      "robot_call: no board \"powr_board\": /boards_status shows power_board, tools_board"},
    {"a board's operation", {"power_board"}, {"operate", "tools_board", "digital_in", "read"},
      "robot_call: no board \"tools_board\": /boards_status shows power_board"},
    {"a report with no board online", {}, {"echo", "report:power_board"},
      "robot_call: no board \"power_board\": /boards_status shows no board"},
    {"the status with no board online", {}, {"status"},
      "robot_call: no board is online (/boards_status lists none)"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    list_boards(c.listed);
    const Outcome outcome = robot_call(c.arguments);
    EXPECT_EQ(outcome.status, 1) << outcome.all();
    ASSERT_EQ(outcome.matching("robot_call:").size(), 1U) << outcome.all();
    EXPECT_EQ(outcome.matching("robot_call:")[0], c.error) << outcome.all();
    EXPECT_FALSE(outcome.has_sanitizer_report()) << outcome.all();
  }
}

// Boards held by the stop: the status says so and where its cause is
// written, as the status itself carries none (a stop kept across a restart
// shows no other sign).
TEST_F(RobotCallBoards, TheStatusOfHeldBoardsSaysWhereTheStopsCauseIsWritten)
{
  for (const std::string state : {"Working", "Emergency"}) {
    SCOPED_TRACE(state);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = state;
    }
    list_boards({"power_board", "tools_board"});
    const Outcome outcome = robot_call({"status"});
    EXPECT_EQ(outcome.status, 0) << outcome.all();
    const auto held = outcome.matching("board(s) in Emergency");
    if (state == "Working") {
      EXPECT_TRUE(held.empty()) << outcome.all();
      continue;
    }
    ASSERT_EQ(held.size(), 1U) << outcome.all();
    EXPECT_NE(held[0].find("robot_call: 2 board(s) in Emergency"), std::string::npos) << held[0];
    EXPECT_NE(held[0].find("software_estop_restored"), std::string::npos) << held[0];
  }
}

// The service answers a success of the light commands without a message:
// robot_call says what they set, in the order the service sends it. An
// answer with a text of its own, or a failure, is printed as it comes.
TEST_F(RobotCallBoards, SaysWhatALightCommandSetWhereTheAnswerDoesNot)
{
  struct Case
  {
    const char * name;
    std::vector<std::string> arguments;
    int32_t result;
    std::string message;
    std::string done;  // the "done: " line; empty: there is none
  };
  const std::vector<Case> cases{
    {"bottom, then both turn colours; high bits are no colour",
      {"bottom", "2", "bottom_light_rgb=0xFF0000", "turn_left_light_rgb=0x00ff00",
        "turn_right_light_rgb=0x010000ff", "bottom_light_mode=1"}, 0, "",
      "done: left_light 0xff0000, right_light 0xff0000, left_light 0x00ff00, "
      "right_light 0x0000ff"},
    {"a right turn colour alone", {"bottom", "2", "turn_right_light_rgb=7"}, 0, "",
      "done: right_light 0x000007"},
    {"no colour below the high bits",
      {"bottom", "2", "bottom_light_rgb=0x1000000", "turn_left_light_mode=3"}, 0, "",
      "done: nothing (no colour given; a colour of 0 switches no light off)"},
    {"projection lights: any value but 0 is on",
      {"bottom", "14", "backward_projection_light=0x1000000"}, 0, "",
      "done: front projection light off, rear projection light on"},
    {"an answer with a text", {"bottom", "2", "bottom_light_rgb=1"}, 0, "lights set", ""},
    {"a failure without a text", {"bottom", "2", "bottom_light_rgb=1"}, 1, "", ""},
    {"another type", {"bottom", "7"}, 0, "", ""},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    answer_bottom(c.result, c.message);
    const Outcome outcome = robot_call(c.arguments);
    EXPECT_EQ(outcome.status, c.result == 0 ? 0 : 1) << outcome.all();
    ASSERT_EQ(outcome.matching("result=").size(), 1U) << outcome.all();
    EXPECT_EQ(outcome.matching("result=")[0],
      "result=" + std::to_string(c.result) + (c.result == 0 ? " (success)" : " (failure)") +
      " message=" + c.message) << outcome.all();
    const auto done = outcome.matching("done:");
    EXPECT_EQ(done, c.done.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.done})
      << outcome.all();
    EXPECT_FALSE(outcome.has_sanitizer_report()) << outcome.all();
  }
}

// /error_report carries errors only: while the bridge publishes
// /boards_status, a wait that sees none is the healthy answer.
TEST_F(RobotCallBoards, SilenceOnTheErrorReportIsNoError)
{
  list_boards({"power_board"});
  const Outcome outcome = robot_call({"echo", "errors"}, 2);
  EXPECT_EQ(outcome.status, 0) << outcome.all();
  EXPECT_EQ(outcome.matching("error"),
    std::vector<std::string>{"no error reported on /error_report within 2 s"}) << outcome.all();
  EXPECT_FALSE(outcome.has_sanitizer_report()) << outcome.all();
}

// A move answers once it has waited for its target: robot_call waits that
// long on top of its own limit, so the bridge's answer is what it prints.
// The stand-in's move takes 1.5 s against a limit of 1 s and a move's
// time-out of 2 s.
TEST_F(RobotCallBoards, WaitsForAMoveAsLongAsTheMoveMayWait)
{
  complex_delay_ms_ = 1500;
  const Outcome outcome = robot_call(
    {"complex", "actuator_move", "tools_board", "motor", "2000", "10", "00", "00", "00"}, 1);
  EXPECT_EQ(outcome.status, 0) << outcome.all();
  EXPECT_EQ(outcome.matching("message="),
    std::vector<std::string>{"success=1 data=- message=Actuator move complete"}) << outcome.all();
  EXPECT_FALSE(outcome.has_sanitizer_report()) << outcome.all();
}

}  // namespace
