// The complex operation "actuator_move": drives one CiA 402 style device of a
// board to a target position and waits until the drive reports it reached.
//
// Steps, through the board's configured operations: "enable", "set_target"
// with the first four payload bytes as they stand, a wait for a record of the
// device whose "statusword" (a 64-bit integer) has bit 10 (target reached)
// set, then "disable" on every path that reached "set_target".
//
// Stateless: one object serves runs on several workers at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "velmarin_can_bridge/common/types.hpp"
#include "velmarin_can_bridge/service/complex_operation.hpp"

namespace velmarin_can_bridge
{

class ActuatorMoveOp : public IComplexOperation
{
public:
  static constexpr int64_t kDefaultTimeoutMs = 15000;

  std::string name() override {return "actuator_move";}
  ActionResult execute(OperationContext & context, const OperationRequest & request) override;
  int64_t timeout_ms() override {return kDefaultTimeoutMs;}

  /// True for a record whose "statusword" is a 64-bit integer with bit 10 set.
  /// Runs on the CAN event-loop thread; never throws, never blocks.
  static bool target_reached(const DeviceData & data) noexcept;

  /// The request's time-out when above 0, else kDefaultTimeoutMs.
  static std::chrono::milliseconds wait_timeout(const OperationRequest & request);
};

}  // namespace velmarin_can_bridge
