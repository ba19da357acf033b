/*
 * A process-wide generation counter. notify bumps it and wakes every waiter, and wait_until
 * returns once the counter differs from the value seen or the deadline passes.
 */
#include "rclcpp/detail/activity.hpp"

namespace rclcpp
{
namespace detail
{

Activity & Activity::instance()
{
  static Activity activity;
  return activity;
}

void Activity::notify()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

uint64_t Activity::generation()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

void Activity::wait_until(uint64_t seen, std::chrono::steady_clock::time_point deadline)
{
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers spurious wake-ups and a notify that came between reading the generation
  // and starting to wait.
  changed_.wait_until(lock, deadline, [&] {return generation_ != seen;});
}

}  // namespace detail
}  // namespace rclcpp
