/*
 * Only stores the gateway it is given; the constructor is the only member defined here.
 */
#include "velmarin_can_bridge/business_layer/tools_clean/tools_clean_orchestrator.hpp"

#include <utility>

namespace velmarin_can_bridge::business_layer::tools_clean
{

ToolsCleanOrchestrator::ToolsCleanOrchestrator(std::shared_ptr<IBridgeGateway> gateway)
: gateway_(std::move(gateway))
{
}

}  // namespace velmarin_can_bridge::business_layer::tools_clean
