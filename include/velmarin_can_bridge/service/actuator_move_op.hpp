// The complex operation "actuator_move": drives one CiA 402 style device of a
// board to a target and waits until the drive reports it reached.
//
// Steps, through the board's configured operations: "enable", "set_target"
// with the first four payload bytes as they stand, a wait for the drive's
// status to show the target reached, then "disable" on every path that
// reached "set_target".
//
// Which status counts: a status is a record of the device whose "statusword"
// is a 64-bit integer. A drive sends its process data at the start of a cycle
// and reads a new target after it, so the status of the cycle in which the
// target arrives (the enable's, held back by the TPDO's inhibit time, goes out
// there too) can show bit 10 (target reached) for the old target. That first
// status never completes the move; a later one, from a cycle after the drive
// read the target, does when it shows bit 10. A drive on its way clears bit 10
// until it arrives; a drive already standing at the target keeps it set and
// completes at its second status. The mode of operation is the device's own
// (profile velocity on the shipped boards, which has no set-point
// acknowledge), so the move relies on bit 10, which every CiA 402 mode sets.
//
// Stateless: one object serves runs on several workers at once; each run's
// wait carries its own count of statuses.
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

  /// A fresh predicate for one move's wait: true for the first status showing
  /// the target reached that is not the first status it was given.
  static OperationContext::DataPredicate reached_after_target();

  /// The request's time-out when above 0, else kDefaultTimeoutMs.
  static std::chrono::milliseconds wait_timeout(const OperationRequest & request);
};

}  // namespace velmarin_can_bridge
