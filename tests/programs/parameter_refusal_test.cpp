// Numeric parameters whose values cannot work, given to the delivered programs:
// each is refused at start with one fatal line naming the parameter, the value
// and the allowed range, and the program ends with 1. The limits themselves are
// accepted: the program comes up and stops on SIGINT with 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "programs/program_support.hpp"
#include "support/eventually.hpp"

namespace
{

using namespace velmarin_can_bridge::testing;
using namespace std::chrono_literals;

struct RefusalCase
{
  std::vector<std::string> parameters;  // "name:=value" each
  std::string reason;  // the whole reason of the fatal line
};

struct Program
{
  std::string path;
  std::vector<std::string> leading_arguments;  // before "--ros-args"
  std::string params_file;  // given first; empty: none
  std::string logger;
  std::string tag;
  std::string ready_event;
};

std::vector<std::string> command_line(
  const Program & program, const std::vector<std::string> & parameters)
{
  std::vector<std::string> arguments = program.leading_arguments;
  arguments.push_back("--ros-args");
  if (!program.params_file.empty()) {
    arguments.insert(arguments.end(), {"--params-file", program.params_file});
  }
  for (const std::string & parameter : parameters) {
    arguments.insert(arguments.end(), {"-p", parameter});
  }
  return arguments;
}

void expect_refusals(const Program & program, const std::vector<RefusalCase> & cases)
{
  for (const RefusalCase & c : cases) {
    SCOPED_TRACE(c.parameters.back());
    FakeSudo sudo;
    const Outcome outcome = run_to_end(
      program.path, command_line(program, c.parameters), isolated_environment(sudo), 30s);
    EXPECT_EQ(outcome.status, 1) << outcome.all();
    const auto fatal = outcome.matching("event=fatal_error");
    ASSERT_EQ(fatal.size(), 1U) << outcome.all();
    EXPECT_NE(fatal[0].find("[FATAL]"), std::string::npos) << fatal[0];
    EXPECT_NE(fatal[0].find("[" + program.logger + "]: [" + program.tag + "] lang=zh"),
      std::string::npos) << fatal[0];
    EXPECT_NE(fatal[0].find("reason=\"" + c.reason + "\""), std::string::npos) << fatal[0];
    EXPECT_TRUE(outcome.matching(program.ready_event).empty()) << outcome.all();
    EXPECT_FALSE(outcome.has_sanitizer_report()) << outcome.all();
  }
}

/// What the program wrote from its start to its end on SIGINT once ready.
Outcome expect_starts_and_stops(
  const Program & program, const std::vector<std::string> & parameters)
{
  FakeSudo sudo;
  ChildProcess child(
    merged_output_command(program.path, command_line(program, parameters)),
    isolated_environment(sudo));
  Outcome outcome;
  const bool ready = read_until(child, outcome, program.ready_event, 30s);
  EXPECT_TRUE(ready) << outcome.all();
  if (!ready) {
    return outcome;
  }
  child.send_signal(SIGINT);
  // Its end joins every thread of the node (at the limits, 256 workers and as
  // many executor threads): a loaded machine may take seconds for that.
  outcome.status = child.wait(kPatience).value_or(-1);
  outcome.lines.push_back(child.read_rest(2s));
  EXPECT_EQ(outcome.status, 0) << outcome.all();
  EXPECT_TRUE(outcome.matching("fatal_error").empty()) << outcome.all();
  EXPECT_FALSE(outcome.has_sanitizer_report()) << outcome.all();
  return outcome;
}

std::string loader_text(const std::string & name, const std::string & range,
  const std::string & value)
{
  return "ConfigLoader: " + name + " out of range (" + range + ") in node parameters: " + value;
}

TEST(ParameterRefusal, BridgeNode)
{
  const Program busbridge{kBusbridge, {}, kShippedParams, "main", "main", "event=node_ready"};
  const std::string any = "2147483647";
  expect_refusals(busbridge, {
    {{"sdo_retry_count:=-1"}, loader_text("sdo_retry_count", "1-" + any, "-1")},
    {{"sdo_retry_count:=0"}, loader_text("sdo_retry_count", "1-" + any, "0")},
    {{"sdo_timeout_ms:=0"}, loader_text("sdo_timeout_ms", "1-" + any, "0")},
    {{"complex_op_thread_pool_size:=100000000"},
      loader_text("complex_op_thread_pool_size", "1-256", "100000000")},
    {{"complex_op_thread_pool_size:=257"},
      loader_text("complex_op_thread_pool_size", "1-256", "257")},
    {{"complex_op_thread_pool_size:=0"}, loader_text("complex_op_thread_pool_size", "1-256", "0")},
    {{"complex_op_thread_pool_size:=-3"},
      loader_text("complex_op_thread_pool_size", "1-256", "-3")},
    {{"heartbeat_period_ms:=0"}, loader_text("heartbeat_period_ms", "2-65535", "0")},
    {{"heartbeat_period_ms:=1"}, loader_text("heartbeat_period_ms", "2-65535", "1")},
    {{"heartbeat_period_ms:=-5"}, loader_text("heartbeat_period_ms", "2-65535", "-5")},
    {{"rescan_period_ms:=0"}, loader_text("rescan_period_ms", "1-" + any, "0")},
    {{"rescan_period_ms:=-1"}, loader_text("rescan_period_ms", "1-" + any, "-1")},
    {{"rescan_period_ms:=9223372036854775807"},
      loader_text("rescan_period_ms", "1-" + any, "9223372036854775807")},
  });
  // Every limit at once, on an in-process bus that needs no hub.
  expect_starts_and_stops(busbridge, {
    "can_device:=sim_parameter_limits", "discovery_window_ms:=100", "sdo_retry_count:=1",
    "sdo_timeout_ms:=1", "complex_op_thread_pool_size:=256", "heartbeat_period_ms:=2",
    "rescan_period_ms:=1", "software_estop_record_wait_ms:=10000", scratch_record_parameter()});
}

// Both programs start with a software-stop record they cannot write, hold
// the robot and say why; they refuse the wait of a stop's answer for it
// outside its range.
TEST(ParameterRefusal, SoftwareStopRecord)
{
  const std::vector<Program> programs = {
    {kBusbridge, {}, kShippedParams, "main", "main", "event=node_ready"},
    {kBridgehub, {}, kShippedParams, "bridgehub", "composed", "event=container_ready"},
  };
  // Below a regular file: neither a record nor its folder can be made there.
  const std::string below_a_file = kShippedParams + "/software_estop";
  const std::string wait = "software_estop_record_wait_ms";
  for (const Program & program : programs) {
    SCOPED_TRACE(program.path);
    expect_refusals(program, {
      {{scratch_record_parameter(), wait + ":=-1"},
        "CanBridgeNode: " + wait + " out of range (0-10000): -1"},
      {{scratch_record_parameter(), wait + ":=10001"},
        "CanBridgeNode: " + wait + " out of range (0-10000): 10001"},
    });
    const Outcome outcome = expect_starts_and_stops(program, {
      "can_device:=sim_record_below_a_file", "discovery_window_ms:=100",
      "software_estop_state_file:=" + below_a_file});
    const auto errors = outcome.matching("event=software_estop_state_unwritable");
    ASSERT_EQ(errors.size(), 1U) << outcome.all();
    EXPECT_NE(errors[0].find("[ERROR]"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(
        "path=" + below_a_file + " reason=\"cannot create " + kShippedParams +
        ": Not a directory; cannot clear " + below_a_file + ": Not a directory\" "
        "software_estop_state_file " + below_a_file), std::string::npos) << errors[0];
  }
}

// A params file that misspells the record's name leaves it empty, as an
// empty value does: the bridge starts and warns that a stop is not kept.
TEST(ParameterRefusal, MisspeltSoftwareStopRecord)
{
  std::ifstream shipped(kShippedParams);
  std::string params(
    (std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
  const std::string name = "software_estop_state_file:";
  const auto at = params.find(name);
  ASSERT_NE(at, std::string::npos);
  params.replace(at, name.size(), "software_estop_state_flie:");
  const std::string file = "/tmp/velmarin_misspelt_params_" + std::to_string(::getpid()) + ".yaml";
  std::ofstream(file) << params;

  const Program busbridge{kBusbridge, {}, file, "main", "main", "event=node_ready"};
  const Outcome outcome = expect_starts_and_stops(busbridge, {
    "can_device:=sim_record_misspelt", "discovery_window_ms:=100"});
  std::remove(file.c_str());
  const auto warnings = outcome.matching("event=software_estop_state_not_recorded");
  ASSERT_EQ(warnings.size(), 1U) << outcome.all();
  EXPECT_NE(warnings[0].find("[WARN]"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("software_estop_state_file"), std::string::npos) << warnings[0];
}

/// The shipped params file with one line changed, in a file of the test's
/// own (removed with it).
class EditedParams
{
public:
  /// Replaces the first `from` with `to`.
  EditedParams(const std::string & tag, const std::string & from, const std::string & to)
  : path_("/tmp/velmarin_params_" + tag + "_" + std::to_string(::getpid()) + ".yaml")
  {
    std::ifstream shipped(kShippedParams);
    std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    const auto at = text.find(from);
    if (at == std::string::npos) {
      throw std::runtime_error(from + " not in the shipped params file");
    }
    text.replace(at, from.size(), to);
    const auto changed = text.find(to);
    line_ = 1 + static_cast<int>(std::count(text.begin(), text.begin() + changed, '\n'));
    std::ofstream(path_) << text;
  }
  ~EditedParams() {std::remove(path_.c_str());}
  EditedParams(const EditedParams &) = delete;
  EditedParams & operator=(const EditedParams &) = delete;

  const std::string & path() const {return path_;}
  std::string at_line() const {return path_ + ":" + std::to_string(line_);}

private:
  std::string path_;
  int line_ = 0;
};

// A value of the params file that the node refuses, by its type or its range,
// names the file and the line that set it; one given on the command line
// after the file is the command line's (the cases above).
TEST(ParameterRefusal, ParamsFileValuesNameTheFile)
{
  const EditedParams typed("typed", "    sdo_timeout_ms: 50\n", "    sdo_timeout_ms: fast\n");
  const EditedParams ranged(
    "ranged", "    heartbeat_period_ms: 1000\n", "    heartbeat_period_ms: 70000\n");
  for (const EditedParams * params : {&typed, &ranged}) {
    SCOPED_TRACE(params->path());
    FakeSudo sudo;
    const Outcome outcome = run_to_end(
      kBusbridge, {"--ros-args", "--params-file", params->path()}, isolated_environment(sudo),
      30s);
    EXPECT_EQ(outcome.status, 1) << outcome.all();
    const auto fatal = outcome.matching("event=fatal_error");
    ASSERT_EQ(fatal.size(), 1U) << outcome.all();
    const std::string reason = params == &typed ?
      "reason=\"parameter 'sdo_timeout_ms' has invalid type: " :
      "reason=\"" + loader_text("heartbeat_period_ms", "2-65535", "70000");
    EXPECT_NE(fatal[0].find(reason), std::string::npos) << fatal[0];
    EXPECT_NE(fatal[0].find(" (params file " + params->at_line() + ")\""), std::string::npos)
      << fatal[0];
  }
}

// A key of a node's own section that the node does not declare is ignored,
// as ROS 2 ignores it, but warned about once, with the file, its line and
// the nearest declared parameter; the program starts. Each node of
// bridgehub judges its own section: the shipped file's sections hold no key
// their nodes do not declare.
TEST(ParameterRefusal, UnknownKeyOfANodesSectionIsWarnedAboutOnce)
{
  const EditedParams bridge(
    "unknown", "    sdo_timeout_ms: 50\n", "    sdo_timout_ms: 200\n");
  const Program bridgehub{
    kBridgehub, {}, bridge.path(), "bridgehub", "composed", "event=container_ready"};
  const Outcome outcome = expect_starts_and_stops(bridgehub, {
    "can_device:=sim_unknown_key", "discovery_window_ms:=100", scratch_record_parameter()});
  const auto warnings = outcome.matching("event=unknown_parameter");
  ASSERT_EQ(warnings.size(), 1U) << outcome.all();
  EXPECT_NE(warnings[0].find("[WARN]"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(
      "key=sdo_timout_ms file=" + bridge.path() + " line=" +
      bridge.at_line().substr(bridge.path().size() + 1) + " nearest=sdo_timeout_ms"),
    std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("can_bridge"), std::string::npos) << warnings[0];

  const Program shipped{
    kBridgehub, {}, kShippedParams, "bridgehub", "composed", "event=container_ready"};
  const Outcome clean = expect_starts_and_stops(shipped, {
    "can_device:=sim_unknown_key_shipped", "discovery_window_ms:=100",
    scratch_record_parameter()});
  EXPECT_TRUE(clean.matching("event=unknown_parameter").empty()) << clean.all();
}

TEST(ParameterRefusal, BusinessNode)
{
  // The business node alone, on its simulated gateway.
  const Program bridgehub{
    kBridgehub, {"--business-simulation"}, "", "bridgehub", "composed",
    "event=container_ready"};
  const std::string name = "bottom_compat_robot_info_publish_period_ms";
  const std::string range = "1-9223372036853";
  expect_refusals(bridgehub, {
    {{name + ":=0"}, name + " out of range (" + range + "): 0"},
    {{name + ":=-1"}, name + " out of range (" + range + "): -1"},
    {{name + ":=9223372036854"}, name + " out of range (" + range + "): 9223372036854"},
  });
  expect_starts_and_stops(bridgehub, {name + ":=1"});
  expect_starts_and_stops(bridgehub, {name + ":=9223372036853"});
}

TEST(ParameterRefusal, Infofaker)
{
  const Program infofaker{kInfofaker, {}, "", "infofaker", "faker", "event=faker_ready"};
  const std::string max = "9223372036853";
  expect_refusals(infofaker, {
    {{"publish_period_ms:=-1"}, "publish_period_ms out of range (0-" + max + "): -1"},
    {{"publish_period_ms:=9223372036854775807"},
      "publish_period_ms out of range (0-" + max + "): 9223372036854775807"},
    {{"stats_period_ms:=0"}, "stats_period_ms out of range (1-" + max + "): 0"},
    {{"stats_period_ms:=9223372036854775807"},
      "stats_period_ms out of range (1-" + max + "): 9223372036854775807"},
  });
  expect_starts_and_stops(infofaker, {"publish_period_ms:=" + max, "stats_period_ms:=" + max});
}

}  // namespace
