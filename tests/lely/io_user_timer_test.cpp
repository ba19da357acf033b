// The user-defined timer: a clock that moves only when set, expirations when
// it reaches them (periodic ones with their overruns), the next expiration
// reported to the user, and the ends of waits.
#include "lely/io_test_support.hpp"

#include <lely/io2/user/timer.hpp>

#include <optional>
#include <system_error>
#include <vector>

namespace {

using namespace lely_io_test;
using lely::io::Clock;
using lely::io::UserTimer;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A cancelled wait reports -1 as its overrun, as the last test expects.
struct UserWaitResult {
  int overrun;
  std::error_code ec;
};

class IoUserTimer : public ::testing::Test {
 protected:
  // Only this moves the timer's clock, whose time points count from zero.
  void set_clock(milliseconds t) { timer.get_clock().settime(Clock::time_point(t)); }

  // `out` is captured by reference and must outlive the completion, which runs on the loop.
  void submit(std::optional<UserWaitResult>& out) {
    timer.submit_wait([&out](int overrun, std::error_code ec) { out = UserWaitResult{overrun, ec}; });
  }

  /// The next expirations the timer reported, in order (0: none).
  std::vector<nanoseconds> nexts;

  // timer is declared last, so it is built after the context and the loop it uses and destroyed
  // before them.
  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::ev::Loop loop;
  // The user function receives the next expiry as an absolute time on the timer's clock, zero when
  // disarmed, and appends it to nexts.
  UserTimer timer{ctx, loop.get_executor(),
                  [](const timespec* tp, void* arg) {
                    static_cast<IoUserTimer*>(arg)->nexts.push_back(
                        std::chrono::seconds(tp->tv_sec) + nanoseconds(tp->tv_nsec));
                  },
                  this};
};

TEST_F(IoUserTimer, ItsClockStartsAtZeroAndShowsTheTimeLastSet) {
  // This copy of the clock still shows the updates made afterwards through timer.get_clock().
  const Clock clock = timer.get_clock();
  EXPECT_EQ(clock.gettime().time_since_epoch(), nanoseconds::zero());
  set_clock(5ms);
  set_clock(12ms);
  // Going from 5 ms to 12 ms is a last step of 7 ms, which getres() reports below.
  EXPECT_EQ(clock.gettime().time_since_epoch(), 12ms);
  // The resolution is the step of the last update.
  EXPECT_EQ(clock.getres(), 7ms);
}

TEST_F(IoUserTimer, AWaitCompletesWhenTheClockReachesTheExpiry) {
  set_clock(100ms);
  timer.settime(50ms);  // counted from the clock's time
  // 50 ms counted from a clock at 100 ms gives an absolute expiry of 150 ms, reported at once.
  EXPECT_EQ(nexts, std::vector<nanoseconds>{150ms});
  EXPECT_EQ(timer.gettime().first, 50ms);
  std::optional<UserWaitResult> result;
  submit(result);

  // At 149 ms the wait is still pending and 1 ms remains.
  set_clock(149ms);
  run_ready(loop);
  EXPECT_FALSE(result);
  EXPECT_EQ(timer.gettime().first, 1ms);

  set_clock(150ms);
  EXPECT_FALSE(result) << "the completion is a task of the loop";
  run_ready(loop);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ec);
  EXPECT_EQ(result->overrun, 0);
  // A one-shot timer is disarmed by its expiry.
  EXPECT_EQ(nexts, (std::vector<nanoseconds>{150ms, nanoseconds::zero()}));
  EXPECT_EQ(timer.gettime().first, nanoseconds::zero());
}

TEST_F(IoUserTimer, AnExpiryTheClockHasReachedIsImmediate) {
  set_clock(40ms);
  // Whether the expiry equals the clock (40 ms) or has already passed (10 ms), the wait completes
  // with no overrun.
  for (const milliseconds expiry : {40ms, 10ms}) {
    SCOPED_TRACE(expiry.count());
    std::optional<UserWaitResult> result;
    submit(result);
    timer.settime(Clock::time_point(expiry));
    run_ready(loop);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ec);
    EXPECT_EQ(result->overrun, 0);
  }
}

TEST_F(IoUserTimer, APeriodicTimerSkipsThePeriodsTheClockPassed) {
  // The first expiry is at 10 ms, then one every 10 ms.
  timer.settime(10ms, 10ms);
  std::optional<UserWaitResult> result;
  submit(result);
  set_clock(35ms);  // past 10, 20 and 30
  run_ready(loop);
  ASSERT_TRUE(result);
  // The expiry at 10 ms completes the wait, the ones at 20 and 30 ms count as 2 overruns, and the
  // next is at 40 ms, 5 ms after the clock.
  EXPECT_EQ(result->overrun, 2);
  EXPECT_EQ(timer.getoverrun(), 2);
  EXPECT_EQ(nexts.back(), 40ms);
  EXPECT_EQ(timer.gettime(), std::make_pair(nanoseconds(5ms), nanoseconds(10ms)));
}

TEST_F(IoUserTimer, AnExpiryWithoutAWaitIsNotKept) {
  // The expiry at 10 ms passes with no wait pending, so the wait submitted later stays pending
  // until the timer is armed again: 5 ms from 20 gives 25.
  timer.settime(10ms);
  set_clock(20ms);
  std::optional<UserWaitResult> result;
  submit(result);
  run_ready(loop);
  EXPECT_FALSE(result);
  timer.settime(5ms);
  set_clock(25ms);
  run_ready(loop);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->overrun, 0);
}

TEST_F(IoUserTimer, SettimeReturnsThePreviousSettingAndRefusesNegativeTimes) {
  // The timer was never armed, so the previous setting is zero.
  EXPECT_EQ(timer.settime(30ms, 5ms), std::make_pair(nanoseconds::zero(), nanoseconds::zero()));
  // A zero time disarms the timer and returns the 30 ms and 5 ms set before.
  EXPECT_EQ(timer.settime(UserTimer::duration::zero()),
            std::make_pair(nanoseconds(30ms), nanoseconds(5ms)));
  EXPECT_EQ(nexts.back(), nanoseconds::zero()) << "disarming is reported too";
  std::error_code ec;
  // A negative expiry or interval is refused: the overload with an error_code reports
  // invalid_argument, and the other throws.
  timer.settime(-1ms, {}, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  EXPECT_THROW(timer.settime(1ms, -1ms), std::system_error);
}

TEST_F(IoUserTimer, CancelShutdownAndDestructionEndWaitsCancelled) {
  std::optional<UserWaitResult> canceled, at_shutdown, after_shutdown, destroyed;
  // A TimerWait object can be passed to cancel_wait(), which returns true because the wait was
  // pending.
  lely::io::TimerWait wait([&](int overrun, std::error_code ec) {
    canceled = UserWaitResult{overrun, ec};
  });
  timer.settime(1s);
  timer.submit_wait(wait);
  EXPECT_TRUE(timer.cancel_wait(wait));
  {
    // Destroying `other`, made without a user function, at the end of this scope ends its wait.
    UserTimer other(ctx, loop.get_executor());
    other.submit_wait([&](int overrun, std::error_code ec) { destroyed = UserWaitResult{overrun, ec}; });
  }
  submit(at_shutdown);
  // Shutdown cancels the pending wait, and the wait submitted after it is cancelled too.
  ctx.shutdown();
  submit(after_shutdown);
  run_ready(loop);
  for (const auto* r : {&canceled, &at_shutdown, &after_shutdown, &destroyed}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->ec, std::errc::operation_canceled);
    EXPECT_EQ((*r)->overrun, -1);
  }
}

}  // namespace
