// The business layer's only way to the bridge: board operations, the latest
// device data, waits for device data, and the supervised state of a board.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"
#include "velmarin_can_bridge/common/types.hpp"

namespace velmarin_can_bridge::business_layer
{

/// Condition on a device's latest data; runs under the cache's lock, so it must
/// not call back into the gateway or the cache.
using DeviceDataPredicate = std::function<bool (const DeviceData &)>;

/// Implementations hold no state of their own and may be called from any
/// thread at once.
class IBridgeGateway
{
public:
  virtual ~IBridgeGateway() = default;

  /// Runs one configured operation of a board's device; blocks for as long as
  /// the operation's transfers take. Failures come back in the result.
  virtual OperateResult operate(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload) = 0;

  /// The device's latest merged data, or nothing when none has arrived.
  virtual std::optional<DeviceData> get_device_data(
    const std::string & board, const std::string & device) = 0;

  /// True as soon as the device has data on which `predicate` holds; false
  /// when `timeout` passes first. Exceptions of the predicate propagate.
  virtual bool wait_for_device_data(
    const std::string & board, const std::string & device, DeviceDataPredicate predicate,
    std::chrono::milliseconds timeout) = 0;

  /// The board's NodeState as its integer value; 0 (PowerOn) also stands for
  /// a board that no node carries.
  virtual int32_t get_board_state(const std::string & board) = 0;
};

}  // namespace velmarin_can_bridge::business_layer
