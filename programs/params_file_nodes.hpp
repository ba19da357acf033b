// Which nodes the params files of a command line give parameters to, read
// again from the files themselves: ROS 2 offers no way to ask which of a
// params file's sections reached a node, and a file whose node name is
// misspelt reaches none of them, in silence.
#ifndef VELMARIN_PROGRAMS_PARAMS_FILE_NODES_HPP_
#define VELMARIN_PROGRAMS_PARAMS_FILE_NODES_HPP_

#include <algorithm>
#include <optional>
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

/// A parameter as a params file gives it: its name ("."-joined below
/// nested maps) and the line of its key.
struct FileParameter
{
  std::string name;
  int line = 0;
};

inline void collect_parameters(
  const YAML::Node & map, const std::string & prefix, std::vector<FileParameter> & out)
{
  for (const auto & entry : map) {
    const std::string name = prefix + entry.first.Scalar();
    if (entry.second.IsMap()) {
      collect_parameters(entry.second, name + ".", out);
    } else {
      out.push_back({name, entry.first.Mark().line + 1});
    }
  }
}

/// The parameters of every section below `map` whose node name matches one
/// of `full_names` (`exact`: names it without a wildcard), in order.
inline void collect_section_parameters(
  const YAML::Node & map, const std::string & prefix, const std::vector<std::string> & full_names,
  bool exact, std::vector<FileParameter> & out)
{
  for (const auto & entry : map) {
    const std::string name = prefix + entry.first.Scalar();
    if (!entry.second.IsMap()) {
      continue;
    }
    const YAML::Node parameters = entry.second["ros__parameters"];
    if (!parameters.IsDefined()) {
      collect_section_parameters(entry.second, name + "/", full_names, exact, out);
      continue;
    }
    const std::string pattern = !name.empty() && name.front() == '/' ? name : "/" + name;
    const bool matches = std::any_of(full_names.begin(), full_names.end(),
        [&pattern, exact](const std::string & node) {
          return exact ? pattern == node : node_name_matches(pattern.c_str(), node.c_str());
        });
    if (matches && parameters.IsMap()) {
      collect_parameters(parameters, "", out);
    }
  }
}

/// The parameters that `file` gives to any of the nodes `full_names` (each
/// with its namespace; `exact`: in sections that name one of them without a
/// wildcard); none when it cannot be read.
inline std::vector<FileParameter> params_file_parameters(
  const std::string & file, const std::vector<std::string> & full_names, bool exact = false)
{
  std::vector<FileParameter> parameters;
  try {
    const YAML::Node root = YAML::LoadFile(file);
    if (root.IsMap()) {
      collect_section_parameters(root, "", full_names, exact, parameters);
    }
  } catch (const YAML::Exception &) {
  }
  return parameters;
}

/// "FILE:LINE" of the params file that gives `name` the value a node of
/// `node_names` got: the last setting of it on the command line, unless that
/// is a -p. nullopt when no params file sets it.
inline std::optional<std::string> params_file_setting(
  const std::vector<std::string> & arguments, const std::vector<std::string> & node_names,
  const std::string & name)
{
  const RosArgumentsSeen seen = ros_arguments_seen(arguments);
  std::vector<std::string> full_names;
  for (const std::string & node : node_names) {
    full_names.push_back(node_full_name(node, seen));
  }
  std::optional<std::string> setting;
  bool in_ros_arguments = false;
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    const std::string & argument = arguments[i];
    if (argument == "--ros-args" || argument == "--") {
      in_ros_arguments = argument == "--ros-args";
    } else if (in_ros_arguments && argument == "--params-file") {
      for (const FileParameter & parameter : params_file_parameters(arguments[++i], full_names)) {
        if (parameter.name == name) {
          setting = arguments[i] + ":" + std::to_string(parameter.line);
        }
      }
    } else if (in_ros_arguments && (argument == "-p" || argument == "--param")) {
      if (arguments[++i].rfind(name + ":=", 0) == 0) {
        setting.reset();
      }
    }
  }
  return setting;
}

/// A refused parameter's reason ("parameter 'NAME' has invalid type: ...",
/// "... NAME out of range (LO-HI) ...") with the params file and line that
/// set it; any other reason stays as it is.
inline std::string with_params_file(
  const std::string & reason, const std::vector<std::string> & arguments,
  const std::vector<std::string> & node_names)
{
  std::string name;
  const std::string typed = "parameter '";
  const auto range = reason.find(" out of range (");
  if (reason.rfind(typed, 0) == 0 && reason.find("' has invalid type") != std::string::npos) {
    name = reason.substr(typed.size(), reason.find('\'', typed.size()) - typed.size());
  } else if (range != std::string::npos) {
    const auto start = reason.rfind(' ', range - 1);
    name = reason.substr(start == std::string::npos ? 0 : start + 1,
        range - (start == std::string::npos ? 0 : start + 1));
  }
  if (name.empty()) {
    return reason;
  }
  const std::optional<std::string> setting = params_file_setting(arguments, node_names, name);
  return setting ? reason + " (params file " + *setting + ")" : reason;
}

/// Letters to change, add or remove to turn `a` into `b`.
inline size_t edit_distance(const std::string & a, const std::string & b)
{
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

/// A key of a params file's section for a node that the node does not
/// declare, and the declared name nearest to it.
struct UnknownParameter
{
  std::string file;
  FileParameter parameter;
  std::string nearest;
};

/// Each key (once) that the params files of `arguments` give the node
/// `full_name` in its own section and that is none of `declared`. ROS 2
/// ignores such a key. A section for every node ("/**") is left alone: its
/// keys are meant for some of them only.
inline std::vector<UnknownParameter> unknown_parameters(
  const std::vector<std::string> & arguments, const std::string & full_name,
  const std::vector<std::string> & declared)
{
  std::vector<UnknownParameter> unknown;
  for (const std::string & file : ros_arguments_seen(arguments).params_files) {
    for (const FileParameter & parameter : params_file_parameters(file, {full_name}, true)) {
      const bool known = std::find(declared.begin(), declared.end(), parameter.name) !=
        declared.end();
      const bool said = std::any_of(unknown.begin(), unknown.end(),
          [&](const UnknownParameter & each) {
            return each.file == file && each.parameter.name == parameter.name;
          });
      if (known || said) {
        continue;
      }
      std::string nearest;
      size_t best = std::string::npos;
      for (const std::string & name : declared) {
        const size_t distance = edit_distance(parameter.name, name);
        if (distance < best) {
          best = distance;
          nearest = name;
        }
      }
      unknown.push_back({file, parameter, nearest});
    }
  }
  return unknown;
}

}  // namespace velmarin_can_bridge::programs

#endif  // VELMARIN_PROGRAMS_PARAMS_FILE_NODES_HPP_
