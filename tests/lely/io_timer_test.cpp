// The system timer: expiry on the monotonic clock, absolute times, periodic
// overruns, cancellation, shutdown and destruction, and errors.
#include "lely/io_test_support.hpp"

#include <lely/io2/sys/timer.hpp>

#include <optional>
#include <system_error>

namespace {

using namespace lely_io_test;
using lely::io::Timer;
using SteadyClock = std::chrono::steady_clock;

/// The outcome of one wait.
struct WaitResult {
  // Overrun is -1 on a canceled wait, as the rearm test shows.
  int overrun;
  std::error_code ec;
};

class IoTimer : public ::testing::Test {
 protected:
  // `out` is captured by reference and must outlive the wait; each test keeps it alive until the
  // loop has run.
  void submit(std::optional<WaitResult>& out) {
    timer.submit_wait([&out](int overrun, std::error_code ec) { out = WaitResult{overrun, ec}; });
  }

  // Declared before the timer, so the timer is destroyed while its poll and loop still exist.
  IoStack io;
  Timer timer{io.poll, io.exec(), CLOCK_MONOTONIC};
};

TEST_F(IoTimer, RelativeExpiryCompletesTheWaitNoEarlier) {
  std::optional<WaitResult> result;
  auto start = SteadyClock::now();
  // A duration arms the timer once, relative to now; after the expiry gettime() reports zero.
  timer.settime(std::chrono::milliseconds(30));
  submit(result);
  // A pending wait is outstanding work: run() returns only after it completed.
  io.loop.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ec);
  EXPECT_EQ(result->overrun, 0);
  EXPECT_GE(SteadyClock::now() - start, 30ms);
  EXPECT_EQ(timer.gettime().first, Timer::duration::zero());  // one-shot: disarmed
}

TEST_F(IoTimer, AbsoluteExpiryOnTheTimersClock) {
  std::optional<WaitResult> result;
  auto start = SteadyClock::now();
  // A time point on the timer's own clock is an absolute expiry.
  timer.settime(timer.get_clock().gettime() + std::chrono::milliseconds(20));
  submit(result);
  io.loop.run();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ec);
  EXPECT_GE(SteadyClock::now() - start, 20ms);

  // A time in the past expires at once.
  result.reset();
  timer.settime(timer.get_clock().gettime() - std::chrono::seconds(1));
  submit(result);
  // The first run() left the loop stopped; run_until restarts it.
  EXPECT_TRUE(run_until(io.loop, [&] { return result.has_value(); }));
}

TEST_F(IoTimer, GettimeReportsTheTimeLeftAndThePeriod) {
  timer.settime(std::chrono::seconds(10), std::chrono::milliseconds(250));
  auto [left, period] = timer.gettime();
  EXPECT_GT(left, std::chrono::seconds(9));
  EXPECT_LE(left, std::chrono::seconds(10));
  EXPECT_EQ(period, std::chrono::milliseconds(250));
  // settime returns the previous setting; zero disarms.
  auto previous = timer.settime(Timer::duration::zero());
  EXPECT_EQ(previous.second, std::chrono::milliseconds(250));
  EXPECT_EQ(timer.gettime().first, Timer::duration::zero());
}

TEST_F(IoTimer, ExpiryBeforeTheWaitCompletesItAtOnceWithTheOverrun) {
  // With a 2 ms period, a 30 ms sleep passes about 15 expirations before any wait, so the wait
  // completes at once with an overrun of at least 1, which getoverrun() also reports.
  timer.settime(std::chrono::milliseconds(2), std::chrono::milliseconds(2));
  std::this_thread::sleep_for(30ms);  // several periods without a wait
  std::optional<WaitResult> result;
  submit(result);
  ASSERT_TRUE(run_until(io.loop, [&] { return result.has_value(); }));
  EXPECT_FALSE(result->ec);
  EXPECT_GE(result->overrun, 1);
  EXPECT_EQ(timer.getoverrun(), result->overrun);

  // The expirations were consumed: the next wait waits for the next period.
  result.reset();
  submit(result);
  ASSERT_TRUE(run_until(io.loop, [&] { return result.has_value(); }));
  EXPECT_FALSE(result->ec);
  // Disarms the periodic timer so no expiry outlives the test.
  timer.settime(Timer::duration::zero());
}

