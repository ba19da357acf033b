// Results and labels shared by the orchestrator's command handlers and the
// command log of the interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_orchestrator.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat::detail
{

inline BottomCompatResult ok_result(std::string message = {})
{
  return BottomCompatResult{true, 0, std::move(message)};
}

inline BottomCompatResult failed_result(std::string message)
{
  return BottomCompatResult{false, 1, std::move(message)};
}

/// Cleaning-motor command: 3 reverse, 0 stop, anything else forward.
inline const char * cleaning_command_label(int32_t command)
{
  if (command == 3) {
    return "反转";
  }
  return command == 0 ? "停止" : "正转";
}

}  // namespace velmarin_can_bridge::business_layer::bottom_compat::detail
