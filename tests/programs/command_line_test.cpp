// The delivered programs started as processes: what their command lines lead to
// when start-up fails or the business layer runs on its simulated gateway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "programs/program_support.hpp"

namespace
{

using namespace velmarin_can_bridge::testing;
using namespace std::chrono_literals;

// The start of every refusal the loader gives when a configuration path is left empty.
const std::string kLoaderText = "ConfigLoader: od_discovery_config path is empty";
// The path programs name as the shipped params file, inside the build's install prefix.
const std::string kShippedInPrefix =
  VELMARIN_BINARY_DIR "/prefix/share/velmarin_can_bridge/config/can_bridge.params.yaml";

// The loader's text and, after it, how to start `program`.
std::string without_parameters_text(const std::string & program)
{
  // For "busbridge" this reads: the loader's text, then "; start it as busbridge --ros-args
  // --params-file FILE; the shipped file is", the path, and "(busbridge --help)".
  return kLoaderText + "; start it as " + program + " --ros-args --params-file FILE; the "
         "shipped file is " + kShippedInPrefix + " (" + program + " --help)";
}
// The text a program gives when the CAN interface it was told to open does not exist.
const std::string kNoDeviceText =
  "No such device; VCAN_HUB=host:port opens every interface name as a bus of that vcan_hub";

// Each run gets a fresh FakeSudo and the isolated environment built from it, and may take up to 30
// s.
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

// The one fatal line, its logger, its tag and its reason: in Chinese, and
// once more in English where the command line asked for bilingual lines.
void expect_single_fatal_line(
  const Outcome & outcome, const std::string & logger, const std::string & tag,
  const std::string & reason_part, bool bilingual = false)
{
  // The program must end with status 1.
  EXPECT_EQ(outcome.status, 1) << outcome.all();
  const auto fatal = outcome.matching("event=fatal_error");
  // Bilingual output gives two fatal lines, Chinese then English, paired by index with
  // `languages`; any other count stops here before the loop could index past the table.
  ASSERT_EQ(fatal.size(), bilingual ? 2U : 1U) << outcome.all();
  const std::vector<std::pair<std::string, std::string>> languages{
    {"zh", "致命错误。"}, {"en", "Fatal error."}};
  for (size_t i = 0; i < fatal.size(); ++i) {
    const auto & [language, text] = languages[i];
    // Each fatal line must name the logger in brackets, and the tag followed by its language, the
    // event and the reason key.
    EXPECT_NE(fatal[i].find("[" + logger + "]"), std::string::npos) << fatal[i];
    EXPECT_NE(
      fatal[i].find("[" + tag + "] lang=" + language + " event=fatal_error reason="),
      std::string::npos) << fatal[i];
    EXPECT_NE(fatal[i].find(reason_part), std::string::npos) << fatal[i];
    EXPECT_NE(fatal[i].find(text), std::string::npos) << fatal[i];
  }
  if (!bilingual) {
    // Without the bilingual switch no English text may appear on any line.
    EXPECT_TRUE(outcome.matching("Fatal error.").empty()) << outcome.all();
  }
  expect_no_sanitizer_report(outcome);
}

TEST(BusbridgeCommandLine, WithoutArgumentsTheLoaderRefusesTheEmptyPathsAndSaysHowToStart)
{
  // No arguments at all leave the loader's paths empty.
  expect_single_fatal_line(
    run_isolated(kBusbridge, {}), "main", "main", without_parameters_text("busbridge"));
}

TEST(BusbridgeCommandLine, AMissingCanDeviceGivenOnTheCommandLineEndsOnTheStacksText)
{
  // The shipped parameters with the device overridden to one that does not exist.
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
  // The output is merged into one stream so the ready event and any fatal line are read alike.
  FakeSudo sudo;
  ChildProcess child(merged_output_command(program, arguments), isolated_environment(sudo));
  Outcome outcome;
  // EXPECT rather than ASSERT: even when the event never comes, the signal is still sent and the
  // child waited for.
  EXPECT_TRUE(read_until(child, outcome, ready_event, 20s)) << outcome.all();
  child.send_signal(SIGINT);
  // -1 when the child has not ended within 10 s, which then fails the status check.
  outcome.status = child.wait(10s).value_or(-1);
  // Whatever the child wrote while shutting down is added, so the checks below cover it too.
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
  // A 100 ms discovery window keeps the start short.
  expect_starts_and_stops_on_sigint(kBusbridge,
    {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
      "-p", "can_device:=sim_programs", "-p", "discovery_window_ms:=100"},
    "event=node_ready");
}

TEST(BridgehubCommandLine, ACanDeviceOverrideReachesTheBridgeNode)
{
  // bridgehub signals readiness with its container event instead of node_ready.
  expect_starts_and_stops_on_sigint(kBridgehub,
    {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
      "-p", "can_device:=sim_programs", "-p", "discovery_window_ms:=100"},
    "event=container_ready");
}

// Ctrl-C while the bridge still discovers its boards: what is built after
// the discovery fails on the shut-down context, and the program ends as asked,
// with 0 and no fatal line.
TEST(BridgeCommandLine, SigintDuringTheDiscoveryIsAStopNotAFault)
{
  // Both programs run the same case; SCOPED_TRACE names the one that fails.
  for (const std::string & program : {kBusbridge, kBridgehub}) {
    SCOPED_TRACE(program);
    FakeSudo sudo;
    // A 3000 ms discovery window keeps discovery running long after node_discovery_start, so the
    // SIGINT arrives while it is still in progress.
    ChildProcess child(merged_output_command(program,
        {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
          "-p", "can_device:=sim_programs_sigint", "-p", "discovery_window_ms:=3000"}),
      isolated_environment(sudo));
    Outcome outcome;
    ASSERT_TRUE(read_until(child, outcome, "event=node_discovery_start", 20s)) << outcome.all();
    child.send_signal(SIGINT);
    // The program gets 20 s to end after the signal.
    outcome.status = child.wait(20s).value_or(-1);
    outcome.lines.push_back(child.read_rest(2s));
    EXPECT_EQ(outcome.status, 0) << outcome.all();
    EXPECT_TRUE(outcome.matching("fatal_error").empty()) << outcome.all();
    expect_no_sanitizer_report(outcome);
  }
}

// A params file whose sections name no node the program builds: the fatal
// line names the file, the node it lacks and the keys it has, in place of
// telling the user to give a params file.
TEST(BridgeCommandLine, AParamsFileWithoutTheNodesSectionIsNamed)
{
  // The shipped file is read whole, to derive a copy with the node's section renamed.
  std::ifstream shipped_file(kShippedParams);
  const std::string shipped(
    (std::istreambuf_iterator<char>(shipped_file)), std::istreambuf_iterator<char>());
  // The section must start a line after some other line; without it the test stops here.
  const auto at = shipped.find("\ncan_bridge:\n");
  ASSERT_NE(at, std::string::npos);
  std::string misspelt = shipped;
  // The 12 characters "\ncan_bridge:" become the 12 of "\ncan_brige:\n"; the original newline
  // stays, leaving one blank line behind.
  misspelt.replace(at, 12, "\ncan_brige:\n");

  // The process id keeps the files of concurrent runs apart; each gets the next index, _0.yaml,
  // _1.yaml and so on.
  const std::string prefix = "/tmp/velmarin_params_" + std::to_string(::getpid()) + "_";
  std::vector<std::string> files;
  const auto file_with = [&](const std::string & text) {
      files.push_back(prefix + std::to_string(files.size()) + ".yaml");
      // The temporary stream writes and closes at the end of the statement, before any program
      // reads the file.
      std::ofstream(files.back()) << text;
      return files.back();
    };
  const std::string misspelt_file = file_with(misspelt);
  const std::string wildcard_file = file_with("/**:\n  ros__parameters:\n    can_device: can7\n");
  // The node's section sits under the robot key, so it applies only to a node in that namespace.
  const std::string namespaced_file =
    file_with("robot:\n  can_bridge:\n    ros__parameters:\n      can_device: can7\n");
  // A file that holds only a comment has no top-level keys.
  const std::string comment_file = file_with("# nothing yet\n");

  // Every expected reason starts with the loader's text and "; ".
  const std::string empty = kLoaderText + "; ";
  // The hint ending each reason where the file has no section for the node.
  const std::string keys_are = "; a params file's top-level keys are node names (can_bridge:, or "
    "/**: for every node)";
  const struct
  {
    const char * name;
    std::string program;
    std::vector<std::string> arguments;
    std::string reason;
  } cases[] = {
    {"busbridge, misspelt node", kBusbridge, {"--ros-args", "--params-file", misspelt_file},
      empty + misspelt_file + " has no parameters for node can_bridge (keys found: can_brige, "
      "can_bridge_business)" + keys_are},
    {"bridgehub, misspelt node", kBridgehub, {"--ros-args", "--params-file", misspelt_file},
      empty + misspelt_file + " has no parameters for node can_bridge (keys found: can_brige, "
      "can_bridge_business)" + keys_are},
    {"a renamed node", kBusbridge,
      {"--ros-args", "-r", "__node:=other_bridge", "--params-file", kShippedParams},
      empty + kShippedParams + " has no parameters for node other_bridge (keys found: "
      "can_bridge, can_bridge_business)" + keys_are},
    {"a file with nothing", kBusbridge, {"--ros-args", "--params-file", comment_file},
      empty + comment_file + " has no parameters for node can_bridge (keys found: none)" +
      keys_are},
    {"another namespace", kBusbridge, {"--ros-args", "--params-file", namespaced_file},
      empty + namespaced_file + " has no parameters for node can_bridge (keys found: robot)" +
      keys_are},
    {"the node's namespace", kBusbridge,
      {"--ros-args", "-r", "__ns:=/robot", "--params-file", namespaced_file},
      empty + "the parameters given leave it empty (params file " + namespaced_file + ")"},
    {"every node", kBusbridge, {"--ros-args", "--params-file", wildcard_file},
      empty + "the parameters given leave it empty (params file " + wildcard_file + ")"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    // busbridge logs as main with tag main, bridgehub as bridgehub with tag composed.
    const std::string program = c.program == kBusbridge ? "main" : "bridgehub";
    const std::string tag = c.program == kBusbridge ? "main" : "composed";
    // The reason must appear quoted after reason=.
    expect_single_fatal_line(run_isolated(c.program, c.arguments), program, tag,
      "reason=\"" + c.reason + "\"");
  }
  // The files go only after every case; an ASSERT failing inside expect_single_fatal_line returns
  // from that helper alone, so this loop still runs.
  for (const std::string & file : files) {
    std::remove(file.c_str());
  }
}

// One bridgehub command line in normal mode and the fatal line it must end on.
struct BridgehubCase
{
  const char * name;
  std::vector<std::string> arguments;
  // A pointer into strings that must outlive the cases using it.
  const char * reason_part;  // normal mode: a part of the fatal reason
  // Two fatal lines are expected, in Chinese and in English.
  bool bilingual = false;
};

// Normal mode needs the bridge's configuration and its CAN interface; without
// them every one of these command lines ends on the one fatal line.
TEST(BridgehubCommandLine, NormalModeWithoutItsBusEndsOnOneFatalLine)
{
  // Kept in a local because the cases hold its c_str pointer.
  const std::string without_parameters = without_parameters_text("bridgehub");
  const std::vector<BridgehubCase> cases{
    {"no arguments", {}, without_parameters.c_str()},
    {"failure option alone", {"--business-simulated-operate-failure"},
      without_parameters.c_str()},
    {"option with a value is passed on", {"--business-simulation=1"},
      without_parameters.c_str()},
    {"missing can device",
      {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
        "-p", "can_device:=nosuchcan8"},
      kNoDeviceText.c_str()},
    {"bilingual switch on",
      {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
        "-p", "can_device:=nosuchcan9", "-p", "can_bridge_bilingual_logging_enabled:=true"},
      kNoDeviceText.c_str(), true},
    {"bilingual switch on, then off",
      {"--ros-args", "--params-file", kShippedParams, "-p", scratch_record_parameter(),
        "-p", "can_device:=nosuchcan9", "-p", "can_bridge_bilingual_logging_enabled:=true",
        "-p", "can_bridge_bilingual_logging_enabled:=false"},
      kNoDeviceText.c_str()},
  };
  // No case enters simulation mode, however its options are spelled.
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_isolated(kBridgehub, c.arguments);
    expect_single_fatal_line(outcome, "bridgehub", "composed", c.reason_part, c.bilingual);
    EXPECT_TRUE(outcome.matching("business_simulation_mode").empty()) << outcome.all();
  }
}

// Simulation mode needs no bus: it starts, says so, and stops on SIGINT with 0.
// The options count anywhere outside the ROS 2 arguments, any number of times.
TEST(BridgehubCommandLine, SimulationModeStartsWithoutABusAndStopsOnSigint)
{
  // One simulation-mode command line and the language expected on its lines.
  struct Case
  {
    std::vector<std::string> arguments;
    bool english;  // the container's bilingual switch is on
  };
  // In the third case "--" ends the ROS 2 arguments, and the option given twice still counts.
  const std::vector<Case> cases{
    {{"--business-simulation"}, false},
    {{"--business-simulated-operate-failure", "--business-simulation"}, false},
    {{"--ros-args", "-p", "can_bridge_bilingual_logging_enabled:=true", "--",
      "--business-simulation", "--business-simulation"}, true},
  };
  for (const auto & c : cases) {
    // The argument count, 1, 2 or 6, tells the three cases apart in a failure.
    SCOPED_TRACE(c.arguments.size());
    const Outcome outcome =
      expect_starts_and_stops_on_sigint(kBridgehub, c.arguments, "event=business_simulation_mode");
    // The English mode line must appear once when the bilingual switch is on, and never otherwise.
    EXPECT_EQ(outcome.matching("lang=en event=business_simulation_mode").size(),
      c.english ? 1U : 0U) << outcome.all();
  }
}

// The whole command line goes to the ROS 2 initialisation first: an option
// inside the ROS 2 arguments is an unknown ROS 2 argument there, and the
// process ends on its fatal line.
TEST(BridgehubCommandLine, AnOptionAmongTheRosArgumentsEndsTheInitialisation)
{
  // The option comes before any "--", so it stays among the ROS 2 arguments.
  const Outcome outcome =
    run_isolated(kBridgehub, {"--ros-args", "-p", "a:=1", "--business-simulation"});
  expect_single_fatal_line(
    outcome, "bridgehub", "composed", "found unknown ROS arguments: '--business-simulation'");
  EXPECT_TRUE(outcome.matching("business_simulation_mode").empty()) << outcome.all();
}

// One mistaken command line, the environment it runs in, and what must come out.
struct ErrorCase
{
  const char * name;
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // besides the isolated one
  // The exit status the program must end with.
  int status;
  std::string marker;  // the one line that says what is wrong holds this...
  std::vector<std::string> parts;  // ...and each of these
};

// A loopback port on which nothing listens: bound, so that no other process
// takes it while it is held, and never listening.
class UnansweredPort
{
public:
  // The socket is bound to loopback port 0, so the kernel picks a free port, which getsockname
  // reads back; port_ stays 0 when either call fails. Without listen, connections to the port are
  // refused.
  UnansweredPort()
  : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
  {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
    {
      port_ = ntohs(address.sin_port);
    }
  }
  // Closing the socket releases the port.
  ~UnansweredPort() {::close(fd_);}
  UnansweredPort(const UnansweredPort &) = delete;
  UnansweredPort & operator=(const UnansweredPort &) = delete;

