/*
 * Answers the gateway calls without any CAN traffic. operate returns the configured success flag,
 * echoes the payload as its data and names board/device/operation in its message. Device-data
 * reads and waits go to the referenced sensor cache.
 */
#include "velmarin_can_bridge/business_layer/simulated_bridge_gateway.hpp"

#include <utility>

namespace velmarin_can_bridge::business_layer
{

SimulatedBridgeGateway::SimulatedBridgeGateway(SensorStateCache & cache, bool operate_success)
: cache_(cache), operate_success_(operate_success)
{
}

OperateResult SimulatedBridgeGateway::operate(
  const std::string & board, const std::string & device, const std::string & operation,
  const std::vector<uint8_t> & payload)
{
  OperateResult result;
  result.success = operate_success_;
  // The payload comes back unchanged as the result data, whether the flag accepts or rejects.
  result.data = payload;
  result.message = std::string(operate_success_ ?
    "simulated operate accepted: " : "simulated operate rejected: ") +
    board + "/" + device + "/" + operation;
  return result;
}

std::optional<DeviceData> SimulatedBridgeGateway::get_device_data(
  const std::string & board, const std::string & device)
{
  return cache_.get(board, device);
}

bool SimulatedBridgeGateway::wait_for_device_data(
  const std::string & board, const std::string & device, DeviceDataPredicate predicate,
  std::chrono::milliseconds timeout)
{
  return cache_.wait_for(board, device, std::move(predicate), timeout);
}

int32_t SimulatedBridgeGateway::get_board_state(const std::string & /*board*/)
{
  // Every board is reported as Working, whatever name is passed.
  return static_cast<int32_t>(NodeState::Working);
}

}  // namespace velmarin_can_bridge::business_layer
