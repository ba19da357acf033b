// Entry point of infofaker: serves the robot-info update service on one thread
// until ROS 2 shuts down.

#include <memory>
#include <string>

#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/infofaker/robot_info_update_faker_node.hpp"
#include "ros_program_main.hpp"

namespace
{

using velmarin_can_bridge::infofaker::RobotInfoUpdateFakerNode;

// The program start is unused; the node is built with its defaults and served on one thread. spin
// returns once ROS 2 shuts down.
void run_faker(const velmarin_can_bridge::programs::ProgramStart &)
{
  auto node = std::make_shared<RobotInfoUpdateFakerNode>();
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  executor.spin();
  // The node is removed from the executor before either is destroyed at the end of the scope.
  executor.remove_node(node);
}

constexpr const char * kUsage =
  "usage: infofaker [--ros-args [--params-file FILE] [-p name:=value...]]\n"
  "\n"
  "The robot-info faker node (\"infofaker\"), a test server in place of the robot's\n"
  "own: it serves the robot-info update service (\"/robot_info_update\"), decodes\n"
  "each request's robot.RobotInfo, publishes the state they add up to on\n"
  "\"/robot_info_level_zero\" and \"/vistrel_inplace_data\", and logs request\n"
  "statistics. Ctrl-C stops it.\n"
  "\n"
  "It needs no parameters. They come after --ros-args, in a params file\n"
  "(--params-file FILE) or one by one (-p name:=value), and change the names\n"
  "above and when it publishes: -p publish_period_ms:=100 publishes every 100 ms\n"
  "instead of after each request. docs/parameters.md lists them (\"infofaker\").\n"
  "\n"
  "Environment: ROS_DOMAIN_ID (the DDS domain).\n";

}  // namespace

int main(int argc, char ** argv)
{
  namespace programs = velmarin_can_bridge::programs;
  // main returns whatever run_ros_program returns, so that value is the process exit status. The
  // arguments passed are the usage text, the runner, a logger and the single node name
  // "infofaker".
  return programs::run_ros_program(
    argc, argv, kUsage, run_faker, programs::ProgramLogger{"infofaker", "faker"}, {"infofaker"});
}
