/*
 * Implements Node. Construction checks the context, collects global and node-local ROS arguments,
 * applies name and namespace remaps, and derives the fully qualified name and the logger. It then
 * seeds a ParameterStore with overrides and registers the default callback group. Callback groups
 * are held as weak pointers under groups_mutex_ and are copied out as strong pointers before any
 * user function runs. Parameter calls forward to the store. Topic and service names are expanded
 * against the node's name and namespace and then looked up in the remap rules, local rules before
 * global ones.
 */
#include "rclcpp/node.hpp"

#include <algorithm>

#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rclcpp/detail/activity.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"
#include "names.hpp"
#include "parameter_store.hpp"
#include "ros_arguments.hpp"

namespace rclcpp
{
namespace
{

// Parse errors are rethrown with a "failed to parse arguments: " prefix. Any ROS argument the
// parser did not recognise makes construction fail with UnknownROSArgsError, which carries those
// arguments.
std::shared_ptr<const detail::RosArguments> parse_node_arguments(const NodeOptions & options)
{
  std::shared_ptr<detail::RosArguments> parsed;
  try {
    parsed = std::make_shared<detail::RosArguments>(
      detail::parse_ros_arguments(options.arguments()));
  } catch (const exceptions::RCLInvalidROSArgsError & error) {
    // As rclcpp reports what rcl_parse_arguments returned for node options.
    throw exceptions::RCLInvalidROSArgsError(
      std::string("failed to parse arguments: ") + error.what());
  }
  if (!parsed->unknown_ros_args.empty()) {
    throw exceptions::UnknownROSArgsError(std::move(parsed->unknown_ros_args));
  }
  return parsed;
}

// The first matching remap of `from` (local rules before global ones).
bool find_remap(
  const detail::RosArguments * local, const detail::RosArguments * global,
  const std::string & node_name, const std::function<bool(const std::string &)> & matches,
  std::string & to)
{
  // Local rules are searched before global ones, so node-specific arguments win. Within one list
  // the first matching rule wins. A rule with an empty node_name applies to every node; otherwise
  // it applies only to the node with that name.
  for (const detail::RosArguments * args : {local, global}) {
    if (args == nullptr) {
      continue;
    }
    for (const auto & rule : args->remap_rules) {
      if (!rule.node_name.empty() && rule.node_name != node_name) {
        continue;
      }
      if (matches(rule.from)) {
        to = rule.to;
        return true;
      }
    }
  }
  return false;
}

std::string logger_name_for(const std::string & fully_qualified_name)
{
  // The input must start with '/', which join_fully_qualified guarantees. "/ns/talker" becomes
  // "ns.talker" and "/talker" becomes "talker".
  std::string name = fully_qualified_name.substr(1);
  std::replace(name.begin(), name.end(), '/', '.');
  return name;
}

Context::SharedPtr valid_context(const NodeOptions & options)
{
  auto context = options.context();
  // A null or invalid context is rejected before any argument is parsed.
  if (!context || !context->is_valid()) {
    throw exceptions::RCLError(
      "failed to initialize rcl node: the given context is not valid, either rcl_init() was "
      "not called or rcl_shutdown() was called.");
  }
  return context;
}

/// The node's base interface: a view of the node itself.
class NodeBaseView : public node_interfaces::NodeBaseInterface
{
public:
  // Holds a reference to the node, so every call reads the node's current state; the view is
  // usable only while that node is alive.
  explicit NodeBaseView(Node & node) : node_(node) {}

