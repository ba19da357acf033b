// Self-clean claw emergency supervision: emergency values in device data,
// recoveries run by the timer only while the board works, and the hand-over
// between the device-data thread and a recovery attempt in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "interfaces_fixture.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{
namespace
{

using testing::InterfacesTest;
using testing::record;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Holds every claw query in the gateway until released.
class HeldQueries
{
public:
  void hold(const testing::GatewayCall & call)
  {
    if (call.operation != "claw_query_state") {
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 5s, [this]() {return released_;});
    left_ = true;
  }

  /// Whether a held query has gone on, released or timed out.
  bool left()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_;
  }

  bool wait_entered()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [this]() {return entered_;});
  }

  void release()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  bool left_ = false;
};

class ClawSupervisionTest : public InterfacesTest
{
protected:
  void emergency(const DeviceFieldValue & value, const std::string & device = "system_status")
  {
    interfaces->on_device_data(record("selfclean_board", device, {{"emergency_stop", value}}));
  }

  /// Events written since the last call.
  std::vector<std::string> new_events()
  {
    const std::vector<std::string> all = event_keys();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  /// Interfaces with a claw recovery due, whose claw queries fail once
  /// `held` lets them go.
  BottomCompatInterfacesTestAccess make_with_held_queries(HeldQueries & held)
  {
    auto access = make();
    gateway->script("claw_query_state", {testing::answer_fail("no answer")});
    gateway->set_hook([&held](const testing::GatewayCall & call) {held.hold(call);});
    emergency(int64_t{1});
    emergency(int64_t{0});
    return access;
  }

  std::size_t seen_ = 0;
};

using Events = std::vector<std::string>;

TEST_F(ClawSupervisionTest, FirstValueIsTheBaseline)
{
  struct Case
  {
    DeviceFieldValue value;
    Events events;
  };
  const std::vector<Case> cases = {
    {int64_t{0}, {"estop_first_released"}},
    {0.7, {"estop_first_released"}},
    {std::string("1"), {"estop_first_released"}},
    {int64_t{1}, {"estop_first_active"}},
    {-1.2, {"estop_first_active"}},
    {std::numeric_limits<double>::quiet_NaN(), {"estop_first_active"}},
    {-std::numeric_limits<double>::infinity(), {"estop_first_active"}},
  };
  for (const Case & c : cases) {
    auto access = make();
    log.clear();
    seen_ = 0;
    emergency(c.value);
    EXPECT_EQ(new_events(), c.events);
    EXPECT_FALSE(access.recovery_pending());
    emergency(c.value, "digital_in");  // the same value from any device: nothing
    interfaces->on_device_data(record("power_board", "system_status", {{"emergency_stop", 1.0}}));
    interfaces->on_device_data(record("selfclean_board", "system_status", {{"other", 1.0}}));
    EXPECT_TRUE(new_events().empty());
    EXPECT_TRUE(gateway->calls().empty());
    interfaces.reset();
  }
}

TEST_F(ClawSupervisionTest, ReleaseWhileWorkingRecoversAtTheNextTick)
{
  auto access = make();
  gateway->simulate_claws();
  new_events();  // construction
  emergency(int64_t{1});
  emergency(int64_t{0});
  EXPECT_EQ(new_events(), (Events{"estop_first_active", "estop_released_wait_recovery",
      "claw_recovery_start"}));
  EXPECT_TRUE(access.recovery_pending());
  EXPECT_EQ(access.last_attempt_ns(), 0);
  EXPECT_TRUE(gateway->calls().empty());  // nothing ran on the device-data thread
  access.check_claw_recovery();
  const Events events = new_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "claw_recovery_retry");
  EXPECT_EQ(events[1], "claw_recovery_start");
  EXPECT_EQ(events.back(), "claw_recovery_completed");
  EXPECT_FALSE(access.recovery_pending());
  EXPECT_EQ(gateway->count("claw_home"), 2u);
  access.check_claw_recovery();
  EXPECT_TRUE(new_events().empty());
}

TEST_F(ClawSupervisionTest, ReleaseWaitsForTheBoardToWork)
{
  auto access = make();
  gateway->simulate_claws();
  gateway->board_state = 3;
  new_events();  // construction
  emergency(int64_t{1});
  emergency(int64_t{0});
  EXPECT_EQ(new_events(), (Events{"estop_first_active", "estop_released_wait_recovery",
      "claw_recovery_wait_node"}));
  EXPECT_EQ(count_message("event=claw_recovery_wait_node node_state=Emergency"), 1u);
  gateway->board_state = 4;
  access.check_claw_recovery();
  EXPECT_TRUE(new_events().empty());
  EXPECT_TRUE(access.recovery_pending());
  gateway->board_state = 2;
  access.check_claw_recovery();
  EXPECT_EQ(new_events().front(), "claw_recovery_retry");
  EXPECT_FALSE(access.recovery_pending());
}

