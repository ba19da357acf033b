// The delivered programs started as processes: what their command lines lead to
// when start-up fails or the business layer runs on its simulated gateway.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "programs/program_support.hpp"

namespace
{

using namespace velmarin_can_bridge::testing;
using namespace std::chrono_literals;

const std::string kLoaderText = "ConfigLoader: od_discovery_config path is empty";
const std::string kNoDeviceText = "CanController: No such device";

Outcome run_isolated(const std::string & program, const std::vector<std::string> & arguments)
{
  FakeSudo sudo;
  return velmarin_can_bridge::testing::run_to_end(
    program, arguments, isolated_environment(sudo), 30s);
}

void expect_no_sanitizer_report(const Outcome & outcome)
{
  EXPECT_FALSE(outcome.has_sanitizer_report()) << outcome.all();
}

// The one fatal line: Chinese only, its logger, its tag and its reason.
void expect_single_fatal_line(
  const Outcome & outcome, const std::string & logger, const std::string & tag,
  const std::string & reason_part)
{
  EXPECT_EQ(outcome.status, 1) << outcome.all();
  const auto fatal = outcome.matching("event=fatal_error");
  ASSERT_EQ(fatal.size(), 1U) << outcome.all();
  EXPECT_NE(fatal[0].find("[" + logger + "]"), std::string::npos) << fatal[0];
  EXPECT_NE(fatal[0].find("[" + tag + "] lang=zh event=fatal_error reason="), std::string::npos)
    << fatal[0];
  EXPECT_NE(fatal[0].find(reason_part), std::string::npos) << fatal[0];
  EXPECT_NE(fatal[0].find("致命错误。"), std::string::npos) << fatal[0];
  EXPECT_TRUE(outcome.matching("Fatal error.").empty()) << outcome.all();
  expect_no_sanitizer_report(outcome);
}

TEST(BusbridgeCommandLine, WithoutArgumentsTheLoaderRefusesTheEmptyPaths)
{
  expect_single_fatal_line(run_isolated(kBusbridge, {}), "main", "main", kLoaderText);
}

TEST(BusbridgeCommandLine, AMissingCanDeviceGivenOnTheCommandLineEndsOnTheStacksText)
{
  const Outcome outcome = run_isolated(kBusbridge,
      {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
      "-p", "can_device:=nosuchcan7"});
  expect_single_fatal_line(outcome, "main", "main", kNoDeviceText);
}

// The program comes up (it writes `ready_event`), and SIGINT ends it with 0.
Outcome expect_starts_and_stops_on_sigint(
  const std::string & program, const std::vector<std::string> & arguments,
  const std::string & ready_event)
{
  FakeSudo sudo;
  ChildProcess child(merged_output_command(program, arguments), isolated_environment(sudo));
  Outcome outcome;
  EXPECT_TRUE(read_until(child, outcome, ready_event, 20s)) << outcome.all();
  child.send_signal(SIGINT);
  outcome.status = child.wait(10s).value_or(-1);
  outcome.lines.push_back(child.read_rest(2s));
  EXPECT_EQ(outcome.status, 0) << outcome.all();
  EXPECT_TRUE(outcome.matching("fatal_error").empty()) << outcome.all();
  // A stop on purpose is no lost bus.
  EXPECT_TRUE(outcome.matching("event=can_bus_unavailable").empty()) << outcome.all();
  expect_no_sanitizer_report(outcome);
  return outcome;
}

// An in-process simulated bus opens without any hub: the node comes up on it
// only if the override reached it.
TEST(BusbridgeCommandLine, ACanDeviceOverrideReachesTheNode)
{
  expect_starts_and_stops_on_sigint(kBusbridge,
    {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
      "-p", "can_device:=sim_programs", "-p", "discovery_window_ms:=100"},
    "event=node_ready");
}

TEST(BridgehubCommandLine, ACanDeviceOverrideReachesTheBridgeNode)
{
  expect_starts_and_stops_on_sigint(kBridgehub,
    {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
      "-p", "can_device:=sim_programs", "-p", "discovery_window_ms:=100"},
    "event=container_ready");
}

struct BridgehubCase
{
  const char * name;
  std::vector<std::string> arguments;
  const char * reason_part;  // normal mode: a part of the fatal reason
};

// Normal mode needs the bridge's configuration and its CAN interface; without
// them every one of these command lines ends on the one fatal line.
TEST(BridgehubCommandLine, NormalModeWithoutItsBusEndsOnOneFatalLine)
{
  const std::vector<BridgehubCase> cases{
    {"no arguments", {}, kLoaderText.c_str()},
    {"failure option alone", {"--business-simulated-operate-failure"}, kLoaderText.c_str()},
    {"option with a value is passed on", {"--business-simulation=1"}, kLoaderText.c_str()},
    {"missing can device",
      {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
        "-p", "can_device:=nosuchcan8"},
      kNoDeviceText.c_str()},
    {"bilingual switch on",
      {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
        "-p", "can_device:=nosuchcan9", "-p", "can_bridge_bilingual_logging_enabled:=true"},
      kNoDeviceText.c_str()},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_isolated(kBridgehub, c.arguments);
    expect_single_fatal_line(outcome, "bridgehub", "composed", c.reason_part);
    EXPECT_TRUE(outcome.matching("business_simulation_mode").empty()) << outcome.all();
  }
}

// Simulation mode needs no bus: it starts, says so, and stops on SIGINT with 0.
// The options count anywhere outside the ROS 2 arguments, any number of times.
TEST(BridgehubCommandLine, SimulationModeStartsWithoutABusAndStopsOnSigint)
{
  struct Case
  {
    std::vector<std::string> arguments;
    bool english;  // the container's bilingual switch is on
  };
  const std::vector<Case> cases{
    {{"--business-simulation"}, false},
    {{"--business-simulated-operate-failure", "--business-simulation"}, false},
    {{"--ros-args", "-p", "can_bridge_bilingual_logging_enabled:=true", "--",
      "--business-simulation", "--business-simulation"}, true},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.arguments.size());
    const Outcome outcome =
      expect_starts_and_stops_on_sigint(kBridgehub, c.arguments, "event=business_simulation_mode");
    EXPECT_EQ(outcome.matching("lang=en event=business_simulation_mode").size(),
      c.english ? 1U : 0U) << outcome.all();
  }
}

// The whole command line goes to the ROS 2 initialisation first, outside the
// program's error handling: an option inside the ROS 2 arguments is an unknown
// ROS 2 argument there, and the process ends without its fatal line.
TEST(BridgehubCommandLine, AnOptionAmongTheRosArgumentsEndsTheInitialisation)
{
  const Outcome outcome =
    run_isolated(kBridgehub, {"--ros-args", "-p", "a:=1", "--business-simulation"});
  EXPECT_EQ(outcome.status, 128 + SIGABRT) << outcome.all();
  EXPECT_EQ(outcome.matching("found unknown ROS arguments: '--business-simulation'").size(), 1U)
    << outcome.all();
  EXPECT_TRUE(outcome.matching("fatal_error").empty()) << outcome.all();
  EXPECT_TRUE(outcome.matching("business_simulation_mode").empty()) << outcome.all();
}

}  // namespace
