// Which nodes the params files of a command line give parameters to, read
// again from the files themselves: ROS 2 offers no way to ask which of a
// params file's sections reached a node, and a file whose node name is
// misspelt reaches none of them, in silence.
#ifndef VELMARIN_PROGRAMS_PARAMS_FILE_NODES_HPP_
#define VELMARIN_PROGRAMS_PARAMS_FILE_NODES_HPP_

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace velmarin_can_bridge::programs
{

/// What a command line's ROS 2 arguments say about params files and names.
struct RosArgumentsSeen
{
  std::vector<std::string> params_files;  // each "--params-file FILE", in order
  std::vector<std::string> name_remaps;   // each "-r" rule, as written
};

inline RosArgumentsSeen ros_arguments_seen(const std::vector<std::string> & arguments)
{
  RosArgumentsSeen seen;
  bool in_ros_arguments = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string & argument = arguments[i];
    if (argument == "--ros-args" || argument == "--") {
      in_ros_arguments = argument == "--ros-args";
      continue;
    }
    const bool has_value = i + 1 < arguments.size();
    if (!in_ros_arguments || !has_value) {
      continue;
    }
    if (argument == "--params-file") {
      seen.params_files.push_back(arguments[++i]);
    } else if (argument == "-r" || argument == "--remap") {
      seen.name_remaps.push_back(arguments[++i]);
    } else if (argument == "-p" || argument == "--param" || argument == "--log-level") {
      ++i;
    }
  }
  return seen;
}

/// The fully qualified name of the node built as `name` in the root
/// namespace, after the "__node"/"__name" and "__ns" remappings (the last of
/// each that applies to it).
inline std::string node_full_name(const std::string & name, const RosArgumentsSeen & seen)
{
  std::string node = name;
  std::string space = "/";
  for (const std::string & rule : seen.name_remaps) {
    const auto assign = rule.find(":=");
    if (assign == std::string::npos) {
      continue;
    }
    std::string from = rule.substr(0, assign);
    const auto colon = from.find(':');
    if (colon != std::string::npos) {
      if (from.substr(0, colon) != name) {
        continue;
      }
      from = from.substr(colon + 1);
    }
    if (from == "__node" || from == "__name") {
      node = rule.substr(assign + 2);
    } else if (from == "__ns") {
      space = rule.substr(assign + 2);
    }
  }
  if (space.empty() || space.front() != '/') {
    space = "/" + space;
  }
  return space + (space.back() == '/' ? "" : "/") + node;
}

/// ROS 2's node-name pattern match: "**" matches any run of characters,
/// "*" any run without '/'.
inline bool node_name_matches(const char * pattern, const char * name)
{
  if (*pattern == '\0') {
    return *name == '\0';
  }
  if (pattern[0] == '*') {
    const bool any_depth = pattern[1] == '*';
    const char * rest = pattern + (any_depth ? 2 : 1);
    for (const char * at = name; ; ++at) {
      if (node_name_matches(rest, at)) {
        return true;
      }
      if (*at == '\0' || (!any_depth && *at == '/')) {
        return false;
      }
    }
  }
  return *pattern == *name && node_name_matches(pattern + 1, name + 1);
}

/// The node names (with their namespaces, "/"-joined) that a params file
/// gives "ros__parameters" to.
inline void collect_node_patterns(
  const YAML::Node & map, const std::string & prefix, std::vector<std::string> & out)
{
  for (const auto & entry : map) {
    const std::string name = prefix + entry.first.Scalar();
    if (!entry.second.IsMap()) {
      continue;
    }
    if (entry.second["ros__parameters"].IsDefined()) {
      out.push_back(!name.empty() && name.front() == '/' ? name : "/" + name);
    } else {
      collect_node_patterns(entry.second, name + "/", out);
    }
  }
}

/// What a params file names: the node patterns it gives parameters to, and
/// its top-level keys as written (comma-separated; "" when it has none).
struct ParamsFileNodes
{
  std::vector<std::string> patterns;
  std::string top_level_keys;
};

/// Refuses nothing: a file that ROS 2 could not read never gets this far.
inline ParamsFileNodes params_file_nodes(const std::string & file)
{
  ParamsFileNodes nodes;
  try {
    const YAML::Node root = YAML::LoadFile(file);
    if (!root.IsMap()) {
      return nodes;
    }
    collect_node_patterns(root, "", nodes.patterns);
    for (const auto & entry : root) {
      nodes.top_level_keys += (nodes.top_level_keys.empty() ? "" : ", ") + entry.first.Scalar();
    }
  } catch (const YAML::Exception &) {
  }
  return nodes;
}

/// For the first node of `node_names` (in the order the program builds them)
/// that no params file of `arguments` gives parameters to: "FILE has no
/// parameters for node NAME (keys found: ...)", naming each file given.
/// Empty when no params file was given, or every node has a section.
inline std::string params_files_missing_a_node(
  const std::vector<std::string> & arguments, const std::vector<std::string> & node_names)
{
  const RosArgumentsSeen seen = ros_arguments_seen(arguments);
  if (seen.params_files.empty()) {
    return {};
  }
  std::vector<ParamsFileNodes> files;
  for (const std::string & file : seen.params_files) {
    files.push_back(params_file_nodes(file));
  }
  for (const std::string & name : node_names) {
    const std::string full_name = node_full_name(name, seen);
    bool found = false;
    for (const ParamsFileNodes & file : files) {
      for (const std::string & pattern : file.patterns) {
        found = found || node_name_matches(pattern.c_str(), full_name.c_str());
      }
    }
    if (found) {
      continue;
    }
    std::string text;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string & keys = files[i].top_level_keys;
      text += (text.empty() ? "" : "; ") + seen.params_files[i] +
        " has no parameters for node " + full_name.substr(1) + " (keys found: " +
        (keys.empty() ? std::string("none") : keys) + ")";
    }
    return text;
  }
  return {};
}

}  // namespace velmarin_can_bridge::programs

#endif  // VELMARIN_PROGRAMS_PARAMS_FILE_NODES_HPP_