TEST_F(IoTimer, RearmingForgetsEarlierExpirations) {
  timer.settime(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(10ms);
  // Rearming drops the 1 ms expiry that already passed: within 30 ms nothing completes, and
  // cancel_all() finds the one pending wait.
  timer.settime(std::chrono::seconds(30));
  std::optional<WaitResult> result;
  submit(result);
  EXPECT_EQ(io.loop.run_for(30ms), 0u);
  EXPECT_FALSE(result);
  EXPECT_EQ(timer.cancel_all(), 1u);
  io.loop.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ec, std::errc::operation_canceled);
  EXPECT_EQ(result->overrun, -1);
}

TEST_F(IoTimer, CancelCompletesOnlyTheGivenWait) {
  std::optional<WaitResult> kept;
  std::optional<WaitResult> canceled;
  // A wait object of its own, so it can be canceled by identity; cancel_wait() returns true only
  // while the wait is still pending.
  lely::io::TimerWait wait([&](int overrun, std::error_code ec) {
    canceled = WaitResult{overrun, ec};
  });
  // Far enough away that no expiry can overtake the cancellation on a slow
  // machine; brought close once only the kept wait is left.
  timer.settime(std::chrono::seconds(30));
  timer.submit_wait(wait);
  submit(kept);
  EXPECT_TRUE(timer.cancel_wait(wait));
  EXPECT_FALSE(timer.cancel_wait(wait));
  timer.settime(std::chrono::milliseconds(20));
  io.loop.run();
  ASSERT_TRUE(canceled && kept);
  EXPECT_EQ(canceled->ec, std::errc::operation_canceled);
  EXPECT_FALSE(kept->ec);
}

TEST_F(IoTimer, ShutdownCancelsPendingAndLaterWaitsForGood) {
  std::optional<WaitResult> pending;
  std::optional<WaitResult> later;
  timer.settime(std::chrono::seconds(30));
  submit(pending);
  // After shutdown the pending wait and every later one complete with operation_canceled, without
  // the 30 s expiry.
  io.ctx.shutdown();
  submit(later);
  io.loop.run();
  ASSERT_TRUE(pending && later);
  EXPECT_EQ(pending->ec, std::errc::operation_canceled);
  EXPECT_EQ(later->ec, std::errc::operation_canceled);
}

TEST_F(IoTimer, AsyncWaitFutureHoldsTheOverrun) {
  timer.settime(std::chrono::milliseconds(5));
  // The future's value is the overrun of the expiry, 0 for a one-shot timer.
  auto future = timer.async_wait();
  io.loop.run();
  ASSERT_TRUE(future.is_ready());
  EXPECT_EQ(future.get().value(), 0);
}

TEST(IoTimerLifetime, DestroyingATimerCancelsItsWaits) {
  IoStack io;
  std::optional<std::error_code> ec;
  {
    Timer timer(io.poll, io.exec(), CLOCK_MONOTONIC);
    timer.settime(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
    timer.submit_wait([&](int, std::error_code e) { ec = e; });
    std::this_thread::sleep_for(5ms);  // the deadline thread is busy with the timer
  }
  // The wait may complete by expiry before the destruction or be canceled by it, so only
  // completion is checked.
  io.loop.run();
  ASSERT_TRUE(ec);  // completed: by the expiry or, once destroyed, canceled
}

TEST(IoTimerErrors, BadClockAndNegativeTimesAreRejected) {
  IoStack io;
  try {
    // A timer on the process CPU clock is refused with invalid_argument, and the message starts
    // with "Timer".
    Timer timer(io.poll, io.exec(), CLOCK_PROCESS_CPUTIME_ID);
    FAIL() << "a timer on the CPU clock was created";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
    EXPECT_EQ(std::string(e.what()).rfind("Timer", 0), 0u) << e.what();
  }
  Timer timer(io.poll, io.exec(), CLOCK_MONOTONIC);
  // A negative expiry throws; the overload with an error_code reports a negative period through
  // `ec` instead.
  EXPECT_THROW(timer.settime(std::chrono::milliseconds(-1)), std::system_error);
  std::error_code ec;
  timer.settime(std::chrono::milliseconds(1), std::chrono::milliseconds(-1), ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST(IoTimerClock, RealtimeTimersExpireToo) {
  IoStack io;
  Timer timer(io.poll, io.exec(), CLOCK_REALTIME);
  std::optional<int> overrun;
  // An absolute expiry on the realtime clock completes with overrun 0, as on the monotonic clock.
  timer.settime(timer.get_clock().gettime() + std::chrono::milliseconds(10));
  timer.submit_wait([&](int n, std::error_code) { overrun = n; });
  io.loop.run();
  EXPECT_EQ(overrun, 0);
}

}  // namespace
