// Wall timers and executors: periods, cancel/reset, stopping, groups, errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "support/background_spin.hpp"
#include "ros_fixture.hpp"
#include "test_msgs.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{

// Each test gets a fresh node named "timed" that is already in a single-threaded executor; the
// base SetUp runs before the node is made.
class TimersTest : public RosTest
{
protected:
  void SetUp() override
  {
    RosTest::SetUp();
    node = std::make_shared<rclcpp::Node>("timed");
    executor.add_node(node);
  }

  rclcpp::Node::SharedPtr node;
  // It is declared after node, so it is destroyed first, while the node it holds still exists.
  rclcpp::executors::SingleThreadedExecutor executor;
};

TEST_F(TimersTest, NegativePeriodIsRejected)
{
  try {
    // The period is checked inside create_wall_timer, so the throw comes from that call and no
    // timer is returned.
    node->create_wall_timer(-1ms, [] {});
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument & e) {
    EXPECT_STREQ(e.what(), "timer period cannot be negative");
  }
}

// A period is checked before it is converted to nanoseconds, so that no
// conversion overflows; the longest accepted periods still make a timer.
TEST_F(TimersTest, PeriodsBeyondNanosecondsAreRejectedBeforeConversion)
{
  const std::string too_large = "timer period must be less than std::chrono::nanoseconds::max()";
  // Each call makes its own node and timer. A rejected period is reported by its exception text,
  // and an accepted one as "far" or "near", depending on whether its first call lies more than
  // 100000 hours ahead.
  const auto outcome = [](auto period) -> std::string {
      try {
        rclcpp::Node::SharedPtr n = std::make_shared<rclcpp::Node>("timed_limits");
        auto timer = n->create_wall_timer(period, [] {});
        return timer->time_until_trigger() > 100000h ? "far" : "near";
      } catch (const std::invalid_argument & e) {
        return e.what();
      }
    };
  EXPECT_EQ(outcome(std::chrono::milliseconds(INT64_MAX)), too_large);
  // Together with the 9223372036853 ms case below, this pins the millisecond boundary: one
  // millisecond less makes a timer.
  EXPECT_EQ(outcome(std::chrono::milliseconds(9223372036854)), too_large);
  EXPECT_EQ(outcome(std::chrono::seconds(9223372036)), too_large);
  EXPECT_EQ(outcome(std::chrono::hours(INT32_MAX)), too_large);
  // A floating-point period is range-checked too, so 1e300 s is rejected instead of being
  // converted.
  EXPECT_EQ(outcome(std::chrono::duration<double>(1e300)), too_large);
  // The most negative count is reported as negative, not as too large.
  EXPECT_EQ(outcome(std::chrono::milliseconds(INT64_MIN)), "timer period cannot be negative");
  EXPECT_EQ(outcome(std::chrono::milliseconds(9223372036853)), "far");
  // nanoseconds::max() itself is accepted and lands far in the future.
  EXPECT_EQ(outcome(std::chrono::nanoseconds::max()), "far");
  EXPECT_EQ(outcome(std::chrono::milliseconds(5)), "near");
}

TEST_F(TimersTest, FiresAtItsPeriod)
{
  constexpr auto period = 20ms;
  std::vector<Clock::time_point> ticks;
  std::vector<std::chrono::nanoseconds> next_in;
  const auto created = Clock::now();
  auto timer = node->create_wall_timer(
    period, [&](rclcpp::TimerBase & self) {
      ticks.push_back(Clock::now());
      next_in.push_back(self.time_until_trigger());
    });
  // The 3000 ms cap makes a stalled timer fail the assertion instead of hanging the test.
  ASSERT_TRUE(spin_until(executor, [&] {return ticks.size() == 6;}, 3000ms));
  // Never early: the n-th call comes n periods after creation at the soonest.
  // A late call (a busy machine) does not shift the calls after it.
  for (std::size_t n = 0; n < ticks.size(); ++n) {
    // For example, the third call (n = 2) may come no sooner than 60 ms after creation.
    EXPECT_GE(ticks[n] - created, period * (n + 1)) << "call " << n + 1;
  }
  // Never scheduled more than a period ahead, however late the call ran.
  for (const auto & in : next_in) {
    EXPECT_LE(in, period);
  }
}

