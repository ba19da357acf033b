#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "stack_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAbortReadOnly = 0x06010002;

// True when the tap saw an SDO download to object 0x1017 of `node`.
bool producer_time_requested(const vcan::Tap & tap, uint8_t node)
{
  for (const auto & f : tap.frames()) {
    if (f.id == 0x600u + node && f.len == 8 && (f.data[0] & 0xE0) == 0x20 &&
      f.data[1] == 0x17 && f.data[2] == 0x10)
    {
      return true;
    }
  }
  return false;
}

TEST(HeartbeatConsumerTimeTest, IsThreeHalvesOfThePeriodAtMostSixteenBits)
{
  const struct
  {
    uint16_t period;
    int64_t consumer;
  } cases[] = {
    {0, 0}, {1, 1}, {500, 750}, {1000, 1500}, {1001, 1501}, {43689, 65533},
    {43690, 65535}, {50000, 65535}, {65535, 65535},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(CanOpenStack::consumer_time_for_period(c.period).count(), c.consumer) << c.period;
  }
}

// Holds the board's first write of its producer heartbeat time (0x1017)
// until released, so that the master's configuration thread is known to be
// in its SDO write. The board answers nothing meanwhile.
class HeldProducerWrite
{
public:
  /// At most this long, far beyond what a loaded machine adds to a step.
  static constexpr auto kHold = 10s;

  explicit HeldProducerWrite(sim::SlaveNode & board)
  {
    auto entered = entered_;
    auto release = release_.get_future().share();
    auto first = std::make_shared<std::atomic<bool>>(true);
    board.run_locked([=](sim::ObjectDictionary & od) {
        od.add_validator(0x1017, [=](uint16_t, uint8_t, const Bytes &) -> uint32_t {
          if (first->exchange(false)) {
            entered->set_value();
            release.wait_for(kHold);
          }
          return 0;
        });
      });
  }
  ~HeldProducerWrite() {release();}

  bool wait_entered()
  {
    return entered_future_.wait_for(kHold) == std::future_status::ready;
  }
  void release()
  {
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }

private:
  std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
  std::future<void> entered_future_ = entered_->get_future();
  std::promise<void> release_;
  bool released_ = false;
};

class LifecycleTest : public StackTest
{
protected:
  void SetUp() override
  {
    config.nmt_lifecycle_enabled = true;
    config.nmt_slave_nodes = {10, 11};
    // Booted boards produce heartbeats every 200 ms, watched with 300 ms.
    config.heartbeat_period_ms = 200;
  }

  // For tests whose boot must end well. The boot waits 1.5 periods for the
  // board's first heartbeat, which comes one period after the boot wrote the
  // producer time: only half a period is left for a loaded machine's delays,
  // so the period is long. Its SDO transfers are given time to be answered on
  // the first attempt as well.
  void expect_boots_to_succeed()
  {
    config.heartbeat_period_ms = 600;
    config.sdo_timeout_ms = 1000;
  }

  // The report of the boot of `node` (empty when there is none in time). A
  // boot that finds the board busy tries again a second later.
  std::string boot_report(uint8_t node)
  {
    return events.wait_for_prefix("nmt_boot " + std::to_string(node) + " ", 5s);
  }

  // Starts the stack and waits until the boot that the network reset started
  // for each board has ended.
  void start_and_settle(std::initializer_list<uint8_t> nodes)
  {
    start_stack();
    for (uint8_t node : nodes) {
      // The master has taken the boot-up that the network reset caused: a boot
      // restarts the node's heartbeat supervision.
      ASSERT_TRUE(wait_booted_and_sdo_ready(node)) << int(node);
    }
    tap.clear();
    events.clear();
  }

  // Boots the node as soon as the stack accepts it, waits for the end of the
  // boot, deconfigures the node and waits until nothing of it is left.
  void boot_then_deconfigure(uint8_t node)
  {
    events.clear();
    ASSERT_TRUE(eventually([&] {return stack->boot_node(node);}));
    ASSERT_FALSE(boot_report(node).empty());
    stack->deconfig_node(node);
    ASSERT_TRUE(eventually([&] {return !stack->has_nmt_driver(node);}));
  }
};

