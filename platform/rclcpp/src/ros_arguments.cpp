/*
 * Parses the ROS section of a command line into parameter, remap and log-level rules, and types
 * YAML text into parameter values. parse_ros_arguments walks the arguments once, entering ROS mode
 * at "--ros-args" and leaving it at "--"; -p values go through parse_yaml_value, and --params-file
 * paths through parse_params_file, which scans the text for aliases first and then flattens each
 * node's ros__parameters into dotted names. Scalars are typed by trying bool, integer, double and
 * string in that order. resolve_parameter_overrides later applies the rules whose node pattern
 * globs a node's name, later rules winning.
 */
#include "ros_arguments.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "rclcpp/detail/logging_backend.hpp"
#include "rclcpp/exceptions.hpp"

namespace rclcpp
{
namespace detail
{
namespace
{

using exceptions::RCLInvalidROSArgsError;

// Only these exact spellings count, so "1" or "tRue" is not a bool and falls through to the
// integer or string test.
bool parse_bool(const std::string & s, bool & out)
{
  static const std::set<std::string> yes = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE",
    "on", "On", "ON"};
  static const std::set<std::string> no = {"n", "N", "no", "No", "NO", "false", "False", "FALSE",
    "off", "Off", "OFF"};
  if (yes.count(s)) {
    out = true;
    return true;
  }
  if (no.count(s)) {
    out = false;
    return true;
  }
  return false;
}

bool parse_int(const std::string & s, int64_t & out)
{
  // Needed because strtoll on "" consumes nothing, leaving end at the string's end, so "" would
  // otherwise read as 0.
  if (s.empty()) {
    return false;
  }
  // strtoll sets errno only on failure, so it is cleared first; an out-of-range value such as
  // "99999999999999999999" sets ERANGE and is refused.
  errno = 0;
  char * end = nullptr;
  // Base 0 as ROS 2 reads integers: "0x10" is 16 and "010" is 8.
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end != s.c_str() + s.size()) {
    return false;
  }
  out = static_cast<int64_t>(v);
  return true;
}

bool parse_double(const std::string & s, double & out)
{
  // YAML's spellings of infinity and NaN, which strtod does not read with the leading dot.
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Without this, strtod would consume nothing on "", end would equal the string's end and ""
  // would read as 0.0.
  if (s.empty()) {
    return false;
  }
  errno = 0;
  char * end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size()) {
    return false;
  }
  out = v;
  return true;
}

enum class ScalarKind { Bool, Integer, Double, String };

// kind says which of b, i and d holds the value; s always keeps the raw text, which the string
// kind uses.
struct Scalar
{
  ScalarKind kind;
  bool b = false;
  int64_t i = 0;
  double d = 0.0;
  std::string s;
};

// The order decides ambiguous text: "true" is a bool before any number test, "10" an integer
// before the double test, "1e3" fails strtoll at 'e' and becomes the double 1000, and "abc" ends
// as a string.
Scalar type_scalar(const YAML::Node & node)
{
  Scalar out;
  out.s = node.Scalar();
  // Quoted scalars ("!" tag) are strings, whatever they look like.
  if (node.Tag() == "!") {
    out.kind = ScalarKind::String;
  } else if (parse_bool(out.s, out.b)) {
    out.kind = ScalarKind::Bool;
  } else if (parse_int(out.s, out.i)) {
    out.kind = ScalarKind::Integer;
  } else if (parse_double(out.s, out.d)) {
    out.kind = ScalarKind::Double;
  } else {
    out.kind = ScalarKind::String;
  }
  return out;
}