  std::string address() const {return "127.0.0.1:" + std::to_string(port_);}

private:
  int fd_;
  int port_ = 0;
};

// What a user meets first: each mistake ends the program with one line that
// names what is wrong and what to do about it.
TEST(CommandLineErrors, SayWhatIsWrongAndWhatToDo)
{
  // Held for the whole test, so its port stays taken and unanswered while the cases run.
  const UnansweredPort no_hub;
  const std::string missing = "/nonexistent/velmarin/params.yaml";
  // The reason every program gives for the missing params file.
  const std::string unreadable_params =
    "reason=\"params file " + missing + " cannot be opened: No such file or directory\"";
  const std::string fatal = "event=fatal_error";
  // The package's share directory in the install prefix, one of the places a board folder is
  // looked for.
  const std::string share = VELMARIN_BINARY_DIR "/prefix/share/velmarin_can_bridge";
  const std::vector<std::string> shipped{"--ros-args", "--params-file", kShippedParams};
  // The shipped params file's arguments with more appended.
  const auto with = [&shipped](const std::vector<std::string> & more) {
      std::vector<std::string> arguments = shipped;
      arguments.insert(arguments.end(), more.begin(), more.end());
      return arguments;
    };
  // Fatal errors end with 1, help with 0, robot_call's argument errors with 2; `marker` picks the
  // one line the parts are searched in.
  const std::vector<ErrorCase> cases{
    {"busbridge: params file missing", kBusbridge, {"--ros-args", "--params-file", missing}, {},
      1, fatal, {"[main] lang=zh", unreadable_params}},
    {"bridgehub: params file missing", kBridgehub, {"--ros-args", "--params-file", missing}, {},
      1, fatal, {"[composed] lang=zh", unreadable_params}},
    {"infofaker: params file missing", kInfofaker, {"--ros-args", "--params-file", missing}, {},
      1, fatal, {"[faker] lang=zh", unreadable_params}},
    {"discovery file without the package's prefix", kBusbridge, shipped,
      {"AMENT_PREFIX_PATH="}, 1, fatal,
      {"ConfigLoader: failed to load od_discovery.yaml: ", "/od_discovery.yaml; not in the "
        "package's share directory: ", "; AMENT_PREFIX_PATH must include the prefix it is "
        "installed in)"}},
    {"board folder found nowhere", kBusbridge, with({"-p", "board_config_dir:=no_such_boards"}),
      {}, 1, fatal,
      {"ConfigLoader: board_config_dir not found: no_such_boards (looked at ",
        "/no_such_boards, " + share + "/no_such_boards, " + share + "/config/no_such_boards)"}},
    {"CAN interface that does not exist", kBusbridge, with({"-p", "can_device:=nosuchcan6"}), {},
      1, fatal, {"CanController: CAN interface nosuchcan6: " + kNoDeviceText}},
    {"CAN interface the hub cannot serve", kBusbridge, with({"-p", "can_device:=no.such:can"}),
      {"VCAN_HUB=127.0.0.1:9"}, 1, fatal,
      {"CanController: CAN interface no.such:can: No such device; the vcan_hub at 127.0.0.1:9 "
        "(VCAN_HUB) serves no bus of that name"}},
    {"no hub where VCAN_HUB points", kBusbridge,
      with({"-p", scratch_record_parameter(), "-p", "can_device:=can0"}),
      {"VCAN_HUB=" + no_hub.address()}, 1, fatal,
      {"open: CAN interface can0: Connection refused; no vcan_hub listens at " +
        no_hub.address() + " (VCAN_HUB)"}},
    {"busbridge --help", kBusbridge, {"--help"}, {}, 0, "usage: busbridge",
      {"usage: busbridge --ros-args --params-file FILE [-p name:=value...]"}},
    {"busbridge -h names the shipped file", kBusbridge, {"-h", "--ros-args", "-p", "a:=1"}, {},
      0, "file is " + kShippedInPrefix + ";", {}},
    {"bridgehub --help", kBridgehub, {"--business-simulation", "--help"}, {}, 0,
      "usage: bridgehub", {"usage: bridgehub [--business-simulation"}},
    {"bridgehub --help names the shipped file", kBridgehub, {"--help"}, {}, 0,
      "file is " + kShippedInPrefix + ";", {}},
    {"infofaker --help", kInfofaker, {"--help"}, {}, 0, "usage: infofaker",
      {"usage: infofaker [--ros-args [--params-file FILE] [-p name:=value...]]"}},
    // A period the node refuses: the usage comes before any node is built.
    {"infofaker -h", kInfofaker, {"-h", "--ros-args", "-p", "publish_period_ms:=-1"}, {}, 0,
      "usage: infofaker", {}},
    {"robot_call --help", kRobotCall, {"--help"}, {}, 0, "usage: robot_call",
      {"usage: robot_call <command> [argument...]"}},
    {"robot_call -h", kRobotCall, {"bottom", "-h"}, {}, 0, "usage: robot_call", {}},
    {"robot_call: malformed type", kRobotCall, {"bottom", "2x"}, {}, 2, "robot_call:",
      {"robot_call: type is not a number: \"2x\" (robot_call --help lists the commands)"}},
    {"robot_call: malformed time-out", kRobotCall, {"complex", "op", "b", "d", "12ms"}, {}, 2,
      "robot_call:", {"robot_call: timeout_ms is not a number: \"12ms\""}},
    {"robot_call: malformed byte", kRobotCall, {"operate", "b", "d", "op", "01", "0x1g"}, {}, 2,
      "robot_call:", {"robot_call: byte 2 (hexadecimal) is not a number: \"0x1g\""}},
    {"robot_call: field value out of range", kRobotCall, {"bottom", "8", "wheel_cmd=4294967296"},
      {}, 2, "robot_call:", {"robot_call: wheel_cmd out of range (-2147483648 to 2147483647)"}},
    {"robot_call: unknown command", kRobotCall, {"stauts"}, {}, 2, "robot_call:",
      {"robot_call: unknown command: stauts (robot_call --help lists the commands)"}},
    {"robot_call: time-out not a number", kRobotCall, {"status"}, {"ROBOT_CALL_TIMEOUT_S=x"}, 2,
      "robot_call:", {"robot_call: ROBOT_CALL_TIMEOUT_S must be a whole number of seconds from 1 "
        "to 86400: \"x\""}},
    {"robot_call: time-out with a unit", kRobotCall, {"echo", "errors"},
      {"ROBOT_CALL_TIMEOUT_S=5s"}, 2, "robot_call:", {"ROBOT_CALL_TIMEOUT_S", "\"5s\""}},
    {"robot_call: time-out zero", kRobotCall, {"status"}, {"ROBOT_CALL_TIMEOUT_S=0"}, 2,
      "robot_call:", {"ROBOT_CALL_TIMEOUT_S", "\"0\""}},
    {"robot_call: time-out negative", kRobotCall, {"status"}, {"ROBOT_CALL_TIMEOUT_S=-3"}, 2,
      "robot_call:", {"ROBOT_CALL_TIMEOUT_S", "\"-3\""}},
    {"robot_call: status with nothing answering", kRobotCall, {"status"},
      {"ROBOT_CALL_TIMEOUT_S=1", "ROS_DOMAIN_ID=7"}, 1, "robot_call:",
      {"robot_call: no message on /boards_status within 1 s; is the system running, on this DDS "
        "domain (ROS_DOMAIN_ID=7)? VELMARIN_DDS=0 keeps this process off DDS."}},
    {"robot_call: errors with nothing answering", kRobotCall, {"echo", "errors"},
      {"ROBOT_CALL_TIMEOUT_S=1", "ROS_DOMAIN_ID=7"}, 1, "robot_call:",
      {"robot_call: no message on /error_report within 1 s, nor on /boards_status; is the system "
        "running, on this DDS domain (ROS_DOMAIN_ID=7)? VELMARIN_DDS=0 keeps this process off "
        "DDS."}},
  };
  for (const ErrorCase & c : cases) {
    SCOPED_TRACE(c.name);
    FakeSudo sudo;
    // The case's own entries come first; an isolated entry is dropped when a case entry starts
    // with its name and '=', e.g. "AMENT_PREFIX_PATH=" replaces the isolated AMENT_PREFIX_PATH
    // with an empty value.
    std::vector<std::string> environment = c.environment;
    for (const std::string & entry : isolated_environment(sudo)) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      const bool replaced = std::any_of(c.environment.begin(), c.environment.end(),
          [&name](const std::string & own) {return own.rfind(name, 0) == 0;});
      if (!replaced) {environment.push_back(entry);}
    }
    const Outcome outcome = run_to_end(c.program, c.arguments, environment, 30s);
    EXPECT_EQ(outcome.status, c.status) << outcome.all();
    // Exactly one line may hold the marker; the parts are then searched in that line alone.
    const auto lines = outcome.matching(c.marker);
    ASSERT_EQ(lines.size(), 1U) << outcome.all();
    for (const std::string & part : c.parts) {
      EXPECT_NE(lines[0].find(part), std::string::npos) << part << "\n" << lines[0];
    }
    expect_no_sanitizer_report(outcome);
  }
}