TEST_F(TimersTest, CancelStopsAndResetRestarts)
{
  int count = 0;
  rclcpp::TimerBase::SharedPtr timer;
  timer = node->create_wall_timer(
    5ms, [&](rclcpp::TimerBase & self) {
      // The callback cancels its own timer on the third call; self is the same timer that timer
      // holds.
      if (++count == 3) {
        self.cancel();
      }
    });
  ASSERT_TRUE(spin_until(executor, [&] {return count == 3;}));
  EXPECT_TRUE(timer->is_canceled());
  // Several periods pass without another call.
  EXPECT_FALSE(spin_until(executor, [&] {return count > 3;}, 60ms));
  EXPECT_EQ(count, 3);
  // The next call is a full period after the reset, wherever the reset ran
  // between the two readings of the clock.
  const auto before_reset = Clock::now();
  timer->reset();
  const auto until = timer->time_until_trigger();
  const auto after_reset = Clock::now();
  EXPECT_FALSE(timer->is_canceled());
  // The value until was read at some instant m between the two clock readings, so m + until is the
  // trigger time T = r + 5 ms, where r is the moment of the reset. after_reset + until is
  // therefore at least T, which is at least before_reset + 5 ms, and before_reset + until is at
  // most T, which is at most after_reset + 5 ms.
  EXPECT_GE(after_reset + until, before_reset + 5ms);
  EXPECT_LE(before_reset + until, after_reset + 5ms);
  ASSERT_TRUE(spin_until(executor, [&] {return count == 4;}));
  // The timer is cancelled so it stays quiet during the rest of the test.
  timer->cancel();

  // A destroyed timer is simply gone.
  int other = 0;
  auto short_lived = node->create_wall_timer(1ms, [&] {++other;});
  // This is the shared_ptr's reset, not the timer's: it drops the test's handle, and no call is
  // expected in the next 30 ms.
  short_lived.reset();
  EXPECT_FALSE(spin_until(executor, [&] {return other > 0;}, 30ms));
}

// The multi-threaded executor holds only an idle node, so it has nothing to run. Over 300 ms of
// wall time, its spinning thread must use under 100 ms of CPU, which a busy-polling wait would
// exceed.
TEST_F(TimersTest, WaitingExecutorUsesNoCpu)
{
  auto timer = node->create_wall_timer(100s, [] {});
  rclcpp::executors::MultiThreadedExecutor mt(rclcpp::ExecutorOptions(), 2);
  auto idle = std::make_shared<rclcpp::Node>("idle");
  mt.add_node(idle);
  velmarin_can_bridge::test_support::BackgroundSpin spinner(mt);
  clockid_t cpu_clock;
  // The clock returned here counts the CPU time of that one thread only.
  ASSERT_EQ(pthread_getcpuclockid(spinner.native_handle(), &cpu_clock), 0);
  std::this_thread::sleep_for(300ms);  // idle time to measure, not synchronisation
  timespec used{};
  clock_gettime(cpu_clock, &used);
  spinner.stop();
  // Seconds times 1000 plus nanoseconds divided by 1000000 gives milliseconds; for example, 0 s
  // and 2500000 ns count as 2 ms.
  EXPECT_LT(used.tv_sec * 1000 + used.tv_nsec / 1000000, 100);
}

class ExecutorTest : public RosTest {};

TEST_F(ExecutorTest, SpinEndsOnShutdownAndOnCancel)
{
  auto node = std::make_shared<rclcpp::Node>("spinner");
  std::atomic<int> ticks{0};
  auto timer = node->create_wall_timer(1ms, [&] {++ticks;});
  {
    rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 3);
    executor.add_node(node);
    std::thread spinner([&] {executor.spin();});
    // Waiting for three calls proves the executor is spinning before it is cancelled.
    while (ticks.load() < 3) {
      std::this_thread::sleep_for(1ms);
    }
    // cancel ends spin on the other thread but leaves the node added, which is why add_node throws
    // below.
    executor.cancel();
    spinner.join();
    EXPECT_THROW(executor.add_node(node), std::runtime_error);  // still added
    // Removing the node frees it for rclcpp::spin, which adds it to an executor of its own.
    executor.remove_node(node);
  }
  // The stopper waits for three more calls, so rclcpp::spin is known to be running before the
  // shutdown ends it.
  std::thread stopper([&] {
      while (ticks.load() < 6) {
        std::this_thread::sleep_for(1ms);
      }
      rclcpp::shutdown();
    });
  rclcpp::spin(node);  // returns once the context is shut down
  stopper.join();
  EXPECT_FALSE(rclcpp::ok());
}

TEST_F(ExecutorTest, NodeBelongsToOneExecutorAtATime)
{
  auto node = std::make_shared<rclcpp::Node>("owned");
  rclcpp::executors::SingleThreadedExecutor first;
  rclcpp::executors::SingleThreadedExecutor second;
  first.add_node(node);
  try {
    second.add_node(node);
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error & e) {
    // The message names the node by its fully qualified name, with the leading slash.
    EXPECT_STREQ(e.what(), "Node '/owned' has already been added to an executor.");
  }
  first.remove_node(node);
  // Once removed from the first executor, the node may join another.
  second.add_node(node);
}

