// The frame of a delivered program's main: its usage, rclcpp::init, the
// program, and rclcpp::shutdown, with the exit code that the run scripts and
// tests read.
#ifndef VELMARIN_PROGRAMS_ROS_PROGRAM_MAIN_HPP_
#define VELMARIN_PROGRAMS_ROS_PROGRAM_MAIN_HPP_

#include <algorithm>
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "params_file_nodes.hpp"
#include "params_files.hpp"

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
  const std::vector<std::string> & arguments, const ParamsFiles & files,
  const std::vector<std::string> & node_names)
{
  const bool no_configuration =
    reason.rfind("ConfigLoader: ", 0) == 0 && reason.find(" path is empty") != std::string::npos;
  if (!no_configuration) {
    return reason;
  }
  const std::string missing_node = params_files_missing_a_node(arguments, files, node_names);
  if (!missing_node.empty()) {
    return reason + "; " + missing_node + "; a params file's top-level keys are node names "
           "(can_bridge:, or /**: for every node)";
  }
  const auto given = ros_arguments_seen(arguments).params_files;
  if (!given.empty()) {
    std::string names;
    for (const std::string & file : given) {
      names += (names.empty() ? "" : ", ") + file;
    }
    return reason + "; the parameters given leave it empty (params file " + names + ")";
  }
  return reason + "; start it as " + program + " --ros-args --params-file FILE; the shipped "
         "file is " + shipped_params_file() + " (" + program + " --help)";
}

/// Where a program's own lines go (its one fatal line, the params files'
/// sections that name no node): the ROS 2 logger's name and the event
/// line's tag.
struct ProgramLogger
{
  const char * logger;
  const char * tag;
};

inline constexpr const char * kBilingualParameter = "can_bridge_bilingual_logging_enabled";

/// Whether the command line asks for bilingual lines before any node could
/// read its switch: its last `-p` of the switch, else a params file that sets
/// it for one of `node_names` (or for every node, "/**").
inline bool bilingual_asked(
  const std::vector<std::string> & arguments, const ParamsFiles & files,
  const std::vector<std::string> & node_names)
{
  const std::string override_prefix = std::string(kBilingualParameter) + ":=";
  std::optional<bool> from_override;
  bool in_ros_arguments = false;
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--ros-args" || arguments[i] == "--") {
      in_ros_arguments = arguments[i] == "--ros-args";
    } else if (in_ros_arguments && (arguments[i] == "-p" || arguments[i] == "--param") &&
      arguments[i + 1].rfind(override_prefix, 0) == 0)
    {
      from_override = arguments[++i].substr(override_prefix.size()) == "true";
    }
  }
  if (from_override) {
    return *from_override;
  }
  for (const ParamsFileText & file : files.files()) {
    if (!file.root.IsMap()) {
      continue;
    }
    for (const auto & section : file.root) {
      const std::string name = section.first.Scalar();
      const bool ours = name == "/**" || std::any_of(node_names.begin(), node_names.end(),
          [&name](const std::string & node) {return name == node || name == "/" + node;});
      const YAML::Node body = section.second;
      if (!ours || !body.IsMap()) {
        continue;
      }
      const YAML::Node parameters = body["ros__parameters"];
      if (!parameters || !parameters.IsMap()) {
        continue;
      }
      const YAML::Node value = parameters[kBilingualParameter];
      bool bilingual = false;
      if (value && value.IsScalar() && YAML::convert<bool>::decode(value, bilingual) &&
        bilingual)
      {
        return true;
      }
    }
  }
  return false;
}

/// Writes the fatal line with `reason`, in English too where the command
/// line asked for bilingual lines.
inline void log_fatal(const ProgramLogger & line, const std::string & reason, bool bilingual)
{
  logging::log_event(
    rclcpp::get_logger(line.logger), bilingual, logging::Level::Fatal, line.tag, "fatal_error",
    logging::Fields().kv("reason", reason).str(), "致命错误。", "Fatal error.", true);
}

/// What a program is started with.
struct ProgramStart
{
  /// argv[1] onwards; each params file is named by the copy that ROS 2 reads.
  std::vector<std::string> arguments;
  const ParamsFiles & params_files;
  ProgramLogger logger;
};