// ---------------------------------------------------------------------------
// Heartbeat consumers

// A consumer watches a node from its first heartbeat after configuration on.
TEST_F(LifecycleTest, ConsumerReportsAMissingHeartbeatUnlessSuspendedOrDropped)
{
  sim::NodeOptions options;
  options.communication.heartbeat_ms = 10;
  auto board = add_board(11, options);
  start_and_settle({11});
  // Lets the board go away once it has sent a heartbeat after the consumer's
  // last change, and says whether the master then reported the missing
  // heartbeats. A consumer starts watching at its first heartbeat, and one
  // seen on another channel may be older than the change: the tap records
  // frames as they are written.
  auto drop_out_reported = [&](std::chrono::milliseconds within) {
      events.clear();
      tap.clear();
      EXPECT_TRUE(tap.wait_for_count(0x70B, 1, kPatience));
      board->drop_out();
      const bool reported = events.wait_for("hb_timeout 11 on", within);
      board->come_back();
      EXPECT_TRUE(wait_sdo_ready(11));
      return reported;
    };

  ASSERT_TRUE(stack->configure_heartbeat_consumer(11, 60ms));
  EXPECT_TRUE(drop_out_reported(kPatience));

  // Suspended: the consumer is off, and configuring it changes nothing.
  ASSERT_TRUE(stack->suspend_heartbeat_consumer(11));
  EXPECT_TRUE(stack->configure_heartbeat_consumer(11, 60ms));
  EXPECT_FALSE(drop_out_reported(250ms));

  // Resumed: supervised again (with the board's own period, 10 ms -> 15 ms).
  ASSERT_TRUE(stack->resume_heartbeat_consumer(11));
  EXPECT_TRUE(drop_out_reported(kPatience));

  ASSERT_TRUE(stack->drop_heartbeat_consumer(11));
  EXPECT_FALSE(drop_out_reported(250ms));
  // Dropping does not suspend: a new configuration takes effect.
  ASSERT_TRUE(stack->configure_heartbeat_consumer(11, 60ms));
  EXPECT_TRUE(drop_out_reported(kPatience));
}

// A consumer configured again (a board configured again after a reboot)
// starts afresh at the node's next heartbeat: the deadline of its earlier run
// would report a board that reboots quickly, and is silent until its
// heartbeat is set again, as lost.
TEST_F(LifecycleTest, AConsumerConfiguredAgainForgetsItsEarlierDeadline)
{
  sim::NodeOptions options;
  options.communication.heartbeat_ms = 10;
  add_board(11, options);
  start_and_settle({11});
  constexpr auto kConsumerTime = 2000ms;
  ASSERT_TRUE(stack->configure_heartbeat_consumer(11, kConsumerTime));
  tap.clear();
  ASSERT_TRUE(tap.wait_for_count(0x70B, 1, kPatience));
  // The board stops beating, as one that rebooted does until its heartbeat
  // is set again. Its heartbeats before the write's answer came before it:
  // once the answer is in, the master has seen every one of them.
  ASSERT_TRUE(stack->sdo_write(11, 0x1017, 0, {0, 0}));
  events.clear();
  ASSERT_TRUE(stack->configure_heartbeat_consumer(11, kConsumerTime));
  // Longer than the earlier run's deadline, counted from after the change.
  EXPECT_FALSE(events.wait_for("hb_timeout 11 on", kConsumerTime + 1000ms));
  ASSERT_TRUE(stack->sdo_write(11, 0x1017, 0, {10, 0}));
}

