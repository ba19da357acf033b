// Gateway of the simulation mode: no bridge node, no bus. Operations are
// answered here; device data comes from the shared cache.
#pragma once

#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"

namespace velmarin_can_bridge::business_layer
{

class SimulatedBridgeGateway : public IBridgeGateway
{
public:
  /// `cache` must outlive the gateway. Every operation succeeds when
  /// `operate_success` is true and fails otherwise.
  SimulatedBridgeGateway(SensorStateCache & cache, bool operate_success);

  /// Echoes the payload as data, with "simulated operate accepted: " or
  /// "simulated operate rejected: " and board/device/operation as message.
  OperateResult operate(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload) override;
  std::optional<DeviceData> get_device_data(
    const std::string & board, const std::string & device) override;
  bool wait_for_device_data(
    const std::string & board, const std::string & device, DeviceDataPredicate predicate,
    std::chrono::milliseconds timeout) override;
  /// 2 (Working) for every name.
  int32_t get_board_state(const std::string & board) override;

private:
  SensorStateCache & cache_;
  bool operate_success_;
};

}  // namespace velmarin_can_bridge::business_layer
