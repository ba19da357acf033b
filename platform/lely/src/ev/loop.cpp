// The event loop: a task queue with a count of outstanding work, run by the
// threads that call run(). Idle threads sleep on a condition variable.
#include <lely/ev/loop.hpp>
#include <lely/util/diag.h>

#include "ev/task_queue.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace {

using lely::ev::detail::TaskQueue;
using SteadyTime = std::chrono::steady_clock::time_point;

}  // namespace

// The loop is itself an executor. outstanding counts tasks between on_task_init() and
// on_task_fini(). While it is nonzero, an empty queue makes run() wait rather than stop.
struct ev_loop_t final : ev_exec_t {
  explicit ev_loop_t(ev_poll_t* poll_) : poll(poll_) {}

  ev_loop_t(const ev_loop_t&) = delete;
  ev_loop_t& operator=(const ev_loop_t&) = delete;

  ~ev_loop_t() {
    // Tasks still queued never run: the operations they complete (a read
    // cancelled by the context's shutdown, say) are lost with them.
    if (!queue.empty()) diag(DIAG_WARNING, 0, "ev_loop_fini() invoked with pending operations");
    while (ev_task* task = queue.pop()) lely::ev::detail::discard_task(task);
  }

  void on_task_init() noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    ++outstanding;
  }

  void on_task_fini() noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    // Waiters are woken only when the last outstanding task ends with nothing queued; each one
    // then finds outstanding at 0 and stops the loop.
    if (--outstanding == 0 && queue.empty() && waiters > 0) cv.notify_all();
  }

  bool dispatch(ev_task* task) noexcept override {
    // current is thread-local and set only inside run(). A task therefore runs inline only on a
    // thread already running a task of this loop; any other thread queues it.
    if (current == this) {
      run(task);
      return true;
    }
    post(task);
    return false;
  }

  void post(ev_task* task) noexcept override {
    // A task without an executor is bound to this loop, so code that reads task->exec later finds
    // it.
    if (!task->exec) task->exec = this;
    std::lock_guard<std::mutex> lock(mutex);
    queue.push(task);
    // Each queued task needs only one thread, so only one waiter is woken.
    if (waiters > 0) cv.notify_one();
  }

  void defer(ev_task* task) noexcept override { post(task); }

  // Removes the task, or every queued task when it is null, and discards each one without running
  // it.
  std::size_t abort(ev_task* task) noexcept override {
    return lely::ev::detail::remove_tasks(mutex, queue, task, lely::ev::detail::discard_task);
  }

  void run(ev_task* task) noexcept override {
    // The previous value is saved and restored so that a task run from inside another loop's task
    // leaves that outer loop's marker intact.
    ev_loop_t* saved = current;
    current = this;
    task->func(task);
    current = saved;
  }

  // Runs at most `max` tasks. Waits for tasks while `wait` is set, work is
  // outstanding and `deadline` (if any) has not passed.
  std::size_t run_tasks(std::size_t max, bool wait, std::optional<SteadyTime> deadline) {
    std::size_t n = 0;
    std::unique_lock<std::mutex> lock(mutex);
    while (n < max && !stopped) {
      ev_task* task = queue.pop();
      if (!task) {
        // A loop out of work stops, as if stop() had been called.
        if (outstanding == 0) {
          stopped = true;
          break;
        }
        if (!wait) break;
        ++waiters;
        if (deadline) {
          // A wakeup, spurious or not, goes back to the top of the loop. After a timeout, queued
          // work still runs and the call returns only once the queue is empty.
          bool timed_out = cv.wait_until(lock, *deadline) == std::cv_status::timeout;
          --waiters;
          if (timed_out && queue.empty()) break;
        } else {
          cv.wait(lock);
          --waiters;
        }
        continue;
      }
      // The lock is released while the task runs, so the task can post to this loop and other
      // threads can run tasks at the same time.
      lock.unlock();
      run(task);
      ++n;
      lock.lock();
    }
    return n;
  }

  // The loop stays stopped until restart() is called, even after every waiter has returned.
  void stop() noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    cv.notify_all();
  }

  ev_poll_t* const poll;
  mutable std::mutex mutex;
  std::condition_variable cv;
  TaskQueue queue;
  // This count is updated only under mutex, in on_task_init() and on_task_fini().
  std::size_t outstanding{0};
  // Counts threads blocked in cv, so post() and on_task_fini() skip notifying when nobody waits.
  std::size_t waiters{0};
  bool stopped{false};

  static thread_local ev_loop_t* current;
};

thread_local ev_loop_t* ev_loop_t::current = nullptr;

namespace lely {
namespace ev {

namespace {

// SIZE_MAX serves as "no limit" on the number of tasks run.
constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

std::optional<SteadyTime> deadline_after(std::chrono::nanoseconds d) {
  // A negative duration is clamped to zero. The deadline has then already passed, so the call runs
  // only what is queued and never waits.
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  return std::chrono::steady_clock::now() + d;
}

}  // namespace

Loop::Loop(ev_poll_t* poll, std::size_t /*npoll*/, bool /*poll_task*/) {
  try {
    loop_ = new ev_loop_t(poll);
  } catch (const std::bad_alloc&) {
    // Allocation failure is reported with ENOMEM.
    util::throw_errc("Loop", ENOMEM);
  }
}

Loop::Loop(Loop&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}

Loop& Loop::operator=(Loop&& other) noexcept {
  // After the swap, other owns this object's former loop and deletes it in its destructor.
  std::swap(loop_, other.loop_);
  return *this;
}

Loop::~Loop() { delete loop_; }

Poll Loop::get_poll() const noexcept { return Poll(loop_->poll); }

Executor Loop::get_executor() const noexcept { return Executor(loop_); }

void Loop::stop() noexcept { loop_->stop(); }

bool Loop::stopped() const noexcept {
  std::lock_guard<std::mutex> lock(loop_->mutex);
  return loop_->stopped;
}

// Needed after stop(), and after the loop stopped on its own for lack of outstanding work, before
// run() will execute tasks again.
void Loop::restart() noexcept {
  std::lock_guard<std::mutex> lock(loop_->mutex);
  loop_->stopped = false;
}

std::size_t Loop::run() { return loop_->run_tasks(kUnlimited, true, std::nullopt); }

std::size_t Loop::run(std::error_code& ec) noexcept {
  // The error code is always cleared; failures are not reported through it.
  ec.clear();
  return run();
}

std::size_t Loop::run_one() { return loop_->run_tasks(1, true, std::nullopt); }

std::size_t Loop::run_one(std::error_code& ec) noexcept {
  ec.clear();
  return run_one();
}

// Runs only what is queued now; it never waits, even while work is outstanding.
std::size_t Loop::poll() { return loop_->run_tasks(kUnlimited, false, std::nullopt); }

std::size_t Loop::poll(std::error_code& ec) noexcept {
  ec.clear();
  return poll();
}

std::size_t Loop::poll_one() { return loop_->run_tasks(1, false, std::nullopt); }

std::size_t Loop::poll_one(std::error_code& ec) noexcept {
  ec.clear();
  return poll_one();
}

std::size_t Loop::run_for_(std::chrono::nanoseconds d) {
  return loop_->run_tasks(kUnlimited, true, deadline_after(d));
}

std::size_t Loop::run_one_for_(std::chrono::nanoseconds d) {
  return loop_->run_tasks(1, true, deadline_after(d));
}

}  // namespace ev
}  // namespace lely
