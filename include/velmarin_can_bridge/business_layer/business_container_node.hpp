// The business layer's ROS 2 node ("can_bridge_business"): owns the power-board
// interfaces, the tools-clean orchestrator, the arm-tools interfaces and the
// bottom-compat interfaces, fans device data out to the two that consume it,
// and optionally serves a FunctionString service that injects device data
// given as YAML (or JSON) text, as if it had come from the bus.
//
// Threads: on_device_data runs on the thread that delivers device data (the
// CANopen event-loop thread in the composed program); the injection handler on
// an executor thread in the node's default callback group. The node itself
// takes no lock; the cache serialises its own updates.
#pragma once

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/srv/function_string.hpp>

#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_interfaces.hpp"
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_interfaces.hpp"
#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/power_board/power_board_interfaces.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"
#include "velmarin_can_bridge/business_layer/tools_clean/tools_clean_orchestrator.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/common/types.hpp"

#include <memory>
#include <string>

namespace velmarin_can_bridge::business_layer
{

class BusinessContainerNode : public rclcpp::Node
{
public:
  using FunctionString = velmarin_protocol::srv::FunctionString;

  /// `cache` may be null (no injection then). Exceptions of the components'
  /// constructors (parameter kinds, for one) end the construction.
  /// It says it is ready ("container_ready") at the end of the construction,
  /// or, with `announce_ready_now` false, when announce_ready() is called (the
  /// process is ready only once the bridge it serves has started).
  BusinessContainerNode(
    std::shared_ptr<IBridgeGateway> gateway, std::shared_ptr<SensorStateCache> cache,
    const rclcpp::NodeOptions & options = rclcpp::NodeOptions(), bool announce_ready_now = true);

  /// Logs "container_ready".
  void announce_ready();

  /// Hands the record to the arm tools, then to the bottom-compat layer; the
  /// cache is not touched.
  void on_device_data(const DeviceData & data);

  /// Stores the record in the cache, then on_device_data.
  /// @throws std::runtime_error "SensorStateCache is not available" without a
  ///   cache; whatever a component's handler throws after the update.
  void inject_device_data(const DeviceData & data);

  /// The record an injection text describes.
  /// @throws YAML::Exception for a syntax error, std::runtime_error for a text
  ///   that does not describe a record.
  DeviceData parse_injected_device_data(const std::string & text) const;

  void on_inject_device_data(
    const std::shared_ptr<FunctionString::Request> request,
    std::shared_ptr<FunctionString::Response> response);

  /// Null when injection is disabled or no cache was given.
  const rclcpp::Service<FunctionString>::SharedPtr & injection_service() const
  {
    return injection_service_;
  }
  arm_tools::ArmToolsInterfaces * arm_tools() const {return arm_tools_.get();}

private:
  void setup_injection_service();

  std::shared_ptr<IBridgeGateway> gateway_;
  std::shared_ptr<SensorStateCache> cache_;
  bool injection_enabled_ = false;
  std::string injection_service_name_ = "/can_bridge_business/inject_device_data";
  rclcpp::Service<FunctionString>::SharedPtr injection_service_;
  std::unique_ptr<power_board::PowerBoardInterfaces> power_board_;
  std::unique_ptr<tools_clean::ToolsCleanOrchestrator> tools_clean_;
  std::unique_ptr<arm_tools::ArmToolsInterfaces> arm_tools_;
  std::unique_ptr<bottom_compat::BottomCompatInterfaces> bottom_compat_;
  logging::EventLogger logger_;
};

}  // namespace velmarin_can_bridge::business_layer