TEST_F(LifecycleTest, HeartbeatOperationsNeedAValidNodeAndAMaster)
{
  CanOpenStack idle(config);
  EXPECT_FALSE(idle.configure_heartbeat_consumer(10, 100ms));
  EXPECT_FALSE(idle.suspend_heartbeat_consumer(10));
  EXPECT_FALSE(idle.resume_heartbeat_consumer(10));
  EXPECT_FALSE(idle.drop_heartbeat_consumer(10));
  EXPECT_FALSE(idle.boot_node(10));
  EXPECT_FALSE(idle.is_node_ready(10));
  start_stack();
  // Times beyond the 16-bit consumer field are clamped; negative ones refused.
  EXPECT_TRUE(stack->configure_heartbeat_consumer(10, 100000ms));
  EXPECT_FALSE(stack->configure_heartbeat_consumer(10, -1ms));
  EXPECT_TRUE(stack->config_heartbeat_unlocked(10, 0ms));
  for (uint8_t node : {uint8_t{0}, uint8_t{128}, uint8_t{255}}) {
    EXPECT_FALSE(stack->configure_heartbeat_consumer(node, 100ms));
    EXPECT_FALSE(stack->suspend_heartbeat_consumer(node));
    EXPECT_FALSE(stack->drop_heartbeat_consumer(node));
    EXPECT_FALSE(stack->boot_node(node));
  }
}

// ---------------------------------------------------------------------------
// NMT lifecycle boot

TEST_F(LifecycleTest, BootConfiguresTheProducerAndTheConsumer)
{
  expect_boots_to_succeed();
  auto board = add_board(10);
  start_and_settle({10});
  EXPECT_FALSE(stack->has_nmt_driver(10));
  ASSERT_TRUE(stack->boot_node(10));
  EXPECT_TRUE(stack->has_nmt_driver(10));
  EXPECT_FALSE(stack->boot_node(10)) << "already has a driver";

  const std::string report = boot_report(10);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.substr(report.size() - 3), " ok") << report;
  EXPECT_EQ(board->read_uint(0x1017, 0), static_cast<uint64_t>(config.heartbeat_period_ms));
  EXPECT_TRUE(stack->is_node_ready(10));
  // The master now watches the board's heartbeats, from the first one that
  // the board sends after the boot.
  tap.clear();
  ASSERT_TRUE(tap.wait_for_count(0x70A, 1, kPatience));
  board->drop_out();
  EXPECT_TRUE(events.wait_for("hb_timeout 10 on", 5s));

  stack->deconfig_node(10);
  EXPECT_TRUE(eventually([&] {return !stack->has_nmt_driver(10);}));
}

TEST_F(LifecycleTest, BootIsRefusedOutsideTheLifecycleList)
{
  add_board(10);
  add_board(12);
  start_and_settle({10, 12});
  EXPECT_FALSE(stack->boot_node(12)) << "not an NMT slave of the list";
  EXPECT_FALSE(stack->has_nmt_driver(12));
  stack->stop();
  config.nmt_lifecycle_enabled = false;
  CanOpenStack disabled(config);
  disabled.start(bus_name);
  EXPECT_FALSE(disabled.boot_node(10));
  EXPECT_FALSE(disabled.has_nmt_driver(10));
  EXPECT_EQ(tap.count(0x60A), 0u);
}

TEST_F(LifecycleTest, AFailedConfigurationEndsTheBootWithAnError)
{
  expect_boots_to_succeed();
  auto board = add_board(10);
  start_and_settle({10});
  board->force_sdo_abort(0x1017, 0, kAbortReadOnly);
  ASSERT_TRUE(stack->boot_node(10));
  const std::string report = boot_report(10);
  ASSERT_FALSE(report.empty());
  EXPECT_NE(report.substr(report.size() - 3), " ok") << report;
  std::size_t attempts = 0;
  for (const auto & access : board->sdo_log()) {
    attempts += access.index == 0x1017 ? 1 : 0;
  }
  EXPECT_EQ(attempts, 3u) << "every attempt was made";
  stack->deconfig_node(10);
  EXPECT_TRUE(eventually([&] {return !stack->has_nmt_driver(10);}));
  // Booted again once the board accepts the configuration.
  board->clear_sdo_aborts();
  events.clear();
  ASSERT_TRUE(eventually([&] {return stack->boot_node(10);}));
  const std::string second = boot_report(10);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.substr(second.size() - 3), " ok") << second;
}

