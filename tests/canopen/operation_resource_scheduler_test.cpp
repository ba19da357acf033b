#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <stdexcept>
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

/// The future's value within a bound; a wait that would never end stops the
/// test program rather than hang it.
template<typename T>
T within_bound(std::future<T> & future, const char * what)
{
  if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    std::fprintf(stderr, "%s: still waiting (a cycle)\n", what);
    std::abort();
  }
  return future.get();
}

/// Returns once a lock_board() of `board` waits.
void until_awaited(OperationResourceScheduler & scheduler, const char * board)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!scheduler.board_awaited(board)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "no lock_board() of %s waits\n", board);
      std::abort();
    }
    std::this_thread::yield();
  }
}

// The cycle a firmware update met: a move holds one key of the board and
// nests a call for another while the update takes every key of the board.
// The board is taken alone only once the move has let go of everything, and
// the move's nested call never waits behind the waiting update.
TEST(OperationResourceSchedulerTest, ABoardTakenAloneWaitsForEveryHolderAndNeverInACycle)
{
  OperationResourceScheduler scheduler;
  const std::vector<std::string> every_key = {"t/__board__", "t/pdo:1", "t/pdo:2", "t/sdo:0",
    "t/sdo:24640"};
  std::promise<void> nest;
  std::promise<void> move_holds;
  auto move = std::async(std::launch::async, [&] {
      Locks held = scheduler.lock_resources({"t/sdo:24640"});
      move_holds.set_value();
      nest.get_future().wait();
      Locks nested = scheduler.lock_resources({"t/pdo:2"});
      return nested.size();
    });
  move_holds.get_future().wait();
  std::atomic<bool> taken{false};
  auto update = std::async(std::launch::async, [&] {
      OperationResourceScheduler::BoardLock alone = scheduler.lock_board("t");
      taken = true;
      return scheduler.lock_resources(every_key).size();
    });
  until_awaited(scheduler, "t");
  EXPECT_FALSE(taken.load()) << "the board was taken while a key of it was held";
  nest.set_value();
  EXPECT_EQ(within_bound(move, "the move's nested call"), 1u);
  EXPECT_EQ(within_bound(update, "the update"), every_key.size());
}

