// Gateway to the live bridge node: operations go to its router, board states
// come from its node manager, device data from the shared cache.
#pragma once

#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"
#include "velmarin_can_bridge/node/can_bridge_node.hpp"

namespace velmarin_can_bridge::business_layer
{

/// Forwards only: adds, logs and throws nothing of its own.
class BridgeGateway : public IBridgeGateway
{
public:
  /// `node` (fully constructed) and `cache` must outlive the gateway.
  BridgeGateway(CanBridgeNode & node, SensorStateCache & cache);

  /// CanBridgeNode::route_operate, unchanged.
  OperateResult operate(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload) override;
  std::optional<DeviceData> get_device_data(
    const std::string & board, const std::string & device) override;
  bool wait_for_device_data(
    const std::string & board, const std::string & device, DeviceDataPredicate predicate,
    std::chrono::milliseconds timeout) override;
  /// CanBridgeNode::node_state as its integer value.
  int32_t get_board_state(const std::string & board) override;

private:
  CanBridgeNode & node_;
  SensorStateCache & cache_;
};

}  // namespace velmarin_can_bridge::business_layer