// The node is deconfigured while its configuration thread waits for the
// board: the boot is abandoned, nothing is reported for it, and the node can
// be booted again afterwards.
TEST_F(LifecycleTest, ABootAbandonedDuringConfigurationCanBootAgain)
{
  expect_boots_to_succeed();
  auto board = add_board(10);
  start_and_settle({10});
  HeldProducerWrite held(*board);
  ASSERT_TRUE(stack->boot_node(10));
  ASSERT_TRUE(held.wait_entered());
  stack->deconfig_node(10);
  EXPECT_TRUE(stack->has_nmt_driver(10)) << "the configuration thread still runs";
  held.release();
  ASSERT_TRUE(eventually([&] {return !stack->has_nmt_driver(10);}));
  EXPECT_EQ(events.count_prefix("nmt_boot 10 "), 0u);

  ASSERT_TRUE(eventually([&] {return stack->boot_node(10);}))
    << "the abandoned boot still holds the node";
  const std::string report = boot_report(10);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.substr(report.size() - 3), " ok") << report;
}

TEST_F(LifecycleTest, StopDuringConfigurationReturns)
{
  auto board = add_board(10);
  start_and_settle({10});
  HeldProducerWrite held(*board);
  ASSERT_TRUE(stack->boot_node(10));
  ASSERT_TRUE(held.wait_entered());
  ASSERT_TRUE(producer_time_requested(tap, 10));
  const auto begin = std::chrono::steady_clock::now();
  stack->stop();  // waits for the thread's attempts to time out, not for the board
  EXPECT_LT(std::chrono::steady_clock::now() - begin, HeldProducerWrite::kHold / 2);
  held.release();
  EXPECT_EQ(tap.count(0x7FE), 1u);
  EXPECT_FALSE(stack->has_nmt_driver(10));
  EXPECT_FALSE(stack->boot_node(10));
  stack.reset();
}

TEST_F(LifecycleTest, AfterStopAConfigurationStepFailsAtOnce)
{
  start_stack();
  stack->stop();
  std::error_code result;
  int calls = 0;
  stack->run_nmt_config(10, [&](std::error_code ec) {
      result = ec;
      ++calls;
    }, std::make_shared<std::atomic<bool>>(true));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, std::error_code(EIO, std::generic_category()));
  EXPECT_FALSE(stack->has_nmt_driver(10));
}

// Repeated boots and deconfigurations do not pile up configuration threads,
// and the last one is still joined by stop.
TEST_F(LifecycleTest, RepeatedBootsDoNotAccumulateThreads)
{
  add_board(10);
  start_and_settle({10});
  for (int round = 0; round < 3; ++round) {
    ASSERT_NO_FATAL_FAILURE(boot_then_deconfigure(10)) << round;
  }
  EXPECT_LE(stack->configuration_threads_kept(), 1u);
}

// The master boots an assigned slave (0x1F81) by itself when it boots up,
// starting with an SDO request; the end of the deconfiguration takes the
// assignment back, so a later boot-up leaves the node alone.
TEST_F(LifecycleTest, DeconfigurationTakesTheSlaveAssignmentBack)
{
  auto board = add_board(10);
  start_and_settle({10});
  ASSERT_TRUE(stack->boot_node(10));
  ASSERT_FALSE(boot_report(10).empty());

  tap.clear();
  events.clear();
  board->reboot();
  ASSERT_TRUE(events.wait_for("bootup 10"));
  EXPECT_TRUE(tap.wait_for_count(0x60A, 1, 2s)) << "assigned: booted by the master";
  ASSERT_FALSE(boot_report(10).empty());

  stack->deconfig_node(10);
  ASSERT_TRUE(eventually([&] {return !stack->has_nmt_driver(10);}));
  tap.clear();
  events.clear();
  board->reboot();
  ASSERT_TRUE(events.wait_for("bootup 10"));
  EXPECT_EQ(tap.count(0x60A), 0u) << "no longer assigned";
}

