// The abstract task executor.
#ifndef LELY_EV_EXEC_H_
#define LELY_EV_EXEC_H_

#include <lely/ev/task.h>

#include <cstddef>

/**
 * An abstract task executor. An executor runs the tasks submitted to it, in
 * the order of submission, on the thread(s) that run it. Every member may be
 * called from any thread.
 *
 * Outstanding work: an I/O operation that will complete by submitting a task
 * to an executor calls on_task_init() when it starts and on_task_fini() after
 * it has submitted its task, so that an event loop does not consider itself
 * idle while the operation is pending.
 */
struct ev_exec_t {
  /// Counts one more unit of outstanding work.
  virtual void on_task_init() noexcept = 0;
  /// Ends one unit of outstanding work started by on_task_init().
  virtual void on_task_fini() noexcept = 0;
  /// Runs `task` at once if called from a thread running this executor,
  /// else submits it as post() does. Returns true if the task has run.
  virtual bool dispatch(ev_task* task) noexcept = 0;
  /// Submits `task` for execution; never runs it on the calling thread.
  virtual void post(ev_task* task) noexcept = 0;
  /// As post(); a hint that the task continues the current one.
  virtual void defer(ev_task* task) noexcept = 0;
  /// Removes `task` (all tasks if null) from the queue without running it.
  /// Returns the number of tasks removed.
  virtual std::size_t abort(ev_task* task) noexcept = 0;
  /// Runs `task` on the calling thread as if by the executor.
  virtual void run(ev_task* task) noexcept = 0;

 protected:
  ~ev_exec_t() = default;
};

#endif  // LELY_EV_EXEC_H_
