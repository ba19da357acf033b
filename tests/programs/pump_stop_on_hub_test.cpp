// A pump start cut short by the program's stop, with the whole system as
// processes: the clean-water valve opened for it closes again on the bus
// before bridgehub ends, and the pump never starts.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "programs/emergency_system.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing::emergency_system
{
namespace
{

using namespace std::chrono_literals;

// The self-clean board's valve byte and its clean-water pump's duty, as
// board_sim reads them.
constexpr char kValves[] = "read selfclean_board 0x2200:1";
constexpr char kCleanPumpDuty[] = "read selfclean_board 0x2100:1";

class PumpStopOnHub : public WorkingSystem
{
protected:
  PumpStopOnHub()
  : WorkingSystem("pump_stop_on_hub_client", {"bottom_compat_pump_valve_delay_ms:=3600000"})
  {
  }

  std::string board_value(const char * read) {return board_sim_command(*boards_, read);}
};

TEST_F(PumpStopOnHub, APumpCutShortBySigtermClosesTheValvesItOpened)
{
  ASSERT_EQ(board_value(kValves), "ok selfclean_board 0x2200:1 0 [00]");
  auto pump = std::async(std::launch::async, [this] {
        return robot_call({"bottom", "0", "clean_pump_cmd=1", "clean_pump_duty=60",
            "clean_pump_select=2"});
      });
  // The group 0x38 with its second valve (bit 4) open, then the valve delay.
  const auto opened = [this] {
      return board_value(kValves) == "ok selfclean_board 0x2200:1 16 [10]";
    };
  ASSERT_TRUE(eventually(opened, kPatience, [] {std::this_thread::sleep_for(20ms);}))
    << bridge_->all();

  stop_bridge(SIGTERM);
  const Outcome answer = pump.get();
  EXPECT_EQ(answer.matching("message=pump not started: the program is stopping").size(), 1U)
    << answer.all();
  EXPECT_EQ(board_value(kValves), "ok selfclean_board 0x2200:1 0 [00]") << bridge_->all();
  EXPECT_EQ(board_value(kCleanPumpDuty), "ok selfclean_board 0x2100:1 0 [0000]");
}

}  // namespace
}  // namespace velmarin_can_bridge::testing::emergency_system
