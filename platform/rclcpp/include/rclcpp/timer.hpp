// Timers, driven by the executor that spins their node: the callback runs
// once per period (missed periods are skipped, not made up).
#ifndef RCLCPP__TIMER_HPP_
#define RCLCPP__TIMER_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "rclcpp/clock.hpp"
#include "rclcpp/detail/executable.hpp"

namespace rclcpp
{

namespace detail
{

/// `period` in nanoseconds, checked before it is converted: the conversion of
/// a period beyond what nanoseconds hold would overflow.
/// @throws std::invalid_argument "timer period cannot be negative" or "timer
///   period must be less than std::chrono::nanoseconds::max()".
/// @throws std::runtime_error when the conversion still comes out negative.
template<typename DurationRepT, typename DurationT>
std::chrono::nanoseconds timer_period_in_nanoseconds(
  std::chrono::duration<DurationRepT, DurationT> period)
{
  using Period = std::chrono::duration<DurationRepT, DurationT>;
  if (period < Period::zero()) {
    throw std::invalid_argument("timer period cannot be negative");
  }
  // Compared in floating point, one unit of the period's own type short of
  // the maximum, so that no rounding lets a period through whose conversion
  // then overflows.
  using DoubleNs = std::chrono::duration<double, std::nano>;
  constexpr DoubleNs limit = std::chrono::duration_cast<DoubleNs>(
    std::chrono::nanoseconds::max() - Period(1));
  if (std::chrono::duration_cast<DoubleNs>(period) > limit) {
    throw std::invalid_argument("timer period must be less than std::chrono::nanoseconds::max()");
  }
  const auto period_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period);
  if (period_ns < std::chrono::nanoseconds::zero()) {
    throw std::runtime_error("Casting timer period to nanoseconds resulted in integer overflow.");
  }
  return period_ns;
}

}  // namespace detail

class TimerBase : public detail::Executable
{
public:
  using SharedPtr = std::shared_ptr<TimerBase>;

  /// Throws std::invalid_argument for a negative period.
  explicit TimerBase(std::chrono::nanoseconds period);
  ~TimerBase() override = default;

  /// Stops the timer until reset().
  void cancel();
  bool is_canceled();
  /// Restarts the period from now (and un-cancels).
  void reset();
  /// Time until the next call (negative when overdue).
  std::chrono::nanoseconds time_until_trigger();
  bool is_ready();
  bool is_steady() const {return true;}

  virtual void execute_callback() = 0;

  std::function<void()> take_ready(TimePoint now) override;
  TimePoint next_deadline() const override;

private:
  const std::chrono::nanoseconds period_;
  mutable std::mutex mutex_;
  TimePoint next_call_;
  bool canceled_ = false;
};

template<typename FunctorT, typename ClockT = std::chrono::steady_clock>
class GenericTimer : public TimerBase
{
public:
  using SharedPtr = std::shared_ptr<GenericTimer<FunctorT, ClockT>>;

  GenericTimer(std::chrono::nanoseconds period, FunctorT && callback)
  : TimerBase(period), callback_(std::forward<FunctorT>(callback))
  {
    static_assert(
      std::is_invocable_v<FunctorT &> || std::is_invocable_v<FunctorT &, TimerBase &>,
      "timer callbacks take no argument or a TimerBase &");
  }

  void execute_callback() override
  {
    if constexpr (std::is_invocable_v<FunctorT &>) {
      callback_();
    } else {
      callback_(*this);
    }
  }

private:
  FunctorT callback_;
};

template<typename FunctorT>
class WallTimer : public GenericTimer<FunctorT, std::chrono::steady_clock>
{
public:
  using SharedPtr = std::shared_ptr<WallTimer<FunctorT>>;

  WallTimer(std::chrono::nanoseconds period, FunctorT && callback)
  : GenericTimer<FunctorT, std::chrono::steady_clock>(period, std::forward<FunctorT>(callback))
  {}
};

}  // namespace rclcpp

#endif  // RCLCPP__TIMER_HPP_
