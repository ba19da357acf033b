// Board operations, complex operations and a firmware update of one board at
// once, the board answering its SDO requests near their time-out: none of them
// waits on another for ever, and every other service of bridgehub is answered
// while they run.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "programs/emergency_system.hpp"
#include "programs/firmware_packages.hpp"

namespace velmarin_can_bridge::testing::emergency_system
{
namespace
{

using namespace std::chrono_literals;

constexpr int kSdoTimeoutMs = 200;

class BoardOperationsOnHub : protected FirmwarePackages, public WorkingSystem
{
protected:
  BoardOperationsOnHub()
  : WorkingSystem("board_operations_on_hub_client", {
        "sdo_timeout_ms:=" + std::to_string(kSdoTimeoutMs), "board_config_dir:=" + boards_dir()})
  {
  }

  // robot_call on a thread of its own, waiting up to a minute for its answer.
  std::future<Outcome> robot_call_meanwhile(std::vector<std::string> arguments)
  {
    std::vector<std::string> patient = environment();
    for (std::string & variable : patient) {
      if (variable.rfind("ROBOT_CALL_TIMEOUT_S=", 0) == 0) {variable = "ROBOT_CALL_TIMEOUT_S=60";}
    }
    return std::async(std::launch::async, [arguments, patient] {
               return run_to_end(kRobotCall, arguments, patient, std::chrono::seconds(70));
             });
  }

  static std::vector<std::string> tools_move()
  {
    return {"complex", "actuator_move", "tools_board", "motor", "4000", "30", "75", "00", "00"};
  }
};

TEST_F(BoardOperationsOnHub, TwoMovesAndAnUpdateOfOneBoardEndAndEveryOtherCallIsAnswered)
{
  ASSERT_TRUE(board_command("sdodelay tools_board " + std::to_string(kSdoTimeoutMs * 4 / 5)));
  const std::size_t before = observer_->size();
  auto first_move = robot_call_meanwhile(tools_move());
  const auto to_tools_board = [](const std::string & frame) {return frame.rfind("612 ", 0) == 0;};
  ASSERT_TRUE(frames_arrive(to_tools_board, before, 1)) << frames_since(before);
  auto update = robot_call_meanwhile({"complex", "firmware_update", "tools_board"});
  auto second_move = robot_call_meanwhile(tools_move());

  // Answered while the moves and the update run or wait (robot_call's own
  // bound is ten seconds).
  struct Other
  {
    std::vector<std::string> call;
    const char * answered;  // a text of its answer
  };
  const std::vector<Other> others = {
    {{"operate", "power_board", "digital_in", "read_inputs"}, "success=1"},
    {{"status-control", "selfclean_board", "no_such_command"}, "Unknown command: no_such_command"},
    {{"bottom", "2"}, "result=0"},
    {{"status"}, "tools_board"},
  };
  for (const Other & other : others) {
    const Outcome answer = robot_call(other.call);
    EXPECT_FALSE(answer.matching(other.answered).empty())
      << other.call[0] << ":\n" << answer.all() << bridge_->all();
  }

  for (auto * move : {&first_move, &second_move}) {
    ASSERT_EQ(move->wait_for(90s), std::future_status::ready) << bridge_->all();
    const Outcome answer = move->get();
    EXPECT_FALSE(answer.matching("success=").empty()) << answer.all() << bridge_->all();
  }
  ASSERT_EQ(update.wait_for(90s), std::future_status::ready) << bridge_->all();
  const Outcome updated = update.get();
  EXPECT_FALSE(updated.matching("success=1 data=- message=Firmware OTA completed").empty())
    << updated.all() << bridge_->all();
  ASSERT_TRUE(board_command("sdodelay tools_board 0"));
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
}

}  // namespace
}  // namespace velmarin_can_bridge::testing::emergency_system
