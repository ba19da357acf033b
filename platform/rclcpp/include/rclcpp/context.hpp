// The state of one initialisation of the client library: its command line
// arguments, whether it is still valid, and what runs when it shuts down.
#ifndef RCLCPP__CONTEXT_HPP_
#define RCLCPP__CONTEXT_HPP_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "rclcpp/init_options.hpp"

namespace rclcpp
{

namespace detail
{
struct RosArguments;
}  // namespace detail

/// Thrown when init is called on a context that is still valid.
class ContextAlreadyInitialized : public std::runtime_error
{
public:
  ContextAlreadyInitialized()
  : std::runtime_error("context is already initialized") {}
};

class OnShutdownCallbackHandle
{
  friend class Context;

public:
  using OnShutdownCallbackType = std::function<void()>;

private:
  std::weak_ptr<OnShutdownCallbackType> callback;
};

class Context : public std::enable_shared_from_this<Context>
{
public:
  using SharedPtr = std::shared_ptr<Context>;
  using WeakPtr = std::weak_ptr<Context>;
  using OnShutdownCallback = OnShutdownCallbackHandle::OnShutdownCallbackType;

  Context();
  virtual ~Context();
  Context(const Context &) = delete;
  Context & operator=(const Context &) = delete;

  /// Parses the ROS arguments of argv (throws on bad ones) and makes the context valid.
  virtual void init(
    int argc, char const * const * argv, const rclcpp::InitOptions & init_options = InitOptions());

  bool is_valid() const;
  const rclcpp::InitOptions & get_init_options() const;
  rclcpp::InitOptions get_init_options();
  size_t get_domain_id() const;
  std::string shutdown_reason() const;

  /// Shuts down once: runs the on-shutdown callbacks and wakes sleepers and
  /// executors. False when the context was not valid (e.g. already shut down).
  virtual bool shutdown(const std::string & reason);

  virtual OnShutdownCallback on_shutdown(OnShutdownCallback callback);
  virtual OnShutdownCallbackHandle add_on_shutdown_callback(OnShutdownCallback callback);
  virtual bool remove_on_shutdown_callback(const OnShutdownCallbackHandle & callback_handle);
  std::vector<OnShutdownCallback> get_on_shutdown_callbacks() const;

  /// Sleeps; false if interrupted by shutdown or interrupt_all_sleep_for.
  bool sleep_for(const std::chrono::nanoseconds & nanoseconds);
  void interrupt_all_sleep_for();

  /// The parsed process-wide arguments (stand-in internal).
  std::shared_ptr<const detail::RosArguments> global_arguments() const;

private:
  mutable std::mutex mutex_;
  bool valid_ = false;
  InitOptions init_options_;
  std::string shutdown_reason_;
  std::shared_ptr<const detail::RosArguments> global_arguments_;
  std::vector<std::shared_ptr<OnShutdownCallback>> on_shutdown_callbacks_;
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
  uint64_t sleep_generation_ = 0;
};

}  // namespace rclcpp

#endif  // RCLCPP__CONTEXT_HPP_
