// The timer wrapper, and the system timer: expirations come from the poll
// instance's deadline thread; wait completions are posted to their executors.
#include <lely/io2/sys/clock.hpp>
#include <lely/io2/sys/timer.hpp>

#include "io2/clock_impl.hpp"
#include "io2/poll_impl.hpp"
#include "io2/queued_wait_timer.hpp"
#include "io2/timer_impl.hpp"

#include <chrono>
#include <mutex>
#include <new>
#include <utility>

namespace lely {
namespace io {
namespace detail {

using ev::detail::TaskQueue;
using std::chrono::nanoseconds;

// Waits, cancellation and shutdown come from QueuedWaitTimer; the deadline thread of the poll
// instance calls expire(), which counts expirations and completes the queued waits.
class SystemTimer final : public QueuedWaitTimer, public Expirable {
 public:
  SystemTimer(io_poll_t* poll, ev_exec_t* exec, clockid_t clockid)
      : QueuedWaitTimer(poll->ctx, exec),
        poll_(poll),
        clock_(clockid == CLOCK_REALTIME ? IO_CLOCK_REALTIME : IO_CLOCK_MONOTONIC) {
    // The timer joins the context only once whole; if the context has already shut down, it shuts
    // itself down so each wait is cancelled at once.
    if (!ctx_->insert(this)) shutdown();
  }

  ~SystemTimer() override {
    {
      // A disarmed timer is never rescheduled by an expiration under way.
      std::lock_guard<std::mutex> lock(mutex_);
      armed_ = false;
    }
    // Disarming first keeps an expire() under way from rescheduling; this call then waits until
    // that expire() has returned, so it no longer touches the object before the remaining waits
    // are cancelled and the timer leaves the context.
    poll_->timers.unschedule_and_wait(*this);
    cancel(nullptr);
    ctx_->remove(this);
  }

  io_clock_t* get_clock() const noexcept override { return clock_; }

  // The overrun is the count of expirations beyond one that were delivered to the last completed
  // wait.
  int getoverrun() const noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    return overrun_;
  }

  std::pair<duration, duration> gettime() const noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    return gettime_locked();
  }

  std::pair<duration, duration> settime(bool absolute, duration expiry, duration period,
                                        std::error_code& ec) noexcept override {
    if (expiry < nanoseconds::zero() || period < nanoseconds::zero()) {
      ec = util::make_error_code(EINVAL);
      return {};
    }
    nanoseconds clock_now{};
    // For an absolute expiry the clock is read first, outside the lock; a failed read returns its
    // error with a zero pair.
    if (absolute && (clock_now = clock_->gettime(ec), ec)) return {};
    ec.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    auto old = gettime_locked();
    // Expirations not yet delivered to a wait are dropped by any new setting.
    expirations_ = 0;
    period_ = period;
    // A zero expiry disarms; the period is still stored and reported by gettime().
    if (expiry == nanoseconds::zero()) {
      armed_ = false;
      poll_->timers.unschedule(*this);
      return old;
    }
    auto now = std::chrono::steady_clock::now();
    // The deadline is kept on the steady clock. Absolute: the distance from the clock's present
    // time is added, e.g. expiry 100 s with the clock at 97 s gives steady now + 3 s. An expiry
    // already past gives a past deadline, which the deadline thread expires at once.
    deadline_ = absolute ? now + (expiry - clock_now) : now + expiry;
    armed_ = true;
    poll_->timers.schedule(*this, deadline_);
    return old;
  }

  void submit(io_timer_wait& wait) noexcept override {
    ev_task* task = &wait.task;
    std::unique_lock<std::mutex> lock;
    if (!admit(task, lock)) return;
    // Pending expirations complete the wait at once, e.g. 3 pending give overrun 2; otherwise the
    // wait queues until expire().
    if (expirations_ > 0) {
      overrun_ = expirations_ - 1;
      expirations_ = 0;
      const int overrun = overrun_;
      lock.unlock();
      complete_wait(task, overrun, 0);
    } else {
      waits_.push(task);
    }
  }

  // The deadline thread calls this when the timer is due.
  void expire(SteadyTime now) noexcept override {
    TaskQueue ready;
    int result = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A stale call does nothing: the timer was disarmed, or re-armed with a later deadline.
      if (!armed_ || now < deadline_) return;
      int count = 1;
      if (period_ > nanoseconds::zero()) {
        // Every whole period since the deadline counts, capped at 2^20 extra. E.g. deadline 10 ms,
        // period 4 ms, now 19 ms: missed 2, count 3, next deadline 22 ms.
        auto missed = (now - deadline_) / period_;
        count += static_cast<int>(std::min<decltype(missed)>(missed, 1 << 20));
        deadline_ += period_ * count;
        poll_->timers.schedule(*this, deadline_);
      } else {
        // A one-shot timer disarms after its single expiration.
        armed_ = false;
      }
      expirations_ += count;
      // With no waits queued, expirations accumulate until the next submit() or settime().
      if (waits_.empty()) return;
      // Every queued wait gets the same overrun; they are moved out under the lock and completed
      // after it is released.
      result = overrun_ = expirations_ - 1;
      expirations_ = 0;
      waits_.remove(nullptr, ready);
    }
    while (ev_task* t = ready.pop()) complete_wait(t, result, 0);
  }

