// The robot-wide stop through the bridge's services: a stop that cannot reach
// the bus says so and stays in force, and no per-board command lifts it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "bridge_node_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using EmergencyControl = CanBridgeNode::EmergencyControl;
using BoardStatusControl = CanBridgeNode::BoardStatusControl;

const std::vector<uint8_t> kReleaseToAll{0x11, 0x00};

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

  /// The software stop in force and the sources read released; then a
  /// recover while the bus refuses every NMT 0x11 to all. Its answer.
  std::shared_ptr<EmergencyControl::Response> recover_with_release_refused()
  {
    EXPECT_TRUE(all_boards(NodeState::Working));
    auto stopped = emergency_control(true);
    EXPECT_TRUE(stopped && stopped->success);
    EXPECT_TRUE(all_boards(NodeState::Emergency));
    EXPECT_TRUE(eventually([&] {return node->sources_released();}));
    bus.refuse_frames(0x000, kReleaseToAll);
    tap.clear();
    return emergency_control(false);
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

// A recover whose release frame the bus refuses (as a full transmit queue
// refuses a write) is never answered as sent while no 0x11 is on the bus;
// the release goes out once the bus takes it, and the boards run again.
TEST_F(StopServicesTest, ARecoverWhoseReleaseTheBusRefusesIsNotAnsweredAsSent)
{
  auto answer = recover_with_release_refused();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success) << answer->message;
  EXPECT_EQ(answer->message,
    "Recovery not sent yet: NMT 0x11 could not be sent to the CAN bus; it is sent again until it "
    "goes out, and the boards stay held until then (an emergency stop before that cancels it)");
  EXPECT_TRUE(broadcasts().empty());
  EXPECT_TRUE(capture.contains("event=software_recovery_not_sent"));
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_EQ(node->node_state(board), NodeState::Emergency) << board;
    EXPECT_EQ(sim_node(board)->nmt_state(), sim::NmtState::EmergencyStop) << board;
  }

  bus.refuse_frames(0x000, kReleaseToAll, 0);
  ASSERT_TRUE(eventually([&] {return broadcasts() == std::vector<uint8_t>{0x11};}));
  EXPECT_TRUE(all_boards(NodeState::Working));
  EXPECT_TRUE(eventually([&] {return capture.contains("event=estop_recovery_broadcast_resent");}));
}

// While the release is owed, a stop drops it: once the bus takes frames
// again the stop is the last word, and a second recover releases it.
TEST_F(StopServicesTest, AStopWhileTheRecoversReleaseIsOwedDropsIt)
{
  auto answer = recover_with_release_refused();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success) << answer->message;
  auto stopped = emergency_control(true);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success) << stopped->message;
  bus.refuse_frames(0x000, kReleaseToAll, 0);
  // A look asked when the bus is reported back finds nothing owed.
  node->node_manager->on_bus_status_changed(true);
  ASSERT_TRUE(eventually([&] {return capture.contains("event=can_bus_restored");}));
  EXPECT_EQ(broadcasts(), std::vector<uint8_t>{0x10});
  EXPECT_TRUE(node->software_stop_active());
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_EQ(sim_node(board)->nmt_state(), sim::NmtState::EmergencyStop) << board;
  }
  ASSERT_TRUE(eventually([&] {return node->sources_released();}));
  auto recovered = emergency_control(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_TRUE(all_boards(NodeState::Working));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
