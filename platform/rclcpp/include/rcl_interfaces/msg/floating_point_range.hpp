// rcl_interfaces/FloatingPointRange as a plain struct, until the interface
// generator provides the generated message.
#ifndef RCL_INTERFACES__MSG__FLOATING_POINT_RANGE_HPP_
#define RCL_INTERFACES__MSG__FLOATING_POINT_RANGE_HPP_

#include <memory>

namespace rcl_interfaces
{
namespace msg
{

struct FloatingPointRange
{
  using SharedPtr = std::shared_ptr<FloatingPointRange>;
  using ConstSharedPtr = std::shared_ptr<const FloatingPointRange>;

  double from_value = 0.0;
  double to_value = 0.0;
  double step = 0.0;

  bool operator==(const FloatingPointRange & o) const
  {
    return from_value == o.from_value && to_value == o.to_value && step == o.step;
  }
  bool operator!=(const FloatingPointRange & o) const {return !(*this == o);}
};

}  // namespace msg
}  // namespace rcl_interfaces

#endif  // RCL_INTERFACES__MSG__FLOATING_POINT_RANGE_HPP_
