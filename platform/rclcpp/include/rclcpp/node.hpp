// A ROS 2 node: names, parameters, logger, clock, and the factories of
// publishers, subscriptions, services, clients and timers.
#ifndef RCLCPP__NODE_HPP_
#define RCLCPP__NODE_HPP_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/list_parameters_result.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/subscription_options.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/timer.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp
{

namespace detail
{
class ParameterStore;
struct RosArguments;
}  // namespace detail

class Node : public std::enable_shared_from_this<Node>
{
public:
  using SharedPtr = std::shared_ptr<Node>;
  using ConstSharedPtr = std::shared_ptr<const Node>;
  using WeakPtr = std::weak_ptr<Node>;
  using UniquePtr = std::unique_ptr<Node>;
  using OnSetParametersCallbackHandle = node_interfaces::OnSetParametersCallbackHandle;
  using OnParametersSetCallbackType = OnSetParametersCallbackHandle::OnParametersSetCallbackType;

  template<typename ... Args>
  static SharedPtr make_shared(Args && ... args)
  {
    return std::make_shared<Node>(std::forward<Args>(args)...);
  }

  explicit Node(const std::string & node_name, const NodeOptions & options = NodeOptions());
  Node(
    const std::string & node_name, const std::string & namespace_,
    const NodeOptions & options = NodeOptions());
  virtual ~Node();

  Node(const Node &) = delete;
  Node & operator=(const Node &) = delete;

  const char * get_name() const;
  const char * get_namespace() const;
  const char * get_fully_qualified_name() const;
  rclcpp::Logger get_logger() const;
  const NodeOptions & get_node_options() const;

  // ------------------------------------------------------------ callback groups

  CallbackGroup::SharedPtr create_callback_group(
    CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true);
  CallbackGroup::SharedPtr get_default_callback_group() const;
  /// Calls func for each callback group of the node that still exists.
  void for_each_callback_group(const std::function<void(CallbackGroup::SharedPtr)> & func);
  /// The node's base interface; it refers to the node and is usable while the
  /// node lives.
  node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface();

  // ------------------------------------------------------------ communication

  /// A publisher on the topic (relative names are put under the node's namespace).
  template<
    typename MessageT, typename AllocatorT = std::allocator<void>,
    typename PublisherT = rclcpp::Publisher<MessageT, AllocatorT>>
  std::shared_ptr<PublisherT> create_publisher(
    const std::string & topic_name,
    const rclcpp::QoS & qos,
    const PublisherOptionsWithAllocator<AllocatorT> & options =
    PublisherOptionsWithAllocator<AllocatorT>())
  {
    (void)options;
    return std::make_shared<PublisherT>(
      resolve_topic_or_service_name(topic_name, false), qos, context_);
  }

  /// A subscription whose callback runs in options.callback_group (default:
  /// the node's default group) when an executor spins the node.
  template<
    typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>,
    typename SubscriptionT = rclcpp::Subscription<MessageT, AllocatorT>>
  std::shared_ptr<SubscriptionT> create_subscription(
    const std::string & topic_name,
    const rclcpp::QoS & qos,
    CallbackT && callback,
    const SubscriptionOptionsWithAllocator<AllocatorT> & options =
    SubscriptionOptionsWithAllocator<AllocatorT>())
  {
    auto group = group_for(options.callback_group, "subscription");
    auto subscription = std::make_shared<SubscriptionT>(
      resolve_topic_or_service_name(topic_name, false), qos, std::forward<CallbackT>(callback));
    attach(group, detail::ExecutableKind::Subscription, subscription);
    return subscription;
  }

  /// A timer calling callback every period (0 <= period < nanoseconds::max()).
  /// @throws std::invalid_argument for a negative or too large period, before
  /// anything is converted.
  template<typename DurationRepT = int64_t, typename DurationT = std::milli, typename CallbackT>
  typename rclcpp::WallTimer<CallbackT>::SharedPtr create_wall_timer(
    std::chrono::duration<DurationRepT, DurationT> period,
    CallbackT callback,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    const std::chrono::nanoseconds period_ns = detail::timer_period_in_nanoseconds(period);
    auto timer_group = group_for(group, "timer");
    auto timer = std::make_shared<rclcpp::WallTimer<CallbackT>>(period_ns, std::move(callback));
    attach(timer_group, detail::ExecutableKind::Timer, timer);
    return timer;
  }

  /// A service whose callback, (request, response) or (header, request,
  /// response), runs in group (default: the node's default group).
  template<typename ServiceT, typename CallbackT>
  typename rclcpp::Service<ServiceT>::SharedPtr create_service(
    const std::string & service_name,
    CallbackT && callback,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    (void)qos_profile;
    auto service_group = group_for(group, "service");
    auto service = std::make_shared<rclcpp::Service<ServiceT>>(
      resolve_topic_or_service_name(service_name, true), std::forward<CallbackT>(callback));
    attach(service_group, detail::ExecutableKind::Service, service);
    return service;
  }

  /// A client whose responses are handled in group (default: the node's default group).
  template<typename ServiceT>
  typename rclcpp::Client<ServiceT>::SharedPtr create_client(
    const std::string & service_name,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
    rclcpp::CallbackGroup::SharedPtr group = nullptr)
  {
    (void)qos_profile;
    auto client_group = group_for(group, "client");
    auto client = std::make_shared<rclcpp::Client<ServiceT>>(
      resolve_topic_or_service_name(service_name, true), context_);
    attach(client_group, detail::ExecutableKind::Client, client);
    return client;
  }

  /// Publishers and subscriptions on the topic, whatever their type and QoS.
  size_t count_publishers(const std::string & topic_name) const;
  size_t count_subscribers(const std::string & topic_name) const;

  // ------------------------------------------------------------ parameters

  /// Declares a parameter; its value is the override if one applies, else the
  /// default. Throws ParameterAlreadyDeclaredException, InvalidParameterTypeException
  /// (an override of another type), InvalidParameterValueException.
  const rclcpp::ParameterValue & declare_parameter(
    const std::string & name,
    const rclcpp::ParameterValue & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false);

  /// Declares a statically typed parameter without a default: it takes the
  /// override if one applies, else stays uninitialised.
  const rclcpp::ParameterValue & declare_parameter(
    const std::string & name,
    rclcpp::ParameterType type,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor{},
    bool ignore_override = false);

  template<typename ParameterT>
  auto declare_parameter(
    const std::string & name,
    const ParameterT & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false)
  {
    try {
      return this->declare_parameter(
        name, rclcpp::ParameterValue(default_value), parameter_descriptor, ignore_override
      ).template get<ParameterT>();
    } catch (const ParameterTypeException & ex) {
      throw exceptions::InvalidParameterTypeException(name, ex.what());
    }
  }

  /// Declares a parameter of type ParameterT that must be given as an override;
  /// throws UninitializedStaticallyTypedParameterException when none is.
  template<typename ParameterT>
  auto declare_parameter(
    const std::string & name,
    const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor =
    rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false)
  {
    rclcpp::ParameterValue value{ParameterT{}};
    try {
      return this->declare_parameter(
        name, value.get_type(), parameter_descriptor, ignore_override
      ).template get<ParameterT>();
    } catch (const ParameterTypeException &) {
      throw exceptions::UninitializedStaticallyTypedParameterException(name);
    }
  }

  template<typename ParameterT>
  std::vector<ParameterT> declare_parameters(
    const std::string & namespace_,
    const std::map<std::string, ParameterT> & parameters,
    bool ignore_overrides = false)
  {
    std::vector<ParameterT> result;
    const std::string prefix = namespace_.empty() ? "" : namespace_ + ".";
    for (const auto & element : parameters) {
      result.push_back(
        declare_parameter(
          prefix + element.first, element.second,
          rcl_interfaces::msg::ParameterDescriptor(), ignore_overrides));
    }
    return result;
  }

  void undeclare_parameter(const std::string & name);
  bool has_parameter(const std::string & name) const;

  rcl_interfaces::msg::SetParametersResult set_parameter(const rclcpp::Parameter & parameter);
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
    const std::vector<rclcpp::Parameter> & parameters);
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
    const std::vector<rclcpp::Parameter> & parameters);

  /// Throws ParameterNotDeclaredException, ParameterUninitializedException.
  rclcpp::Parameter get_parameter(const std::string & name) const;
  /// False when the parameter is not declared or has no value.
  bool get_parameter(const std::string & name, rclcpp::Parameter & parameter) const;

  /// False when not declared or unset; throws ParameterTypeException on a type mismatch.
  template<typename ParameterT>
  bool get_parameter(const std::string & name, ParameterT & parameter) const
  {
    rclcpp::Parameter parameter_variant;
    bool result = get_parameter(name, parameter_variant);
    if (result) {
      parameter = static_cast<ParameterT>(parameter_variant.get_value<ParameterT>());
    }
    return result;
  }

  template<typename ParameterT>
  bool get_parameter_or(
    const std::string & name, ParameterT & parameter, const ParameterT & alternative_value) const
  {
    bool got_parameter = get_parameter(name, parameter);
    if (!got_parameter) {
      parameter = alternative_value;
    }
    return got_parameter;
  }

  template<typename ParameterT>
  ParameterT get_parameter_or(const std::string & name, const ParameterT & alternative_value) const
  {
    ParameterT parameter;
    get_parameter_or(name, parameter, alternative_value);
    return parameter;
  }

  std::vector<rclcpp::Parameter> get_parameters(const std::vector<std::string> & names) const;

  /// Parameters named "<prefix>.<key>", keyed by key.
  template<typename ParameterT>
  bool get_parameters(
    const std::string & prefix, std::map<std::string, ParameterT> & values) const
  {
    std::map<std::string, rclcpp::Parameter> params;
    bool result = get_parameters_by_prefix(prefix, params);
    if (result) {
      for (const auto & param : params) {
        values[param.first] = static_cast<ParameterT>(param.second.get_value<ParameterT>());
      }
    }
    return result;
  }

  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string & name) const;
  std::vector<rcl_interfaces::msg::ParameterDescriptor> describe_parameters(
    const std::vector<std::string> & names) const;

  /// The declared parameters named by `prefixes` or below them ("." is the
  /// separator), at most `depth` separators below (0: any); no prefixes with
  /// depth 0 lists every parameter.
  rcl_interfaces::msg::ListParametersResult list_parameters(
    const std::vector<std::string> & prefixes, uint64_t depth) const;

  /// The callback may reject a change; it runs before the values are stored.
  OnSetParametersCallbackHandle::SharedPtr add_on_set_parameters_callback(
    OnParametersSetCallbackType callback);
  void remove_on_set_parameters_callback(const OnSetParametersCallbackHandle * const handler);

  // ------------------------------------------------------------ time

  rclcpp::Clock::SharedPtr get_clock();
  rclcpp::Clock::ConstSharedPtr get_clock() const;
  rclcpp::Time now() const;

  /// Stand-in internals, used by executors and the entity factories.
  rclcpp::Context::SharedPtr get_context() const {return context_;}
  std::atomic_bool & get_associated_with_executor_atomic() {return associated_with_executor_;}
  /// The fully qualified name after the node's and the process's remap rules.
  std::string resolve_topic_or_service_name(const std::string & name, bool is_service) const;

