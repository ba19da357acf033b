// Process-wide initialisation, shut-down and signal handling.
#ifndef RCLCPP__UTILITIES_HPP_
#define RCLCPP__UTILITIES_HPP_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/init_options.hpp"

namespace rclcpp
{

enum class SignalHandlerOptions
{
  /// SIGINT and SIGTERM.
  All,
  SigInt,
  SigTerm,
  None,
};

/// Initialises the global context with the ROS arguments of argv and installs
/// the signal handlers; a signal then shuts the global context down.
void init(
  int argc,
  char const * const * argv,
  const InitOptions & init_options = InitOptions(),
  SignalHandlerOptions signal_handler_options = SignalHandlerOptions::All);

bool install_signal_handlers(SignalHandlerOptions signal_handler_options = SignalHandlerOptions::All);
bool signal_handlers_installed();
SignalHandlerOptions get_current_signal_handler_options();
bool uninstall_signal_handlers();

/// Like init; returns the arguments that are not ROS arguments.
std::vector<std::string> init_and_remove_ros_arguments(
  int argc, char const * const * argv, const InitOptions & init_options = InitOptions());

/// The arguments that are not ROS arguments (argv[0] included).
std::vector<std::string> remove_ros_arguments(int argc, char const * const * argv);

/// Whether the context (default: the global one) is valid.
bool ok(rclcpp::Context::SharedPtr context = nullptr);

/// Shuts the context (default: the global one) down; harmless when repeated.
bool shutdown(
  rclcpp::Context::SharedPtr context = nullptr,
  const std::string & reason = "user called rclcpp::shutdown()");

void on_shutdown(std::function<void()> callback, rclcpp::Context::SharedPtr context = nullptr);

/// Sleeps; false if the context was shut down meanwhile.
bool sleep_for(
  const std::chrono::nanoseconds & nanoseconds, rclcpp::Context::SharedPtr context = nullptr);

}  // namespace rclcpp

#endif  // RCLCPP__UTILITIES_HPP_
