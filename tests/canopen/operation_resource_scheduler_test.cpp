#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"

namespace velmarin_can_bridge
{
namespace
{

using Locks = std::vector<OperationResourceScheduler::Lock>;

TEST(OperationResourceSchedulerTest, KeysAreSortedAndDeduplicated)
{
  OperationResourceScheduler scheduler;
  Locks locks = scheduler.lock_resources({"b/x", "a/y", "b/x"});
  ASSERT_EQ(locks.size(), 2u);
  for (const auto & lock : locks) {
    EXPECT_TRUE(lock.lock.owns_lock());
  }
  // A nested call on the same thread hands out the same mutex per key.
  Locks a = scheduler.lock_resources({"a/y"});
  Locks b = scheduler.lock_resources({"b/x"});
  EXPECT_EQ(locks[0].mutex, a[0].mutex);
  EXPECT_EQ(locks[1].mutex, b[0].mutex);
}

TEST(OperationResourceSchedulerTest, OrderIsBytewiseUnsigned)
{
  OperationResourceScheduler scheduler;
  const std::string high = std::string("b/\xC3\xA9");  // bytes above 0x7F sort last
  Locks locks = scheduler.lock_resources({high, "b/z", "b", "B/z"});
  ASSERT_EQ(locks.size(), 4u);
  const std::string expected[] = {"B/z", "b", "b/z", high};
  for (std::size_t i = 0; i < 4; ++i) {
    Locks single = scheduler.lock_resources({expected[i]});
    EXPECT_EQ(locks[i].mutex, single[0].mutex) << i;
  }
}

TEST(OperationResourceSchedulerTest, EmptyListLocksNothing)
{
  OperationResourceScheduler scheduler;
  EXPECT_TRUE(scheduler.lock_resources({}).empty());
}

TEST(OperationResourceSchedulerTest, KeyIsReentrantUntilEveryLevelIsReleased)
{
  OperationResourceScheduler scheduler;
  auto outer = std::make_unique<Locks>(scheduler.lock_resources({"a/pdo:1"}));
  auto inner = std::make_unique<Locks>(scheduler.lock_resources({"a/pdo:1"}));
  ASSERT_EQ(inner->size(), 1u);

  std::atomic<bool> acquired{false};
  std::thread other([&] {
      Locks l = scheduler.lock_resources({"a/pdo:1"});
      acquired = true;
    });
  inner.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(acquired.load()) << "one level is still held";
  outer.reset();
  other.join();
  EXPECT_TRUE(acquired.load());
}

TEST(OperationResourceSchedulerTest, SecondThreadWaitsForTheFirst)
{
  OperationResourceScheduler scheduler;
  auto held = std::make_unique<Locks>(scheduler.lock_resources({"board/admin"}));
  auto waiter = std::async(std::launch::async, [&] {
      Locks l = scheduler.lock_resources({"board/admin"});
      return true;
    });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(OperationResourceSchedulerTest, KeysDifferingInCaseDoNotExclude)
{
  OperationResourceScheduler scheduler;
  Locks upper = scheduler.lock_resources({"A/pdo:1"});
  auto other = std::async(std::launch::async, [&] {
      return scheduler.lock_resources({"a/pdo:1"}).size();
    });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(other.get(), 1u);
}

TEST(OperationResourceSchedulerTest, KeyMutexOutlivesItsLocks)
{
  OperationResourceScheduler scheduler;
  std::weak_ptr<std::recursive_mutex> first;
  {
    Locks l = scheduler.lock_resources({"x/sdo:8193"});
    first = l[0].mutex;
  }
  ASSERT_FALSE(first.expired());
  Locks again = scheduler.lock_resources({"x/sdo:8193"});
  EXPECT_EQ(again[0].mutex, first.lock());
}

TEST(OperationResourceSchedulerTest, InstanceIsOneScheduler)
{
  EXPECT_EQ(&OperationResourceScheduler::instance(), &OperationResourceScheduler::instance());
}

// Threads take overlapping key sets, each listed in a random order, and nest a
// single-key call for a key they already hold. A deadlock would hang the test;
// a key held by two threads at once trips the owner check.
TEST(OperationResourceSchedulerTest, OverlappingKeySetsInAnyOrderNeverDeadlockOrShare)
{
  OperationResourceScheduler scheduler;
  const std::vector<std::string> keys = {"p/pdo:1", "p/pdo:2", "s/sdo:1", "s/admin",
    "t/__board__", "t/pdo:4"};
  std::vector<std::atomic<int>> owners(keys.size());
  for (auto & o : owners) {
    o = -1;
  }
  std::atomic<int> violations{0};
  std::atomic<int> rounds_done{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
        std::mt19937 rng(1234 + t);
        for (int round = 0; round < kRounds; ++round) {
          std::vector<std::size_t> picked;
          for (std::size_t k = 0; k < keys.size(); ++k) {
            if (rng() % 2) {
              picked.push_back(k);
            }
          }
          if (picked.empty()) {
            picked.push_back(rng() % keys.size());
          }
          std::shuffle(picked.begin(), picked.end(), rng);
          std::vector<std::string> request;
          for (std::size_t k : picked) {
            request.push_back(keys[k]);
          }
          request.push_back(request.front());  // a duplicate
          Locks held = scheduler.lock_resources(request);
          for (std::size_t k : picked) {
            int expected = -1;
            if (!owners[k].compare_exchange_strong(expected, t)) {
              ++violations;
            }
          }
          {
            Locks nested = scheduler.lock_resources({keys[picked.front()]});
            std::this_thread::yield();
          }
          for (std::size_t k : picked) {
            owners[k] = -1;
          }
          ++rounds_done;
        }
      });
  }
  for (auto & th : threads) {
    th.join();
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(rounds_done.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace velmarin_can_bridge
