// The robot-wide stop through the bridge's services: a stop that cannot reach
// the bus says so and stays in force, and no per-board command lifts it.
#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "bridge_node_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using EmergencyControl = CanBridgeNode::EmergencyControl;
using BoardStatusControl = CanBridgeNode::BoardStatusControl;

class StopServicesTest : public BridgeNodeTest
{
protected:
  void SetUp() override
  {
    add_boards();
    start_node();
    start_executor();
    // Both sources released from the start: the reconciliation has run.
    ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast"));
  }

  std::shared_ptr<EmergencyControl::Response> emergency_control(bool stop)
  {
    auto request = std::make_shared<EmergencyControl::Request>();
    request->stop = stop;
    return call<EmergencyControl>("/emergency_control", request);
  }

  std::shared_ptr<BoardStatusControl::Response> status_control(
    const std::string & board, const std::string & command)
  {
    auto request = std::make_shared<BoardStatusControl::Request>();
    request->command = command;
    return call<BoardStatusControl>("/" + board + "/status_control", request);
  }

  /// NMT commands sent to this node alone since the tap was cleared.
  std::vector<uint8_t> nmt_to(uint8_t node_id) const
  {
    std::vector<uint8_t> out;
    for (const can_msg & m : tap.frames()) {
      if (m.id == 0 && m.len == 2 && m.data[1] == node_id) {
        out.push_back(m.data[0]);
      }
    }
    return out;
  }

  bool all_boards(NodeState state)
  {
    return eventually([&] {
               for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
                 if (node->node_state(board) != state) {
                   return false;
                 }
               }
               return true;
             });
  }
};

TEST_F(StopServicesTest, AStopThatCannotReachTheBusFailsAndStaysInForce)
{
  ASSERT_TRUE(all_boards(NodeState::Working));
  bus.fail_writes(std::make_error_code(std::errc::network_down));
  auto answer = emergency_control(true);
  bus.fail_writes({});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success);
  EXPECT_EQ(answer->message,
    "Emergency stop could not be sent to the CAN bus; the stop stays in force and is repeated "
    "to every board that does not show it");
  EXPECT_TRUE(node->software_stop_active());
  // Once the bus carries frames again every board is held and shown so.
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(sim_node(board)->wait_for_state(sim::NmtState::EmergencyStop, kPatience)) << board;
  }
  EXPECT_TRUE(all_boards(NodeState::Emergency));

  // The software recover releases it as usual, once the source boards, which
  // could not be heard while the bus carried nothing, have reported again.
  ASSERT_TRUE(eventually([&] {return node->sources_released();}, 5000ms));
  auto recovered = emergency_control(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success);
  EXPECT_TRUE(all_boards(NodeState::Working));
}

// A stop asked while the bus is down cannot be sent; it goes out as soon as
// the bus takes frames again, not one heartbeat period later.
TEST_F(StopServicesTest, AStopThatCouldNotBeSentGoesOutAsSoonAsTheBusIsBack)
{
  ASSERT_TRUE(all_boards(NodeState::Working));
  bus.set_state(CAN_STATE_BUSOFF);
  // Frames the stack cannot write: after enough of them it declares the bus
  // lost. (Frames no board reads.)
  ASSERT_TRUE(eventually([&] {
      node->can_stack->write_raw_frame(CanFrame{0x7F0, 0, {}});
      return capture.contains("event=can_bus_unavailable");
    }));
  tap.clear();
  auto answer = emergency_control(true);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success);
  EXPECT_TRUE(broadcasts().empty());

  bus.set_state(CAN_STATE_ACTIVE);
  ASSERT_TRUE(eventually([&] {return capture.contains("event=estop_broadcast_resent");}));
  EXPECT_EQ(broadcasts(), (std::vector<uint8_t>{0x10}));
  EXPECT_TRUE(all_boards(NodeState::Emergency));

  ASSERT_TRUE(eventually([&] {return node->sources_released();}));
  auto recovered = emergency_control(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_TRUE(all_boards(NodeState::Working));
}

TEST_F(StopServicesTest, PerBoardRecoveryIsRefusedWhileTheRobotIsStopped)
{
  struct Case
  {
    const char * name;
    std::function<void()> stop;
    std::function<void()> release;
  };
  const Case cases[] = {
    {"software stop",
      [this] {ASSERT_TRUE(emergency_control(true));},
      [this] {
        auto answer = emergency_control(false);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->success);
      }},
    {"physical input",
      [this] {sim_node("power_board")->write(0x2000, 1, {0x80});},
      [this] {sim_node("power_board")->write(0x2000, 1, {kPowerAtRest});}},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(all_boards(NodeState::Working));
    c.stop();
    ASSERT_TRUE(sim_node("tools_board")->wait_for_state(sim::NmtState::EmergencyStop, kPatience));
    tap.clear();
    for (const char * command : {"estop_recover", "error_recover"}) {
      SCOPED_TRACE(command);
      auto answer = status_control("tools_board", command);
      ASSERT_TRUE(answer);
      EXPECT_FALSE(answer->success);
      EXPECT_EQ(answer->message, "Robot emergency stop in force; recover the robot first");
    }
    EXPECT_TRUE(nmt_to(kToolsId).empty()) << "neither NMT Start nor 0x11 to the board";
    EXPECT_EQ(sim_node("tools_board")->nmt_state(), sim::NmtState::EmergencyStop);
    EXPECT_EQ(node->node_state("tools_board"), NodeState::Emergency);
    // Motion stays refused on the board.
    const OperateResult motion = node->route_operate("tools_board", "motor", "enable", {});
    EXPECT_FALSE(motion.success);

    c.release();
    EXPECT_TRUE(all_boards(NodeState::Working));
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
