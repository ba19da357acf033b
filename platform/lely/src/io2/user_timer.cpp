// The user-defined timer: its clock is set by the user, and setting it (or
// arming the timer at a time already reached) is what lets it expire.
#include <lely/io2/user/timer.hpp>

#include "io2/clock_impl.hpp"
#include "io2/queued_wait_timer.hpp"
#include "io2/timer_impl.hpp"

#include <lely/util/chrono.hpp>

#include <mutex>
#include <new>
#include <utility>

namespace lely {
namespace io {
namespace detail {
namespace {

using ev::detail::TaskQueue;
using std::chrono::nanoseconds;

class UserClockTimer final : public QueuedWaitTimer, public io_clock_t {
 public:
  using duration = nanoseconds;

  UserClockTimer(io_ctx_t* ctx, ev_exec_t* exec, io_user_timer_setnext_t* func, void* arg)
      : QueuedWaitTimer(ctx, exec), io_clock_t(CLOCK_MONOTONIC), func_(func), arg_(arg) {
    if (!ctx_->insert(this)) shutdown();
  }

  ~UserClockTimer() override {
    ctx_->remove(this);
    cancel(nullptr);
  }

  // -- io_timer_t --------------------------------------------------------------

  io_clock_t* get_clock() const noexcept override {
    return const_cast<UserClockTimer*>(this);
  }

  int getoverrun() const noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    return overrun_;
  }

  std::pair<duration, duration> gettime() const noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_setting();
  }

  std::pair<duration, duration> settime(bool absolute, duration expiry, duration period,
                                        std::error_code& ec) noexcept override {
    if (expiry < nanoseconds::zero() || period < nanoseconds::zero()) {
      ec = util::make_error_code(EINVAL);
      return {};
    }
    ec.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    if (expiry != nanoseconds::zero() && !absolute) expiry += now_;
    auto old = current_setting();
    expiry_ = expiry;
    period_ = period;
    overrun_ = 0;
    update(lock);
    return old;
  }

  void submit(io_timer_wait& wait) noexcept override {
    ev_task* task = &wait.task;
    std::unique_lock<std::mutex> lock;
    if (!admit(task, lock)) return;
    waits_.push(task);
    update(lock);
  }

  // -- io_clock_t ----------------------------------------------------------------

  duration getres(std::error_code& ec) const noexcept override {
    ec.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    return now_ - previous_;
  }

  duration gettime(std::error_code& ec) const noexcept override {
    ec.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  void settime(duration t, std::error_code& ec) noexcept override {
    ec.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    previous_ = now_;
    now_ = t;
    update(lock);
  }

 private:
  std::pair<duration, duration> current_setting() const noexcept {
    return {expiry_ == nanoseconds::zero() ? expiry_ : expiry_ - now_, period_};
  }

  // Expires the timer if its time has come, reports a changed next expiration
  // and completes the waits of the expiration. Releases the lock.
  void update(std::unique_lock<std::mutex>& lock) noexcept {
    TaskQueue ready;
    if (expiry_ != nanoseconds::zero() && expiry_ <= now_) {
      if (period_ != nanoseconds::zero()) {
        // An expiration exactly at the clock's time is reported with an
        // overrun of -1 and stays due until the clock moves on, as in the
        // library this stands in for.
        overrun_ = -1;
        while (expiry_ < now_) {
          expiry_ += period_;
          ++overrun_;
        }
      } else {
        expiry_ = nanoseconds::zero();
        overrun_ = 0;
      }
      waits_.remove(nullptr, ready);
    }
    const bool changed = next_ != expiry_;
    next_ = expiry_;
    const timespec next = util::to_timespec(next_);
    const int overrun = overrun_;
    lock.unlock();
    if (changed && func_) func_(&next, arg_);
    while (ev_task* t = ready.pop()) complete_wait(t, overrun, 0);
  }

  io_user_timer_setnext_t* const func_;
  void* const arg_;

  nanoseconds now_{0};
  nanoseconds previous_{0};
  // The time of the next expiration on the clock (zero: disarmed).
  nanoseconds expiry_{0};
  nanoseconds period_{0};
  // The expiration last reported to func_.
  nanoseconds next_{0};
  int overrun_{0};
};

}  // namespace
}  // namespace detail

UserTimer::UserTimer(io_ctx_t* ctx, ev_exec_t* exec, io_user_timer_setnext_t* func, void* arg)
    : TimerBase(nullptr) {
  if (!ctx || !exec) util::throw_errc("UserTimer", EINVAL);
  try {
    timer = new detail::UserClockTimer(ctx, exec, func, arg);
  } catch (const std::bad_alloc&) {
    util::throw_errc("UserTimer", ENOMEM);
  }
  dev = timer;
}

UserTimer::UserTimer(UserTimer&& other) noexcept
    : TimerBase(std::exchange(other.timer, nullptr)) {
  other.dev = nullptr;
}

UserTimer& UserTimer::operator=(UserTimer&& other) noexcept {
  std::swap(timer, other.timer);
  std::swap(dev, other.dev);
  return *this;
}

UserTimer::~UserTimer() { delete timer; }

}  // namespace io
}  // namespace lely
