// Sleeping at a fixed rate in a loop.
#ifndef RCLCPP__RATE_HPP_
#define RCLCPP__RATE_HPP_

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace rclcpp
{

template<class Clock = std::chrono::high_resolution_clock>
class GenericRate
{
public:
  using SharedPtr = std::shared_ptr<GenericRate<Clock>>;

  /// rate in Hz; throws std::invalid_argument when not positive.
  explicit GenericRate(double rate)
  : GenericRate(period_from_rate(rate)) {}

  explicit GenericRate(std::chrono::nanoseconds period)
  : period_(period), last_interval_(Clock::now()) {}

  /// Sleeps until one period after the previous call; false when the loop
  /// was already late.
  bool sleep()
  {
    auto now = Clock::now();
    auto next_interval = last_interval_ + period_;
    if (now < last_interval_) {
      next_interval = now + period_;  // the clock went backwards
    }
    auto time_to_sleep = next_interval - now;
    last_interval_ += period_;
    if (time_to_sleep <= std::chrono::seconds(0)) {
      if (now > next_interval + period_) {
        last_interval_ = now;
      }
      return false;
    }
    std::this_thread::sleep_for(time_to_sleep);
    return true;
  }

  bool is_steady() const {return Clock::is_steady;}
  void reset() {last_interval_ = Clock::now();}
  std::chrono::nanoseconds period() const {return period_;}

private:
  static std::chrono::nanoseconds period_from_rate(double rate)
  {
    if (!(rate > 0.0)) {
      throw std::invalid_argument("rate must be greater than 0");
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  }

  std::chrono::nanoseconds period_;
  typename Clock::time_point last_interval_;
};

using Rate = GenericRate<std::chrono::system_clock>;
using WallRate = GenericRate<std::chrono::steady_clock>;

}  // namespace rclcpp

#endif  // RCLCPP__RATE_HPP_