// Who waits behind a board taker that is itself waiting: a thread that holds
// nothing does (the taker is not starved); one that holds a key of any board
// does not (the taker may be waiting for it). While the board is taken, every
// other thread waits, and the taker's own calls do not.
TEST(OperationResourceSchedulerTest, OnlyThreadsHoldingNothingYieldToAWaitingBoardTaker)
{
  OperationResourceScheduler scheduler;
  std::promise<void> release_first;
  std::promise<void> first_holds;
  auto first = std::async(std::launch::async, [&] {
      Locks held = scheduler.lock_resources({"t/pdo:1"});
      first_holds.set_value();
      release_first.get_future().wait();
    });
  first_holds.get_future().wait();
  std::promise<void> release_board;
  std::promise<void> board_taken;
  auto taker = std::async(std::launch::async, [&] {
      OperationResourceScheduler::BoardLock alone = scheduler.lock_board("t");
      Locks own = scheduler.lock_resources({"t/pdo:1", "t/pdo:2"});
      Locks nested = scheduler.lock_resources({"t/pdo:2"});
      board_taken.set_value();
      release_board.get_future().wait();
    });
  until_awaited(scheduler, "t");
  // Holding a key of another board: served beside the waiting taker.
  auto holder = std::async(std::launch::async, [&] {
      Locks other = scheduler.lock_resources({"u/sdo:1"});
      return scheduler.lock_resources({"t/sdo:7"}).size();
    });
  EXPECT_EQ(within_bound(holder, "a thread holding a key of another board"), 1u);
  // Holding nothing: waits until the taker has had the board.
  std::atomic<bool> fresh_done{false};
  auto fresh = std::async(std::launch::async, [&] {
      Locks l = scheduler.lock_resources({"t/sdo:8"});
      fresh_done = true;
    });
  EXPECT_EQ(fresh.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release_first.set_value();
  within_bound(first, "the first holder");
  auto taken = board_taken.get_future();
  within_bound(taken, "the board taker");
  EXPECT_EQ(fresh.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
    << "a key of a board taken alone was handed out";
  EXPECT_FALSE(fresh_done.load());
  release_board.set_value();
  within_bound(taker, "the board taker's end");
  within_bound(fresh, "a thread holding nothing");
}

// A call that must not wait behind a board's update: Refuse gives up at once
// while the board is awaited or taken alone, Overtake goes ahead of a taker
// that waits but not of one that holds the board. Other boards are untouched.
TEST(OperationResourceSchedulerTest, RefuseAndOvertakeMeetABoardTakerWithoutWaitingBehindIt)
{
  using Wait = OperationResourceScheduler::BoardWait;
  OperationResourceScheduler scheduler;
  std::promise<void> release_first;
  std::promise<void> first_holds;
  auto first = std::async(std::launch::async, [&] {
      Locks held = scheduler.lock_resources({"t/pdo:1"});
      first_holds.set_value();
      release_first.get_future().wait();
    });
  first_holds.get_future().wait();
  EXPECT_FALSE(scheduler.board_reserved("t"));
  std::promise<void> release_board;
  std::promise<void> board_taken;
  auto taker = std::async(std::launch::async, [&] {
      OperationResourceScheduler::BoardLock alone = scheduler.lock_board("t");
      board_taken.set_value();
      release_board.get_future().wait();
    });
  until_awaited(scheduler, "t");
  EXPECT_TRUE(scheduler.board_reserved("t"));

  auto refused = std::async(std::launch::async, [&] {
      return scheduler.lock_resources({"t/sdo:7", "u/sdo:1"}, Wait::Refuse).has_value();
    });
  EXPECT_FALSE(within_bound(refused, "a refusing call"));
  auto elsewhere = std::async(std::launch::async, [&] {
      return scheduler.lock_resources({"u/sdo:1"}, Wait::Refuse).has_value();
    });
  EXPECT_TRUE(within_bound(elsewhere, "a call of another board"));
  auto overtaking = std::async(std::launch::async, [&] {
      const auto locks = scheduler.lock_resources({"t/pdo:2"}, Wait::Overtake);
      return locks ? locks->size() : 0u;
    });
  EXPECT_EQ(within_bound(overtaking, "an overtaking call"), 1u);
  EXPECT_FALSE(scheduler.lock_resources({"u/pdo:9"}).empty()) << "the refusal kept a gate";

  release_first.set_value();
  within_bound(first, "the first holder");
  auto taken = board_taken.get_future();
  within_bound(taken, "the board taker");
  auto refused_while_taken = std::async(std::launch::async, [&] {
      return scheduler.lock_resources({"t/sdo:7"}, Wait::Refuse).has_value();
    });
  EXPECT_FALSE(within_bound(refused_while_taken, "a refusing call while the board is taken"));
  std::atomic<bool> overtook{false};
  auto behind_taken = std::async(std::launch::async, [&] {
      const auto locks = scheduler.lock_resources({"t/pdo:2"}, Wait::Overtake);
      overtook = true;
      return locks.has_value();
    });
  EXPECT_EQ(behind_taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(overtook.load()) << "a key of a board taken alone was handed out";
  release_board.set_value();
  within_bound(taker, "the board taker's end");
  EXPECT_TRUE(within_bound(behind_taken, "an overtaking call after the board was given back"));
  EXPECT_FALSE(scheduler.board_reserved("t"));
}

TEST(OperationResourceSchedulerTest, ATakerThatHoldsKeysIsRefusedRatherThanWaitOnItself)
{
  OperationResourceScheduler scheduler;
  Locks held = scheduler.lock_resources({"t/pdo:1"});
  for (const char * board : {"t", "u"}) {
    EXPECT_THROW(scheduler.lock_board(board), std::logic_error) << board;
  }
  held.clear();
  const OperationResourceScheduler::BoardLock alone = scheduler.lock_board("t");
  EXPECT_THROW(scheduler.lock_board("u"), std::logic_error);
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
