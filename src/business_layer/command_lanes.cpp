/*
 * Wraps an OperationLanes of kLaneCapacity. post returns nothing when the work is accepted,
 * kStopping once the lanes are stopped, and otherwise the lane's full-refusal text. The destructor
 * stops the lanes.
 */
#include "velmarin_can_bridge/business_layer/command_lanes.hpp"

namespace velmarin_can_bridge::business_layer
{

CommandLanes::CommandLanes()
: lanes(kLaneCapacity)
{
}

CommandLanes::~CommandLanes()
{
  stop();
}

std::optional<std::string> CommandLanes::post(
  const std::string & lane, std::function<void()> work)
{
  if (lanes.post(lane, std::move(work))) {
    return std::nullopt;
  }
  return lanes.is_stopped() ? std::string(kStopping) : OperationLanes::full_refusal(lane);
}

void CommandLanes::stop()
{
  lanes.stop();
}

}  // namespace velmarin_can_bridge::business_layer
