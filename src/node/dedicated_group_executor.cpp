/*
 * Runs the callback groups handed to add() on an rclcpp executor that one dedicated thread spins,
 * with at least one executor thread. start() launches the spin thread once and passes the reason
 * of any exception the spin ends with to the failure handler. stop(), which the destructor also
 * calls, cancels the executor until the spin has ended and then joins the thread.
 */
#include "velmarin_can_bridge/node/dedicated_group_executor.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace velmarin_can_bridge
{
namespace
{

rclcpp::ExecutorOptions options_on(const rclcpp::Context::SharedPtr & context)
{
  rclcpp::ExecutorOptions options;
  options.context = context;
  return options;
}

}  // namespace

// A thread count of 0 is raised to 1.
DedicatedGroupExecutor::DedicatedGroupExecutor(
  const rclcpp::Context::SharedPtr & context, std::size_t threads)
: executor_(options_on(context), std::max<std::size_t>(threads, 1))
{
}

DedicatedGroupExecutor::~DedicatedGroupExecutor()
{
  stop();
}

void DedicatedGroupExecutor::add(
  const rclcpp::CallbackGroup::SharedPtr & group,
  const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr & node)
{
  executor_.add_callback_group(group, node);
}

void DedicatedGroupExecutor::start(FailureHandler on_failure)
{
  // A second start while the thread runs is ignored. After stop() has joined the thread, start()
  // can run again.
  if (thread_.joinable()) {
    return;
  }
  std::promise<void> finished;
  // The future lets stop() see that the spin thread has finished. The promise is moved into the
  // thread.
  finished_ = finished.get_future();
  thread_ = std::thread(
    [this, on_failure = std::move(on_failure), finished = std::move(finished)]() mutable {
      std::string reason;
      try {
        executor_.spin();
      } catch (const std::exception & error) {
        reason = error.what();
      } catch (...) {
        reason = "unknown exception";
      }
      // A spin that returns normally after cancel calls no handler. The promise is set only after
      // the handler has run, so stop() also waits for the handler.
      if (!reason.empty() && on_failure) {
        on_failure(reason);
      }
      finished.set_value();
    });
}

void DedicatedGroupExecutor::stop()
{
  if (!thread_.joinable()) {
    return;
  }
  // A cancel that comes before the spin has begun is lost: cancel until the
  // spin has ended.
  do {
    // Each pass cancels and then waits up to 5 ms for the spin to end.
    executor_.cancel();
  } while (finished_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready);
  thread_.join();
}

}  // namespace velmarin_can_bridge
