// The C++ interface of the abstract task executor.
#ifndef LELY_EV_EXEC_HPP_
#define LELY_EV_EXEC_HPP_

#include <lely/ev/exec.h>
#include <lely/ev/task.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace lely {
namespace ev {

/// A reference to an abstract task executor (a wrapper around `ev_exec_t*`).
class Executor {
 public:
  Executor(ev_exec_t* exec) noexcept : exec_(exec) {}

  operator ev_exec_t*() const noexcept { return exec_; }

  void on_task_init() noexcept { exec_->on_task_init(); }
  void on_task_fini() noexcept { exec_->on_task_fini(); }

  /// Runs `task` now when called on a thread running this executor, else posts it.
  bool dispatch(ev_task& task) noexcept { return exec_->dispatch(&task); }

  /// Runs `f(args...)` now when called on a thread running this executor,
  /// else posts it. Returns true if it has run.
  template <class F, class... Args>
  typename std::enable_if<!std::is_base_of<ev_task, typename std::decay<F>::type>::value,
                          bool>::type
  dispatch(F&& f, Args&&... args) {
    return exec_->dispatch(
        make_task_wrapper(exec_, std::forward<F>(f), std::forward<Args>(args)...));
  }

  /// Submits `task`; it runs later on a thread running the executor.
  void post(ev_task& task) noexcept { exec_->post(&task); }

  /// Submits `f(args...)`; it runs later on a thread running the executor.
  template <class F, class... Args>
  typename std::enable_if<!std::is_base_of<ev_task, typename std::decay<F>::type>::value>::type
  post(F&& f, Args&&... args) {
    exec_->post(make_task_wrapper(exec_, std::forward<F>(f), std::forward<Args>(args)...));
  }

  void defer(ev_task& task) noexcept { exec_->defer(&task); }

  template <class F, class... Args>
  typename std::enable_if<!std::is_base_of<ev_task, typename std::decay<F>::type>::value>::type
  defer(F&& f, Args&&... args) {
    exec_->defer(make_task_wrapper(exec_, std::forward<F>(f), std::forward<Args>(args)...));
  }

  /// Removes `task` from the queue if it has not run yet.
  bool abort(ev_task& task) noexcept { return exec_->abort(&task) != 0; }

  void run(ev_task& task) noexcept { exec_->run(&task); }

 protected:
  ev_exec_t* exec_{nullptr};
};

}  // namespace ev
}  // namespace lely

#endif  // LELY_EV_EXEC_HPP_
