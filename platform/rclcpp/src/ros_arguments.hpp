// The ROS part of a command line (between "--ros-args" and "--"), parsed.
#ifndef RCLCPP_STANDIN_ROS_ARGUMENTS_HPP_
#define RCLCPP_STANDIN_ROS_ARGUMENTS_HPP_

#include <map>
#include <string>
#include <vector>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp
{
namespace detail
{

struct ParameterRule
{
  std::string node_pattern;  // "/**" for -p; the YAML key of a params file
  std::string name;
  ParameterValue value;
};

struct RemapRule
{
  std::string node_name;  // empty: applies to every node
  std::string from;       // "__node", "__name", "__ns", or a topic/service name
  std::string to;
};

struct LogLevelRule
{
  std::string logger;  // empty: the default level
  int severity;
};

struct RosArguments
{
  std::vector<ParameterRule> parameter_rules;  // command line order, files expanded
  std::vector<RemapRule> remap_rules;
  std::vector<LogLevelRule> log_levels;
  std::vector<std::string> unknown_ros_args;
  std::vector<std::string> non_ros_args;
};

/// Parses a whole command line (argv[0] included for init; node arguments
/// have none). Throws exceptions::RCLInvalidROSArgsError on malformed flags.
RosArguments parse_ros_arguments(const std::vector<std::string> & args);

/// Types a YAML text as ROS 2 does for -p values: bool, integer, double,
/// string, or a uniform array of them. Throws std::invalid_argument.
ParameterValue parse_yaml_value(const std::string & text);

/// Reads a params file ("node: ros__parameters: {...}"). Throws
/// exceptions::RCLInvalidROSArgsError.
std::vector<ParameterRule> parse_params_file(const std::string & path);

/// Whether a node pattern of a params file ("/**", "/ns/*", "talker") matches
/// the fully qualified node name.
bool node_pattern_matches(const std::string & pattern, const std::string & node_fqn);

/// Parameter overrides for a node, lowest precedence first: global rules,
/// then the node's own, then the explicit overrides.
std::map<std::string, ParameterValue> resolve_parameter_overrides(
  const std::string & node_fqn,
  const RosArguments * global_args,
  const RosArguments & local_args);

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP_STANDIN_ROS_ARGUMENTS_HPP_
