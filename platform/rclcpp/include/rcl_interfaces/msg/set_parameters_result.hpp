// rcl_interfaces/SetParametersResult as a plain struct, until the interface
// generator provides the generated message.
#ifndef RCL_INTERFACES__MSG__SET_PARAMETERS_RESULT_HPP_
#define RCL_INTERFACES__MSG__SET_PARAMETERS_RESULT_HPP_

#include <memory>
#include <string>

namespace rcl_interfaces
{
namespace msg
{

struct SetParametersResult
{
  using SharedPtr = std::shared_ptr<SetParametersResult>;
  using ConstSharedPtr = std::shared_ptr<const SetParametersResult>;

  bool successful = false;
  std::string reason;

  bool operator==(const SetParametersResult & o) const
  {
    return successful == o.successful && reason == o.reason;
  }
  bool operator!=(const SetParametersResult & o) const {return !(*this == o);}
};

}  // namespace msg
}  // namespace rcl_interfaces

#endif  // RCL_INTERFACES__MSG__SET_PARAMETERS_RESULT_HPP_
