// builtin_interfaces/Time as a plain struct, until the interface generator
// provides the generated message.
#ifndef BUILTIN_INTERFACES__MSG__TIME_HPP_
#define BUILTIN_INTERFACES__MSG__TIME_HPP_

#include <cstdint>
#include <memory>

namespace builtin_interfaces
{
namespace msg
{

struct Time
{
  using SharedPtr = std::shared_ptr<Time>;
  using ConstSharedPtr = std::shared_ptr<const Time>;

  int32_t sec = 0;
  uint32_t nanosec = 0;

  bool operator==(const Time & o) const {return sec == o.sec && nanosec == o.nanosec;}
  bool operator!=(const Time & o) const {return !(*this == o);}
};

}  // namespace msg
}  // namespace builtin_interfaces

#endif  // BUILTIN_INTERFACES__MSG__TIME_HPP_
