// An executor spun on a thread of its own, and a stop that always ends it.
#pragma once

#include <chrono>
#include <future>
#include <thread>

#include <rclcpp/rclcpp.hpp>

namespace velmarin_can_bridge::test_support
{

/// Spins `executor` on a thread of its own until stopped or destroyed. A
/// cancel that comes before the spin has begun is lost, as in rclcpp: a stop
/// right after the start would wait forever. stop() cancels until the spin has
/// ended.
class BackgroundSpin
{
public:
  explicit BackgroundSpin(rclcpp::Executor & executor)
  : executor_(executor)
  {
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = std::thread([this, ended = std::move(ended)]() mutable {
          executor_.spin();
          ended.set_value();
        });
  }

  ~BackgroundSpin() {stop();}

  BackgroundSpin(const BackgroundSpin &) = delete;
  BackgroundSpin & operator=(const BackgroundSpin &) = delete;

  /// The thread that spins (for a multi-threaded executor, its first thread).
  std::thread::native_handle_type native_handle() {return thread_.native_handle();}

  void stop()
  {
    if (!thread_.joinable()) {
      return;
    }
    do {
      executor_.cancel();
    } while (ended_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready);
    thread_.join();
  }

private:
  rclcpp::Executor & executor_;
  std::future<void> ended_;
  std::thread thread_;
};

}  // namespace velmarin_can_bridge::test_support
