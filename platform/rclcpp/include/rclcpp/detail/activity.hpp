// Wakes waiting executors when work may have arrived (a message, request or
// response was queued, a timer was reset, a group became free, a context shut
// down). Internal to the client library.
#ifndef RCLCPP__DETAIL__ACTIVITY_HPP_
#define RCLCPP__DETAIL__ACTIVITY_HPP_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace rclcpp
{
namespace detail
{

class Activity
{
public:
  static Activity & instance();

  /// Marks new activity and wakes every waiter.
  void notify();

  /// The current generation; work observed after reading it is covered.
  uint64_t generation();

  /// Waits until the generation differs from seen, or the deadline passes.
  void wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline);

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__ACTIVITY_HPP_
