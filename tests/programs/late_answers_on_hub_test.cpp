// A source board whose SDO answers come late, across processes: answers
// later than the bridge's SDO time-out never release the robot, however the
// recovers follow each other, and the refusal says the board answered too
// late; a single late answer costs the read nothing. The bus hub, board_sim
// with the shipped boards, bridgehub with the shipped parameters (SDO
// time-out 1000 ms, as on a loaded machine) and infofaker run as processes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "programs/emergency_system.hpp"

namespace velmarin_can_bridge::testing::late_answers_on_hub
{

using namespace std::chrono_literals;
using namespace emergency_system;

const std::string kAnsweredLate =
  "(power_board: input unreadable (SDO answers later than 1000 ms))";

bool is_power_upload_request(const std::string & frame)
{
  return frame.rfind(cob_id(0x600 + kPowerBoard.node) + " 40", 0) == 0;
}

bool is_power_sdo_answer(const std::string & frame)
{
  return frame.rfind(cob_id(0x580 + kPowerBoard.node) + " ", 0) == 0;
}

class LateAnswersOnHub : public SourceFaultSystem
{
protected:
  LateAnswersOnHub()
  : SourceFaultSystem("late_answers_on_hub_client")
  {
  }

  /// Every request to the power board since `from` has had its answer.
  bool answers_drained(std::size_t from)
  {
    return eventually([&] {
               return frames_matching(is_power_sdo_answer, from) >=
                      frames_matching(is_power_upload_request, from);
             }, kPatience, [] {std::this_thread::sleep_for(10ms);});
  }
};

// The power board, held since it joined under a software stop, answers
// every request 300 ms after the bridge gave up on it: recovers back to
// back and one after a pause are all refused, the answer saying that the
// board answers too late, and nothing is released. Once it answers in time,
// with one answer late still, the recover runs every board.
TEST_F(LateAnswersOnHub, ABoardAnsweringLateNeverReleasesTheRobot)
{
  stop_and_rejoin_held(kPowerBoard);
  if (HasFatalFailure()) {return;}
  const std::size_t late_frame = observer_->size();
  ASSERT_TRUE(board_command("sdodelay power_board 1300"));
  for (const auto pause : {0ms, 0ms, 700ms}) {
    std::this_thread::sleep_for(pause);   // the timing of the recovers, not a wait
    const Outcome recover = robot_call({"emergency", "recover"});
    EXPECT_NE(recover.status, 0) << recover.all();
    EXPECT_EQ(recover.matching(kAnsweredLate).size(), 1U) << recover.all() << bridge_->all();
  }
  EXPECT_TRUE(boards_beat(0x06, observer_->size())) << frames_since(late_frame);
  EXPECT_EQ(frames_matching([](const std::string & frame) {
      return is_nmt(frame, 0x11) || is_nmt(frame, 0x01);
    }, late_frame), 0U) << frames_since(late_frame) << bridge_->all();
  ASSERT_TRUE(answers_drained(late_frame)) << frames_since(late_frame);

  // In time again, but for the first request's answer.
  ASSERT_TRUE(board_command("sdodelay power_board 1300 1"));
  const std::size_t single_frame = observer_->size();
  const Outcome recover = robot_call({"emergency", "recover"});
  EXPECT_GE(frames_matching(is_power_upload_request, single_frame), 3U)
    << "a second attempt after the late answer\n" << frames_since(single_frame);
  EXPECT_EQ(recover.status, 0) << recover.all() << bridge_->all();
  EXPECT_TRUE(boards_beat(0x05, single_frame)) << frames_since(single_frame);
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
}

}  // namespace velmarin_can_bridge::testing::late_answers_on_hub
