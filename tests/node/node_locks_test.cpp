// The reader/writer lock and the task thread the bridge node is built with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velmarin_can_bridge/node/reader_writer_lock.hpp"
#include "velmarin_can_bridge/node/serial_task_thread.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

// A shared holder can take the shared lock again while a writer waits, so the lock does not let a
// queued writer block new readers.
TEST(ReaderWriterLockTest, AReaderTakesItAgainWhileAWriterWaits)
{
  ReaderWriterLock lock;
  lock.lock_shared();
  std::atomic<bool> writer_started{false};
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
      writer_started = true;
      std::unique_lock<ReaderWriterLock> exclusive(lock);
      writer_done = true;
    });
  // The flag only shows the thread has run; the writer may not yet be waiting on the lock.
  while (!writer_started) {
    std::this_thread::yield();
  }
  // Whenever the writer has queued, a nested read still gets in at once.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
    std::this_thread::sleep_for(1ms);
  }
  // The first shared lock is still held, so the writer cannot have got in.
  EXPECT_FALSE(writer_done);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_done);

  // Exclusive excludes both kinds.
  std::unique_lock<ReaderWriterLock> exclusive(lock);
  // Each attempt runs on another thread, so it meets the exclusive lock held by this one.
  EXPECT_FALSE(std::async(std::launch::async, [&] {return lock.try_lock_shared();}).get());
  EXPECT_FALSE(std::async(std::launch::async, [&] {return lock.try_lock();}).get());
}

TEST(SerialTaskThreadTest, RunsTasksInOrderPastFailuresAndDrainsOnStop)
{
  std::vector<int> ran;
  std::mutex mutex;
  SerialTaskThread thread;
  for (int i = 0; i < 100; ++i) {
    thread.post([&, i] {
        // Task 3 throws; the tasks after it must still run.
        if (i == 3) {
          throw std::runtime_error("task failed");
        }
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(i);
      });
  }
  // Stop runs every task already posted before returning, so ran is read below without the mutex.
  thread.stop();
  thread.post([&] {ran.push_back(-1);});  // after stop: ignored
  std::vector<int> expected;
  for (int i = 0; i < 100; ++i) {
    if (i != 3) {
      expected.push_back(i);
    }
  }
  // Expected holds 0 to 99 less 3: ninety-nine entries in posting order.
  EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