// The usage lists every command and the chassis command types the business
// layer serves, on standard output.
TEST(RobotCallCommandLine, HelpListsTheCommandsAndTheChassisTypes)
{
  FakeSudo sudo;
  ChildProcess child({kRobotCall, "--help"}, isolated_environment(sudo));
  Outcome outcome;
  // The wanted text is a single NUL character, so output is collected until the program's output
  // ends or 10 s pass.
  read_until(child, outcome, std::string(1, '\0'), 10s);
  // Help must end the program with status 0.
  EXPECT_EQ(child.wait(5s), 0);
  // Each text, leading spaces included, must appear on exactly one line of the usage.
  for (const char * text : {"  status ", "  operate <board>", "  status-control <board>",
      "  complex <operation>", "  emergency <stop|recover>", "  bottom <type>", "  echo <",
      "   0  cleaning:", "   2  lights:", "   7  bumper unlock", "   8  wheels:",
      "   9  fill light:", "  11  fill light sleep:", "  13  end-tool pump:",
      "  14  projection lights:", "3, 4, 5, 6, 10 and 12 are retired", "ROS_DOMAIN_ID"})
  {
    EXPECT_EQ(outcome.matching(text).size(), 1U) << text << "\n" << outcome.all();
  }
}

// A word that a command does not take is refused before anything is asked,
// as the other argument errors are: a firmware update with a word after its
// board is no update of that board.
TEST(RobotCallCommandLine, RefusesAWordACommandDoesNotTake)
{
  struct Case
  {
    std::vector<std::string> arguments;
    std::string said;
  };
  // Each case adds one word past what its command takes; the refusal names that word.
  const std::vector<Case> cases{
    {{"status", "extra"}, "robot_call: status takes no argument; unexpected: extra"},
    {{"complex", "firmware_update", "power_board", "extra"},
      "robot_call: complex firmware_update takes <board> only; unexpected: extra"},
    {{"emergency", "stop", "now"}, "robot_call: emergency takes stop or recover; unexpected: now"},
    {{"status-control", "power_board", "error_recover", "x"},
      "robot_call: status-control takes <board> <estop_recover|error_recover>; unexpected: x"},
    {{"echo", "errors", "3", "4"},
      "robot_call: echo takes <level_zero|inplace|errors|report:<board>> [count]; "
      "unexpected: 4"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.arguments.front());
    FakeSudo sudo;
    const Outcome outcome = run_to_end(kRobotCall, c.arguments, isolated_environment(sudo), 30s);
    // Status 2, as for the other argument errors.
    EXPECT_EQ(outcome.status, 2) << outcome.all();
    // The refusal is the only line written, so nothing was asked of the system first.
    ASSERT_EQ(outcome.lines.size(), 1U) << outcome.all();
    // Every refusal ends by pointing at robot_call --help.
    EXPECT_EQ(outcome.lines[0], c.said + " (robot_call --help lists the commands)");
    expect_no_sanitizer_report(outcome);
  }
}

}  // namespace