// The master notifies a node's driver on the event loop at any time (here: of
// every EMCY the board sends). A driver being set up by boot_node must not be
// reachable half built (ThreadSanitizer shows it clean).
TEST_F(LifecycleTest, BootsWhileTheMasterNotifiesItsDrivers)
{
  auto board = add_board(10);
  start_and_settle({10});
  std::atomic<bool> done{false};
  std::thread emergencies([&] {
      while (!done) {
        board->raise_emcy(0x1000, {0, 0, 0, 0, 0}, 0x01);
        std::this_thread::sleep_for(50us);
      }
    });
  for (int round = 0; round < 8; ++round) {
    ASSERT_NO_FATAL_FAILURE(boot_then_deconfigure(10)) << round;
  }
  done = true;
  emergencies.join();
}

// A deconfiguration called while the boot is still being set up calls it off.
TEST_F(LifecycleTest, DeconfigurationRightAfterBootLeavesNoDriver)
{
  add_board(10);
  start_and_settle({10});
  std::thread booter([&] {stack->boot_node(10);});
  std::thread remover([&] {stack->deconfig_node(10);});
  booter.join();
  remover.join();
  stack->deconfig_node(10);
  EXPECT_TRUE(eventually([&] {return !stack->has_nmt_driver(10);}));
}

// Holds the event loop inside a raw-frame handler until released.
class HeldLoop
{
public:
  static constexpr uint32_t kFrameId = 0x123;

  explicit HeldLoop(CanOpenStack & stack) : stack_(stack)
  {
    stack_.on_raw_frame = [this](const CanFrame & frame) {
        if (frame.id != kFrameId) {
          return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, 10s, [this] {return released_;});
      };
  }
  ~HeldLoop()
  {
    release();
    stack_.on_raw_frame = nullptr;
  }

  /// Sends the frame and waits until the loop is held.
  bool hold(vcan::VirtualBus & bus)
  {
    bus.inject(make_msg(kFrameId, {}));
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 2s, [this] {return held_;});
  }

  void release()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

private:
  CanOpenStack & stack_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// A deconfiguration that cannot end (the loop that would run it is held):
// stop waits its two seconds for it, then gives it up and destroys the
// driver, before the master, on the loop once it runs again. (Destroyed the
// other way round, the driver would unregister from a master that is gone.)
TEST_F(LifecycleTest, StopGivesUpAPendingDeconfigurationAfterItsWait)
{
  add_board(10);
  start_and_settle({10});
  ASSERT_TRUE(stack->boot_node(10));
  ASSERT_FALSE(boot_report(10).empty());
  HeldLoop loop(*stack);
  ASSERT_TRUE(loop.hold(bus));
  stack->deconfig_node(10);
  EXPECT_TRUE(stack->has_nmt_driver(10)) << "the deconfiguration waits for the loop";

  const auto begin = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [this] {stack->stop();});
  ASSERT_TRUE(eventually([&] {return !stack->has_nmt_driver(10);},
    CanOpenStack::kDeconfigWait + 3s)) << "stop did not give the deconfiguration up";
  EXPECT_GE(std::chrono::steady_clock::now() - begin, CanOpenStack::kDeconfigWait);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout)
    << "stop returned before the loop destroyed the driver and the master";
  EXPECT_EQ(tap.count(0x7FE), 0u);

  loop.release();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  stopped.get();
  EXPECT_EQ(tap.count(0x7FE), 1u);
  EXPECT_FALSE(stack->boot_node(10));

  // Nothing of the node is left behind: a new start boots it again.
  events.clear();
  stack->start(bus_name);
  ASSERT_TRUE(wait_sdo_ready(10));
  EXPECT_TRUE(eventually([&] {return stack->boot_node(10);}, 3s));
  EXPECT_FALSE(boot_report(10).empty());
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
