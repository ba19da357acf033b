// Callback groups of a node served by an executor and threads of their own,
// apart from the executor that spins the node.
//
// For callbacks that must not wait behind long work of the node's other
// callbacks: the groups are created with automatically_add_to_executor_with_node
// false, so the node's executor leaves them to this one.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <rclcpp/rclcpp.hpp>

namespace velmarin_can_bridge
{

class DedicatedGroupExecutor
{
public:
  /// Told the text of an exception that ended the executor's spin.
  using FailureHandler = std::function<void (const std::string & reason)>;

  /// `threads` threads (at least 1) on the given context.
  DedicatedGroupExecutor(const rclcpp::Context::SharedPtr & context, std::size_t threads);
  /// stop().
  ~DedicatedGroupExecutor();

  DedicatedGroupExecutor(const DedicatedGroupExecutor &) = delete;
  DedicatedGroupExecutor & operator=(const DedicatedGroupExecutor &) = delete;

  /// Before start(). Throws as rclcpp's Executor::add_callback_group does.
  void add(
    const rclcpp::CallbackGroup::SharedPtr & group,
    const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr & node);
  /// Starts spinning; the spin ends on stop() or when the context shuts down.
  void start(FailureHandler on_failure);
  /// Ends the spin and joins its threads; no callback of the groups runs
  /// after it returns. Idempotent; must not be called from such a callback.
  void stop();

private:
  rclcpp::executors::MultiThreadedExecutor executor_;
  std::future<void> finished_;
  std::thread thread_;
};

}  // namespace velmarin_can_bridge
