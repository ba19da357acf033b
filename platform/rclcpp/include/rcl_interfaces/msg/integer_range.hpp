// rcl_interfaces/IntegerRange as a plain struct, until the interface generator
// provides the generated message.
#ifndef RCL_INTERFACES__MSG__INTEGER_RANGE_HPP_
#define RCL_INTERFACES__MSG__INTEGER_RANGE_HPP_

#include <cstdint>
#include <memory>

namespace rcl_interfaces
{
namespace msg
{

struct IntegerRange
{
  using SharedPtr = std::shared_ptr<IntegerRange>;
  using ConstSharedPtr = std::shared_ptr<const IntegerRange>;

  int64_t from_value = 0;
  int64_t to_value = 0;
  uint64_t step = 0;

  bool operator==(const IntegerRange & o) const
  {
    return from_value == o.from_value && to_value == o.to_value && step == o.step;
  }
  bool operator!=(const IntegerRange & o) const {return !(*this == o);}
};

}  // namespace msg
}  // namespace rcl_interfaces

#endif  // RCL_INTERFACES__MSG__INTEGER_RANGE_HPP_
