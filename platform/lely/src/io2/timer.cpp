// The system timer: expirations come from the poll instance's deadline
// thread; wait completions are posted to their executors.
#include <lely/io2/sys/timer.hpp>

#include "io2/device.hpp"
#include "io2/poll_impl.hpp"

#include <chrono>
#include <mutex>
#include <new>
#include <utility>

namespace {

using lely::ev::detail::TaskQueue;
using lely::io::detail::SteadyTime;
using std::chrono::nanoseconds;

nanoseconds clock_now(clockid_t clockid) {
  timespec ts{};
  clock_gettime(clockid, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

void complete_wait(ev_task* task, int result, int errc) noexcept {
  io_timer_wait* wait = io_timer_wait_from_task(task);
  wait->r.result = result;
  wait->r.errc = errc;
  lely::io::detail::complete_task(task);
}

}  // namespace

struct io_timer_t final : io_dev_t, lely::io::detail::Expirable {
  io_timer_t(io_poll_t* poll_, ev_exec_t* exec_, clockid_t clockid_)
      : poll(poll_), exec(exec_), clockid(clockid_) {
    shut_down = !poll->ctx->insert(this);
  }

  ~io_timer_t() override {
    {
      // A disarmed timer is never rescheduled by an expiration under way.
      std::lock_guard<std::mutex> lock(mutex);
      armed = false;
    }
    poll->timers.unschedule_and_wait(*this);
    cancel(nullptr);
    poll->ctx->remove(this);
  }

  io_ctx_t* get_ctx() const noexcept override { return poll->ctx; }
  ev_exec_t* get_exec() const noexcept override { return exec; }

  std::size_t cancel(ev_task* task) noexcept override {
    return lely::ev::detail::remove_tasks(mutex, waits, task,
                                          [](ev_task* t) { complete_wait(t, -1, ECANCELED); });
  }

  std::size_t abort(ev_task* task) noexcept override {
    return lely::ev::detail::remove_tasks(mutex, waits, task, lely::io::detail::drop_task);
  }

  void shutdown() noexcept override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      shut_down = true;
    }
    cancel(nullptr);
  }

  void submit(io_timer_wait& wait) noexcept {
    ev_task* task = &wait.task;
    if (!task->exec) task->exec = exec;
    task->exec->on_task_init();
    std::unique_lock<std::mutex> lock(mutex);
    if (shut_down) {
      lock.unlock();
      complete_wait(task, -1, ECANCELED);
    } else if (expirations > 0) {
      overrun = expirations - 1;
      expirations = 0;
      lock.unlock();
      complete_wait(task, overrun, 0);
    } else {
      waits.push(task);
    }
  }

  // The deadline thread calls this when the timer is due.
  void expire(SteadyTime now) noexcept override {
    TaskQueue ready;
    int result = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!armed || now < deadline) return;
      int count = 1;
      if (period > nanoseconds::zero()) {
        auto missed = (now - deadline) / period;
        count += static_cast<int>(std::min<decltype(missed)>(missed, 1 << 20));
        deadline += period * count;
        poll->timers.schedule(*this, deadline);
      } else {
        armed = false;
      }
      expirations += count;
      if (waits.empty()) return;
      result = overrun = expirations - 1;
      expirations = 0;
      waits.remove(nullptr, ready);
    }
    while (ev_task* t = ready.pop()) complete_wait(t, result, 0);
  }

  std::pair<nanoseconds, nanoseconds> gettime_locked() const {
    if (!armed) return {nanoseconds::zero(), period};
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < nanoseconds::zero()) left = nanoseconds::zero();
    return {std::chrono::duration_cast<nanoseconds>(left), period};
  }

  std::pair<nanoseconds, nanoseconds> settime(bool absolute, nanoseconds expiry,
                                              nanoseconds new_period, std::error_code& ec) {
    if (expiry < nanoseconds::zero() || new_period < nanoseconds::zero()) {
      ec = lely::util::make_error_code(EINVAL);
      return {};
    }
    ec.clear();
    std::lock_guard<std::mutex> lock(mutex);
    auto old = gettime_locked();
    expirations = 0;
    period = new_period;
    if (expiry == nanoseconds::zero()) {
      armed = false;
      poll->timers.unschedule(*this);
      return old;
    }
    auto now = std::chrono::steady_clock::now();
    deadline = absolute ? now + (expiry - clock_now(clockid)) : now + expiry;
    armed = true;
    poll->timers.schedule(*this, deadline);
    return old;
  }

  io_poll_t* const poll;
  ev_exec_t* const exec;
  const clockid_t clockid;

  mutable std::mutex mutex;
  TaskQueue waits;
  bool shut_down{false};
  bool armed{false};
  SteadyTime deadline{};
  nanoseconds period{0};
  int expirations{0};
  int overrun{0};
};

namespace lely {
namespace io {

namespace {

io_dev_t* dev_of(io_timer_t* timer) noexcept { return timer; }

}  // namespace

TimerBase::TimerBase(io_timer_t* timer_) noexcept : Device(timer_ ? dev_of(timer_) : nullptr), timer(timer_) {}

Clock TimerBase::get_clock() const noexcept { return Clock(timer->clockid); }

int TimerBase::getoverrun(std::error_code& ec) const noexcept {
  ec.clear();
  std::lock_guard<std::mutex> lock(timer->mutex);
  return timer->overrun;
}

int TimerBase::getoverrun() const {
  std::error_code ec;
  return getoverrun(ec);
}

std::pair<TimerBase::duration, TimerBase::duration> TimerBase::gettime(
    std::error_code& ec) const noexcept {
  ec.clear();
  std::lock_guard<std::mutex> lock(timer->mutex);
  return timer->gettime_locked();
}

std::pair<TimerBase::duration, TimerBase::duration> TimerBase::gettime() const {
  std::error_code ec;
  return gettime(ec);
}

std::pair<TimerBase::duration, TimerBase::duration> TimerBase::settime(
    const duration& expiry, const duration& period, std::error_code& ec) noexcept {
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
  if (!poll || !exec || (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME))
    util::throw_errc("Timer", EINVAL);
  try {
    timer = new io_timer_t(poll, exec, clockid);
  } catch (const std::bad_alloc&) {
    util::throw_errc("Timer", ENOMEM);
  }
  dev = timer;
}

Timer::Timer(Timer&& other) noexcept : TimerBase(std::exchange(other.timer, nullptr)) {
  other.dev = nullptr;
}

Timer& Timer::operator=(Timer&& other) noexcept {
  std::swap(timer, other.timer);
  std::swap(dev, other.dev);
  return *this;
}

Timer::~Timer() { delete timer; }

}  // namespace io
}  // namespace lely
