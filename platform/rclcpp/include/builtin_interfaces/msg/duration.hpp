// builtin_interfaces/Duration as a plain struct, until the interface generator
// provides the generated message.
#ifndef BUILTIN_INTERFACES__MSG__DURATION_HPP_
#define BUILTIN_INTERFACES__MSG__DURATION_HPP_

#include <cstdint>
#include <memory>

namespace builtin_interfaces
{
namespace msg
{

struct Duration
{
  using SharedPtr = std::shared_ptr<Duration>;
  using ConstSharedPtr = std::shared_ptr<const Duration>;

  int32_t sec = 0;
  uint32_t nanosec = 0;

  bool operator==(const Duration & o) const {return sec == o.sec && nanosec == o.nanosec;}
  bool operator!=(const Duration & o) const {return !(*this == o);}
};

}  // namespace msg
}  // namespace builtin_interfaces

#endif  // BUILTIN_INTERFACES__MSG__DURATION_HPP_
