// A FIFO of tasks linked through their own queue link (no allocation).
#ifndef LELY_SRC_EV_TASK_QUEUE_HPP_
#define LELY_SRC_EV_TASK_QUEUE_HPP_

#include <lely/ev/task.h>

#include <cstddef>
#include <mutex>

namespace lely {
namespace ev {
namespace detail {

class TaskQueue {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  ev_task* front() const noexcept { return head_; }

  void push(ev_task* task) noexcept {
    task->_next = nullptr;
    if (tail_)
      tail_->_next = task;
    else
      head_ = task;
    tail_ = task;
  }

  ev_task* pop() noexcept {
    ev_task* task = head_;
    if (task) {
      head_ = task->_next;
      if (!head_) tail_ = nullptr;
      task->_next = nullptr;
    }
    return task;
  }

  /// Removes `task` (every task if null) and appends it to `out`.
  /// Returns the number of tasks moved.
  std::size_t remove(ev_task* task, TaskQueue& out) noexcept {
    if (!task) {
      std::size_t n = 0;
      while (ev_task* t = pop()) {
        out.push(t);
        ++n;
      }
      return n;
    }
    ev_task* prev = nullptr;
    for (ev_task* t = head_; t; prev = t, t = t->_next) {
      if (t != task) continue;
      if (prev)
        prev->_next = t->_next;
      else
        head_ = t->_next;
      if (tail_ == t) tail_ = prev;
      out.push(t);
      return 1;
    }
    return 0;
  }

 private:
  ev_task* head_{nullptr};
  ev_task* tail_{nullptr};
};

/// Removes `task` (every task if null) from `queue` under `mutex`, then
/// hands each removed task to `f` with the lock released. Returns their number.
template <class Mutex, class F>
std::size_t remove_tasks(Mutex& mutex, TaskQueue& queue, ev_task* task, F f) {
  TaskQueue removed;
  std::size_t n;
  {
    std::lock_guard<Mutex> lock(mutex);
    n = queue.remove(task, removed);
  }
  while (ev_task* t = removed.pop()) f(t);
  return n;
}

/// Releases a task that will never run: self-owning tasks delete themselves.
inline void discard_task(ev_task* task) noexcept {
  if (task->_discard) task->_discard(task);
}

}  // namespace detail
}  // namespace ev
}  // namespace lely

#endif  // LELY_SRC_EV_TASK_QUEUE_HPP_