  const char * get_name() const override {return node_.get_name();}
  const char * get_namespace() const override {return node_.get_namespace();}
  const char * get_fully_qualified_name() const override
  {
    return node_.get_fully_qualified_name();
  }
  Context::SharedPtr get_context() override {return node_.get_context();}
  CallbackGroup::SharedPtr get_default_callback_group() override
  {
    return node_.get_default_callback_group();
  }
  bool callback_group_in_node(CallbackGroup::SharedPtr group) override
  {
    // Matches by pointer identity, and only against groups that are still alive, because
    // for_each_callback_group skips expired ones.
    bool found = false;
    node_.for_each_callback_group(
      [&](const CallbackGroup::SharedPtr & candidate) {found = found || candidate == group;});
    return found;
  }
  void for_each_callback_group(const CallbackGroupFunction & func) override
  {
    node_.for_each_callback_group(func);
  }

private:
  Node & node_;
};

}  // namespace

Node::Node(const std::string & node_name, const NodeOptions & options)
: Node(node_name, "", options)
{}

Node::Node(
  const std::string & node_name, const std::string & node_namespace, const NodeOptions & options)
: options_(options),
  context_(valid_context(options)),
  global_args_(options.use_global_arguments() ? context_->global_arguments() : nullptr),
  local_args_(parse_node_arguments(options)),
  logger_(rclcpp::get_logger("")),
  clock_(std::make_shared<Clock>(RCL_ROS_TIME))
{
  // The name given to the constructor is validated before any remap, so an invalid name throws
  // even if a "__node" rule would replace it.
  detail::validate_node_name(node_name);
  std::string ns = detail::normalize_namespace(node_namespace);

  // Node name and namespace remapping: "__node:=" / "__name:=" and "__ns:=".
  std::string remapped;
  // Builds a matcher that is true when a rule's `from` equals any of the listed keys.
  auto is = [](std::initializer_list<const char *> names) {
      return [names](const std::string & from) {
               return std::any_of(
                 names.begin(), names.end(), [&](const char * n) {return from == n;});
             };
    };
  // Both lookups use the constructor's node_name, so a namespace rule scoped to a node must name
  // it by its original name. A remapped namespace is normalized again, so "__ns:=foo" gives
  // "/foo".
  if (find_remap(local_args_.get(), global_args_.get(), node_name, is({"__ns"}), remapped)) {
    ns = detail::normalize_namespace(remapped);
  }
  name_ = node_name;
  if (find_remap(
      local_args_.get(), global_args_.get(), node_name, is({"__node", "__name"}), remapped))
  {
    // The remapped name must pass the same node-name rules as the original.
    detail::validate_node_name(remapped);
    name_ = remapped;
  }
  namespace_ = ns;
  fully_qualified_name_ = detail::join_fully_qualified(namespace_, name_);
  // The logger is replaced only once the final name and namespace are known; until then it is the
  // root logger.
  logger_ = rclcpp::get_logger(logger_name_for(fully_qualified_name_));

  auto overrides = detail::resolve_parameter_overrides(
    fully_qualified_name_, global_args_.get(), *local_args_);
  // Values from NodeOptions::parameter_overrides replace same-named overrides taken from the
  // command-line arguments.
  for (const auto & parameter : options.parameter_overrides()) {
    overrides[parameter.get_name()] = parameter.get_parameter_value();
  }
  parameters_ = std::make_unique<detail::ParameterStore>(
    overrides, options.allow_undeclared_parameters());
  // Each override not yet declared is declared with dynamic typing. ignore_override is true
  // because the override is already the value being passed.
  if (options.automatically_declare_parameters_from_overrides()) {
    rcl_interfaces::msg::ParameterDescriptor descriptor;
    descriptor.dynamic_typing = true;
    for (const auto & entry : parameters_->overrides()) {
      if (!parameters_->has(entry.first)) {
        parameters_->declare(entry.first, entry.second, descriptor, true);
      }
    }
  }

  // The default group is registered like any other, so callback-group iteration and group_for both
  // see it. default_callback_group_ keeps it alive.
  default_callback_group_ = std::make_shared<CallbackGroup>(CallbackGroupType::MutuallyExclusive);
  register_callback_group(default_callback_group_);
  node_base_ = std::make_shared<NodeBaseView>(*this);
}

Node::~Node() = default;

const char * Node::get_name() const {return name_.c_str();}
const char * Node::get_namespace() const {return namespace_.c_str();}
const char * Node::get_fully_qualified_name() const {return fully_qualified_name_.c_str();}
rclcpp::Logger Node::get_logger() const {return logger_;}
const NodeOptions & Node::get_node_options() const {return options_;}

CallbackGroup::SharedPtr Node::create_callback_group(
  CallbackGroupType group_type, bool automatically_add_to_executor_with_node)
{
  auto group = std::make_shared<CallbackGroup>(group_type, automatically_add_to_executor_with_node);
  register_callback_group(group);
  return group;
}

node_interfaces::NodeBaseInterface::SharedPtr Node::get_node_base_interface()
{
  return node_base_;
}

CallbackGroup::SharedPtr Node::get_default_callback_group() const
{
  return default_callback_group_;
}

void Node::register_callback_group(const CallbackGroup::SharedPtr & group)
{
  std::lock_guard<std::mutex> lock(groups_mutex_);
  // Expired groups are pruned on each registration. Groups returned by create_callback_group stay
  // listed only while their caller keeps them alive.
  callback_groups_.erase(
    std::remove_if(
      callback_groups_.begin(), callback_groups_.end(),
      [](const CallbackGroup::WeakPtr & w) {return w.expired();}),
    callback_groups_.end());
  callback_groups_.push_back(group);
}

void Node::for_each_callback_group(const std::function<void(CallbackGroup::SharedPtr)> & func)
{
  // Strong references are taken under the lock, but func runs without it, so func may create or
  // register groups without deadlocking on groups_mutex_.
  std::vector<CallbackGroup::SharedPtr> groups;
  {
    std::lock_guard<std::mutex> lock(groups_mutex_);
    for (const auto & weak : callback_groups_) {
      if (auto group = weak.lock()) {
        groups.push_back(group);
      }
    }
  }
  for (const auto & group : groups) {
    func(group);
  }
}

CallbackGroup::SharedPtr Node::group_for(
  const CallbackGroup::SharedPtr & group, const char * entity_kind) const
{
  // A null group means the default group. A non-null group must be registered with this node,
  // otherwise MissingGroupNodeException names entity_kind.
  if (!group) {
    return default_callback_group_;
  }
  std::lock_guard<std::mutex> lock(groups_mutex_);
  for (const auto & weak : callback_groups_) {
    if (weak.lock() == group) {
      return group;
    }
  }
  throw exceptions::MissingGroupNodeException(entity_kind);
}

void Node::attach(
  const CallbackGroup::SharedPtr & group, detail::ExecutableKind kind,
  const std::shared_ptr<detail::Executable> & entity)
{
  group->add_entity(kind, entity);
  // The notification is sent after the entity is added, so waiting executors that wake up find it
  // in the group.
  detail::Activity::instance().notify();  // executors pick up the new entity
}

size_t Node::count_publishers(const std::string & topic_name) const
{
  // The name is expanded and remapped first, so in namespace "/ns" a count for "chatter" looks up
  // "/ns/chatter".
  return detail::Graph::instance().count_publishers(
    resolve_topic_or_service_name(topic_name, false));
}

size_t Node::count_subscribers(const std::string & topic_name) const
{
  return detail::Graph::instance().count_subscribers(
    resolve_topic_or_service_name(topic_name, false));
}

const ParameterValue & Node::declare_parameter(
  const std::string & name, const ParameterValue & default_value,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor, bool ignore_override)
{
  return parameters_->declare(name, default_value, parameter_descriptor, ignore_override);
}

const ParameterValue & Node::declare_parameter(
  const std::string & name, ParameterType type,
  const rcl_interfaces::msg::ParameterDescriptor & parameter_descriptor, bool ignore_override)
{
  return parameters_->declare(name, type, parameter_descriptor, ignore_override);
}

void Node::undeclare_parameter(const std::string & name) {parameters_->undeclare(name);}

bool Node::has_parameter(const std::string & name) const {return parameters_->has(name);}

rcl_interfaces::msg::SetParametersResult Node::set_parameter(const Parameter & parameter)
{
  // A single set goes through set_atomically with a one-element vector, so it gets the same
  // validation and callbacks as a batch.
  return parameters_->set_atomically({parameter});
}

std::vector<rcl_interfaces::msg::SetParametersResult> Node::set_parameters(
  const std::vector<Parameter> & parameters)
{
  return parameters_->set(parameters);
}

rcl_interfaces::msg::SetParametersResult Node::set_parameters_atomically(
  const std::vector<Parameter> & parameters)
{
  return parameters_->set_atomically(parameters);
}

Parameter Node::get_parameter(const std::string & name) const {return parameters_->get(name);}

bool Node::get_parameter(const std::string & name, Parameter & parameter) const
{
  return parameters_->get(name, parameter);
}

std::vector<Parameter> Node::get_parameters(const std::vector<std::string> & names) const
{
  std::vector<Parameter> out;
  out.reserve(names.size());
  for (const auto & name : names) {
    // Any name that get rejects throws, which aborts the whole batch.
    out.push_back(parameters_->get(name));
  }
  return out;
}

bool Node::get_parameters_by_prefix(
  const std::string & prefix, std::map<std::string, Parameter> & parameters) const
{
  return parameters_->get_by_prefix(prefix, parameters);
}

rcl_interfaces::msg::ParameterDescriptor Node::describe_parameter(const std::string & name) const
{
  return parameters_->describe(name);
}

std::vector<rcl_interfaces::msg::ParameterDescriptor> Node::describe_parameters(
  const std::vector<std::string> & names) const
{
  std::vector<rcl_interfaces::msg::ParameterDescriptor> out;
  for (const auto & name : names) {
    out.push_back(parameters_->describe(name));
  }
  return out;
}

rcl_interfaces::msg::ListParametersResult Node::list_parameters(
  const std::vector<std::string> & prefixes, uint64_t depth) const
{
  static constexpr char kSeparator = '.';
  // depth limits the number of '.' separators in the part being tested. With no prefixes and depth
  // 1, "a" is listed but "a.b" is not. With prefix "a" and depth 1, "a.b" is listed but "a.b.c" is
  // not. DEPTH_RECURSIVE lists everything.
  const auto within_depth = [depth](const std::string & rest) {
      return depth == rcl_interfaces::srv::ListParameters::Request::DEPTH_RECURSIVE ||
             static_cast<uint64_t>(std::count(rest.begin(), rest.end(), kSeparator)) < depth;
    };
  const auto listed = [&](const std::string & name) {
      if (prefixes.empty()) {
        return within_depth(name);
      }
      return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string & prefix) {
               if (name == prefix) {
                 return true;
               }
               // Requiring prefix + '.' stops prefix "a" from matching "ab". A name equal to the
               // prefix is listed whatever the depth.
               return name.rfind(prefix + kSeparator, 0) == 0 &&
                      within_depth(name.substr(prefix.size() + 1));
             });
    };
  rcl_interfaces::msg::ListParametersResult result;
  for (const std::string & name : parameters_->names()) {
    if (!listed(name)) {
      continue;
    }
    result.names.push_back(name);
    // Each listed name adds the part before its last '.' once: "a.b.c" adds "a.b", and "a" adds
    // nothing.
    const auto last = name.find_last_of(kSeparator);
    if (last != std::string::npos) {
      const std::string prefix = name.substr(0, last);
      if (std::find(result.prefixes.begin(), result.prefixes.end(), prefix) ==
        result.prefixes.end())
      {
        result.prefixes.push_back(prefix);
      }
    }
  }
  return result;
}

