/*
 * TimerBase keeps one deadline on the steady clock and lets executors ask whether it has passed,
 * how long remains, and take the due callback. Both canceled_ and next_call_ are read and written
 * only under mutex_, so cancel, reset and the queries can come from any thread. take_ready is the
 * one step that moves the deadline forward, by whole periods in the original phase. reset starts a
 * new phase from now, then wakes the executors so they recompute their deadline.
 */
#include "rclcpp/timer.hpp"

#include <stdexcept>

#include "rclcpp/detail/activity.hpp"

namespace rclcpp
{

namespace
{

/// `from` + `period`, or the last time point when that lies beyond it: a
/// period of centuries means "never", not a deadline wrapped into the past.
detail::Executable::TimePoint saturating_after(
  detail::Executable::TimePoint from, std::chrono::nanoseconds period)
{
  using TimePoint = detail::Executable::TimePoint;
  // The test subtracts before it adds, so it cannot overflow: with `from` an hour short of the
  // maximum and a period of one day, the result is TimePoint::max(), not a wrapped value.
  if (from.time_since_epoch() > TimePoint::max().time_since_epoch() - period) {
    return TimePoint::max();
  }
  return from + period;
}

}  // namespace

TimerBase::TimerBase(std::chrono::nanoseconds period)
: period_(period)
{
  // A zero period is allowed: the first deadline is the construction time, so the timer is ready
  // at once.
  if (period < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("timer period cannot be negative");
  }
  next_call_ = saturating_after(std::chrono::steady_clock::now(), period_);
}

void TimerBase::cancel()
{
  std::lock_guard<std::mutex> lock(mutex_);
  canceled_ = true;
}

bool TimerBase::is_canceled()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_;
}

void TimerBase::reset()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    canceled_ = false;
    next_call_ = saturating_after(std::chrono::steady_clock::now(), period_);
  }
  // The notify comes after the lock is released, so an executor woken here can read the new
  // deadline without blocking on mutex_.
  detail::Activity::instance().notify();  // executors recompute their deadline
}

std::chrono::nanoseconds TimerBase::time_until_trigger()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (canceled_) {
    // A canceled timer reports the largest duration, so it never becomes an executor's nearest
    // deadline.
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
    next_call_ - std::chrono::steady_clock::now());
}

bool TimerBase::is_ready()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return !canceled_ && std::chrono::steady_clock::now() >= next_call_;
}

std::function<void()> TimerBase::take_ready(TimePoint now)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (canceled_ || now < next_call_) {
      return {};
    }
    next_call_ = saturating_after(next_call_, period_);
    // Example: period 10 ms, deadline 100, now 135; the deadline moves to 110, which is still not
    // after now; behind is 25, so 25/10+1 = 3 periods are added and the deadline becomes 140.
    if (next_call_ <= now) {
      // Behind by more than a period: skip the missed calls, keep the phase.
      const auto behind = now - next_call_;
      const auto periods = period_.count() > 0 ? behind / period_ + 1 : 1;
      next_call_ += period_ * periods;
      // With a zero period, adding periods leaves the deadline where it was, so it is set to now
      // and the timer is ready again on the next check.
      if (period_.count() == 0) {
        next_call_ = now;
      }
    }
  }
  // The function captures `this`, so the timer must outlive it.
  return [this]() {execute_callback();};
}

TimerBase::TimePoint TimerBase::next_deadline() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_ ? TimePoint::max() : next_call_;
}

}  // namespace rclcpp