ParameterValue value_from_yaml(const YAML::Node & node)
{
  if (node.IsScalar()) {
    const Scalar s = type_scalar(node);
    switch (s.kind) {
      case ScalarKind::Bool: return ParameterValue(s.b);
      case ScalarKind::Integer: return ParameterValue(s.i);
      case ScalarKind::Double: return ParameterValue(s.d);
      case ScalarKind::String: return ParameterValue(s.s);
    }
  }
  if (node.IsSequence()) {
    if (node.size() == 0) {
      // An empty array has no type: as in ROS 2 it overrides with "not set",
      // which a typed declaration then rejects.
      return ParameterValue();
    }
    std::vector<Scalar> items;
    for (const auto & item : node) {
      if (!item.IsScalar()) {
        throw std::invalid_argument("arrays may only hold scalars");
      }
      items.push_back(type_scalar(item));
    }
    // The first element sets the array's type; integers and doubles may mix, any other mix throws.
    // For example [1, 2.5] gives the double array {1.0, 2.5}, while [true, 1] throws.
    const ScalarKind kind = items.front().kind;
    bool mixed_numbers = false;
    for (const auto & item : items) {
      if (item.kind != kind) {
        const bool numeric = (item.kind == ScalarKind::Integer || item.kind == ScalarKind::Double) &&
          (kind == ScalarKind::Integer || kind == ScalarKind::Double);
        if (!numeric) {
          throw std::invalid_argument("arrays must hold values of one type");
        }
        mixed_numbers = true;
      }
    }
    if (kind == ScalarKind::Bool) {
      std::vector<bool> v;
      for (const auto & item : items) {v.push_back(item.b);}
      return ParameterValue(v);
    }
    if (kind == ScalarKind::String) {
      std::vector<std::string> v;
      for (const auto & item : items) {v.push_back(item.s);}
      return ParameterValue(v);
    }
    // An array whose first element is a double also skips this branch even if later items are
    // integers, because kind is then Double.
    if (kind == ScalarKind::Integer && !mixed_numbers) {
      std::vector<int64_t> v;
      for (const auto & item : items) {v.push_back(item.i);}
      return ParameterValue(v);
    }
    // Reached for pure double arrays and for any mix of integers and doubles; integers are
    // converted, so [1, 2.5] gives {1.0, 2.5}.
    std::vector<double> v;
    for (const auto & item : items) {
      v.push_back(item.kind == ScalarKind::Integer ? static_cast<double>(item.i) : item.d);
    }
    return ParameterValue(v);
  }
  // A map, or a null node, which is not a scalar, ends here.
  throw std::invalid_argument("a parameter value must be a scalar or an array of scalars");
}

// Nested maps become dotted names: {a: {b: 1}} yields one rule named "a.b" with value 1, carrying
// the caller's node pattern.
void flatten_parameters(
  const YAML::Node & map, const std::string & prefix, const std::string & node_pattern,
  std::vector<ParameterRule> & out)
{
  for (const auto & entry : map) {
    const std::string key = entry.first.as<std::string>();
    const std::string name = prefix.empty() ? key : prefix + "." + key;
    if (entry.second.IsMap()) {
      flatten_parameters(entry.second, name, node_pattern, out);
    } else {
      try {
        out.push_back({node_pattern, name, value_from_yaml(entry.second)});
      } catch (const std::invalid_argument & e) {
        // The rethrow prefixes the dotted name, so the message locates the bad key inside the
        // file.
        throw std::invalid_argument("parameter '" + name + "': " + e.what());
      }
    }
  }
}

// Keys join with '/' down to the first map that holds ros__parameters, so {ns: {talker:
// {ros__parameters: {x: 1}}}} gives pattern "/ns/talker". Any keys beside ros__parameters in that
// map are not read.
void collect_nodes(
  const YAML::Node & map, const std::string & prefix, std::vector<ParameterRule> & out)
{
  if (!map.IsMap()) {
    throw std::invalid_argument("expected a map of node names");
  }
  for (const auto & entry : map) {
    std::string key = entry.first.as<std::string>();
    std::string name = prefix;
    // Avoids a double slash when the outer key already ends in '/', as with "/ns/" followed by
    // "talker".
    if (!name.empty() && name.back() != '/') {
      name += "/";
    }
    name += key;
    if (!entry.second.IsMap()) {
      throw std::invalid_argument("node '" + name + "' must hold a map");
    }
    if (entry.second["ros__parameters"]) {
      const YAML::Node params = entry.second["ros__parameters"];
      if (!params.IsMap()) {
        throw std::invalid_argument("ros__parameters of '" + name + "' must be a map");
      }
      // A leading '/' is added so the pattern can be matched against fully qualified node names.
      const std::string pattern = name.front() == '/' ? name : "/" + name;
      flatten_parameters(params, "", pattern, out);
    } else {
      collect_nodes(entry.second, name, out);
    }
  }
}

// Splits at the first ":=", so "a:=b:=c" gives "a" and "b:=c". A ":=" at the start is refused, so
// the name is never empty; the value may be.
bool split_assignment(const std::string & arg, std::string & lhs, std::string & rhs)
{
  const auto pos = arg.find(":=");
  if (pos == std::string::npos || pos == 0) {
    return false;
  }
  lhs = arg.substr(0, pos);
  rhs = arg.substr(pos + 2);
  return true;
}

