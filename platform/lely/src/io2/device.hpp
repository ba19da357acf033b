// The implementation side of I/O devices and the context that shuts them down.
#ifndef LELY_SRC_IO2_DEVICE_HPP_
#define LELY_SRC_IO2_DEVICE_HPP_

#include <lely/ev/exec.h>
#include <lely/io2/ctx.hpp>

#include "ev/task_queue.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

/// A device of a context: it can cancel its operations and be shut down.
struct io_dev_t {
  io_dev_t() = default;
  io_dev_t(const io_dev_t&) = delete;
  io_dev_t& operator=(const io_dev_t&) = delete;
  virtual ~io_dev_t() = default;

  virtual io_ctx_t* get_ctx() const noexcept = 0;
  virtual ev_exec_t* get_exec() const noexcept = 0;
  /// Completes the pending operation of `task` (all if null) with ECANCELED.
  virtual std::size_t cancel(ev_task* task) noexcept = 0;
  /// Removes the pending operation of `task` (all if null) without completing it.
  virtual std::size_t abort(ev_task* task) noexcept = 0;
  /// Cancels every pending operation, and every later one, for good.
  virtual void shutdown() noexcept = 0;
};

struct io_ctx_t {
  /// Adds a device. Returns false if the context is already shut down (the
  /// device is still added, and must consider itself shut down).
  bool insert(io_dev_t* dev);
  void remove(io_dev_t* dev) noexcept;
  void shutdown() noexcept;

 private:
  std::mutex mutex_;
  std::vector<io_dev_t*> devices_;
  bool shut_down_{false};
};

namespace lely {
namespace io {
namespace detail {

/// Posts the completion task of an operation that began with on_task_init().
inline void complete_task(ev_task* task) noexcept {
  ev_exec_t* exec = task->exec;
  exec->post(task);
  exec->on_task_fini();
}

/// Ends an operation that began with on_task_init() without running its task.
inline void drop_task(ev_task* task) noexcept {
  ev_exec_t* exec = task->exec;
  ev::detail::discard_task(task);
  exec->on_task_fini();
}

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_IO2_DEVICE_HPP_
