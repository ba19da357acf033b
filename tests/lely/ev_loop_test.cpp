// The event loop: idle return, outstanding work, sticky stop, dispatch,
// release of unrun tasks and posting from many threads.
#include "lely/io_test_support.hpp"

#include <lely/ev/loop.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace lely_io_test;
using lely::ev::Executor;
using lely::ev::Loop;

// Without queued tasks or outstanding work, each call returns 0 at once instead of blocking.
TEST(EvLoop, RunReturnsAtOnceWithoutWork) {
  Loop loop;
  EXPECT_EQ(loop.run(), 0u);
  EXPECT_EQ(loop.run_one(), 0u);
  EXPECT_EQ(loop.poll(), 0u);
}

// Tasks run in posting order: task 4, posted by task 1, is queued behind 2 and 3, and run() counts
// all four.
TEST(EvLoop, RunsPostedTasksInOrderIncludingTasksPostedByTasks) {
  Loop loop;
  Executor exec = loop.get_executor();
  std::vector<int> order;
  exec.post([&] {
    order.push_back(1);
    exec.post([&] { order.push_back(4); });
  });
  exec.post([&] { order.push_back(2); });
  // Extra arguments of post() are handed to the task when it runs.
  exec.post([&](int n) { order.push_back(n); }, 3);
  EXPECT_EQ(loop.run(), 4u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// The first task stops the loop, so run() returns 1 and the second task stays queued; after
// restart() it runs along with the one posted while stopped, giving 2 and `ran` 3.
TEST(EvLoop, StopIsStickyUntilRestartAndKeepsPostedTasks) {
  Loop loop;
  Executor exec = loop.get_executor();
  int ran = 0;
  exec.post([&] {
    ++ran;
    loop.stop();
  });
  exec.post([&] { ++ran; });
  EXPECT_EQ(loop.run(), 1u);
  EXPECT_TRUE(loop.stopped());

  // Still stopped: nothing runs, also what is posted now.
  exec.post([&] { ++ran; });
  EXPECT_EQ(loop.run(), 0u);
  EXPECT_EQ(loop.run_one(), 0u);
  EXPECT_EQ(loop.poll(), 0u);
  EXPECT_EQ(ran, 1);

  loop.restart();
  EXPECT_FALSE(loop.stopped());
  EXPECT_EQ(loop.run(), 2u);
  EXPECT_EQ(ran, 3);
}

// A run that empties the queue leaves the loop stopped, so a later post does nothing until
// restart().
TEST(EvLoop, ALoopThatRunsOutOfWorkStaysStoppedUntilRestart) {
  Loop loop;
  Executor exec = loop.get_executor();
  int ran = 0;
  exec.post([&] { ++ran; });
  EXPECT_EQ(loop.run(), 1u);
  EXPECT_TRUE(loop.stopped());

  exec.post([&] { ++ran; });
  EXPECT_EQ(loop.run(), 0u);
  EXPECT_EQ(loop.poll(), 0u);
  EXPECT_EQ(ran, 1);

  loop.restart();
  EXPECT_EQ(loop.run(), 1u);
  EXPECT_EQ(ran, 2);
  // poll() out of work stops the loop too.
  loop.restart();
  EXPECT_EQ(loop.poll(), 0u);
  EXPECT_TRUE(loop.stopped());
}

// on_task_init() counts outstanding work, so run() waits instead of returning 0; the task is
// posted before on_task_fini(), so it is queued before the count drops and run() returns 1.
TEST(EvLoop, RunWaitsForOutstandingWorkCompletedFromAnotherThread) {
  Loop loop;
  Executor exec = loop.get_executor();
  bool ran = false;
  exec.on_task_init();  // as an I/O operation does when it starts
  std::thread completer([&] {
    std::this_thread::sleep_for(20ms);
    exec.post([&] { ran = true; });
    exec.on_task_fini();
  });
  EXPECT_EQ(loop.run(), 1u);
  EXPECT_TRUE(ran);
  completer.join();
}

// stop() from another thread wakes the waiting run(), which returns 0; on_task_fini() then
// balances the count.
TEST(EvLoop, StopFromAnotherThreadEndsAWaitingRun) {
  Loop loop;
  Executor exec = loop.get_executor();
  exec.on_task_init();  // work that never completes
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop.stop();
  });
  EXPECT_EQ(loop.run(), 0u);
  stopper.join();
  exec.on_task_fini();
}