TEST_F(ExecutorTest, SpinUntilFutureCompleteReturnCodes)
{
  auto node = std::make_shared<rclcpp::Node>("futures");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);

  std::promise<int> done;
  // The future is shared so it can be waited on twice, below.
  auto future = done.get_future().share();
  std::thread completer([&] {
      std::this_thread::sleep_for(10ms);
      done.set_value(1);
    });
  EXPECT_EQ(executor.spin_until_future_complete(future, 2s), rclcpp::FutureReturnCode::SUCCESS);
  completer.join();
  // A future that is already ready returns SUCCESS at once, even with no timeout.
  EXPECT_EQ(executor.spin_until_future_complete(future), rclcpp::FutureReturnCode::SUCCESS);

  std::promise<int> never;
  auto pending = never.get_future();
  const auto start = Clock::now();
  // This promise is never set, so the wait ends with TIMEOUT, and no sooner than the 30 ms asked
  // for.
  EXPECT_EQ(executor.spin_until_future_complete(pending, 30ms), rclcpp::FutureReturnCode::TIMEOUT);
  EXPECT_GE(Clock::now() - start, 30ms);

  std::thread stopper([] {
      std::this_thread::sleep_for(10ms);
      // A shutdown from another thread ends the untimed wait with INTERRUPTED instead of leaving
      // it blocked.
      rclcpp::shutdown();
    });
  EXPECT_EQ(executor.spin_until_future_complete(pending), rclcpp::FutureReturnCode::INTERRUPTED);
  stopper.join();
  // to_string gives the code's name followed by its number in parentheses.
  EXPECT_EQ(rclcpp::to_string(rclcpp::FutureReturnCode::TIMEOUT), "TIMEOUT (2)");
}

TEST_F(ExecutorTest, CallbackExceptionLeavesASingleThreadedSpin)
{
  auto node = std::make_shared<rclcpp::Node>("thrower");
  // The callback throws on every call, so each spin that runs it throws.
  auto timer = node->create_wall_timer(1ms, [] {throw std::runtime_error("callback failed");});
  rclcpp::executors::SingleThreadedExecutor single;
  single.add_node(node);
  EXPECT_THROW(single.spin(), std::runtime_error);
  // The default group was released: the timer runs again.
  EXPECT_THROW(single.spin_once(1s), std::runtime_error);
}

// This is a detection idiom. The specialisation is chosen only when calling get_period() on a
// const T is well-formed; otherwise the primary template yields false.
template<class T, class = void>
struct HasGetPeriod : std::false_type {};
template<class T>
struct HasGetPeriod<T, std::void_t<decltype(std::declval<const T &>().get_period())>>
  : std::true_type {};

// The answer is fixed at compile time through HasGetPeriod, so adding a get_period member to
// TimerBase would make this fail.
TEST(TimerApi, TimersOfferNoPeriodGetterAsInHumble)
{
  // Code that builds against the stand-in must build against Humble's rclcpp.
  EXPECT_FALSE(HasGetPeriod<rclcpp::TimerBase>::value);
}

using ExecutorDeathTest = ExecutorTest;

TEST_F(ExecutorDeathTest, CallbackExceptionOnAMultiThreadedExecutorEndsTheProcess)
{
  // The threadsafe style runs the death statement in a freshly started process instead of a plain
  // fork of the current one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any output: only the death of the process is checked.
  EXPECT_DEATH(
  {
    auto node = std::make_shared<rclcpp::Node>("thrower");
    auto timer = node->create_wall_timer(1ms, [] {throw std::runtime_error("callback failed");});
    rclcpp::executors::MultiThreadedExecutor multi(rclcpp::ExecutorOptions(), 4);
    multi.add_node(node);
    multi.spin();
  }, "");
}

TEST_F(ExecutorTest, GroupsOutsideTheNodeOrNotAutoAddedAreHandled)
{
  auto node = std::make_shared<rclcpp::Node>("groups");
  auto other = std::make_shared<rclcpp::Node>("other");
  // The group belongs to the other node, so a timer on this node cannot use it.
  auto foreign = other->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  EXPECT_THROW(
    node->create_wall_timer(1ms, [] {}, foreign), rclcpp::exceptions::MissingGroupNodeException);

  // The false argument keeps the group out of any executor the node is added to, so add_node
  // leaves t1 out and manual_ticks stays at 0.
  auto manual = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  std::atomic<int> manual_ticks{0}, auto_ticks{0};
  auto t1 = node->create_wall_timer(1ms, [&] {++manual_ticks;}, manual);
  auto t2 = node->create_wall_timer(1ms, [&] {++auto_ticks;});
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  ASSERT_TRUE(spin_until(executor, [&] {return auto_ticks.load() >= 5;}));
  EXPECT_EQ(manual_ticks.load(), 0);
}

