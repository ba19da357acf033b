// rcl_interfaces/ParameterDescriptor as a plain struct, until the interface
// generator provides the generated message.
#ifndef RCL_INTERFACES__MSG__PARAMETER_DESCRIPTOR_HPP_
#define RCL_INTERFACES__MSG__PARAMETER_DESCRIPTOR_HPP_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/floating_point_range.hpp"
#include "rcl_interfaces/msg/integer_range.hpp"

namespace rcl_interfaces
{
namespace msg
{

struct ParameterDescriptor
{
  using SharedPtr = std::shared_ptr<ParameterDescriptor>;
  using ConstSharedPtr = std::shared_ptr<const ParameterDescriptor>;

  std::string name;
  uint8_t type = 0;
  std::string description;
  std::string additional_constraints;
  bool read_only = false;
  bool dynamic_typing = false;
  // At most one element each (bounded sequences of size 1 in the message).
  std::vector<FloatingPointRange> floating_point_range;
  std::vector<IntegerRange> integer_range;

  bool operator==(const ParameterDescriptor & o) const
  {
    return name == o.name && type == o.type && description == o.description &&
           additional_constraints == o.additional_constraints && read_only == o.read_only &&
           dynamic_typing == o.dynamic_typing &&
           floating_point_range == o.floating_point_range && integer_range == o.integer_range;
  }
  bool operator!=(const ParameterDescriptor & o) const {return !(*this == o);}
};

}  // namespace msg
}  // namespace rcl_interfaces

#endif  // RCL_INTERFACES__MSG__PARAMETER_DESCRIPTOR_HPP_
