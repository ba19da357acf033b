// The abstract timer and its wait operations.
#ifndef LELY_IO2_TIMER_HPP_
#define LELY_IO2_TIMER_HPP_

#include <lely/ev/future.hpp>
#include <lely/io2/clock.hpp>
#include <lely/io2/dev.hpp>

#include <cstddef>
#include <functional>
#include <system_error>
#include <type_traits>
#include <utility>

/// The implementation of a timer.
struct io_timer_t;

/**
 * A wait operation of a timer. When it completes, its task is posted to the
 * task's executor (the timer's executor if none) with `r` filled in.
 */
struct io_timer_wait {
  ev_task task;
  struct {
    /// The expiration overrun count (expirations - 1), or -1 on error.
    int result;
    /// The error number if `result` is -1 (ECANCELED when canceled).
    int errc;
  } r;
};

/// The static initializer of an #io_timer_wait.
#define IO_TIMER_WAIT_INIT(exec, func) \
  { EV_TASK_INIT(exec, func), { 0, 0 } }

/// The wait operation whose task is `task`.
inline io_timer_wait* io_timer_wait_from_task(ev_task* task) noexcept {
  return reinterpret_cast<io_timer_wait*>(task);
}

namespace lely {
namespace io {

namespace detail {

/// A wait operation that calls `f(overrun, ec)` once, then deletes itself.
template <class F>
class TimerWaitWrapper : public io_timer_wait {
 public:
  TimerWaitWrapper(ev_exec_t* exec, F&& f)
      : io_timer_wait IO_TIMER_WAIT_INIT(exec, &TimerWaitWrapper::invoke),
        func_(std::forward<F>(f)) {
    task._discard = &TimerWaitWrapper::discard;
  }

 private:
  static void invoke(ev_task* task) noexcept {
    auto self = static_cast<TimerWaitWrapper*>(io_timer_wait_from_task(task));
    std::error_code ec;
    if (self->r.result == -1) ec = util::make_error_code(self->r.errc);
    std::move(self->func_)(self->r.result, ec);
    delete self;
  }

  static void discard(ev_task* task) noexcept {
    delete static_cast<TimerWaitWrapper*>(io_timer_wait_from_task(task));
  }

  typename std::decay<F>::type func_;
};

}  // namespace detail

/// A wait operation owned by the caller, calling `void(int overrun,
/// std::error_code ec)` on completion or cancellation. It must stay alive
/// while submitted.
class TimerWait : public io_timer_wait {
 public:
  using Signature = void(int, std::error_code);

  template <class F>
  TimerWait(ev_exec_t* exec, F&& f)
      : io_timer_wait IO_TIMER_WAIT_INIT(exec, &TimerWait::invoke), func_(std::forward<F>(f)) {}

  template <class F>
  explicit TimerWait(F&& f) : TimerWait(nullptr, std::forward<F>(f)) {}

  TimerWait(const TimerWait&) = delete;
  TimerWait& operator=(const TimerWait&) = delete;

  operator ev_task&() & noexcept { return task; }

  ev::Executor get_executor() const noexcept { return ev::Executor(task.exec); }

 private:
  static void invoke(ev_task* task) noexcept {
    auto self = static_cast<TimerWait*>(io_timer_wait_from_task(task));
    if (!self->func_) return;
    std::error_code ec;
    if (self->r.result == -1) ec = util::make_error_code(self->r.errc);
    self->func_(self->r.result, ec);
  }

  std::function<Signature> func_;
};

/**
 * A reference to a timer (a wrapper around `io_timer_t*`).
 *
 * A timer counts its expirations. A wait completes at the first expiration
 * after it was submitted, or at once if the timer has expired since the last
 * completed wait or the last settime(); every pending wait completes then,
 * with the overrun count (expirations - 1). Arming or disarming the timer
 * resets the count and leaves pending waits pending.
 */
class TimerBase : public Device {
 public:
  using duration = Clock::duration;
  using time_point = Clock::time_point;

  explicit TimerBase(io_timer_t* timer_) noexcept;

  operator io_timer_t*() const noexcept { return timer; }

  /// The clock of the timer.
  Clock get_clock() const noexcept;

  /// The overrun count of the last expiration handed to a wait.
  int getoverrun(std::error_code& ec) const noexcept;
  int getoverrun() const;

  /// The time until the next expiration (zero if disarmed) and the period.
  std::pair<duration, duration> gettime(std::error_code& ec) const noexcept;
  std::pair<duration, duration> gettime() const;

  /**
   * Arms the timer to expire after `expiry` (disarms it if zero), then every
   * `period` (once if zero). Returns the previous gettime() value.
   *
   * @throws std::system_error ("settime: ...") for a negative time.
   */
  std::pair<duration, duration> settime(const duration& expiry, const duration& period,
                                        std::error_code& ec) noexcept;
  std::pair<duration, duration> settime(const duration& expiry, const duration& period = {});

  /// Arms the timer to expire at the absolute time `expiry` of its clock.
  std::pair<duration, duration> settime(const time_point& expiry, const duration& period,
                                        std::error_code& ec) noexcept;
  std::pair<duration, duration> settime(const time_point& expiry, const duration& period = {});

  /// Submits a wait operation.
  void submit_wait(io_timer_wait& wait) noexcept;

  /// Submits a wait that calls `f(int overrun, std::error_code ec)` on `exec`
  /// (the timer's executor if null).
  template <class F>
  void submit_wait(ev_exec_t* exec, F&& f) {
    submit_wait(*new detail::TimerWaitWrapper<F>(exec, std::forward<F>(f)));
  }

  template <class F>
  typename std::enable_if<!std::is_base_of<io_timer_wait, typename std::decay<F>::type>::value>::type
  submit_wait(F&& f) {
    submit_wait(nullptr, std::forward<F>(f));
  }

  /// Cancels a pending wait: it completes with std::errc::operation_canceled.
  bool cancel_wait(io_timer_wait& wait) noexcept { return cancel(wait.task); }

  /// Removes a pending wait without completing it.
  bool abort_wait(io_timer_wait& wait) noexcept { return abort(wait.task); }

  /// Submits a wait and returns a future holding the overrun count or the
  /// error number. The future becomes ready on `exec` (the timer's executor if null).
  ev::Future<int, int> async_wait(ev_exec_t* exec = nullptr);

 protected:
  io_timer_t* timer{nullptr};
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_TIMER_HPP_
