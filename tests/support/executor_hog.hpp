// Timers that hold threads of an executor until released: with as many as
// the executor has threads, nothing else that executor spins can run, as
// when every thread is busy with a long operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <vector>

#include <rclcpp/rclcpp.hpp>

namespace velmarin_can_bridge::test_support
{

class ExecutorHog
{
public:
  /// A node with `threads` timers in a reentrant group; add it to the
  /// executor to be held.
  explicit ExecutorHog(std::size_t threads)
  : node_(std::make_shared<rclcpp::Node>("executor_hog")),
    group_(node_->create_callback_group(rclcpp::CallbackGroupType::Reentrant)),
    released_(release_.get_future().share())
  {
    for (std::size_t i = 0; i < threads; ++i) {
      // A held callback may still be leaving when the hog is gone: it keeps
      // what it uses.
      timers_.push_back(node_->create_wall_timer(std::chrono::milliseconds(1),
        [held = held_, released = released_] {
          ++*held;
          released.wait();
        }, group_));
    }
  }
  ~ExecutorHog() {release();}

  ExecutorHog(const ExecutorHog &) = delete;
  ExecutorHog & operator=(const ExecutorHog &) = delete;

  rclcpp::Node::SharedPtr node() const {return node_;}
  /// Threads held so far.
  std::size_t held() const {return held_->load();}
  /// Lets the held callbacks return; no timer fires after it.
  void release()
  {
    if (!released_flag_.exchange(true)) {
      for (auto & timer : timers_) {
        timer->cancel();
      }
      release_.set_value();
    }
  }

private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::CallbackGroup::SharedPtr group_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<bool> released_flag_{false};
  std::shared_ptr<std::atomic<std::size_t>> held_ =
    std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<rclcpp::TimerBase::SharedPtr> timers_;
};

}  // namespace velmarin_can_bridge::test_support
