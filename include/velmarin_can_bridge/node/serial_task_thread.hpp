// One thread of its own that runs posted tasks one after another, in the
// order they were posted.
//
// For work that must not run on the thread that has it: the CANopen stack
// reports the bus status on a thread that holds the frame-write lock, where
// the node manager's locks and its event delivery must not run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmarin_can_bridge
{

class SerialTaskThread
{
public:
  using Task = std::function<void()>;

  /// Starts the thread.
  SerialTaskThread();
  /// stop().
  ~SerialTaskThread();

  SerialTaskThread(const SerialTaskThread &) = delete;
  SerialTaskThread & operator=(const SerialTaskThread &) = delete;

  /// Queues the task; ignored after stop. An exception a task throws is
  /// dropped. Any thread, the task thread included.
  void post(Task task);
  /// Runs what is queued, then ends and joins the thread. Idempotent; must not
  /// be called from a task.
  void stop();

private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmarin_can_bridge