/// The nodes of the bridge programs, as built: a params file may be given to
/// either program, so a section for a node of the other is no mistake.
inline const std::vector<std::string> kBridgeNodeNames{"can_bridge", "can_bridge_business"};

/// A node that the program built, and the tag of its lines.
struct BuiltNode
{
  rclcpp::Node * node;
  const char * tag;
};

/// Warning lines written about the params files; the rest are counted.
inline constexpr size_t kParamsFileWarningsWritten = 20;

/// Warns about a key of a node's own section that the node does not declare,
/// naming the node that does, or else the nearest parameter it declares.
inline void warn_unknown_key(
  const BuiltNode & built, bool bilingual, const ParamsFileMistake & mistake)
{
  const std::string node = built.node->get_fully_qualified_name() + 1;
  const std::string line = std::to_string(mistake.line);
  const std::string nearest =
    mistake.declared_by.empty() ? nearest_name(mistake.name, mistake.node->declared) : "";
  std::string zh_more;
  std::string en_more;
  logging::Fields fields;
  fields.kv("key", mistake.name).kv("file", mistake.file).kv("line", mistake.line);
  if (!mistake.declared_by.empty()) {
    fields.kv("declared_by", mistake.declared_by);
    zh_more = "；它是节点 " + mistake.declared_by + " 的参数";
    en_more = "; it is a parameter of node " + mistake.declared_by;
  } else {
    fields.kv("nearest", nearest);
    zh_more = nearest.empty() ? "" : "；最接近的参数：" + nearest;
    en_more = nearest.empty() ? "" : "; the nearest declared parameter is " + nearest;
  }
  logging::log_event(
    built.node->get_logger(), bilingual, logging::Level::Warn, built.tag, "unknown_parameter",
    fields.str(),
    "参数文件 " + mistake.file + " 第 " + line + " 行的 " + mistake.name + " 不是节点 " + node +
    " 的参数，已忽略" + zh_more + "。",
    "Params file " + mistake.file + " line " + line + ": " + mistake.name +
    " is no parameter of node " + node + " and is ignored" + en_more + ".", true);
}

/// Warns about a section that names no node, with the nearest node name.
inline void warn_unknown_section(
  const ProgramLogger & program, bool bilingual, const ParamsFileMistake & mistake,
  const std::vector<std::string> & known_full_names)
{
  std::set<std::string> names;
  for (const std::string & full_name : known_full_names) {
    names.insert(full_name.substr(1));
  }
  const std::string nearest = nearest_name(mistake.name, names);
  const std::string line = std::to_string(mistake.line);
  logging::log_event(
    rclcpp::get_logger(program.logger), bilingual, logging::Level::Warn, program.tag,
    "unknown_params_section",
    logging::Fields().kv("section", mistake.name).kv("file", mistake.file)
    .kv("line", mistake.line).kv("nearest", nearest).str(),
    "参数文件 " + mistake.file + " 第 " + line + " 行的段 " + mistake.name +
    " 不是任何节点的名字，已忽略；最接近的节点名：" + nearest + "。",
    "Params file " + mistake.file + " line " + line + ": section " + mistake.name +
    " names no node and is ignored; the nearest node name is " + nearest + ".", true);
}

