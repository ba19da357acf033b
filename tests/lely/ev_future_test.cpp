// Futures and promises: readiness, results and errors, continuations with
// then(), unwrapping, and release of continuations that can never run.
#include "lely/io_test_support.hpp"

#include <lely/ev/future.hpp>
#include <lely/ev/loop.hpp>

#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace lely_io_test;
using lely::ev::Future;
using lely::ev::Loop;
using lely::ev::Promise;
using Ptr = std::exception_ptr;

// Only the first set() succeeds and returns true; the second returns false and the value stays 7.
TEST(EvFuture, PromiseIsSatisfiedOnce) {
  Promise<int, std::error_code> promise;
  auto future = promise.get_future();
  EXPECT_FALSE(future.is_ready());
  EXPECT_THROW(future.get(), lely::ev::future_not_ready);
  EXPECT_TRUE(promise.set(7));
  EXPECT_FALSE(promise.set(8));
  ASSERT_TRUE(future.is_ready());
  EXPECT_TRUE(future.get().has_value());
  EXPECT_EQ(future.get().value(), 7);
  // A default-constructed future is not ready either, so get() throws the same way.
  EXPECT_THROW(Future<int>().get(), lely::ev::future_not_ready);
}

TEST(EvFuture, ErrorResultsThrowFromValue) {
  Promise<int, std::error_code> promise;
  // failure() makes a failed result; value() on it rethrows the code as std::system_error.
  promise.set(lely::util::failure(std::make_error_code(std::errc::timed_out)));
  auto& result = promise.get_future().get();
  EXPECT_TRUE(result.has_error());
  EXPECT_EQ(result.error(), std::errc::timed_out);
  EXPECT_THROW(result.value(), std::system_error);

  // With an exception_ptr as the error type, value() rethrows the stored exception itself.
  auto failed = lely::ev::make_error_future<void, Ptr>(
      std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_THROW(failed.get().value(), std::runtime_error);

  EXPECT_TRUE(lely::ev::make_empty_future().get().has_value());
  EXPECT_EQ((lely::ev::make_ready_future<int, Ptr>(5).get().value()), 5);
}

TEST(EvFuture, ThenRunsOnTheExecutorOnceReadyAndChains) {
  Loop loop;
  Promise<int, Ptr> promise;
  auto doubled = promise.get_future().then(
      loop.get_executor(), [](Future<int, Ptr> f) { return f.get().value() * 2; });
  auto text = doubled.then(loop.get_executor(),
                           [](Future<int, Ptr> f) { return std::to_string(f.get().value()); });
  EXPECT_EQ(loop.run(), 0u);  // a continuation waiting on a future is not loop work
  // Setting the promise queues the first continuation; the second is queued only once the first
  // finishes, so 21 becomes 42 and then "42".
  promise.set(21);
  loop.restart();  // out of work, the loop stopped itself
  loop.run();
  ASSERT_TRUE(text.is_ready());
  EXPECT_EQ(text.get().value(), "42");
}

TEST(EvFuture, ThenOnAReadyFutureAndVoidContinuations) {
  Loop loop;
  bool ran = false;
  // On a future that is already ready, then() queues the continuation at once; a lambda returning
  // nothing yields a ready void future with a value.
  auto done = lely::ev::make_ready_future<int, Ptr>(1).then(
      loop.get_executor(), [&](Future<int, Ptr>) { ran = true; });
  loop.run();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(done.is_ready());
  EXPECT_TRUE(done.get().has_value());
}

TEST(EvFuture, ExceptionsOfContinuationsAndErrorsOfSourcesPropagate) {
  Loop loop;
  Promise<int, Ptr> promise;
  // An exception thrown in a continuation becomes the error of its future; the next continuation's
  // get().value() rethrows it, so `after` holds logic_error and its "+ 1" never takes effect.
  auto thrown = promise.get_future().then(loop.get_executor(), [](Future<int, Ptr>) -> int {
    throw std::logic_error("continuation failed");
  });
  auto after = thrown.then(loop.get_executor(),
                           [](Future<int, Ptr> f) { return f.get().value() + 1; });
  promise.set(1);
  loop.run();
  ASSERT_TRUE(after.is_ready());
  EXPECT_TRUE(after.get().has_error());
  EXPECT_THROW(after.get().value(), std::logic_error);
}

TEST(EvFuture, ThenUnwrapsAReturnedFuture) {
  Loop loop;
  Promise<int, Ptr> outer;
  Promise<int, std::error_code> inner;
  // The continuation returns a future, which then() unwraps: `unwrapped` is ready only after
  // `inner` is set, not when the continuation has run.
  auto unwrapped = outer.get_future().then(
      loop.get_executor(), [&](Future<int, Ptr>) { return inner.get_future(); });
  outer.set(1);
  loop.run();
  EXPECT_FALSE(unwrapped.is_ready());
  inner.set(99);
  loop.restart();
  loop.run();
  ASSERT_TRUE(unwrapped.is_ready());
  EXPECT_EQ(unwrapped.get().value(), 99);

  // An error of the inner future becomes the exception of the outer one.
  Promise<int, std::error_code> failing;
  auto failed = lely::ev::make_ready_future<int, Ptr>(0).then(
      loop.get_executor(), [&](Future<int, Ptr>) { return failing.get_future(); });
  // Set before the loop runs, so the continuation returns a future that has already failed.
  failing.set(lely::util::failure(std::make_error_code(std::errc::io_error)));
  loop.restart();
  loop.run();
  ASSERT_TRUE(failed.is_ready());
  EXPECT_THROW(failed.get().value(), std::system_error);
}

// Dropping the promise unset frees the shared state and with it the stored continuation, so the
// token's count falls from 2 to 1 and nothing runs.
TEST(EvFuture, ContinuationsOfAnAbandonedPromiseAreReleased) {
  Loop loop;
  auto token = std::make_shared<int>(0);
  Future<void, Ptr> continuation;
  {
    Promise<int, Ptr> promise;
    continuation = promise.get_future().then(loop.get_executor(),
                                             [token](Future<int, Ptr>) {});
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(loop.run(), 0u);
  EXPECT_FALSE(continuation.is_ready());
}

TEST(EvFuture, SatisfiedFromAnotherThreadContinuesOnTheLoop) {
  Loop loop;
  Promise<int, Ptr> promise;
  std::thread::id continued_on;
  // The continuation records the thread it runs on, to show it runs on the thread running the loop
  // and not on the setter.
  auto result = promise.get_future().then(loop.get_executor(), [&](Future<int, Ptr> f) {
    continued_on = std::this_thread::get_id();
    return f.get().value();
  });
  std::thread setter([&] { promise.set(3); });
  // run_until restarts the loop each round, because a run that finds no work yet stops the loop.
  EXPECT_TRUE(run_until(loop, [&] { return result.is_ready(); }));
  setter.join();
  EXPECT_EQ(continued_on, std::this_thread::get_id());
  EXPECT_EQ(result.get().value(), 3);
}

}  // namespace
