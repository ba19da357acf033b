// The event loop: a task queue run by the threads that call run().
#ifndef LELY_EV_LOOP_HPP_
#define LELY_EV_LOOP_HPP_

#include <lely/ev/exec.hpp>
#include <lely/ev/future.hpp>
#include <lely/ev/poll.hpp>

#include <chrono>
#include <cstddef>
#include <system_error>

/// The implementation of an event loop.
struct ev_loop_t;

namespace lely {
namespace ev {

/**
 * A polling event loop. Its executor (get_executor()) queues tasks; the
 * threads that call run() and its relatives run them, in order. A thread
 * with nothing to run sleeps until a task is posted; it never spins.
 *
 * The loop counts outstanding work: queued tasks, and the pending I/O
 * operations (CAN reads, timer waits) whose completion will be posted to its
 * executor. run() returns once no work is outstanding, or once the loop is
 * stopped.
 *
 * Stopping is sticky: after stop(), every run function returns at once
 * (tasks stay queued, and posting remains possible) until restart(). A run
 * function that finds no work outstanding stops the loop the same way.
 */
class Loop {
 public:
  /**
   * Creates a loop. `poll` is the poll instance whose I/O completes on this
   * loop (it must outlive the loop); `npoll` is the largest number of threads
   * that may wait for I/O at the same time, `poll_task` whether the loop
   * queues a task for waiting. Both are accepted for compatibility: I/O of
   * this implementation completes by posting tasks, so no thread polls.
   *
   * @throws std::system_error ("Loop: ...") if the loop cannot be created.
   */
  explicit Loop(ev_poll_t* poll = nullptr, std::size_t npoll = 1, bool poll_task = false);

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  Loop(Loop&& other) noexcept;
  Loop& operator=(Loop&& other) noexcept;

  /// Destroys the loop. Queued tasks that never ran are released without
  /// running. No thread may be running the loop.
  ~Loop();

  operator ev_loop_t*() const noexcept { return loop_; }

  /// The poll instance given to the constructor.
  Poll get_poll() const noexcept;

  /// The executor that queues tasks on this loop.
  Executor get_executor() const noexcept;

  /// Stops the loop: running threads return after their current task.
  void stop() noexcept;

  /// Whether the loop is stopped.
  bool stopped() const noexcept;

  /// Clears the stopped state.
  void restart() noexcept;

  /**
   * Runs tasks until the loop is stopped or no work is outstanding, waiting
   * for tasks while work is outstanding. Returns the number of tasks run.
   */
  std::size_t run();
  std::size_t run(std::error_code& ec) noexcept;

  /// As run(), but returns at the latest at `t` (on any clock).
  template <class Clock, class Duration>
  std::size_t run_until(const std::chrono::time_point<Clock, Duration>& t) {
    return run_for(t - Clock::now());
  }

  /// As run(), but returns at the latest after `d`.
  template <class Rep, class Period>
  std::size_t run_for(const std::chrono::duration<Rep, Period>& d) {
    return run_for_(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }

  /// Runs at most one task, waiting for it while work is outstanding and the
  /// loop is not stopped. Returns the number of tasks run (0 or 1).
  std::size_t run_one();
  std::size_t run_one(std::error_code& ec) noexcept;

  /// As run_one(), but waits at most `d`.
  template <class Rep, class Period>
  std::size_t run_one_for(const std::chrono::duration<Rep, Period>& d) {
    return run_one_for_(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }

  /// Runs the tasks that are ready, without waiting. Returns their number.
  std::size_t poll();
  std::size_t poll(std::error_code& ec) noexcept;

  /// Runs at most one ready task, without waiting.
  std::size_t poll_one();
  std::size_t poll_one(std::error_code& ec) noexcept;

 private:
  std::size_t run_for_(std::chrono::nanoseconds d);
  std::size_t run_one_for_(std::chrono::nanoseconds d);

  ev_loop_t* loop_{nullptr};
};

}  // namespace ev
}  // namespace lely

#endif  // LELY_EV_LOOP_HPP_
