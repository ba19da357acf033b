// Every initialised context of the process, for the signal handler.
#ifndef RCLCPP_STANDIN_CONTEXT_REGISTRY_HPP_
#define RCLCPP_STANDIN_CONTEXT_REGISTRY_HPP_

#include <memory>
#include <vector>

#include "rclcpp/context.hpp"

namespace rclcpp
{
namespace detail
{

void register_context(const std::shared_ptr<Context> & context);
std::vector<std::shared_ptr<Context>> registered_contexts();

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP_STANDIN_CONTEXT_REGISTRY_HPP_
