// The business layer's rule for reading a node parameter once.
#pragma once

#include <rclcpp/node.hpp>

#include <string>

namespace velmarin_can_bridge::business_layer
{

/// The node's current value of `name` when it already has that parameter
/// (it must then be of type T); otherwise declares it with `default_value`
/// and returns what the declaration yields (an override, else the default).
/// @throws rclcpp's parameter type exceptions when the types disagree.
template<typename T>
T declare_or_get_business_param(
  rclcpp::Node & node, const std::string & name, const T & default_value)
{
  if (node.has_parameter(name)) {
    return node.get_parameter(name).get_value<T>();
  }
  return node.declare_parameter<T>(name, default_value);
}

}  // namespace velmarin_can_bridge::business_layer
