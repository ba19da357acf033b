#include "velmarin_can_bridge/node/serial_task_thread.hpp"

#include <utility>

namespace velmarin_can_bridge
{

SerialTaskThread::SerialTaskThread()
: thread_([this] {run();})
{
}

SerialTaskThread::~SerialTaskThread()
{
  stop();
}

void SerialTaskThread::post(Task task)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return;
    }
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialTaskThread::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void SerialTaskThread::run()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] {return stopping_ || !tasks_.empty();});
    if (tasks_.empty()) {
      return;  // stopping, and everything queued has run
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      if (task) {
        task();
      }
    } catch (...) {
      // A failed task must not end the thread that runs the later ones.
    }
    lock.lock();
  }
}

}  // namespace velmarin_can_bridge
