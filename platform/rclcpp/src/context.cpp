/*
 * Lifecycle of a Context. init validates argv, parses the ROS arguments, checks the DDS
 * environment, marks the context valid and registers it for the signal handler. shutdown
 * invalidates it, runs and drops the on-shutdown callbacks, and wakes sleep_for callers and
 * Activity waiters. mutex_ guards validity, options, reason, arguments and callbacks. sleep_mutex_
 * and a generation counter serve sleep_for on their own, so interrupting sleeps does not touch the
 * main state.
 */
#include "rclcpp/context.hpp"

#include <algorithm>

#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/detail/activity.hpp"
#include "rclcpp/detail/logging_backend.hpp"
#include "rclcpp/exceptions.hpp"
#include "context_registry.hpp"
#include "dds_transport.hpp"
#include "ros_arguments.hpp"

namespace rclcpp
{

Context::Context() = default;

Context::~Context() = default;

void Context::init(int argc, char const * const * argv, const InitOptions & init_options)
{
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    // argv is only read when argc is positive; argc 0 gives an empty argument list even with a
    // null argv.
    if (argv == nullptr || argv[i] == nullptr) {
      throw exceptions::RCLInvalidROSArgsError("argv must hold argc non-null arguments");
    }
    args.emplace_back(argv[i]);
  }
  std::shared_ptr<detail::RosArguments> parsed;
  try {
    parsed = std::make_shared<detail::RosArguments>(detail::parse_ros_arguments(args));
  } catch (const exceptions::RCLInvalidROSArgsError & error) {
    // As rclcpp reports what rcl_init returned.
    throw exceptions::RCLInvalidROSArgsError(
      std::string("failed to initialize rcl: ") + error.what());
  }
  // An unknown ROS argument throws before the context is changed.
  if (!parsed->unknown_ros_args.empty()) {
    throw exceptions::UnknownROSArgsError(std::move(parsed->unknown_ros_args));
  }
  try {
    detail::dds::check_environment();
  } catch (const std::invalid_argument & error) {
    throw exceptions::RCLError(std::string("failed to initialize rcl: ") + error.what());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked only after parsing, so a bad argv on an initialised context reports the argument
    // error rather than ContextAlreadyInitialized.
    if (valid_) {
      throw ContextAlreadyInitialized();
    }
    valid_ = true;
    init_options_ = init_options;
    shutdown_reason_.clear();
    global_arguments_ = parsed;
  }
  if (init_options.auto_initialize_logging()) {
    for (const auto & rule : parsed->log_levels) {
      detail::logging::set_logger_level(rule.logger, rule.severity);
    }
  }
  // shared_from_this requires that a shared_ptr already owns this Context.
  detail::register_context(shared_from_this());
}

bool Context::is_valid() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

const InitOptions & Context::get_init_options() const
{
  return init_options_;
}

InitOptions Context::get_init_options()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return init_options_;
}

size_t Context::get_domain_id() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return init_options_.get_domain_id();
}

std::string Context::shutdown_reason() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_reason_;
}

bool Context::shutdown(const std::string & reason)
{
  std::vector<std::shared_ptr<OnShutdownCallback>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated shutdown returns false and runs no callbacks.
    if (!valid_) {
      return false;
    }
    valid_ = false;
    shutdown_reason_ = reason;
    // Each callback runs once; a later init starts without them.
    callbacks.swap(on_shutdown_callbacks_);
  }
  // Callbacks run outside the lock, so they may call back into the context, for example to read
  // the reason; callbacks added now go to the fresh list and do not run.
  for (const auto & callback : callbacks) {
    (*callback)();
  }
  interrupt_all_sleep_for();
  detail::Activity::instance().notify();
  return true;
}

Context::OnShutdownCallback Context::on_shutdown(OnShutdownCallback callback)
{
  add_on_shutdown_callback(callback);
  return callback;
}

OnShutdownCallbackHandle Context::add_on_shutdown_callback(OnShutdownCallback callback)
{
  // Stored behind a shared_ptr so the handle can hold a weak reference and removal can match by
  // pointer identity.
  auto stored = std::make_shared<OnShutdownCallback>(std::move(callback));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_shutdown_callbacks_.push_back(stored);
  }
  OnShutdownCallbackHandle handle;
  handle.callback = stored;
  return handle;
}

bool Context::remove_on_shutdown_callback(const OnShutdownCallbackHandle & callback_handle)
{
  auto target = callback_handle.callback.lock();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(on_shutdown_callbacks_.begin(), on_shutdown_callbacks_.end(), target);
  // Fails for a handle whose callback was already removed or already ran, since its stored
  // function is then gone.
  if (!target || it == on_shutdown_callbacks_.end()) {
    return false;
  }
  on_shutdown_callbacks_.erase(it);
  return true;
}

std::vector<Context::OnShutdownCallback> Context::get_on_shutdown_callbacks() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<OnShutdownCallback> out;
  for (const auto & callback : on_shutdown_callbacks_) {
    out.push_back(*callback);
  }
  return out;
}

bool Context::sleep_for(const std::chrono::nanoseconds & nanoseconds)
{
  const auto deadline = std::chrono::steady_clock::now() + nanoseconds;
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  // The generation is captured under sleep_mutex_; interrupt_all_sleep_for bumps it, which ends
  // every sleep begun before.
  const uint64_t seen = sleep_generation_;
  sleep_cv_.wait_until(lock, deadline, [&] {return sleep_generation_ != seen;});
  // True only for a full sleep that ends with the context still valid; an interrupted sleep
  // returns false even if the context is valid.
  return sleep_generation_ == seen && is_valid();
}

void Context::interrupt_all_sleep_for()
{
  {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    ++sleep_generation_;
  }
  sleep_cv_.notify_all();
}

std::shared_ptr<const detail::RosArguments> Context::global_arguments() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return global_arguments_;
}

namespace contexts
{

DefaultContext::SharedPtr get_global_default_context()
{
  // Created on first use and shared for the rest of the process.
  static DefaultContext::SharedPtr context = std::make_shared<DefaultContext>();
  return context;
}

}  // namespace contexts
}  // namespace rclcpp