// Glob match: "**" matches anything, "*" anything but '/'.
bool glob_match(const char * pattern, const char * text)
{
  if (*pattern == '\0') {
    return *text == '\0';
  }
  if (pattern[0] == '*' && pattern[1] == '*') {
    for (const char * t = text;; ++t) {
      if (glob_match(pattern + 2, t)) {
        return true;
      }
      if (*t == '\0') {
        return false;
      }
    }
  }
  if (pattern[0] == '*') {
    for (const char * t = text;; ++t) {
      if (glob_match(pattern + 1, t)) {
        return true;
      }
      if (*t == '\0' || *t == '/') {
        return false;
      }
    }
  }
  // pattern is not at its end here, so at the end of text the characters differ and recursion
  // never reads past text's terminator.
  return *pattern == *text && glob_match(pattern + 1, text + 1);
}

/// Walks a document's events without building it: an alias is refused
/// where it stands, before any expansion could multiply the document.
class AliasRefusal : public YAML::EventHandler
{
public:
  void OnDocumentStart(const YAML::Mark &) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark &, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark & mark, YAML::anchor_t) override
  {
    throw std::invalid_argument(
            "Will not support aliasing at line " + std::to_string(mark.line + 1));
  }
  void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t, const std::string &)
  override {}
  void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
    YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
    YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Events are parsed one document at a time until none remain; a malformed document throws
// YAML::Exception, which parse_params_file turns into its own error.
void refuse_aliases(const std::string & text)
{
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  AliasRefusal handler;
  while (parser.HandleNextDocument(handler)) {
  }
}

}  // namespace

ParameterValue parse_yaml_value(const std::string & text)
{
  YAML::Node node;
  try {
    // YAML syntax errors are rethrown as std::invalid_argument, the one exception type callers of
    // this function catch.
    node = YAML::Load(text);
  } catch (const YAML::Exception & e) {
    throw std::invalid_argument(std::string("not a YAML value: ") + e.what());
  }
  if (node.IsNull()) {
    // An empty value is the empty string, as ROS 2 reads "-p name:=".
    return ParameterValue(std::string(text == "~" || text == "null" ? text : ""));
  }
  return value_from_yaml(node);
}

