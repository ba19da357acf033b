// What an executor runs: a subscription, timer, service or client, seen
// through one small interface. Internal to the client library.
#ifndef RCLCPP__DETAIL__EXECUTABLE_HPP_
#define RCLCPP__DETAIL__EXECUTABLE_HPP_

#include <chrono>
#include <functional>

namespace rclcpp
{
namespace detail
{

/// Kinds, in the order in which an executor looks for ready work.
enum class ExecutableKind
{
  Timer = 0,
  Subscription = 1,
  Service = 2,
  Client = 3,
};

class Executable
{
public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Executable() = default;

  /// Takes one unit of ready work (a queued message, request or response, or
  /// a due timer tick) and returns what runs it; empty when nothing is ready.
  /// Thread-safe; two callers never take the same unit.
  virtual std::function<void()> take_ready(TimePoint now) = 0;

  /// When this becomes ready without outside activity (a timer's next tick).
  virtual TimePoint next_deadline() const {return TimePoint::max();}
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__EXECUTABLE_HPP_
