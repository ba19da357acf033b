#include <exception>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/infofaker/robot_info_update_faker_node.hpp"

// Entry point of infofaker: serves the robot-info update service on one thread
// until ROS 2 shuts down.
int main(int argc, char ** argv)
{
  std::shared_ptr<velmarin_can_bridge::infofaker::RobotInfoUpdateFakerNode> node;
  try {
    // A command line that ROS 2 refuses ends here too, on the one fatal line.
    rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::All);
    node = std::make_shared<velmarin_can_bridge::infofaker::RobotInfoUpdateFakerNode>();
  } catch (const std::exception & error) {
    namespace logging = velmarin_can_bridge::logging;
    logging::log_event(
      rclcpp::get_logger("infofaker"), false, logging::Level::Fatal, "faker", "fatal_error",
      logging::Fields().kv("reason", error.what()).str(), "致命错误。", "Fatal error.", true);
    rclcpp::shutdown();
    return 1;
  }
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  executor.spin();
  executor.remove_node(node);
  node.reset();
  rclcpp::shutdown();
  return 0;
}
