// Lanes: the requests of one lane run in order, one at a time; a lane that
// waits holds up no other; a full lane refuses; stop() runs what is queued
// and refuses what comes after.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "velmarin_can_bridge/service/operation_lanes.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

TEST(OperationLanesTest, OneLaneRunsInOrderAndAWaitingLaneHoldsUpNoOther)
{
  OperationLanes lanes(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> ran;
  const auto record = [&](const std::string & what) {
      std::lock_guard<std::mutex> lock(mutex);
      ran.push_back(what);
    };
  ASSERT_TRUE(lanes.post("a", [&, released] {released.wait(); record("a1");}));
  ASSERT_TRUE(lanes.post("a", [&] {record("a2");}));
  ASSERT_TRUE(lanes.post("a", [&] {throw std::runtime_error("contained");}));
  EXPECT_FALSE(lanes.post("a", [&] {record("a4");})) << "a full lane took more";
  std::promise<void> b_ran;
  ASSERT_TRUE(lanes.post("b", [&] {record("b1"); b_ran.set_value();}));
  ASSERT_EQ(b_ran.get_future().wait_for(kPatience), std::future_status::ready);
  release.set_value();
  ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return ran.size() == 3;
    }));
  // The lane's thread ended once its lane was empty; the lane starts again.
  std::promise<void> again;
  ASSERT_TRUE(eventually([&] {return lanes.post("a", [&] {record("a5"); again.set_value();});}));
  ASSERT_EQ(again.get_future().wait_for(kPatience), std::future_status::ready);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"b1", "a1", "a2", "a5"}));
}

TEST(OperationLanesTest, StopRunsWhatIsQueuedAndRefusesWhatComesAfter)
{
  OperationLanes lanes(8);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(lanes.post("a", [&, released] {released.wait(); ++ran;}));
  ASSERT_TRUE(lanes.post("a", [&] {++ran;}));
  auto stopping = std::async(std::launch::async, [&] {lanes.stop();});
  ASSERT_TRUE(eventually([&] {return lanes.is_stopped();}));
  EXPECT_FALSE(lanes.post("b", [&] {++ran;}));
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(stopping.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