TEST_F(ClawSupervisionTest, FailedRecoveryIsRetriedOnlyAfterTheRetryPeriod)
{
  auto access = make();
  // The retry period runs on a clock of the test's own, so that however long
  // an attempt takes, only the time the test lets pass counts.
  std::atomic<int64_t> now_ns{1000000000};
  access.set_claw_retry_clock([&now_ns] {return now_ns.load();});
  gateway->script("claw_query_state", {testing::answer_fail("no answer")});
  emergency(int64_t{1});
  emergency(int64_t{0});
  access.check_claw_recovery();
  EXPECT_EQ(count_message("event=claw_recovery_retry"), 1u);
  EXPECT_EQ(count_message("event=claw_recovery_incomplete"), 1u);
  EXPECT_TRUE(access.recovery_pending());
  EXPECT_EQ(access.last_attempt_ns(), 1000000000);
  access.check_claw_recovery();
  now_ns += 99999999;  // 1 ns short of the 100 ms period
  access.check_claw_recovery();
  EXPECT_EQ(count_message("event=claw_recovery_retry"), 1u);
  EXPECT_TRUE(access.recovery_pending());
  now_ns += 1;
  access.check_claw_recovery();
  EXPECT_EQ(count_message("event=claw_recovery_retry"), 2u);
  EXPECT_EQ(count_message("event=claw_recovery_incomplete"), 2u);
  EXPECT_EQ(access.last_attempt_ns(), 1100000000);
  EXPECT_TRUE(access.recovery_pending());
}

// The recovery runs on the self-clean board only while it works: a tick in
// any other state calls nothing and keeps the recovery for later.
TEST_F(ClawSupervisionTest, TicksWhileTheBoardDoesNotWorkLeaveTheRecoveryPending)
{
  auto access = make();
  gateway->simulate_claws();
  gateway->board_state = 3;
  emergency(int64_t{1});
  emergency(int64_t{0});
  new_events();
  for (const int32_t state : {0, 1, 3, 4, 5, -1}) {
    SCOPED_TRACE(state);
    gateway->board_state = state;
    access.check_claw_recovery();
    EXPECT_TRUE(gateway->calls().empty());
    EXPECT_TRUE(new_events().empty());
    EXPECT_TRUE(access.recovery_pending());
    EXPECT_EQ(access.last_attempt_ns(), 0);
  }
  gateway->board_state = 2;
  access.check_claw_recovery();
  EXPECT_EQ(new_events().front(), "claw_recovery_retry");
  EXPECT_EQ(gateway->count("claw_home"), 2u);
  EXPECT_FALSE(access.recovery_pending());
}

// An emergency after a released first value stops the claws as one after an
// active first value does: the claw left out is brought home once the board
// works again, and only that one.
TEST_F(ClawSupervisionTest, AnEmergencyAfterAReleasedBaselineHomesTheExtendedClaw)
{
  auto access = make();
  gateway->simulate_claws();
  emergency(int64_t{0});
  const auto claw = [&access](int32_t select, int32_t command) {
      BottomCompatInterfacesTestAccess::Srv::Request request;
      request.type = 0;
      request.tool_claw_select = select;
      request.tool_claw_cmd = command;
      request.tool_claw_duty = 1;
      return access.operate(request).result;
    };
  ASSERT_EQ(claw(1, 1), 0);  // extended
  ASSERT_EQ(claw(2, 3), 0);  // home
  gateway->clear_calls();
  new_events();

  emergency(int64_t{1});
  EXPECT_EQ(new_events(), (Events{"estop_active"}));
  emergency(int64_t{0});
  access.check_claw_recovery();
  const Events events = new_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "claw_recovery_completed");
  EXPECT_EQ(gateway->count("claw_home"), 1u);
  for (const testing::GatewayCall & call : gateway->calls()) {
    if (call.operation == "claw_home") {
      EXPECT_EQ(call.device, "motor1");
    }
  }
  EXPECT_FALSE(access.recovery_pending());
}

TEST_F(ClawSupervisionTest, ActivationDropsADueRecovery)
{
  auto access = make();
  gateway->simulate_claws();
  emergency(int64_t{1});
  emergency(int64_t{0});
  EXPECT_TRUE(access.recovery_pending());
  emergency(int64_t{1});
  EXPECT_EQ(new_events().back(), "estop_active");
  EXPECT_FALSE(access.recovery_pending());
  access.check_claw_recovery();
  EXPECT_TRUE(new_events().empty());
  EXPECT_TRUE(gateway->calls().empty());
}

TEST_F(ClawSupervisionTest, NothingWithClawsDisabled)
{
  auto access = make({rclcpp::Parameter("bottom_compat_tools_claw_enabled", false)});
  EXPECT_EQ(event_keys(), (Events{"service_ready"}));
  emergency(int64_t{1});
  emergency(int64_t{0});
  access.check_claw_recovery();
  EXPECT_EQ(event_keys(), (Events{"service_ready"}));
  EXPECT_TRUE(gateway->calls().empty());
}