// With work outstanding but nothing queued, each bounded call waits its full 20 ms, so the three
// together take at least 60 ms.
TEST(EvLoop, BoundedRunsReturnAfterTheirTimeWhileWorkIsOutstanding) {
  Loop loop;
  Executor exec = loop.get_executor();
  exec.on_task_init();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop.run_for(20ms), 0u);
  EXPECT_EQ(loop.run_one_for(20ms), 0u);
  EXPECT_EQ(loop.run_until(std::chrono::system_clock::now() + 20ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  // poll never waits.
  EXPECT_EQ(loop.poll(), 0u);
  exec.on_task_fini();
}

// With three tasks queued, run_one() and poll_one() each run one and poll() runs the last.
TEST(EvLoop, RunOneAndPollOneRunASingleTask) {
  Loop loop;
  Executor exec = loop.get_executor();
  int ran = 0;
  for (int i = 0; i < 3; ++i) exec.post([&] { ++ran; });
  EXPECT_EQ(loop.run_one(), 1u);
  EXPECT_EQ(loop.poll_one(), 1u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(loop.poll(), 1u);
}

// Outside the loop thread dispatch() posts and returns false, so 2 is queued first; inside a task
// it runs the function before returning true, so 0 follows 1.
TEST(EvLoop, DispatchRunsInlineOnlyOnTheLoopThread) {
  Loop loop;
  Executor exec = loop.get_executor();
  std::vector<int> order;
  EXPECT_FALSE(exec.dispatch([&] { order.push_back(2); }));  // not on the loop: posted
  exec.post([&] {
    order.push_back(1);
    EXPECT_TRUE(exec.dispatch([&] { order.push_back(0); }));  // inline
  });
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

// Stopped before run(), the loop keeps the task; destroying the loop destroys it with its copy of
// the token, from 2 owners to 1.
TEST(EvLoop, DestroyingTheLoopReleasesTasksThatNeverRan) {
  auto token = std::make_shared<int>(0);
  {
    Loop loop;
    loop.get_executor().post([token] {});
    loop.stop();
    EXPECT_EQ(loop.run(), 0u);
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(EvLoop, AbortRemovesAQueuedTask) {
  Loop loop;
  Executor exec = loop.get_executor();
  int ran = 0;
  ev_task task = EV_TASK_INIT(nullptr, [](ev_task*) { FAIL() << "aborted task ran"; });
  exec.post(task);
  exec.post([&] { ++ran; });
  // abort() returns true only while the task is still queued; the second call finds it gone, and
  // run() counts only the other task.
  EXPECT_TRUE(exec.abort(task));
  EXPECT_FALSE(exec.abort(task));
  EXPECT_EQ(loop.run(), 1u);
  EXPECT_EQ(ran, 1);
}

TEST(EvLoop, TasksPostedFromManyThreadsAllRunOnTheLoopThread) {
  Loop loop;
  Executor exec = loop.get_executor();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  int ran = 0;  // only touched by the loop thread
  // Outstanding work keeps the runner's run() from returning while the posters start; the check is
  // posted after every poster has joined, so it runs after all 8000 increments, and on_task_fini()
  // lets run() return once the queue is empty.
  exec.on_task_init();
  std::thread runner([&] { loop.run(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) exec.post([&] { ++ran; });
    });
  for (auto& poster : posters) poster.join();
  exec.post([&] { EXPECT_EQ(ran, kThreads * kPerThread); });
  exec.on_task_fini();
  runner.join();
  EXPECT_EQ(ran, kThreads * kPerThread);
}

}  // namespace