std::vector<ParameterRule> parse_params_file(const std::string & path)
{
  // rcl names the flag and the file, then what went wrong.
  const auto error = [&path](const std::string & what) {
      return RCLInvalidROSArgsError(
        "Couldn't parse params file: '--params-file " + path + "'. Error: " + what);
    };
  std::vector<ParameterRule> rules;
  // Binary mode reads the file's bytes unchanged before YAML parsing.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw error("Error opening YAML file");
  }
  const std::string text(
    (std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  try {
    // The alias scan runs before Load, so a document using aliases is refused before any node tree
    // is built from it.
    refuse_aliases(text);
    const YAML::Node root = YAML::Load(text);
    // An empty or all-null file yields no rules rather than an error.
    if (root.IsNull()) {
      return rules;
    }
    collect_nodes(root, "", rules);
  } catch (const YAML::Exception & e) {
    throw error(e.what());
  } catch (const std::invalid_argument & e) {
    throw error(e.what());
  }
  return rules;
}

bool node_pattern_matches(const std::string & pattern, const std::string & node_fqn)
{
  const std::string p = (!pattern.empty() && pattern.front() == '/') ? pattern : "/" + pattern;
  return glob_match(p.c_str(), node_fqn.c_str());
}

RosArguments parse_ros_arguments(const std::vector<std::string> & args)
{
  RosArguments out;
  static const std::set<std::string> ignored_flags = {
    "--enable-rosout-logs", "--disable-rosout-logs", "--enable-stdout-logs",
    "--disable-stdout-logs", "--enable-external-lib-logs", "--disable-external-lib-logs"};
  static const std::set<std::string> ignored_with_value = {"--log-config-file", "-e", "--enclave"};

  // Arguments outside a ROS section go to non_ros_args; "--" closes the section and a later
  // "--ros-args" opens a new one.
  bool in_ros_args = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string & arg = args[i];
    if (!in_ros_args) {
      if (arg == "--ros-args") {
        in_ros_args = true;
      } else {
        out.non_ros_args.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      in_ros_args = false;
      continue;
    }
    // A repeated "--ros-args" inside an open section changes nothing.
    if (arg == "--ros-args") {
      continue;
    }
    // Consumes the next argument by advancing i; if none follows, or it is "--", it throws, e.g.
    // ["--ros-args", "-p"] gives "Couldn't parse trailing -p flag. No parameter assignment
    // follows."
    auto next = [&](const char * what) -> const std::string & {
        if (i + 1 >= args.size() || args[i + 1] == "--") {
          throw RCLInvalidROSArgsError(
            std::string("Couldn't parse trailing ") + arg + " flag. No " + what + " follows.");
        }
        return args[++i];
      };
    if (arg == "-p" || arg == "--param") {
      const std::string & rule = next("parameter assignment");
      std::string name, value;
      if (!split_assignment(rule, name, value)) {
        throw RCLInvalidROSArgsError(
          "Couldn't parse parameter override rule: '" + arg + " " + rule +
          "'. Error: expected name:=value");
      }
      try {
        out.parameter_rules.push_back({"/**", name, parse_yaml_value(value)});
      } catch (const std::invalid_argument & e) {
        throw RCLInvalidROSArgsError(
          "Couldn't parse parameter override rule: '" + arg + " " + rule + "'. Error: " +
          e.what());
      }
    } else if (arg == "-r" || arg == "--remap") {
      const std::string & rule = next("remap rule");
      std::string lhs, to;
      if (!split_assignment(rule, lhs, to) || to.empty()) {
        throw RCLInvalidROSArgsError(
          "Couldn't parse remap rule: '" + arg + " " + rule + "'. Error: expected from:=to");
      }
      RemapRule remap;
      remap.to = to;
      // "node:from" restricts the rule to one node; "~/x" and "/x" contain no node prefix.
      const auto colon = lhs.find(':');
      // Only the first colon splits, so in "talker:chatter" the node is "talker" and the name
      // "chatter".
      if (colon != std::string::npos) {
        remap.node_name = lhs.substr(0, colon);
        remap.from = lhs.substr(colon + 1);
      } else {
        remap.from = lhs;
      }
      if (remap.from.empty()) {
        throw RCLInvalidROSArgsError("Couldn't parse remap rule: '" + arg + " " + rule + "'");
      }
      out.remap_rules.push_back(remap);
    } else if (arg == "--params-file") {
      const std::string & path = next("file path");
      auto rules = parse_params_file(path);
      out.parameter_rules.insert(out.parameter_rules.end(), rules.begin(), rules.end());
    } else if (arg == "--log-level") {
      const std::string & rule = next("log level");
      std::string logger, level = rule;
      // The result is ignored: without ":=", level keeps the whole rule and logger stays empty, so
      // "debug" sets the default level while "talker:=debug" sets one logger.
      split_assignment(rule, logger, level);
      int severity = 0;
      if (!logging::parse_severity(level, severity)) {
        throw RCLInvalidROSArgsError(
          "Couldn't parse log level rule: '" + arg + " " + rule + "'. Error: unknown level");
      }
      out.log_levels.push_back({logger, severity});
    } else if (ignored_flags.count(arg)) {
      continue;
    } else if (ignored_with_value.count(arg)) {
      // The flag's value is consumed and discarded so it is not read as a flag.
      next("value");
    } else {
      // Unrecognised ROS flags are collected rather than thrown here.
      out.unknown_ros_args.push_back(arg);
    }
  }
  return out;
}

std::map<std::string, ParameterValue> resolve_parameter_overrides(
  const std::string & node_fqn, const RosArguments * global_args, const RosArguments & local_args)
{
  std::map<std::string, ParameterValue> result;
  // Global rules are applied first and the node's own rules after, and within each source later
  // rules overwrite earlier ones of the same name; so global a=1 and local a=2 give a=2. A null
  // global source is skipped.
  for (const RosArguments * source : {global_args, &local_args}) {
    if (source == nullptr) {
      continue;
    }
    for (const auto & rule : source->parameter_rules) {
      if (node_pattern_matches(rule.node_pattern, node_fqn)) {
        result[rule.name] = rule.value;
      }
    }
  }
  return result;
}

}  // namespace detail
}  // namespace rclcpp