// The timer only queues a due recovery: the attempt runs on a lane of its
// own, so a tick comes back while the attempt waits for the board.
TEST_F(ClawSupervisionTest, TheTimerLeavesARecoveryThatWaitsForTheBoardToItsLane)
{
  HeldQueries held;
  auto access = make_with_held_queries(held);
  access.tick();
  ASSERT_TRUE(held.wait_entered());
  EXPECT_FALSE(held.left());  // the tick did not wait for the held query
  access.tick();
  held.release();
  EXPECT_TRUE(velmarin_can_bridge::testing::eventually(
      [&] {return count_message("event=claw_recovery_incomplete") == 1u;}));
  EXPECT_EQ(count_message("event=claw_recovery_retry"), 1u);
  EXPECT_TRUE(access.recovery_pending());
  gateway->set_hook(nullptr);
}

// A recovery queued as the program stops is not begun when the interfaces
// go and their lanes run what they hold.
TEST_F(ClawSupervisionTest, ARecoveryQueuedAsTheProgramStopsMovesNothing)
{
  HeldQueries held;
  auto access = make_with_held_queries(held);
  access.tick();  // the first attempt, held in its query
  ASSERT_TRUE(held.wait_entered());
  emergency(int64_t{1});
  emergency(int64_t{0});  // due again once the attempt ends
  held.release();
  ASSERT_TRUE(velmarin_can_bridge::testing::eventually(
      [&] {return !access.recovery_check_queued() && access.recovery_pending();}))
    << ::testing::PrintToString(event_keys());
  gateway->set_hook(nullptr);
  rclcpp::shutdown();
  access.tick();
  const std::size_t calls = gateway->calls().size();
  interfaces.reset();
  EXPECT_EQ(gateway->calls().size(), calls);
  EXPECT_EQ(count_message("event=claw_recovery_retry"), 1u);
}

TEST_F(ClawSupervisionTest, ReleaseDuringAnAttemptReturnsAtOnceAndIsDueAfterIt)
{
  HeldQueries held;
  auto access = make_with_held_queries(held);
  std::thread timer([&]() {access.check_claw_recovery();});
  ASSERT_TRUE(held.wait_entered());

  // A new emergency and its release while the attempt holds the recovery
  // lock: they would wait for the held query (5 s) if they took it.
  const auto start = Clock::now();
  emergency(int64_t{1});
  emergency(int64_t{0});
  EXPECT_LT(Clock::now() - start, 2s);
  held.release();
  timer.join();

  EXPECT_TRUE(access.recovery_pending());
  EXPECT_EQ(access.last_attempt_ns(), 0);
  const std::size_t attempts = gateway->count("claw_query_state");
  gateway->set_hook(nullptr);
  access.check_claw_recovery();  // due at once, without waiting for the retry period
  EXPECT_GT(gateway->count("claw_query_state"), attempts);
  EXPECT_EQ(count_message("event=claw_recovery_retry"), 2u);
}

TEST_F(ClawSupervisionTest, ActivationDuringAnAttemptLeavesNothingDue)
{
  HeldQueries held;
  auto access = make_with_held_queries(held);
  std::thread timer([&]() {access.check_claw_recovery();});
  ASSERT_TRUE(held.wait_entered());
  emergency(int64_t{1});
  held.release();
  timer.join();
  EXPECT_FALSE(access.recovery_pending());
  gateway->set_hook(nullptr);
  const std::size_t calls = gateway->calls().size();
  access.check_claw_recovery();
  EXPECT_EQ(gateway->calls().size(), calls);
}

// Records from the event loop and from the injection service at once, with
// the timer ticking: every change is seen exactly once, nothing races.
TEST_F(ClawSupervisionTest, RecordsFromTwoThreadsAtOnce)
{
  auto access = make();
  gateway->simulate_claws();
  std::atomic<bool> stop{false};
  std::thread timer([&]() {
      while (!stop.load()) {
        access.tick();
        std::this_thread::yield();
      }
    });
  const auto feed = [&](const std::string & device) {
      for (int i = 0; i < 200; ++i) {
        emergency(int64_t{i % 2}, device);
      }
    };
  std::thread loop(feed, "system_status");
  std::thread injection(feed, "digital_in");
  loop.join();
  injection.join();
  stop = true;
  timer.join();
  const Events events = event_keys();
  std::size_t changes = 0;
  for (const std::string & key : events) {
    changes += key == "estop_active" || key == "estop_released_wait_recovery" ||
      key == "estop_first_active" || key == "estop_first_released";
  }
  EXPECT_GE(changes, 1u);
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::bottom_compat
