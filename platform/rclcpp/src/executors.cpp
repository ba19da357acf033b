// The single- and multi-threaded executors, and the spin helpers.
#include "rclcpp/executors.hpp"

#include <thread>

namespace rclcpp
{
namespace executors
{

SingleThreadedExecutor::SingleThreadedExecutor(const ExecutorOptions & options)
: Executor(options) {}

SingleThreadedExecutor::~SingleThreadedExecutor() = default;

// Each pass waits without a deadline for one executable and runs it on the calling thread, until
// cancel or context shutdown.
void SingleThreadedExecutor::spin()
{
  SpinGuard guard(*this);
  while (keep_spinning()) {
    AnyExecutable any_exec;
    if (get_next_executable(any_exec, std::chrono::steady_clock::time_point::max())) {
      execute_any_executable(any_exec);
    }
  }
}

MultiThreadedExecutor::MultiThreadedExecutor(
  const ExecutorOptions & options, size_t number_of_threads, bool yield_before_execute,
  std::chrono::nanoseconds timeout)
: Executor(options),
  number_of_threads_(number_of_threads),
  yield_before_execute_(yield_before_execute),
  next_exec_timeout_(timeout)
{
  if (number_of_threads_ == 0) {
    // Zero means one thread per hardware thread, but never fewer than two, even when
    // hardware_concurrency reports 0.
    number_of_threads_ = std::max<size_t>(std::thread::hardware_concurrency(), 2);
  }
}

MultiThreadedExecutor::~MultiThreadedExecutor() = default;

size_t MultiThreadedExecutor::get_number_of_threads() {return number_of_threads_;}

void MultiThreadedExecutor::spin()
{
  SpinGuard guard(*this);
  // As in rclcpp: an exception that leaves a callback ends the process, as it
  // leaves a std::thread, or unwinds past the joinable threads below.
  std::vector<std::thread> threads;
  // The calling thread acts as worker 0, so only number_of_threads_ - 1 extra threads are started,
  // and they are joined once its own run returns.
  threads.reserve(number_of_threads_ - 1);
  for (size_t i = 1; i < number_of_threads_; ++i) {
    threads.emplace_back(&MultiThreadedExecutor::run, this, i);
  }
  run(0);
  for (auto & thread : threads) {
    thread.join();
  }
}

void MultiThreadedExecutor::run(size_t)
{
  while (keep_spinning()) {
    AnyExecutable any_exec;
    // A negative timeout makes every wait unbounded; otherwise a timed-out wait just loops and
    // checks keep_spinning again.
    const auto deadline = next_exec_timeout_ < std::chrono::nanoseconds::zero() ?
      std::chrono::steady_clock::time_point::max() :
      std::chrono::steady_clock::now() + next_exec_timeout_;
    if (!get_next_executable(any_exec, deadline)) {
      continue;
    }
    if (yield_before_execute_) {
      std::this_thread::yield();
    }
    execute_any_executable(any_exec);
  }
}

}  // namespace executors

void spin_some(Node::SharedPtr node_ptr)
{
  executors::SingleThreadedExecutor executor;
  executor.spin_node_some(node_ptr);
}

void spin(Node::SharedPtr node_ptr)
{
  executors::SingleThreadedExecutor executor;
  // Blocks until cancel or context shutdown; if spin throws, remove_node is skipped and the
  // executor's destructor clears the node's flag instead.
  executor.add_node(node_ptr);
  executor.spin();
  executor.remove_node(node_ptr);
}

}  // namespace rclcpp
