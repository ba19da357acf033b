// Entry point of bridgehub: the CAN bridge node and the business container node
// on one eight-thread executor, or, with "--business-simulation", the business
// container alone over a simulated gateway.
//
// Every argument other than the program's two options goes, in order, to both
// nodes as node arguments (global arguments off), so "--ros-args -p ..." reaches
// them.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/business_layer/bridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/business_container_node.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"
#include "velmarin_can_bridge/business_layer/simulated_bridge_gateway.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/node/can_bridge_node.hpp"

namespace
{

namespace bl = velmarin_can_bridge::business_layer;
namespace logging = velmarin_can_bridge::logging;

constexpr const char * kShutdownReason = "user called rclcpp::shutdown()";
constexpr const char * kSimulationOption = "--business-simulation";
constexpr const char * kOperateFailureOption = "--business-simulated-operate-failure";

struct CommandLine
{
  std::vector<std::string> node_arguments;
  bool simulation = false;
  bool operate_success = true;
};

CommandLine parse_command_line(int argc, char ** argv)
{
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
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

std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> make_executor()
{
  return std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
    rclcpp::ExecutorOptions(), 8, false, std::chrono::nanoseconds(-1));
}

void run_normal_mode(
  const rclcpp::NodeOptions & options, std::shared_ptr<bl::SensorStateCache> & cache)
{
  auto executor = make_executor();
  auto bridge = std::make_shared<velmarin_can_bridge::CanBridgeNode>("can_bridge", options);
  auto gateway = std::make_shared<bl::BridgeGateway>(*bridge, *cache);
  auto container = std::make_shared<bl::BusinessContainerNode>(gateway, cache, options);

  // The bridge node never keeps the container alive: records decoded after the
  // container is gone only update the cache.
  std::weak_ptr<bl::BusinessContainerNode> weak_container = container;
  bridge->add_device_data_callback(
    "business_layer_cache",
    [cache, weak_container](const velmarin_can_bridge::DeviceData & data) {
      cache->update(data);
      if (auto alive = weak_container.lock()) {
        alive->on_device_data(data);
      }
    });

  executor->add_node(bridge, true);
  executor->add_node(container, true);
  executor->spin();

  container.reset();
  gateway.reset();
  bridge.reset();
  executor.reset();
  cache.reset();
}

void run_simulation_mode(
  const rclcpp::NodeOptions & options, bool operate_success,
  std::shared_ptr<bl::SensorStateCache> & cache)
{
  auto executor = make_executor();
  auto gateway = std::make_shared<bl::SimulatedBridgeGateway>(*cache, operate_success);
  auto container = std::make_shared<bl::BusinessContainerNode>(gateway, cache, options);

  logging::log_event(
    container->get_logger(), logging::read_bilingual_enabled(*container), logging::Level::Warn,
    "composed", "business_simulation_mode", "",
    "业务仿真模式已启用，物理 CAN 桥未启动。",
    "Business simulation mode enabled; physical CAN bridge is not started.", true);

  executor->add_node(container, true);
  executor->spin();

  container.reset();
  gateway.reset();
  executor.reset();
  cache.reset();
}

void log_fatal(const std::string & reason)
{
  logging::log_event(
    rclcpp::get_logger("bridgehub"), false, logging::Level::Fatal, "composed", "fatal_error",
    logging::Fields().kv("reason", reason).str(), "致命错误。", "Fatal error.", true);
}

}  // namespace

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::All);
  try {
    const CommandLine line = parse_command_line(argc, argv);
    rclcpp::NodeOptions options;
    options.arguments(line.node_arguments);
    options.use_global_arguments(false);
    auto cache = std::make_shared<bl::SensorStateCache>();
    if (line.simulation) {
      run_simulation_mode(options, line.operate_success, cache);
    } else {
      run_normal_mode(options, cache);
    }
  } catch (const std::exception & error) {
    log_fatal(error.what());
    rclcpp::shutdown(nullptr, kShutdownReason);
    return 1;
  }
  rclcpp::shutdown(nullptr, kShutdownReason);
  return 0;
}
