/*
 * Forwards each gateway call to one of the two collaborators passed to the constructor. Operations
 * go to the CAN bridge node's router, while device-data lookups and waits go to the sensor state
 * cache.
 */
#include "velmarin_can_bridge/business_layer/bridge_gateway.hpp"

#include <utility>

namespace velmarin_can_bridge::business_layer
{

BridgeGateway::BridgeGateway(CanBridgeNode & node, SensorStateCache & cache)
: node_(node), cache_(cache)
{
}

OperateResult BridgeGateway::operate(
  const std::string & board, const std::string & device, const std::string & operation,
  const std::vector<uint8_t> & payload)
{
  return node_.route_operate(board, device, operation, payload);
}

std::optional<DeviceData> BridgeGateway::get_device_data(
  const std::string & board, const std::string & device)
{
  return cache_.get(board, device);
}

bool BridgeGateway::wait_for_device_data(
  const std::string & board, const std::string & device, DeviceDataPredicate predicate,
  std::chrono::milliseconds timeout)
{
  return cache_.wait_for(board, device, std::move(predicate), timeout);
}

int32_t BridgeGateway::get_board_state(const std::string & board)
{
  // The node's state for the board is returned as its underlying int32 value.
  return static_cast<int32_t>(node_.node_state(board));
}

}  // namespace velmarin_can_bridge::business_layer
