// What a board of the shipped configuration does while it is in Emergency:
// it answers every read, and refuses every write except its lights, its
// quick stops and the wheel lock.
#include <gtest/gtest.h>

#include <string>

#include "controller_fixture.hpp"
#include "support/shipped_config.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

bool reads_only(const OperationConfig & op)
{
  return op.kind == "sdo_read" || op.kind == "read_multi" || op.kind == "od_io_read" ||
         (op.kind == "claw_action" && op.action == "query");
}

bool ends_with(const std::string & text, const std::string & tail)
{
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(ControllerTest, AShippedBoardInEmergencyAnswersReadsAndRefusesWritesButLightsAndStops)
{
  const std::string refused = "Operation blocked during emergency: ";
  std::size_t reads = 0;
  for (const char * name : {"power_board", "selfclean_board", "tools_board"}) {
    const BoardConfig & shipped = test_support::shipped_board(name);
    for (const auto & [device, operations] : shipped.operations) {
      for (const auto & [operation, config] : operations) {
        reset();
        board = shipped;
        set_state(NodeState::Emergency);
        const std::string what = std::string(name) + "/" + device + "/" + operation;
        const bool runs = reads_only(config) || ends_with(device, "_light") ||
          operation == "quick_stop" || what == "power_board/power_control/set_wheel_lock";
        reads += reads_only(config) ? 1 : 0;
        // Runs on a master that answers nothing: whatever it says, it was not refused.
        const OperateResult result = controller().operate(device, operation, {1, 0, 0, 0, 0, 0});
        EXPECT_EQ(result.message.rfind(refused, 0) != 0, runs) << what << ": " << result.message;
      }
    }
  }
  EXPECT_GE(reads, 10u);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
