// Executors run the callbacks of their nodes' subscriptions, timers, services
// and clients. They sleep on a condition variable until work arrives or a
// timer is due, honour callback groups (a mutually exclusive group runs one
// callback at a time), and stop when cancelled or when their context shuts down.
#ifndef RCLCPP__EXECUTOR_HPP_
#define RCLCPP__EXECUTOR_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/executor_options.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp
{

class Executor
{
public:
  using SharedPtr = std::shared_ptr<Executor>;

  explicit Executor(const rclcpp::ExecutorOptions & options = rclcpp::ExecutorOptions());
  virtual ~Executor();
  Executor(const Executor &) = delete;
  Executor & operator=(const Executor &) = delete;

  virtual void spin() = 0;

  /// Throws std::runtime_error when the node was already added to an executor.
  virtual void add_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify = true);
  virtual void remove_node(std::shared_ptr<rclcpp::Node> node_ptr, bool notify = true);

  /// Adds one callback group of a node: the executor runs that group's
  /// callbacks. Meant for a group created with
  /// automatically_add_to_executor_with_node false, which the executors
  /// spinning its node leave out. The executor keeps the group and the node
  /// weakly. Throws std::runtime_error when the group was already added to an
  /// executor, std::invalid_argument for a null group or node.
  virtual void add_callback_group(
    rclcpp::CallbackGroup::SharedPtr group_ptr,
    rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
    bool notify = true);

  /// Adds the node, runs work that is ready within timeout, removes the node.
  void spin_node_once(std::shared_ptr<rclcpp::Node> node,
    std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));
  void spin_node_some(std::shared_ptr<rclcpp::Node> node);

  /// Runs the work that is ready now, each ready entity once.
  virtual void spin_some(std::chrono::nanoseconds max_duration = std::chrono::nanoseconds(0));
  /// Runs work until none is left or max_duration passed.
  virtual void spin_all(std::chrono::nanoseconds max_duration);
  /// Waits up to timeout (negative: forever) for one unit of work and runs it.
  virtual void spin_once(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

  /// Spins until the future is ready, the timeout passes (negative: never) or
  /// the context shuts down.
  template<typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
  FutureReturnCode spin_until_future_complete(
    const FutureT & future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1))
  {
    return spin_until_complete_impl(
      [&future]() {return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;},
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  /// Makes spin() return soon.
  void cancel();

protected:
  struct AnyExecutable
  {
    std::shared_ptr<detail::Executable> entity;
    CallbackGroup::SharedPtr group;
    std::function<void()> work;
  };

  /// Takes the next ready work, waiting until the deadline; false when none.
  bool get_next_executable(
    AnyExecutable & out, std::chrono::steady_clock::time_point deadline);
  /// Runs it and frees its group.
  void execute_any_executable(AnyExecutable & any_exec);

  FutureReturnCode spin_until_complete_impl(
    const std::function<bool()> & is_complete, std::chrono::nanoseconds timeout);

  /// Marks the executor spinning; throws if it already is.
  class SpinGuard
  {
public:
    explicit SpinGuard(Executor & executor);
    ~SpinGuard();
private:
    Executor & executor_;
  };

  bool keep_spinning() const;

  rclcpp::Context::SharedPtr context_;
  std::atomic_bool spinning{false};

private:
  struct Candidate
  {
    std::shared_ptr<detail::Executable> entity;
    CallbackGroup::SharedPtr group;
  };

  std::vector<Candidate> collect();
  bool take_from(
    const std::vector<Candidate> & candidates, AnyExecutable & out,
    std::chrono::steady_clock::time_point & next_deadline);

  std::mutex nodes_mutex_;
  std::vector<std::weak_ptr<rclcpp::Node>> nodes_;
  struct AddedGroup
  {
    CallbackGroup::WeakPtr group;
    node_interfaces::NodeBaseInterface::WeakPtr node;
  };
  std::vector<AddedGroup> added_groups_;
  std::mutex take_mutex_;
  std::mutex wait_mutex_;
  std::condition_variable idle_cv_;
  bool waiter_present_ = false;
};

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTOR_HPP_
