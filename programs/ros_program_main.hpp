// The frame of a bridge program's main: rclcpp::init, the program, and
// rclcpp::shutdown, with the exit code that the run scripts and tests read.
#ifndef VELMARIN_PROGRAMS_ROS_PROGRAM_MAIN_HPP_
#define VELMARIN_PROGRAMS_ROS_PROGRAM_MAIN_HPP_

#include <exception>
#include <string>

#include <rclcpp/rclcpp.hpp>

namespace velmarin_can_bridge::programs
{

inline constexpr const char * kShutdownReason = "user called rclcpp::shutdown()";

/// Runs `program` between rclcpp::init and rclcpp::shutdown and returns the
/// exit code. An exception out of either ends with 1 on the one line that
/// `log_fatal` writes; a command line that ROS 2 refuses (a params file that
/// cannot be read) ends there too.
template<typename Program, typename LogFatal>
int run_ros_program(int argc, char ** argv, Program program, LogFatal log_fatal)
{
  bool started_ros = false;
  try {
    rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::All);
    started_ros = true;
    program();
  } catch (const std::exception & error) {
    if (started_ros && !rclcpp::ok()) {
      // Ctrl-C or SIGTERM during the start shut the context down, and what
      // was being built on it failed: the stop that was asked for, no fault.
      return 0;
    }
    log_fatal(std::string(error.what()));
    rclcpp::shutdown(nullptr, kShutdownReason);
    return 1;
  }
  rclcpp::shutdown(nullptr, kShutdownReason);
  return 0;
}

}  // namespace velmarin_can_bridge::programs

#endif  // VELMARIN_PROGRAMS_ROS_PROGRAM_MAIN_HPP_