/// Warns about what the program's params files hold that ROS 2 ignores in
/// silence: sections that name none of the `node_names` (as remapped) nor a
/// node of `built`, and keys of a built node's own section that it does not
/// declare. At most kParamsFileWarningsWritten lines, then one that counts the
/// rest. Call once the nodes have declared their parameters.
inline void warn_params_file_mistakes(
  const ProgramStart & start, const std::vector<BuiltNode> & built,
  const std::vector<std::string> & node_names)
{
  if (built.empty()) {
    return;
  }
  const RosArgumentsSeen seen = ros_arguments_seen(start.arguments);
  std::vector<NodeDeclarations> nodes;
  std::vector<std::string> known;
  std::vector<bool> bilingual;
  for (const BuiltNode & each : built) {
    const auto declared = each.node->list_parameters({}, 0).names;
    nodes.push_back({each.node->get_fully_qualified_name(),
        std::set<std::string>(declared.begin(), declared.end())});
    known.push_back(nodes.back().full_name);
    bilingual.push_back(logging::read_bilingual_enabled(*each.node));
  }
  for (const std::string & name : node_names) {
    known.push_back(node_full_name(name, seen));
  }
  const std::vector<ParamsFileMistake> mistakes =
    params_file_mistakes(start.params_files, nodes, known);
  const size_t written = std::min(mistakes.size(), kParamsFileWarningsWritten);
  for (size_t i = 0; i < written; ++i) {
    const ParamsFileMistake & mistake = mistakes[i];
    if (mistake.node == nullptr) {
      warn_unknown_section(start.logger, bilingual.front(), mistake, known);
      continue;
    }
    const auto node = static_cast<size_t>(mistake.node - nodes.data());
    warn_unknown_key(built[node], bilingual[node], mistake);
  }
  if (mistakes.size() > written) {
    const std::string left_out = std::to_string(mistakes.size() - written);
    const std::string bound = std::to_string(written);
    logging::log_event(
      rclcpp::get_logger(start.logger.logger), bilingual.front(), logging::Level::Warn,
      start.logger.tag, "params_file_warnings_left_out",
      logging::Fields().kv("left_out", static_cast<uint64_t>(mistakes.size() - written))
      .kv("written", static_cast<uint64_t>(written)).str(),
      "参数文件另有 " + left_out + " 条警告未写出（最多写 " + bound + " 条）。",
      left_out + " more params file warnings left out (at most " + bound + " are written).",
      true);
  }
}

/// Shuts ROS 2 down, which gives SIGINT and SIGTERM back to their defaults,
/// and then ignores both: the program has done its stop and only exits, and
/// another Ctrl-C meanwhile must not turn its exit status into a kill.
inline void shut_down_ros()
{
  rclcpp::shutdown(nullptr, kShutdownReason);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
}

/// Prints `usage` and returns 0 when the command line asks for help;
/// otherwise reads the params files, runs `program` (given a ProgramStart)
/// between rclcpp::init and rclcpp::shutdown and returns the exit code. An
/// exception out of either ends with 1 on the one fatal line; a params file
/// that cannot be read, or a command line that ROS 2 refuses, ends there
/// too. `node_names`: the nodes `program` builds, in order, for the fatal
/// line about a params file without their section; `parameter_nodes` (by
/// default `node_names`): the nodes whose refused parameter the fatal line
/// traces to the params file that set it.
template<typename Program>
int run_ros_program(
  int argc, char ** argv, const std::string & usage, Program program,
  const ProgramLogger & logger, const std::vector<std::string> & node_names,
  const std::vector<std::string> & parameter_nodes = {})
{
  if (asks_for_help(argc, argv)) {
    std::cout << usage;
    return 0;
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::optional<ParamsFiles> files;
  bool started_ros = false;
  try {
    files.emplace(arguments);
    const std::vector<std::string> ros_argv =
      files->with_copies(std::vector<std::string>(argv, argv + argc));
    std::vector<const char *> ros_argv_pointers;
    for (const std::string & argument : ros_argv) {
      ros_argv_pointers.push_back(argument.c_str());
    }
    rclcpp::init(static_cast<int>(ros_argv_pointers.size()), ros_argv_pointers.data(),
      rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::All);
    started_ros = true;
    program(ProgramStart{std::vector<std::string>(ros_argv.begin() + 1, ros_argv.end()), *files,
        logger});
  } catch (const std::exception & error) {
    if (started_ros && !rclcpp::ok()) {
      // Ctrl-C or SIGTERM during the start shut the context down, and what
      // was being built on it failed: the stop that was asked for, no fault.
      return 0;
    }
    const std::string name = argc > 0 ? std::string(argv[0]) : std::string("the program");
    const ParamsFiles none;
    const ParamsFiles & read = files ? *files : none;
    log_fatal(logger, with_params_file(
        with_start_hint(read.as_given(error.what()), name.substr(name.rfind('/') + 1), arguments,
        read, node_names),
        arguments, read, parameter_nodes.empty() ? node_names : parameter_nodes),
      bilingual_asked(arguments, read, node_names));
    shut_down_ros();
    return 1;
  }
  shut_down_ros();
  return 0;
}

}  // namespace velmarin_can_bridge::programs

#endif  // VELMARIN_PROGRAMS_ROS_PROGRAM_MAIN_HPP_
