// Numeric parameters whose values cannot work, given to the delivered programs:
// each is refused at start with one fatal line naming the parameter, the value
// and the allowed range, and the program ends with 1. The limits themselves are
// accepted: the program comes up and stops on SIGINT with 0.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "programs/program_support.hpp"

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
  bool shipped_params;  // the shipped parameters file comes first
  std::string logger;
  std::string tag;
  std::string ready_event;
};

std::vector<std::string> command_line(
  const Program & program, const std::vector<std::string> & parameters)
{
  std::vector<std::string> arguments = program.leading_arguments;
  arguments.push_back("--ros-args");
  if (program.shipped_params) {
    arguments.insert(arguments.end(), {"--params-file", kShippedParams});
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

void expect_starts_and_stops(const Program & program, const std::vector<std::string> & parameters)
{
  FakeSudo sudo;
  ChildProcess child(
    merged_output_command(program.path, command_line(program, parameters)),
    isolated_environment(sudo));
  Outcome outcome;
  ASSERT_TRUE(read_until(child, outcome, program.ready_event, 30s)) << outcome.all();
  child.send_signal(SIGINT);
  outcome.status = child.wait(10s).value_or(-1);
  outcome.lines.push_back(child.read_rest(2s));
  EXPECT_EQ(outcome.status, 0) << outcome.all();
  EXPECT_TRUE(outcome.matching("fatal_error").empty()) << outcome.all();
  EXPECT_FALSE(outcome.has_sanitizer_report()) << outcome.all();
}

std::string loader_text(const std::string & name, const std::string & range,
  const std::string & value)
{
  return "ConfigLoader: " + name + " out of range (" + range + ") in node parameters: " + value;
}

TEST(ParameterRefusal, BridgeNode)
{
  const Program busbridge{kBusbridge, {}, true, "main", "main", "event=node_ready"};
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

// Both programs refuse a software-stop record they cannot write, and the
// wait of a stop's answer for it outside its range.
TEST(ParameterRefusal, SoftwareStopRecord)
{
  const std::vector<Program> programs = {
    {kBusbridge, {}, true, "main", "main", "event=node_ready"},
    {kBridgehub, {}, true, "bridgehub", "composed", "event=container_ready"},
  };
  // Below a regular file: neither a record nor its folder can be made there.
  const std::string below_a_file = kShippedParams + "/software_estop";
  const std::string wait = "software_estop_record_wait_ms";
  for (const Program & program : programs) {
    SCOPED_TRACE(program.path);
    expect_refusals(program, {
      {{"software_estop_state_file:=" + below_a_file},
        "CanBridgeNode: software_estop_state_file " + below_a_file + " cannot be written: "
        "cannot create " + kShippedParams + ": Not a directory; cannot clear " + below_a_file +
        ": Not a directory"},
      {{scratch_record_parameter(), wait + ":=-1"},
        "CanBridgeNode: " + wait + " out of range (0-10000): -1"},
      {{scratch_record_parameter(), wait + ":=10001"},
        "CanBridgeNode: " + wait + " out of range (0-10000): 10001"},
    });
  }
}

TEST(ParameterRefusal, BusinessNode)
{
  // The business node alone, on its simulated gateway.
  const Program bridgehub{
    kBridgehub, {"--business-simulation"}, false, "bridgehub", "composed",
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
  const Program infofaker{kInfofaker, {}, false, "infofaker", "faker", "event=faker_ready"};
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