private:
  /// The group to use (default group when null); throws MissingGroupNodeException.
  CallbackGroup::SharedPtr group_for(
    const CallbackGroup::SharedPtr & group, const char * entity_kind) const;
  void attach(
    const CallbackGroup::SharedPtr & group, detail::ExecutableKind kind,
    const std::shared_ptr<detail::Executable> & entity);

  bool get_parameters_by_prefix(
    const std::string & prefix, std::map<std::string, rclcpp::Parameter> & parameters) const;
  void register_callback_group(const CallbackGroup::SharedPtr & group);

  NodeOptions options_;
  rclcpp::Context::SharedPtr context_;
  std::shared_ptr<const detail::RosArguments> global_args_;
  std::shared_ptr<const detail::RosArguments> local_args_;
  std::string name_;
  std::string namespace_;
  std::string fully_qualified_name_;
  rclcpp::Logger logger_;
  rclcpp::Clock::SharedPtr clock_;
  std::unique_ptr<detail::ParameterStore> parameters_;
  CallbackGroup::SharedPtr default_callback_group_;
  mutable std::mutex groups_mutex_;
  std::vector<CallbackGroup::WeakPtr> callback_groups_;
  std::atomic_bool associated_with_executor_{false};
  node_interfaces::NodeBaseInterface::SharedPtr node_base_;
};

}  // namespace rclcpp

#endif  // RCLCPP__NODE_HPP_
