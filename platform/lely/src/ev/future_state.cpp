// The type-erased shared state of futures.
#include <lely/ev/future.h>

#include "ev/task_queue.hpp"

#include <mutex>

namespace {

// Hands a task to its executor; a task without one runs on the calling thread.
void schedule(ev_task* task) noexcept {
  // With an executor, the task is queued there. Without one, it runs inline on whichever thread
  // called submit() or set_release().
  if (task->exec)
    task->exec->post(task);
  else
    task->func(task);
}

}  // namespace

// Tasks still waiting when the state is destroyed never run; discard_task releases each one
// instead.
ev_future_t::~ev_future_t() {
  for (ev_task* task = head_; task;) {
    ev_task* next = task->_next;
    lely::ev::detail::discard_task(task);
    task = next;
  }
}

void ev_future_t::submit(ev_task* task) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The check and the append share the mutex that set_release() holds while storing kReady. A
    // task therefore either lands in the list that set_release() drains, or sees kReady here and
    // is scheduled: it is never lost between the two.
    if (state_.load(std::memory_order_relaxed) != kReady) {
      task->_next = nullptr;
      if (tail_)
        tail_->_next = task;
      else
        head_ = task;
      tail_ = task;
      return;
    }
  }
  // Scheduling happens after the lock is released, so a task that runs inline can call back into
  // this future without deadlock.
  schedule(task);
}

bool ev_future_t::set_acquire() noexcept {
  int expected = kEmpty;
  // Only one caller can move the state from kEmpty to kSetting. Any later caller gets false until
  // set_abandon() restores kEmpty or set_release() makes the state ready.
  return state_.compare_exchange_strong(expected, kSetting, std::memory_order_acquire);
}

void ev_future_t::set_release() noexcept {
  ev_task* task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.store(kReady, std::memory_order_release);
    task = head_;
    head_ = tail_ = nullptr;
  }
  // The list was detached under the lock, so tasks are scheduled outside it and in submission
  // order.
  while (task) {
    ev_task* next = task->_next;
    task->_next = nullptr;
    schedule(task);
    task = next;
  }
}

void ev_future_t::set_abandon() noexcept { state_.store(kEmpty, std::memory_order_release); }

void ev_future_t::abandon() noexcept {
  ev_task* task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A ready future has already handed its tasks to set_release(), so there is nothing left to
    // discard.
    if (state_.load(std::memory_order_relaxed) == kReady) return;
    task = head_;
    head_ = tail_ = nullptr;
  }
  while (task) {
    ev_task* next = task->_next;
    lely::ev::detail::discard_task(task);
    task = next;
  }
}
