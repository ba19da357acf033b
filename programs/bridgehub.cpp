// Entry point of bridgehub: the CAN bridge node and the business container node
// on one eight-thread executor, or, with "--business-simulation", the business
// container alone over a simulated gateway.
//
// Every argument other than the program's two options goes, in order, to both
// nodes as node arguments (global arguments off), so "--ros-args -p ..." reaches
// them.

#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/composed/composed_assembly.hpp"
#include "ros_program_main.hpp"

namespace
{

using velmarin_can_bridge::composed::ComposedAssembly;

constexpr const char * kSimulationOption = "--business-simulation";
constexpr const char * kOperateFailureOption = "--business-simulated-operate-failure";

struct CommandLine
{
  std::vector<std::string> node_arguments;
  bool simulation = false;
  bool operate_success = true;
};

CommandLine parse_command_line(const std::vector<std::string> & arguments)
{
  CommandLine line;
  for (const std::string & argument : arguments) {
    if (argument == kSimulationOption) {
      line.simulation = true;
    } else if (argument == kOperateFailureOption) {
      line.operate_success = false;
    } else {
      line.node_arguments.push_back(argument);
    }
  }
  return line;
}

void run_hub(const velmarin_can_bridge::programs::ProgramStart & start)
{
  namespace programs = velmarin_can_bridge::programs;
  const CommandLine line = parse_command_line(start.arguments);
  rclcpp::NodeOptions options;
  options.arguments(line.node_arguments);
  options.use_global_arguments(false);
  auto assembly = line.simulation ?
    ComposedAssembly::simulation(options, line.operate_success) :
    ComposedAssembly::normal(options);
  {
    const auto bridge = assembly->bridge_node().lock();
    const auto business = assembly->container().lock();
    std::vector<programs::BuiltNode> built;
    if (bridge) {
      built.push_back({bridge.get(), "bridge"});
    }
    if (business) {
      built.push_back({business.get(), "business"});
    }
    programs::warn_params_file_mistakes(start, built, programs::kBridgeNodeNames);
  }
  assembly->spin();
  assembly->release();
}

constexpr const char * kUsage =
  "usage: bridgehub [--business-simulation [--business-simulated-operate-failure]]\n"
  "                 --ros-args --params-file FILE [-p name:=value...]\n"
  "\n"
  "The CAN bridge node (\"can_bridge\") and the business node\n"
  "(\"can_bridge_business\") in one process. --business-simulation runs the\n"
  "business node alone over a simulated gateway, without a bus;\n"
  "--business-simulated-operate-failure makes its operations fail. Ctrl-C stops it.\n";

}  // namespace

int main(int argc, char ** argv)
{
  namespace programs = velmarin_can_bridge::programs;
  // Only the bridge node needs its configuration: the business node starts
  // without board files.
  return programs::run_ros_program(argc, argv, programs::bridge_usage(kUsage),
           run_hub, programs::ProgramLogger{"bridgehub", "composed"}, {"can_bridge"},
           {"can_bridge", "can_bridge_business"});
}
