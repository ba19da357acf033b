// A task: a function to be run by an executor, linked into the executor's
// queue without an allocation of its own.
#ifndef LELY_EV_TASK_H_
#define LELY_EV_TASK_H_

struct ev_exec_t;
struct ev_task;

/// The function run by a task. It must not throw.
typedef void ev_task_func(ev_task* task);

/// A task submitted to an executor. The executor owns the task only while it
/// is queued; the submitter keeps it alive until its function has run.
struct ev_task {
  /// The executor to which the task is (to be) submitted.
  ev_exec_t* exec;
  /// The function to run; it receives this task.
  ev_task_func* func;
  /// Queue link, owned by the executor or device holding the task.
  ev_task* _next;
  /**
   * Releases the task without running it, when the executor that holds it is
   * destroyed first. Null for tasks owned by the caller; set by the
   * self-deleting wrappers of the C++ interface.
   */
  ev_task_func* _discard;
};

/// The static initializer of an #ev_task.
#define EV_TASK_INIT(exec, func) \
  { (exec), (func), nullptr, nullptr }

#endif  // LELY_EV_TASK_H_
