// Holder of the tools-clean station's place in the business layer: it keeps
// the gateway its future commands will use and offers no operation yet.
#pragma once

#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"

#include <memory>

namespace velmarin_can_bridge::business_layer::tools_clean
{

class ToolsCleanOrchestrator
{
public:
  explicit ToolsCleanOrchestrator(std::shared_ptr<IBridgeGateway> gateway);

private:
  std::shared_ptr<IBridgeGateway> gateway_;
};

}  // namespace velmarin_can_bridge::business_layer::tools_clean
