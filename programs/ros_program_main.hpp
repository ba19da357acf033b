// The frame of a delivered program's main: its usage, rclcpp::init, the
// program, and rclcpp::shutdown, with the exit code that the run scripts and
// tests read.
#ifndef VELMARIN_PROGRAMS_ROS_PROGRAM_MAIN_HPP_
#define VELMARIN_PROGRAMS_ROS_PROGRAM_MAIN_HPP_

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "params_file_nodes.hpp"

namespace velmarin_can_bridge::programs
{

inline constexpr const char * kShutdownReason = "user called rclcpp::shutdown()";
inline constexpr const char * kPackageName = "velmarin_can_bridge";
inline constexpr const char * kParamsFile = "config/can_bridge.params.yaml";

/// The shipped params file: its path in the package's share directory, or,
/// where AMENT_PREFIX_PATH finds no package, where an install puts it.
inline std::string shipped_params_file()
{
  try {
    return ament_index_cpp::get_package_share_directory(kPackageName) + "/" + kParamsFile;
  } catch (const std::exception &) {
    return std::string("<install prefix>/share/") + kPackageName + "/" + kParamsFile +
           " (AMENT_PREFIX_PATH does not name the package's prefix)";
  }
}

/// Whether the program's own arguments, before any ROS 2 block, ask for help.
inline bool asks_for_help(int argc, char ** argv)
{
  for (int i = 1; i < argc && std::string(argv[i]) != "--ros-args"; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      return true;
    }
  }
  return false;
}

/// A bridge program's usage: its own lines, then those about the parameters
/// and the environment that the bridge programs share.
inline std::string bridge_usage(const std::string & own_lines)
{
  return own_lines + "\n"
         "The parameters come after --ros-args: a params file (--params-file FILE) and\n"
         "single values (-p name:=value), which override the file. The shipped params\n"
         "file is " + shipped_params_file() + ";\n"
         "docs/parameters.md lists every parameter.\n"
         "\n"
         "Environment: AMENT_PREFIX_PATH (must include the package's prefix, where the\n"
         "board files are found), ROS_DOMAIN_ID (the DDS domain), VCAN_HUB (stand-ins\n"
         "only: host:port of a vcan_hub; every CAN interface name is then a bus of it).\n";
}

/// A configuration error that comes from starting without parameters gets
/// how to start the program: a params file without a section for the node
/// (`node_names`, in the order the program builds them) is named, with the
/// keys it has; without any params file, how to give one. Any other reason
/// stays as it is.
inline std::string with_start_hint(
  const std::string & reason, const std::string & program,
  const std::vector<std::string> & arguments, const std::vector<std::string> & node_names)
{
  const bool no_configuration =
    reason.rfind("ConfigLoader: ", 0) == 0 && reason.find(" path is empty") != std::string::npos;
  if (!no_configuration) {
    return reason;
  }
  const std::string missing_node = params_files_missing_a_node(arguments, node_names);
  if (!missing_node.empty()) {
    return reason + "; " + missing_node + "; a params file's top-level keys are node names "
           "(can_bridge:, or /**: for every node)";
  }
  const auto files = ros_arguments_seen(arguments).params_files;
  if (!files.empty()) {
    std::string names;
    for (const std::string & file : files) {
      names += (names.empty() ? "" : ", ") + file;
    }
    return reason + "; the parameters given leave it empty (params file " + names + ")";
  }
  return reason + "; start it as " + program + " --ros-args --params-file FILE; the shipped "
         "file is " + shipped_params_file() + " (" + program + " --help)";
}

/// Where a program's one fatal line goes: the ROS 2 logger's name and the
/// event line's tag.
struct FatalLine
{
  const char * logger;
  const char * tag;
};

/// Writes the fatal line with `reason`: Chinese only, as there is no node
/// whose bilingual switch could be read.
inline void log_fatal(const FatalLine & line, const std::string & reason)
{
  logging::log_event(
    rclcpp::get_logger(line.logger), false, logging::Level::Fatal, line.tag, "fatal_error",
    logging::Fields().kv("reason", reason).str(), "致命错误。", "Fatal error.", true);
}

/// Warns once for each key that a params file of the node's arguments gives
/// the node and that the node does not declare (ROS 2 ignores it in
/// silence), naming the file, the line and the nearest declared parameter.
/// Call once the node has declared its parameters.
inline void warn_unknown_parameters(rclcpp::Node & node, const std::string & tag)
{
  const bool bilingual = logging::read_bilingual_enabled(node);
  const std::string name = node.get_fully_qualified_name();
  const std::vector<UnknownParameter> unknown = unknown_parameters(
    node.get_node_options().arguments(), name, node.list_parameters({}, 0).names);
  for (const UnknownParameter & each : unknown) {
    const std::string & key = each.parameter.name;
    const std::string line = std::to_string(each.parameter.line);
    const std::string nearest_zh = each.nearest.empty() ? "" : "；最接近的参数：" + each.nearest;
    const std::string nearest_en =
      each.nearest.empty() ? "" : "; the nearest declared parameter is " + each.nearest;
    logging::log_event(
      node.get_logger(), bilingual, logging::Level::Warn, tag, "unknown_parameter",
      logging::Fields().kv("key", key).kv("file", each.file).kv("line", each.parameter.line)
      .kv("nearest", each.nearest).str(),
      "参数文件 " + each.file + " 第 " + line + " 行的 " + key + " 不是节点 " + name.substr(1) +
      " 的参数，已忽略" + nearest_zh + "。",
      "Params file " + each.file + " line " + line + ": " + key + " is no parameter of node " +
      name.substr(1) + " and is ignored" + nearest_en + ".", true);
  }
}

/// Prints `usage` and returns 0 when the command line asks for help;
/// otherwise runs `program` between rclcpp::init and rclcpp::shutdown and
/// returns the exit code. An exception out of either ends with 1 on the one
/// fatal line; a command line that ROS 2 refuses (a params file that cannot
/// be read) ends there too. `node_names`: the nodes `program` builds, in
/// order, for the fatal line about a params file without their section;
/// `parameter_nodes` (by default `node_names`): the nodes whose refused
/// parameter the fatal line traces to the params file that set it.
template<typename Program>
int run_ros_program(
  int argc, char ** argv, const std::string & usage, Program program, const FatalLine & fatal,
  const std::vector<std::string> & node_names,
  const std::vector<std::string> & parameter_nodes = {})
{
  if (asks_for_help(argc, argv)) {
    std::cout << usage;
    return 0;
  }
  bool started_ros = false;
  try {
    rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::All);
    started_ros = true;
    program();
  } catch (const std::exception & error) {
    if (started_ros && !rclcpp::ok()) {
      // Ctrl-C or SIGTERM during the start shut the context down, and what
      // was being built on it failed: the stop that was asked for, no fault.
      return 0;
    }
    const std::string name = argc > 0 ? std::string(argv[0]) : std::string("the program");
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    log_fatal(fatal, with_params_file(
        with_start_hint(error.what(), name.substr(name.rfind('/') + 1), arguments, node_names),
        arguments, parameter_nodes.empty() ? node_names : parameter_nodes));
    rclcpp::shutdown(nullptr, kShutdownReason);
    return 1;
  }
  rclcpp::shutdown(nullptr, kShutdownReason);
  return 0;
}

}  // namespace velmarin_can_bridge::programs

#endif  // VELMARIN_PROGRAMS_ROS_PROGRAM_MAIN_HPP_
