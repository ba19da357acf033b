// Tasks holding a C++ callable.
#ifndef LELY_EV_TASK_HPP_
#define LELY_EV_TASK_HPP_

#include <lely/ev/exec.h>

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace lely {
namespace ev {

namespace detail {

/// A task that runs a callable once, then deletes itself.
template <class F, class... Args>
class TaskWrapper : public ev_task {
 public:
  template <class G, class... A>
  TaskWrapper(ev_exec_t* exec, G&& g, A&&... args)
      : ev_task EV_TASK_INIT(exec, &TaskWrapper::invoke),
        func_(std::forward<G>(g)),
        args_(std::forward<A>(args)...) {
    _discard = &TaskWrapper::discard;
  }

  TaskWrapper(const TaskWrapper&) = delete;
  TaskWrapper& operator=(const TaskWrapper&) = delete;

 private:
  static void invoke(ev_task* task) noexcept {
    auto self = static_cast<TaskWrapper*>(task);
    std::apply(std::move(self->func_), std::move(self->args_));
    delete self;
  }

  static void discard(ev_task* task) noexcept { delete static_cast<TaskWrapper*>(task); }

  F func_;
  std::tuple<Args...> args_;
};

}  // namespace detail

/**
 * Creates a task that invokes `f(args...)` once and then deletes itself. The
 * task must be submitted exactly once. The callable must not throw: an
 * exception escaping from it ends the program, as for every task.
 */
template <class F, class... Args>
inline ev_task* make_task_wrapper(ev_exec_t* exec, F&& f, Args&&... args) {
  return new detail::TaskWrapper<typename std::decay<F>::type, typename std::decay<Args>::type...>(
      exec, std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace ev
}  // namespace lely

#endif  // LELY_EV_TASK_HPP_