TEST_F(ExecutorTest, AnAddedCallbackGroupRunsOnItsOwnExecutorWhileTheNodeIsBusy)
{
  auto node = std::make_shared<rclcpp::Node>("isolated");
  // The group is not added along with the node, so only group_executor runs it.
  auto isolated = node->create_callback_group(
    rclcpp::CallbackGroupType::MutuallyExclusive, false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy_runs{0}, isolated_ticks{0};
  // The node's executor has one thread, and this timer keeps it.
  auto blocker = node->create_wall_timer(1ms, [&] {
        // fetch_add returns the old count, which is 0 only on the first call. Only that call
        // blocks, and it holds the node executor's single thread until release.
        if (busy_runs.fetch_add(1) == 0) {
          released.wait();
        }
      });
  auto isolated_timer = node->create_wall_timer(1ms, [&] {++isolated_ticks;}, isolated);

  rclcpp::executors::SingleThreadedExecutor node_executor;
  rclcpp::executors::SingleThreadedExecutor group_executor;
  node_executor.add_node(node);
  group_executor.add_callback_group(isolated, node->get_node_base_interface());
  try {
    rclcpp::executors::SingleThreadedExecutor third;
    // A group can belong to one executor at a time, so a second add is refused.
    third.add_callback_group(isolated, node->get_node_base_interface());
    ADD_FAILURE() << "expected std::runtime_error";
  } catch (const std::runtime_error & e) {
    EXPECT_STREQ(e.what(), "Callback group has already been added to an executor.");
  }
  // A null group is rejected with invalid_argument.
  EXPECT_THROW(
    group_executor.add_callback_group(nullptr, node->get_node_base_interface()),
    std::invalid_argument);

  velmarin_can_bridge::test_support::BackgroundSpin node_spinner(node_executor);
  velmarin_can_bridge::test_support::BackgroundSpin group_spinner(group_executor);
  const auto deadline = Clock::now() + 5s;
  // The loop waits up to 5 s until blocker has started and the isolated timer has run five times.
  while ((busy_runs.load() == 0 || isolated_ticks.load() < 5) && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The node's only thread is held, and the group still runs elsewhere.
  EXPECT_EQ(busy_runs.load(), 1);
  EXPECT_GE(isolated_ticks.load(), 5);
  // The release comes before the spinners stop, because the node's spinning thread is still inside
  // blocker's wait.
  release.set_value();
  node_spinner.stop();
  group_spinner.stop();

  auto base = node->get_node_base_interface();
  EXPECT_STREQ(base->get_fully_qualified_name(), "/isolated");
  EXPECT_TRUE(base->callback_group_in_node(isolated));
  // A group made outside the node is not reported as belonging to it.
  EXPECT_FALSE(base->callback_group_in_node(
      std::make_shared<rclcpp::CallbackGroup>(rclcpp::CallbackGroupType::Reentrant)));
}

TEST_F(ExecutorTest, AGroupAddedOnItsOwnIsLeftOutByTheNodesExecutor)
{
  auto node = std::make_shared<rclcpp::Node>("taken");
  // This group is auto-added by default, but adding it to owner first leaves it out of the node's
  // executor.
  auto group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  std::atomic<int> ticks{0};
  auto timer = node->create_wall_timer(1ms, [&] {++ticks;}, group);
  std::atomic<int> default_ticks{0};
  auto other = node->create_wall_timer(1ms, [&] {++default_ticks;});
  {
    rclcpp::executors::SingleThreadedExecutor owner;
    owner.add_callback_group(group, node->get_node_base_interface());
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(node);
    ASSERT_TRUE(spin_until(executor, [&] {return default_ticks.load() >= 5;}));
    EXPECT_EQ(ticks.load(), 0);
  }
  // The owner is gone: the group may be added again.
  rclcpp::executors::SingleThreadedExecutor next;
  // Destroying owner released the group, so another executor may take it.
  EXPECT_NO_THROW(next.add_callback_group(group, node->get_node_base_interface()));
}

TEST_F(ExecutorTest, SpinSomeRunsReadyWorkAndReturns)
{
  auto node = std::make_shared<rclcpp::Node>("some");
  std::vector<int64_t> got;
  auto sub = node->create_subscription<test_msgs::msg::Num>(
    "some_topic", 10, [&](const test_msgs::msg::Num & m) {got.push_back(m.data);});
  auto pub = node->create_publisher<test_msgs::msg::Num>("some_topic", 10);
  // Nothing has been published yet, so spin_some returns without running the subscription.
  rclcpp::spin_some(node);  // nothing ready: returns at once
  EXPECT_TRUE(got.empty());
  test_msgs::msg::Num msg;
  msg.data = 9;
  pub->publish(msg);
  // spin_some runs what is ready at its call; the test expects the message published just before
  // to be ready by then.
  rclcpp::spin_some(node);
  EXPECT_EQ(got, std::vector<int64_t>{9});
}

}  // namespace
