#ifndef RCLCPP__EXECUTORS__MULTI_THREADED_EXECUTOR_HPP_
#define RCLCPP__EXECUTORS__MULTI_THREADED_EXECUTOR_HPP_

#include <chrono>
#include <memory>

#include "rclcpp/executor.hpp"

namespace rclcpp
{
namespace executors
{

/// Runs callbacks on number_of_threads threads (the caller of spin() and the
/// rest started by it; all joined before spin() returns). An exception thrown
/// by a callback ends the process (std::terminate), as in rclcpp.
class MultiThreadedExecutor : public rclcpp::Executor
{
public:
  using SharedPtr = std::shared_ptr<MultiThreadedExecutor>;

  /// number_of_threads 0: as many as the hardware has, at least 2.
  explicit MultiThreadedExecutor(
    const rclcpp::ExecutorOptions & options = rclcpp::ExecutorOptions(),
    size_t number_of_threads = 0,
    bool yield_before_execute = false,
    std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));
  ~MultiThreadedExecutor() override;

  void spin() override;
  size_t get_number_of_threads();

private:
  void run(size_t this_thread_number);

  size_t number_of_threads_;
  bool yield_before_execute_;
  std::chrono::nanoseconds next_exec_timeout_;
};

}  // namespace executors
}  // namespace rclcpp

#endif  // RCLCPP__EXECUTORS__MULTI_THREADED_EXECUTOR_HPP_
