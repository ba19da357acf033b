// Entry point of busbridge: the CAN bridge node alone on a six-thread executor.
//
// The command line goes to rclcpp::init and, argv[1] onwards, to the node as its
// node arguments: the node turns global arguments off, so without them no
// parameter (and no parameter file) would ever reach it.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/node/can_bridge_node.hpp"
#include "ros_program_main.hpp"

namespace
{

constexpr const char * kNodeName = "can_bridge";

void run_bridge(const velmarin_can_bridge::programs::ProgramStart & start)
{
  namespace programs = velmarin_can_bridge::programs;
  rclcpp::NodeOptions options;
  options.arguments(start.arguments);
  auto node = std::make_shared<velmarin_can_bridge::CanBridgeNode>(kNodeName, options);
  programs::warn_params_file_mistakes(start, {{node.get(), "bridge"}}, programs::kBridgeNodeNames);
  {
    // The executor goes before the node.
    rclcpp::executors::MultiThreadedExecutor executor(
      rclcpp::ExecutorOptions(), 6, false, std::chrono::nanoseconds(-1));
    executor.add_node(node, true);
    executor.spin();
  }
  node.reset();
}

constexpr const char * kUsage =
  "usage: busbridge --ros-args --params-file FILE [-p name:=value...]\n"
  "\n"
  "The CAN bridge node (\"can_bridge\") alone: it discovers and boots the boards on\n"
  "the CAN interface can_device and serves their ROS 2 services and topics.\n"
  "Ctrl-C stops it.\n";

}  // namespace

int main(int argc, char ** argv)
{
  namespace programs = velmarin_can_bridge::programs;
  return programs::run_ros_program(argc, argv, programs::bridge_usage(kUsage),
           run_bridge, programs::ProgramLogger{"main", "main"}, {kNodeName});
}
