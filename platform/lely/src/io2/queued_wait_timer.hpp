// The part of a timer's implementation that every timer shares: its queue of
// waits, their cancellation and the shutdown.
#ifndef LELY_SRC_IO2_QUEUED_WAIT_TIMER_HPP_
#define LELY_SRC_IO2_QUEUED_WAIT_TIMER_HPP_

#include "io2/timer_impl.hpp"

#include <cstddef>
#include <mutex>

namespace lely {
namespace io {
namespace detail {

/// What every timer does with its waits: queues them under its mutex, cancels
/// or drops them, and cancels all of them, and every later one, once shut
/// down. The timer itself decides when they expire.
class QueuedWaitTimer : public io_timer_t {
 public:
  io_ctx_t* get_ctx() const noexcept override { return ctx_; }
  ev_exec_t* get_exec() const noexcept override { return exec_; }

  std::size_t cancel(ev_task* task) noexcept override {
    return ev::detail::remove_tasks(mutex_, waits_, task,
                                    [](ev_task* t) { complete_wait(t, -1, ECANCELED); });
  }

  std::size_t abort(ev_task* task) noexcept override {
    return ev::detail::remove_tasks(mutex_, waits_, task, drop_task);
  }

  void shutdown() noexcept override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shut_down_ = true;
    }
    cancel(nullptr);
  }

 protected:
  // The timer adds itself to `ctx` once it is whole (a shutdown may come at once).
  QueuedWaitTimer(io_ctx_t* ctx, ev_exec_t* exec) noexcept : ctx_(ctx), exec_(exec) {}

  /// Starts the wait on the timer's executor if it names none, and locks the
  /// timer. A wait on a timer shut down is cancelled at once: false, unlocked.
  bool admit(ev_task* task, std::unique_lock<std::mutex>& lock) noexcept {
    if (!task->exec) task->exec = exec_;
    task->exec->on_task_init();
    lock = std::unique_lock<std::mutex>(mutex_);
    if (!shut_down_) return true;
    lock.unlock();
    complete_wait(task, -1, ECANCELED);
    return false;
  }

  io_ctx_t* const ctx_;
  ev_exec_t* const exec_;

  mutable std::mutex mutex_;
  ev::detail::TaskQueue waits_;
  bool shut_down_{false};
};

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_IO2_QUEUED_WAIT_TIMER_HPP_