 private:
  std::pair<nanoseconds, nanoseconds> gettime_locked() const {
    // A disarmed timer reports zero and its period; otherwise the time left, clamped at zero once
    // the deadline has passed.
    if (!armed_) return {nanoseconds::zero(), period_};
    auto left = deadline_ - std::chrono::steady_clock::now();
    if (left < nanoseconds::zero()) left = nanoseconds::zero();
    return {std::chrono::duration_cast<nanoseconds>(left), period_};
  }

  io_poll_t* const poll_;
  // Read for the present time of absolute settings and returned by get_clock().
  io_clock_t* const clock_;

  bool armed_{false};
  SteadyTime deadline_{};
  nanoseconds period_{0};
  // Expirations not yet delivered to a wait.
  int expirations_{0};
  // The overrun last delivered, as returned by getoverrun().
  int overrun_{0};
};

}  // namespace detail

namespace {

io_dev_t* dev_of(io_timer_t* timer) noexcept { return timer; }

}  // namespace

// The Device part sees the same object as a device, so cancel and abort of Device reach the
// timer's queue of waits.
TimerBase::TimerBase(io_timer_t* timer_) noexcept
    : Device(timer_ ? dev_of(timer_) : nullptr), timer(timer_) {}

Clock TimerBase::get_clock() const noexcept { return Clock(timer->get_clock()); }

int TimerBase::getoverrun(std::error_code& ec) const noexcept {
  ec.clear();
  return timer->getoverrun();
}

int TimerBase::getoverrun() const {
  std::error_code ec;
  return getoverrun(ec);
}

std::pair<TimerBase::duration, TimerBase::duration> TimerBase::gettime(
    std::error_code& ec) const noexcept {
  ec.clear();
  return timer->gettime();
}

std::pair<TimerBase::duration, TimerBase::duration> TimerBase::gettime() const {
  std::error_code ec;
  return gettime(ec);
}

std::pair<TimerBase::duration, TimerBase::duration> TimerBase::settime(
    const duration& expiry, const duration& period, std::error_code& ec) noexcept {
  // Relative: expiry counts from now; zero disarms.
  return timer->settime(false, expiry, period, ec);
}

std::pair<TimerBase::duration, TimerBase::duration> TimerBase::settime(const duration& expiry,
                                                                      const duration& period) {
  std::error_code ec;
  auto old = settime(expiry, period, ec);
  if (ec) throw std::system_error(ec, "settime");
  return old;
}

std::pair<TimerBase::duration, TimerBase::duration> TimerBase::settime(
    const time_point& expiry, const duration& period, std::error_code& ec) noexcept {
  // The expiry is a time of the timer's clock, passed as its duration since that clock's epoch.
  return timer->settime(true, expiry.time_since_epoch(), period, ec);
}

std::pair<TimerBase::duration, TimerBase::duration> TimerBase::settime(const time_point& expiry,
                                                                      const duration& period) {
  std::error_code ec;
  auto old = settime(expiry, period, ec);
  if (ec) throw std::system_error(ec, "settime");
  return old;
}

void TimerBase::submit_wait(io_timer_wait& wait) noexcept { timer->submit(wait); }

// The future resolves with the overrun on success, or with the error number on failure, e.g.
// ECANCELED after cancel or shutdown.
ev::Future<int, int> TimerBase::async_wait(ev_exec_t* exec) {
  ev::Promise<int, int> promise;
  auto future = promise.get_future();
  submit_wait(exec, [promise](int overrun, std::error_code ec) mutable {
    if (ec)
      promise.set(util::failure(ec.value()));
    else
      promise.set(util::success(overrun));
  });
  return future;
}

Timer::Timer(io_poll_t* poll, ev_exec_t* exec, clockid_t clockid) : TimerBase(nullptr) {
  // Only the monotonic and real-time clocks are accepted; a null poll or executor also gives
  // EINVAL.
  if (!poll || !exec || (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME))
    util::throw_errc("Timer", EINVAL);
  try {
    timer = new detail::SystemTimer(poll, exec, clockid);
  } catch (const std::bad_alloc&) {
    util::throw_errc("Timer", ENOMEM);
  }
  // dev points to the same object, so the Device operations reach it.
  dev = timer;
}

// Both handles move, so the moved-from timer holds neither.
Timer::Timer(Timer&& other) noexcept : TimerBase(std::exchange(other.timer, nullptr)) {
  other.dev = nullptr;
}

Timer& Timer::operator=(Timer&& other) noexcept {
  std::swap(timer, other.timer);
  std::swap(dev, other.dev);
  return *this;
}

// Deleting runs ~SystemTimer, which waits out any expiration under way and cancels the remaining
// waits.
Timer::~Timer() { delete timer; }

}  // namespace io
}  // namespace lely
