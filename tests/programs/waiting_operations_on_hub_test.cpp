// Operations that must wait, in bridgehub against the simulated boards: a
// slow move of the tools board holds its resource key and a firmware update
// of the board waits for it. Whatever waits holds none of the threads that
// serve the other calls; an emergency operation goes ahead of the update; a
// second update is refused at once however many moves wait; and at SIGTERM
// every request taken gets its answer.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>
#include <vector>

#include <velmarin_protocol/srv/board_operate.hpp>
#include <velmarin_protocol/srv/complex_operate.hpp>

#include "programs/emergency_system.hpp"
#include "programs/firmware_packages.hpp"

namespace velmarin_can_bridge::testing::emergency_system
{
namespace
{

using namespace std::chrono_literals;
using Operate = velmarin_protocol::srv::BoardOperate;
using Complex = velmarin_protocol::srv::ComplexOperate;

const std::string kReservedForUpdate =
  "Board tools_board is reserved for a firmware update; ask again once the update has answered";

class WaitingOperationsOnHub : protected FirmwarePackages, public WorkingSystem
{
protected:
  WaitingOperationsOnHub()
  : WorkingSystem("waiting_operations_on_hub_client", {"board_config_dir:=" + boards_dir()})
  {
  }

  void SetUp() override
  {
    WorkingSystem::SetUp();
    if (HasFatalFailure()) {return;}
    operate_ = client_->client<Operate>("/tools_board/operate");
    complex_ = client_->client<Complex>("/complex_operate");
    ASSERT_TRUE(operate_ && complex_);
    // 1 rpm/s towards 30,000 rpm: the move waits out its time-out.
    const Outcome ramp = robot_call({"operate", "tools_board", "motor", "set_ramp", "01", "00",
        "00", "00"});
    ASSERT_FALSE(ramp.matching("success=1").empty()) << ramp.all();
  }

  std::future<TimedAnswer<Operate>> operate(
    const std::string & device, const std::string & operation, std::vector<uint8_t> payload = {})
  {
    Operate::Request request;
    request.device_name = device;
    request.operation = operation;
    request.payload = std::move(payload);
    return SystemClient::send<Operate>(operate_, request);
  }

  std::future<TimedAnswer<Complex>> complex(const std::string & operation)
  {
    Complex::Request request;
    request.operation = operation;
    request.board_name = "tools_board";
    if (operation == "actuator_move") {
      request.device_name = "motor";
      request.timeout_ms = 60000;
      request.payload = {0x30, 0x75, 0x00, 0x00};
    }
    return SystemClient::send<Complex>(complex_, request);
  }

  // Waits until the move's target of 30,000 rpm is on the bus (RPDO2).
  bool target_on_bus(std::size_t from)
  {
    return frames_arrive([](const std::string & frame) {
               return frame.rfind("312 ", 0) == 0 && frame.size() >= 16 &&
               frame.compare(8, 8, "30750000") == 0;
             }, from, 1);
  }

  rclcpp::Client<Operate>::SharedPtr operate_;
  rclcpp::Client<Complex>::SharedPtr complex_;
};

TEST_F(WaitingOperationsOnHub, AMoveAndAnUpdateThatWaitLeaveEveryOtherCallAnswered)
{
  const std::size_t before = observer_->size();
  auto move = complex("actuator_move");
  ASSERT_TRUE(target_on_bus(before)) << frames_since(before) << bridge_->all();
  auto update = complex("firmware_update");
  // The update waits for the move: the board's light is refused meanwhile.
  ASSERT_TRUE(eventually([&] {
      auto probe = operate("fill_light", "set_brightness", {20, 0});
      return probe.wait_for(10s) == std::future_status::ready &&
      probe.get().response.message == kReservedForUpdate;
    }, kPatience, [] {std::this_thread::sleep_for(100ms);})) << bridge_->all();

  // More operations of the board than bridgehub's executor has threads (8).
  std::vector<std::future<TimedAnswer<Operate>>> asked;
  for (int i = 0; i < 6; ++i) {
    asked.push_back(operate("motor", "reset_fault"));
    asked.push_back(operate("fill_light", "set_brightness", {20, 0}));
  }
  // Answered meanwhile, each within robot_call's bound of ten seconds.
  struct Other
  {
    std::vector<std::string> call;
    const char * answered;  // a text of its answer
  };
  const std::vector<Other> others = {
    {{"status"}, "tools_board"},
    {{"operate", "power_board", "digital_in", "read_inputs"}, "success=1"},
    {{"bottom", "2", "bottom_light_rgb=0xff0000"}, "result=0"},
  };
  for (const Other & other : others) {
    const Outcome answer = robot_call(other.call);
    EXPECT_FALSE(answer.matching(other.answered).empty())
      << other.call[0] << ":\n" << answer.all() << bridge_->all();
  }
  for (auto & answer : asked) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << bridge_->all();
    EXPECT_EQ(answer.get().response.message, kReservedForUpdate);
  }

  // The quick stop goes ahead of the update and reaches the bus.
  const std::size_t before_stop = observer_->size();
  const Outcome quick_stop = robot_call({"operate", "tools_board", "motor", "quick_stop"});
  EXPECT_FALSE(quick_stop.matching("success=1").empty()) << quick_stop.all() << bridge_->all();
  EXPECT_TRUE(frames_arrive([](const std::string & frame) {
      return frame == "612 2B40600002000000";
    }, before_stop, 1)) << frames_since(before_stop);
  // The quick-stopped drive reports its target reached: the move ends.
  ASSERT_EQ(move.wait_for(kPatience), std::future_status::ready) << bridge_->all();

  // The robot's stop is answered too, the update under way or not.
  const Outcome stopped = robot_call({"emergency", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.all() << bridge_->all();
}

TEST_F(WaitingOperationsOnHub, BeyondThePoolASecondUpdateIsRefusedAtOnceAndSigtermAnswersAll)
{
  const std::size_t before = observer_->size();
  std::vector<std::future<TimedAnswer<Complex>>> moves;
  moves.push_back(complex("actuator_move"));
  ASSERT_TRUE(target_on_bus(before)) << frames_since(before) << bridge_->all();
  // Six moves of one board for the pool's four workers: one runs, the others
  // wait for its key or for a worker.
  for (int i = 0; i < 5; ++i) {
    moves.push_back(complex("actuator_move"));
  }
  auto update = complex("firmware_update");
  auto second = complex("firmware_update");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << bridge_->all();
  EXPECT_EQ(second.get().response.message.rfind("firmware_update of tools_board refused: an "
    "update of tools_board is already waiting (requested at ", 0), 0u)
    << second.get().response.message;

  stop_bridge(SIGTERM);
  for (auto & answer : moves) {
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
    const std::string message = answer.get().response.message;
    EXPECT_EQ(message.find("Board no"), std::string::npos) << message;
    EXPECT_EQ(message.find("enable failed"), std::string::npos) << message;
  }
  ASSERT_EQ(update.wait_for(kPatience), std::future_status::ready);
  const std::string updated = update.get().response.message;
  EXPECT_TRUE(updated == "BusinessLogicService is shutting down" ||
    updated == "firmware_update of tools_board cancelled: the program is stopping") << updated;
}

}  // namespace
}  // namespace velmarin_can_bridge::testing::emergency_system
