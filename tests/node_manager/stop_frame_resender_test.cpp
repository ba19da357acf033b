// The resender's own rules on a clock that moves only when the test sets it:
// a frame owed again while an attempt runs is tried again at once, not an
// interval later, even when that attempt wrote the earlier one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "support/eventually.hpp"
#include "support/hold_gate.hpp"
#include "support/stepped_clock.hpp"
#include "velmarin_can_bridge/node_manager/stop_frame_resender.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

TEST(StopFrameResender, AFrameOwedDuringAnAttemptIsTriedAgainAtOnce)
{
  SteppedClock clock;
  clock.set(1000000000);
  test_support::HoldGate first_attempt;
  std::atomic<int> attempts{0};
  StopFrameResender resender([&] {
      if (attempts.fetch_add(1) == 0) {
        first_attempt.pass();
      }
      return true;
    }, 10ms, clock.function());
  resender.owe();
  ASSERT_TRUE(first_attempt.wait_held(kPatience));
  resender.owe();
  first_attempt.release();
  // The clock stands still: only an attempt at once can come.
  EXPECT_TRUE(eventually([&] {return attempts.load() == 2;}));
  resender.stop();
  EXPECT_EQ(attempts.load(), 2);
}

TEST(StopFrameResender, AnAttemptThatThrowsIsTriedAgainAtTheNextInterval)
{
  SteppedClock clock;
  clock.set(1000000000);
  std::atomic<int> attempts{0};
  StopFrameResender resender([&]() -> bool {
      if (attempts.fetch_add(1) == 0) {
        throw std::runtime_error("write failed");
      }
      return true;
    }, 10ms, clock.function());
  resender.owe();
  ASSERT_TRUE(eventually([&] {return attempts.load() == 1;}));
  ASSERT_TRUE(clock.wait_reads());   // the next one is due from the attempt's time
  clock.set(clock.now() + 10000000);
  EXPECT_TRUE(eventually([&] {return attempts.load() == 2;}));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
