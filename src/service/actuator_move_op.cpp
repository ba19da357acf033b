/*
 * Moves one actuator to a target and waits for it to get there. After checking the board, the
 * device and a payload of at least four bytes, it enables the drive, sends the first four payload
 * bytes as the target, and waits for a later statusword with bit 0x400 set. Once enable has
 * succeeded, every path disables the drive again before it answers.
 */
#include "velmarin_can_bridge/service/actuator_move_op.hpp"

#include <utility>
#include <variant>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

constexpr int64_t kTargetReachedBit = 0x400;
// Bytes past the fourth are ignored; only these four are sent as the target.
constexpr std::size_t kTargetBytes = 4;

bool is_status(const DeviceData & data)
{
  const auto it = data.fields.find("statusword");
  return it != data.fields.end() && std::holds_alternative<int64_t>(it->second);
}

/// One move's view of the drive's statuses after its target, in the order
/// they arrive on the CAN event-loop thread.
class StatusAfterTarget
{
public:
  // Data without an integer statusword does not count as the first status. For statuses with the
  // bit set, set, the first yields false and the second true.
  bool operator()(const DeviceData & data)
  {
    if (!is_status(data)) {
      return false;
    }
    // The first may predate the drive's reading of the target.
    const bool first = !status_seen_;
    status_seen_ = true;
    return !first && ActuatorMoveOp::target_reached(data);
  }

private:
  bool status_seen_ = false;
};

ActionResult outcome(bool success, std::string message)
{
  ActionResult result;
  result.success = success;
  result.message = std::move(message);
  return result;
}

}  // namespace

bool ActuatorMoveOp::target_reached(const DeviceData & data) noexcept
{
  const auto it = data.fields.find("statusword");
  if (it == data.fields.end()) {
    return false;
  }
  const int64_t * value = std::get_if<int64_t>(&it->second);
  return value != nullptr && (*value & kTargetReachedBit) != 0;
}

// Each call gives a new predicate with its own status_seen_, so no move inherits another's first
// status.
OperationContext::DataPredicate ActuatorMoveOp::reached_after_target()
{
  return StatusAfterTarget{};
}

std::chrono::milliseconds ActuatorMoveOp::wait_timeout(const OperationRequest & request)
{
  // A timeout of zero or below falls back to the default; 1500 stays 1500 ms.
  return std::chrono::milliseconds(
    request.timeout_ms > 0 ? request.timeout_ms : kDefaultTimeoutMs);
}

ActionResult ActuatorMoveOp::execute(OperationContext & context, const OperationRequest & request)
{
  const std::string & board = request.board_name;
  const std::string & device = request.device_name;
  if (board.empty() || device.empty()) {
    return outcome(false, "board_name and device_name are required");
  }
  if (request.payload.size() < kTargetBytes) {
    return outcome(false, "payload too short (need at least 4 bytes for target_position)");
  }
  const std::chrono::milliseconds timeout = wait_timeout(request);

  // A failed enable returns without a disable.
  const OperateResult enabled = context.operate(board, device, "enable", {});
  if (!enabled.success) {
    return outcome(false, "enable failed: " + enabled.message);
  }
  const std::vector<uint8_t> target(
    request.payload.begin(), request.payload.begin() + kTargetBytes);
  const OperateResult targeted = context.operate(board, device, "set_target", target);
  if (!targeted.success) {
    context.operate(board, device, "disable", {});
    return outcome(false, "set_target failed: " + targeted.message);
  }
  const bool reached = context.wait_for_data(board, device, reached_after_target(), timeout);
  // Runs whether the target was reached or the wait timed out or was aborted.
  context.operate(board, device, "disable", {});
  return reached ?
         outcome(true, "Actuator move complete") :
         outcome(false, "Timeout waiting for target reached");
}

}  // namespace velmarin_can_bridge
