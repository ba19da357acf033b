// Which nodes the params files of a command line give parameters to, and
// which of their sections and keys reach no node: ROS 2 offers no way to ask
// which of a params file's sections reached a node, and a file whose node
// name is misspelt reaches none of them, in silence. Every look is at the
// text the program read once (ParamsFiles).
#ifndef VELMARIN_PROGRAMS_PARAMS_FILE_NODES_HPP_
#define VELMARIN_PROGRAMS_PARAMS_FILE_NODES_HPP_

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "params_files.hpp"

namespace velmarin_can_bridge::programs
{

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

/// A section of a params file that gives "ros__parameters": the node
/// pattern it names ("/"-led, namespaces "/"-joined), the line of its name
/// and its parameters.
struct ParamsSection
{
  std::string pattern;
  int line = 0;
  YAML::Node parameters;
};

inline void collect_sections(
  const YAML::Node & map, const std::string & prefix, std::vector<ParamsSection> & out)
{
  for (const auto & entry : map) {
    const std::string name = prefix + entry.first.Scalar();
    if (!entry.second.IsMap()) {
      continue;
    }
    const YAML::Node parameters = entry.second["ros__parameters"];
    if (parameters.IsDefined()) {
      out.push_back({!name.empty() && name.front() == '/' ? name : "/" + name,
          entry.first.Mark().line + 1, parameters});
    } else {
      collect_sections(entry.second, name + "/", out);
    }
  }
}

/// The sections of `file`, in the file's order; none when it is no map.
inline std::vector<ParamsSection> params_sections(const ParamsFileText & file)
{
  std::vector<ParamsSection> sections;
  if (file.root.IsMap()) {
    collect_sections(file.root, "", sections);
  }
  return sections;
}

/// The top-level keys of `file` as written, comma-separated; "" when none.
inline std::string top_level_keys(const ParamsFileText & file)
{
  std::string keys;
  if (file.root.IsMap()) {
    for (const auto & entry : file.root) {
      keys += (keys.empty() ? "" : ", ") + entry.first.Scalar();
    }
  }
  return keys;
}

/// For the first node of `node_names` (in the order the program builds them)
/// that no params file of `arguments` gives parameters to: "FILE has no
/// parameters for node NAME (keys found: ...)", naming each file given.
/// Empty when no params file was given, or every node has a section.
inline std::string params_files_missing_a_node(
  const std::vector<std::string> & arguments, const ParamsFiles & files,
  const std::vector<std::string> & node_names)
{
  const RosArgumentsSeen seen = ros_arguments_seen(arguments);
  if (seen.params_files.empty()) {
    return {};
  }
  std::vector<ParamsSection> sections;
  for (const ParamsFileText & file : files.files()) {
    const std::vector<ParamsSection> more = params_sections(file);
    sections.insert(sections.end(), more.begin(), more.end());
  }
  for (const std::string & name : node_names) {
    const std::string full_name = node_full_name(name, seen);
    const bool found = std::any_of(sections.begin(), sections.end(),
        [&full_name](const ParamsSection & section) {
          return node_name_matches(section.pattern.c_str(), full_name.c_str());
        });
    if (found) {
      continue;
    }
    std::string text;
    for (const std::string & path : seen.params_files) {
      const ParamsFileText * file = files.find(path);
      const std::string keys = file != nullptr ? top_level_keys(*file) : std::string();
      text += (text.empty() ? "" : "; ") + path + " has no parameters for node " +
        full_name.substr(1) + " (keys found: " + (keys.empty() ? std::string("none") : keys) +
        ")";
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

/// The parameters of one section, in order.
inline std::vector<FileParameter> section_parameters(const ParamsSection & section)
{
  std::vector<FileParameter> parameters;
  if (section.parameters.IsMap()) {
    collect_parameters(section.parameters, "", parameters);
  }
  return parameters;
}

/// "FILE:LINE" of the params file that gives `name` the value a node of
/// `node_names` got: the last setting of it on the command line, unless that
/// is a -p. nullopt when no params file sets it.
inline std::optional<std::string> params_file_setting(
  const std::vector<std::string> & arguments, const ParamsFiles & files,
  const std::vector<std::string> & node_names, const std::string & name)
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
      const ParamsFileText * file = files.find(arguments[++i]);
      if (file == nullptr) {
        continue;
      }
      for (const ParamsSection & section : params_sections(*file)) {
        const bool reaches = std::any_of(full_names.begin(), full_names.end(),
            [&section](const std::string & node) {
              return node_name_matches(section.pattern.c_str(), node.c_str());
            });
        for (const FileParameter & parameter :
          reaches ? section_parameters(section) : std::vector<FileParameter>())
        {
          if (parameter.name == name) {
            setting = file->path + ":" + std::to_string(parameter.line);
          }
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
  const ParamsFiles & files, const std::vector<std::string> & node_names)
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
  const std::optional<std::string> setting =
    params_file_setting(arguments, files, node_names, name);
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

/// Of `candidates`, the one nearest to `name` (the first of equals); "" when
/// there is none.
template<typename Names>
std::string nearest_name(const std::string & name, const Names & candidates)
{
  std::string nearest;
  size_t best = std::string::npos;
  for (const std::string & candidate : candidates) {
    const size_t distance = edit_distance(name, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

/// A node that the program built: its fully qualified name and the
/// parameters it declares.
struct NodeDeclarations
{
  std::string full_name;
  std::set<std::string> declared;
};

/// What ROS 2 passes over in silence in a params file: a section that names
/// no node, or a key of a node's own section that the node does not declare.
struct ParamsFileMistake
{
  std::string file;
  int line = 0;
  std::string name;  ///< the key, or the section as written ("/"-joined)
  const NodeDeclarations * node = nullptr;  ///< the key's node; null for a section
  std::string declared_by;  ///< another built node that declares the key
};

/// Each section of `files` that names none of `known_full_names` (the nodes
/// that the program's params files may be meant for, with their namespaces),
/// and each key (once per file) that a section naming one of `nodes` without
/// a wildcard gives it and that it does not declare, in the files' order. A
/// section for every node ("/**") holds keys meant for some of them only: its
/// keys are left alone.
inline std::vector<ParamsFileMistake> params_file_mistakes(
  const ParamsFiles & files, const std::vector<NodeDeclarations> & nodes,
  const std::vector<std::string> & known_full_names)
{
  std::vector<ParamsFileMistake> mistakes;
  std::set<std::tuple<std::string, const NodeDeclarations *, std::string>> said;
  for (const ParamsFileText & file : files.files()) {
    for (const ParamsSection & section : params_sections(file)) {
      const bool names_a_node = std::any_of(known_full_names.begin(), known_full_names.end(),
          [&section](const std::string & node) {
            return node_name_matches(section.pattern.c_str(), node.c_str());
          });
      if (!names_a_node) {
        mistakes.push_back({file.path, section.line, section.pattern.substr(1), nullptr, ""});
        continue;
      }
      for (const NodeDeclarations & node : nodes) {
        if (section.pattern != node.full_name) {
          continue;
        }
        for (const FileParameter & parameter : section_parameters(section)) {
          if (node.declared.count(parameter.name) != 0 ||
            !said.emplace(file.path, &node, parameter.name).second)
          {
            continue;
          }
          std::string declared_by;
          for (const NodeDeclarations & other : nodes) {
            if (declared_by.empty() && other.declared.count(parameter.name) != 0) {
              declared_by = other.full_name.substr(1);
            }
          }
          mistakes.push_back({file.path, parameter.line, parameter.name, &node, declared_by});
        }
      }
    }
  }
  return mistakes;
}

}  // namespace velmarin_can_bridge::programs

#endif  // VELMARIN_PROGRAMS_PARAMS_FILE_NODES_HPP_
