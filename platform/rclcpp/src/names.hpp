// Validation of node names and namespaces.
#ifndef RCLCPP_STANDIN_NAMES_HPP_
#define RCLCPP_STANDIN_NAMES_HPP_

#include <string>

namespace rclcpp
{
namespace detail
{

/// Throws exceptions::InvalidNodeNameError.
void validate_node_name(const std::string & name);

/// "" becomes "/", "ns" becomes "/ns"; throws exceptions::InvalidNamespaceError.
std::string normalize_namespace(const std::string & namespace_);

/// "/ns" + "name" -> "/ns/name"; "/" + "name" -> "/name".
std::string join_fully_qualified(const std::string & namespace_, const std::string & name);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP_STANDIN_NAMES_HPP_
