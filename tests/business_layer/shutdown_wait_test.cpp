// The business layer's timed pauses and the program's stop: a stop ends a
// running wait and every later one at once, whatever the length asked for.
#include <gtest/gtest.h>

#include <rclcpp/rclcpp.hpp>

#include "support/eventually.hpp"

#include "velmarin_can_bridge/business_layer/shutdown_wait.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>

namespace
{

using velmarin_can_bridge::business_layer::ShutdownWait;
using velmarin_can_bridge::testing::kPatience;

std::shared_ptr<rclcpp::Context> started_context()
{
  auto context = std::make_shared<rclcpp::Context>();
  context->init(0, nullptr);
  return context;
}

// The longest settings, which a wrapped deadline would turn into no wait.
TEST(ShutdownWait, AStopEndsTheLongestWaitsAtOnceAndEveryLaterOne)
{
  for (const int64_t ms : {int64_t{3600000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(ms);
    ShutdownWait wait;
    auto waited = std::async(std::launch::async, [&] {return wait.wait_ms(ms);});
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    wait.stop();
    ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    EXPECT_TRUE(wait.stopping());
    EXPECT_FALSE(wait.wait_ms(ms));
  }
}

TEST(ShutdownWait, ShortOrNoWaitsRunOutWhileNothingStops)
{
  ShutdownWait wait;
  EXPECT_TRUE(wait.wait_ms(1));
  EXPECT_TRUE(wait.wait_ms(0));
  EXPECT_TRUE(wait.wait_ms(-5));
  wait.stop();
  EXPECT_TRUE(wait.wait_ms(0));  // nothing to wait for is never cut short
}

TEST(ShutdownWait, TheContextsShutdownStopsItOnlyWhileItLives)
{
  auto context = started_context();
  {
    ShutdownWait wait(context);
    EXPECT_FALSE(wait.stopping());
    auto waited = std::async(std::launch::async, [&] {return wait.wait_ms(3600000);});
    context->shutdown("test");
    ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(waited.get());
  }
  // Made on a context already shut down: stopped from the start.
  ShutdownWait late(context);
  EXPECT_TRUE(late.stopping());

  // Gone before the shutdown: its callback left the context with it.
  auto other = started_context();
  std::make_unique<ShutdownWait>(other).reset();
  EXPECT_TRUE(other->get_on_shutdown_callbacks().empty());
  other->shutdown("test");
}

}  // namespace
