// The stop never waits behind other work: with every thread of the program's
// executor held by long callbacks, "/emergency_control" still answers, its
// frame reaches the bus, and the supervision timers keep running.
#include <gtest/gtest.h>

#include <cstddef>
#include <future>

#include "bridge_node_fixture.hpp"
#include "support/background_spin.hpp"
#include "support/executor_hog.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

constexpr std::size_t kExecutorThreads = 4;  // the fixture's executor

class EmergencyIsolationTest : public BridgeNodeTest {};

TEST_F(EmergencyIsolationTest, AStopAndTheSupervisionRunWhileEveryExecutorThreadIsBusy)
{
  start_node();
  // Both sources report, so that the bus runs and a silent active source
  // will be noticed by the rescan timer.
  node->update_emergency_from_device_data(power_record(kPowerReleased));
  node->update_emergency_from_device_data(self_clean_record(int64_t{0}));
  ASSERT_TRUE(broadcasts_become({0x11}));

  test_support::ExecutorHog hog(kExecutorThreads);
  start_executor();
  executor->add_node(hog.node());
  ASSERT_TRUE(eventually([&] {return hog.held() == kExecutorThreads;}));

  // The caller spins on an executor of its own: the program's is all taken.
  auto caller = std::make_shared<rclcpp::Node>("estop_caller");
  rclcpp::executors::SingleThreadedExecutor caller_executor;
  caller_executor.add_node(caller);
  test_support::BackgroundSpin caller_spinner(caller_executor);
  auto client = caller->create_client<CanBridgeNode::EmergencyControl>("/emergency_control");
  ASSERT_TRUE(client->wait_for_service(2s));
  auto request = std::make_shared<CanBridgeNode::EmergencyControl::Request>();
  request->stop = true;
  auto future = client->async_send_request(request);
  const bool answered = future.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(answered);
  if (answered) {
    EXPECT_TRUE(future.get()->success);
  }
  EXPECT_TRUE(broadcasts_become({0x11, 0x10}));

  // The rescan timer still runs: an active source gone silent is locked.
  capture.clear();
  node->update_emergency_from_device_data(power_record(kPowerActive));
  advance_clock(2001ms);
  EXPECT_TRUE(wait_event("estop_source_offline_locked", 1));
  EXPECT_EQ(hog.held(), kExecutorThreads);  // still held all along

}

}  // namespace
}  // namespace velmarin_can_bridge::testing
