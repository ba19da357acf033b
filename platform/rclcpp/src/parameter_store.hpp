// The declared parameters of one node, with their descriptors, the overrides
// that apply to the node, and the set-parameters callbacks.
#ifndef RCLCPP_STANDIN_PARAMETER_STORE_HPP_
#define RCLCPP_STANDIN_PARAMETER_STORE_HPP_

#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/parameter.hpp"

namespace rclcpp
{
namespace detail
{

// Keeps one node's declared parameters in parameters_, keyed by name, each with its descriptor;
// allow_undeclared_ is const and so fixed at construction.
class ParameterStore
{
public:
  using Descriptor = rcl_interfaces::msg::ParameterDescriptor;
  using Result = rcl_interfaces::msg::SetParametersResult;
  using CallbackHandle = node_interfaces::OnSetParametersCallbackHandle;

  ParameterStore(std::map<std::string, ParameterValue> overrides, bool allow_undeclared);

  const ParameterValue & declare(
    const std::string & name, const ParameterValue & default_value,
    const Descriptor & descriptor, bool ignore_override);
  const ParameterValue & declare(
    const std::string & name, ParameterType type, const Descriptor & descriptor,
    bool ignore_override);
  void undeclare(const std::string & name);
  bool has(const std::string & name) const;

  // Returns a list of results, while set_atomically below returns a single Result for the whole
  // batch.
  std::vector<Result> set(const std::vector<Parameter> & parameters);
  Result set_atomically(const std::vector<Parameter> & parameters);

  Parameter get(const std::string & name) const;
  // Unlike the overload above, this one reports through its bool and fills parameter.
  bool get(const std::string & name, Parameter & parameter) const;
  bool get_by_prefix(const std::string & prefix, std::map<std::string, Parameter> & out) const;
  Descriptor describe(const std::string & name) const;
  std::vector<std::string> names() const;

  // Returns a reference into the store, not a copy, valid while the store lives.
  const std::map<std::string, ParameterValue> & overrides() const {return overrides_;}

  CallbackHandle::SharedPtr add_callback(CallbackHandle::OnSetParametersCallbackType callback);
  void remove_callback(const CallbackHandle * handle);

private:
  // Pairs a parameter's current value with the descriptor it was declared with.
  struct Info
  {
    ParameterValue value;
    Descriptor descriptor;
  };

  const ParameterValue & declare_locked(
    const std::string & name, ParameterType type, const ParameterValue & default_value,
    Descriptor descriptor, bool ignore_override);
  Result check(const std::string & name, const Descriptor & descriptor,
    const ParameterValue & value) const;
  Result run_callbacks(const std::vector<Parameter> & parameters);

  class MutationGuard;

  // Mutable so const members can lock it; recursive so a thread that already holds it can lock it
  // again.
  mutable std::recursive_mutex mutex_;
  bool in_callback_ = false;
  const bool allow_undeclared_;
  std::map<std::string, ParameterValue> overrides_;
  std::map<std::string, Info> parameters_;
  // Weak pointers, so the store never keeps a callback handle alive on its own.
  std::list<CallbackHandle::WeakPtr> callbacks_;  // newest first
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP_STANDIN_PARAMETER_STORE_HPP_