Node::OnSetParametersCallbackHandle::SharedPtr Node::add_on_set_parameters_callback(
  OnParametersSetCallbackType callback)
{
  return parameters_->add_callback(std::move(callback));
}

void Node::remove_on_set_parameters_callback(const OnSetParametersCallbackHandle * const handler)
{
  parameters_->remove_callback(handler);
}

Clock::SharedPtr Node::get_clock() {return clock_;}
Clock::ConstSharedPtr Node::get_clock() const {return clock_;}
Time Node::now() const {return clock_->now();}

std::string Node::resolve_topic_or_service_name(const std::string & name, bool is_service) const
{
  const std::string expanded =
    expand_topic_or_service_name(name, name_, namespace_, is_service);
  std::string to;
  const auto matches = [&](const std::string & from) {
      // Rules whose `from` starts with "__" are node-name or namespace remaps, not topic remaps.
      if (from.rfind("__", 0) == 0) {
        return false;
      }
      try {
        // Each rule's `from` is expanded in this node's context before comparing, so "chatter" and
        // "/ns/chatter" select the same rule. A `from` that fails expansion simply does not match.
        return expand_topic_or_service_name(from, name_, namespace_, is_service) == expanded;
      } catch (const std::exception &) {
        return false;
      }
    };
  if (find_remap(local_args_.get(), global_args_.get(), name_, matches, to)) {
    // The target is expanded too, so a relative `to` resolves inside the node's namespace. It is
    // not looked up in the remap rules again.
    return expand_topic_or_service_name(to, name_, namespace_, is_service);
  }
  return expanded;
}

}  // namespace rclcpp
