// The robot's recover on a bus that refuses its release frame (NMT 0x11 to
// all, as a full transmit queue refuses a write): it is never answered as
// sent while no 0x11 is on the bus; the release goes out once the bus takes
// it, and the boards run again.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bridge_node_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using EmergencyControl = CanBridgeNode::EmergencyControl;

const std::vector<uint8_t> kReleaseFrame{0x11, 0x00};

class RefusedReleaseTest : public BridgeNodeTest
{
protected:
  void SetUp() override
  {
    add_boards();
    start_node();
    start_executor();
    ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast"));
  }

  std::shared_ptr<EmergencyControl::Response> emergency_control(bool stop)
  {
    auto request = std::make_shared<EmergencyControl::Request>();
    request->stop = stop;
    return call<EmergencyControl>("/emergency_control", request);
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

TEST_F(RefusedReleaseTest, ARecoverWhoseReleaseTheBusRefusesIsNotAnsweredAsSent)
{
  ASSERT_TRUE(all_boards(NodeState::Working));
  auto stopped = emergency_control(true);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(stopped->success);
  ASSERT_TRUE(all_boards(NodeState::Emergency));
  ASSERT_TRUE(eventually([&] {return node->sources_released();}));

  bus.refuse_frames(0x000, kReleaseFrame);
  tap.clear();
  auto answer = emergency_control(false);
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

  // The bus takes it again: the release goes out, and every board runs.
  bus.refuse_frames(0x000, kReleaseFrame, 0);
  ASSERT_TRUE(eventually([&] {return broadcasts() == std::vector<uint8_t>{0x11};}));
  EXPECT_TRUE(all_boards(NodeState::Working));
  EXPECT_TRUE(eventually([&] {return capture.contains("event=estop_recovery_broadcast_resent");}));
}

// While the release is owed, a stop drops it: once the bus takes frames
// again, the stop is the last word and the boards stay held.
TEST_F(RefusedReleaseTest, AStopWhileTheReleaseIsOwedDropsIt)
{
  ASSERT_TRUE(all_boards(NodeState::Working));
  ASSERT_TRUE(emergency_control(true));
  ASSERT_TRUE(all_boards(NodeState::Emergency));
  ASSERT_TRUE(eventually([&] {return node->sources_released();}));

  bus.refuse_frames(0x000, kReleaseFrame);
  tap.clear();
  auto answer = emergency_control(false);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success) << answer->message;
  auto stopped = emergency_control(true);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success) << stopped->message;
  bus.refuse_frames(0x000, kReleaseFrame, 0);
  // A look asked when the bus is reported back finds nothing owed; a later
  // frame of the stack shows that look has run its course.
  node->node_manager->on_bus_status_changed(true);
  ASSERT_TRUE(eventually([&] {return capture.contains("event=can_bus_restored");}));
  EXPECT_EQ(broadcasts(), std::vector<uint8_t>{0x10});
  EXPECT_TRUE(node->software_stop_active());
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_EQ(sim_node(board)->nmt_state(), sim::NmtState::EmergencyStop) << board;
  }
  // A second recover releases it.
  ASSERT_TRUE(eventually([&] {return node->sources_released();}));
  auto recovered = emergency_control(false);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  EXPECT_TRUE(all_boards(NodeState::Working));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
