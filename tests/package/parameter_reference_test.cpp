// The parameter reference (docs/parameters.md) against what the programs'
// nodes declare: every parameter of the bridge node, the business node and
// infofaker has a row with its type, its default and the value the shipped
// params file gives it, and no row names a parameter that no node declares.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <rcl_interfaces/srv/list_parameters.hpp>
#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/composed/composed_assembly.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "velmarin_can_bridge/infofaker/robot_info_update_faker_node.hpp"

namespace
{

using velmarin_can_bridge::ConfigLoader;
using velmarin_can_bridge::composed::ComposedAssembly;
using velmarin_can_bridge::infofaker::RobotInfoUpdateFakerNode;

const std::string kReference = VELMARIN_SOURCE_DIR "/docs/parameters.md";
const std::string kShippedParams = VELMARIN_SOURCE_DIR "/config/can_bridge.params.yaml";
const std::vector<std::string> kNodes{"can_bridge", "can_bridge_business", "infofaker"};

/// One row of the reference, for one node.
struct Row
{
  std::string type;
  std::string default_value;
  /// Empty: the shipped file sets it on none of `nodes`; otherwise the value
  /// it gives those of them it names.
  std::string shipped;
  std::vector<std::string> nodes;  // the nodes of the row's table
};

/// node -> parameter -> row
using Reference = std::map<std::string, std::map<std::string, Row>>;

std::string trimmed(const std::string & text)
{
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

/// A cell without the code quotes around it.
std::string unquoted(const std::string & cell)
{
  const std::string text = trimmed(cell);
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

/// The first `count` cells of a table row; the last takes the rest.
std::vector<std::string> cells(const std::string & line, size_t count)
{
  std::vector<std::string> out;
  size_t start = line.find('|') + 1;
  while (out.size() + 1 < count) {
    const size_t bar = line.find('|', start);
    if (bar == std::string::npos) {
      break;
    }
    out.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  out.push_back(line.substr(start));
  return out;
}

/// The tables of the reference: a line "Nodes: `a`, `b`" names the nodes of
/// the rows below it; a row is "| `name` | type | default | shipped | range |
/// meaning |".
Reference read_reference(const std::string & path, std::vector<std::string> & problems)
{
  Reference reference;
  std::ifstream file(path);
  if (!file) {
    problems.push_back("cannot read " + path);
  }
  std::vector<std::string> nodes;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("Nodes: ", 0) == 0) {
      nodes.clear();
      for (size_t open = line.find('`'); open != std::string::npos;
        open = line.find('`', line.find('`', open + 1) + 1))
      {
        nodes.push_back(line.substr(open + 1, line.find('`', open + 1) - open - 1));
      }
      continue;
    }
    if (line.rfind("| `", 0) != 0) {
      continue;
    }
    const std::vector<std::string> row = cells(line, 6);
    if (row.size() < 6 || nodes.empty()) {
      problems.push_back("not a row of a node's table: " + line);
      continue;
    }
    const std::string name = unquoted(row[0]);
    for (const std::string & node : nodes) {
      if (!reference[node].emplace(name, Row{unquoted(row[1]), unquoted(row[2]),
          unquoted(row[3]), nodes}).second)
      {
        problems.push_back("two rows for " + node + " " + name);
      }
    }
  }
  return reference;
}

/// A value as the reference writes it: strings quoted, arrays in brackets,
/// doubles with a decimal point.
std::string reference_text(const rclcpp::ParameterValue & value)
{
  const auto number = [](double d) {
      std::ostringstream text;
      text.precision(15);
      text << d;
      const std::string out = text.str();
      return std::isfinite(d) && out.find_first_of(".e") == std::string::npos ? out + ".0" : out;
    };
  const auto list = [](const auto & items, const auto & item_text) {
      std::string out = "[";
      for (const auto & item : items) {
        out += std::string(out.size() > 1 ? ", " : "") + item_text(item);
      }
      return out + "]";
    };
  const auto quoted = [](const std::string & s) {return "\"" + s + "\"";};
  switch (value.get_type()) {
    case rclcpp::PARAMETER_BOOL: return value.get<bool>() ? "true" : "false";
    case rclcpp::PARAMETER_INTEGER: return std::to_string(value.get<int64_t>());
    case rclcpp::PARAMETER_DOUBLE: return number(value.get<double>());
    case rclcpp::PARAMETER_STRING: return quoted(value.get<std::string>());
    case rclcpp::PARAMETER_INTEGER_ARRAY:
      return list(value.get<std::vector<int64_t>>(), [](int64_t i) {return std::to_string(i);});
    case rclcpp::PARAMETER_DOUBLE_ARRAY: return list(value.get<std::vector<double>>(), number);
    case rclcpp::PARAMETER_STRING_ARRAY:
      return list(value.get<std::vector<std::string>>(), quoted);
    case rclcpp::PARAMETER_BOOL_ARRAY:
      return list(value.get<std::vector<bool>>(), [](bool b) {return b ? "true" : "false";});
    default: return rclcpp::to_string(value);
  }
}

/// name -> value of every parameter `node` declared, but rclcpp's own.
std::map<std::string, rclcpp::ParameterValue> declared(const rclcpp::Node & node)
{
  std::map<std::string, rclcpp::ParameterValue> out;
  const auto listed =
    node.list_parameters({}, rcl_interfaces::srv::ListParameters::Request::DEPTH_RECURSIVE);
  for (const std::string & name : listed.names) {
    if (name == "use_sim_time" || name.rfind("qos_overrides.", 0) == 0) {
      continue;
    }
    out[name] = node.get_parameter(name).get_parameter_value();
  }
  return out;
}

using Declared = std::map<std::string, std::map<std::string, rclcpp::ParameterValue>>;

class ParameterReference : public ::testing::Test
{
protected:
  void SetUp() override
  {
    const char * argv[] = {"test_package"};
    rclcpp::init(1, argv);
  }
  void TearDown() override
  {
    rclcpp::shutdown();
    std::remove(estop_file_.c_str());
  }

  /// What bridgehub's two nodes and infofaker declare given these node
  /// arguments; the bridge runs on an in-process bus of its own, without boards.
  Declared declare_all(std::vector<std::string> arguments)
  {
    arguments.insert(arguments.end(), {"-p", "can_device:=sim_parameter_reference_" + pid_,
        "-p", "discovery_window_ms:=50"});
    rclcpp::NodeOptions options;
    options.arguments(arguments);
    options.use_global_arguments(false);
    Declared out;
    {
      auto assembly = ComposedAssembly::normal(options);
      out["can_bridge"] = declared(*assembly->bridge_node().lock());
      out["can_bridge_business"] = declared(*assembly->container().lock());
      assembly->release();
    }
    out["infofaker"] = declared(*std::make_shared<RobotInfoUpdateFakerNode>(options));
    return out;
  }

  /// The values the shipped file gives each node, as rclcpp reads them.
  static Declared shipped_values()
  {
    Declared out;
    for (const std::string & node : kNodes) {
      rclcpp::NodeOptions options;
      options.arguments({"--ros-args", "--params-file", kShippedParams});
      options.use_global_arguments(false);
      options.automatically_declare_parameters_from_overrides(true);
      out[node] = declared(rclcpp::Node(node, options));
    }
    return out;
  }

  const std::string pid_ = std::to_string(::getpid());
  const std::string estop_file_ = ::testing::TempDir() + "parameter_reference_estop_" + pid_;
};

TEST_F(ParameterReference, ListsWhatTheNodesDeclare)
{
  std::vector<std::string> problems;
  const Reference reference = read_reference(kReference, problems);

  // With the shipped file: the names and types the programs run with.
  const Declared with_shipped = declare_all({"--ros-args", "--params-file", kShippedParams,
      "-p", "software_estop_state_file:=" + estop_file_});
  // With only what the bridge cannot start without: the defaults of all the
  // others, and of those the defaults the configuration loader declares.
  const Declared with_defaults = declare_all({"--ros-args",
      "-p", "od_discovery_config:=od_discovery.yaml", "-p", "board_config_dir:=boards"});
  rclcpp::Node loader_node("loader_defaults");
  ConfigLoader().load_node_params(loader_node);
  const auto loader_defaults = declared(loader_node);
  const Declared shipped = shipped_values();

  for (const std::string & node : kNodes) {
    const auto & rows = reference.count(node) ? reference.at(node) : std::map<std::string, Row>{};
    const auto & names = with_shipped.at(node);
    for (const auto & [name, value] : names) {
      const auto default_value = loader_defaults.count(name) ?
        loader_defaults.at(name) : with_defaults.at(node).at(name);
      const std::string shipped_text =
        shipped.at(node).count(name) ? reference_text(shipped.at(node).at(name)) : "";
      const auto row = rows.find(name);
      const std::string expected = "| `" + name + "` | " + rclcpp::to_string(value.get_type()) +
        " | `" + reference_text(default_value) + "` | " +
        (shipped_text.empty() ? "" : "`" + shipped_text + "`") + " |";
      if (row == rows.end()) {
        problems.push_back(node + " declares " + expected);
        continue;
      }
      // Where the file leaves this node's value, the row may still show what
      // it gives another node of the same table.
      const bool shipped_elsewhere = shipped_text.empty() && std::any_of(
        row->second.nodes.begin(), row->second.nodes.end(), [&](const std::string & other) {
          return shipped.at(other).count(name) &&
          reference_text(shipped.at(other).at(name)) == row->second.shipped;
        });
      if (row->second.type != rclcpp::to_string(value.get_type()) ||
        row->second.default_value != reference_text(default_value) ||
        (row->second.shipped != shipped_text && !shipped_elsewhere))
      {
        problems.push_back(node + ": the row should begin " + expected);
      }
    }
    for (const auto & [name, row] : rows) {
      if (!names.count(name)) {
        problems.push_back(node + " declares no " + name);
      }
    }
    for (const auto & [name, value] : shipped.at(node)) {
      if (!names.count(name)) {
        problems.push_back("the shipped file sets " + name + ", which " + node + " never declares");
      }
    }
  }
  std::string report;
  for (const std::string & problem : problems) {
    report += problem + "\n";
  }
  EXPECT_TRUE(problems.empty()) << report;
}

/// Every source file of the programs, as one text.
std::string program_sources()
{
  std::string text;
  for (const char * folder : {"src", "include", "programs"}) {
    const std::string root = std::string(VELMARIN_SOURCE_DIR) + "/" + folder;
    for (const auto & entry : std::filesystem::recursive_directory_iterator(root)) {
      const std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() && (extension == ".cpp" || extension == ".hpp")) {
        std::ifstream file(entry.path());
        text.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      }
    }
  }
  return text;
}

// What the reference quotes the programs as saying: an event it names
// ("event `name`") is an event key of the code, and a quoted text with a
// blank in it is a text of the code, a placeholder ("<board>") standing for
// whatever the code puts there.
TEST(ParameterReferenceTexts, QuoteWhatTheProgramsSay)
{
  const std::string sources = program_sources();
  std::ifstream file(kReference);
  std::vector<std::string> problems;
  const std::regex event("event `([a-z0-9_]+)`");
  const std::regex quoted("\"([^\"]* [^\"]*)\"");
  const std::regex placeholder("<[a-z_]+>");
  size_t checked = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("| `", 0) != 0) {
      continue;
    }
    const std::string meaning = cells(line, 6).back();
    for (std::sregex_iterator it(meaning.begin(), meaning.end(), event), end; it != end; ++it) {
      ++checked;
      if (sources.find("\"" + (*it)[1].str() + "\"") == std::string::npos) {
        problems.push_back("no event " + (*it)[1].str() + " in the code: " + line);
      }
    }
    for (std::sregex_iterator it(meaning.begin(), meaning.end(), quoted), end; it != end; ++it) {
      const std::string text = (*it)[1].str();
      for (std::sregex_token_iterator part(text.begin(), text.end(), placeholder, -1), last;
        part != last; ++part)
      {
        ++checked;
        if (!part->str().empty() && sources.find(part->str()) == std::string::npos) {
          problems.push_back("the code does not say \"" + part->str() + "\": " + line);
        }
      }
    }
  }
  EXPECT_GT(checked, 0U);
  std::string report;
  for (const std::string & problem : problems) {
    report += problem + "\n";
  }
  EXPECT_TRUE(problems.empty()) << report;
}

}  // namespace
