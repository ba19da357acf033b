// How the bridge programs read their params files: each once, without
// waiting on what is not a regular file, and with the mistakes the files hold
// (keys no node declares, sections that name no node) warned about in a
// bounded number of lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "../../programs/params_file_nodes.hpp"
#include "../../programs/params_files.hpp"
#include "programs/program_support.hpp"

namespace
{

using namespace velmarin_can_bridge::testing;
using namespace std::chrono_literals;

std::string scratch_path(const std::string & tag)
{
  return "/tmp/velmarin_params_reading_" + tag + "_" + std::to_string(::getpid());
}

std::string shipped_params_text()
{
  std::ifstream shipped(kShippedParams);
  return std::string((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
}

/// A params file of the test's own, removed with it.
class ScratchParams
{
public:
  ScratchParams(const std::string & tag, const std::string & text)
  : path_(scratch_path(tag) + ".yaml")
  {
    std::ofstream(path_) << text;
  }
  ~ScratchParams() {std::remove(path_.c_str());}
  ScratchParams(const ScratchParams &) = delete;
  ScratchParams & operator=(const ScratchParams &) = delete;

  const std::string & path() const {return path_;}

private:
  std::string path_;
};

/// A FIFO that hands the shipped params text to its first reader and to no
/// other, as a file that can be read only once.
class FifoServedOnce
{
public:
  FifoServedOnce()
  : path_(scratch_path("fifo") + ".yaml")
  {
    ::mkfifo(path_.c_str(), 0600);
    writer_ = std::thread([this] {
          // A reader that leaves before the text is written must not end the
          // test with SIGPIPE: the write then fails, and that is all.
          sigset_t pipe_signal;
          sigemptyset(&pipe_signal);
          sigaddset(&pipe_signal, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
          const int fd = ::open(path_.c_str(), O_WRONLY);
          if (fd >= 0) {
            const std::string text = shipped_params_text();
            [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
            ::close(fd);
          }
        });
  }
  ~FifoServedOnce()
  {
    // A writer still waiting for its reader gets one, so that it ends.
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    writer_.join();
    if (reader >= 0) {
      ::close(reader);
    }
    std::remove(path_.c_str());
  }
  FifoServedOnce(const FifoServedOnce &) = delete;
  FifoServedOnce & operator=(const FifoServedOnce &) = delete;

  const std::string & path() const {return path_;}

private:
  std::string path_;
  std::thread writer_;
};

/// What `program` wrote from its start until it stopped on SIGINT once
/// `ready` was seen.
Outcome run_until_ready_then_stop(
  const std::string & program, const std::vector<std::string> & arguments,
  const std::string & ready)
{
  FakeSudo sudo;
  ChildProcess child(merged_output_command(program, arguments), isolated_environment(sudo));
  Outcome outcome;
  const bool started = read_until(child, outcome, ready, 30s);
  EXPECT_TRUE(started) << outcome.all();
  if (!started) {
    return outcome;
  }
  child.send_signal(SIGINT);
  outcome.status = child.wait(10s).value_or(-1);
  std::istringstream rest(child.read_rest(2s));
  for (std::string line; std::getline(rest, line);) {
    outcome.lines.push_back(line);
  }
  EXPECT_EQ(outcome.status, 0) << outcome.all();
  EXPECT_TRUE(outcome.matching("fatal_error").empty()) << outcome.all();
  EXPECT_FALSE(outcome.has_sanitizer_report()) << outcome.all();
  return outcome;
}

// A params file that is no regular file (a FIFO, which would hold the start
// until someone writes to it, and could give each reader other text), or
// that is too large to be one, ends the program at once: the fatal line
// names the file and what it is. One that ROS 2 cannot parse is named as
// given, whatever ROS 2 was handed to read.
TEST(ParamsFileReading, WhatCannotBeReadEndsTheStartAtOnce)
{
  const FifoServedOnce fifo;
  const std::string folder = scratch_path("folder");
  ::mkdir(folder.c_str(), 0700);
  const ScratchParams huge("huge", "# " + std::string(1024 * 1024, 'x') + "\n");
  const ScratchParams no_yaml("no_yaml", "can_bridge:\n  ros__parameters: [\n");

  const struct
  {
    const char * name;
    std::string program;
    std::vector<std::string> leading;
    std::string file;
    std::string logger_and_tag;
    std::string reason;
  } cases[] = {
    {"bridgehub, a FIFO", kBridgehub, {"--business-simulation"}, fifo.path(),
      "[bridgehub]: [composed]", "params file " + fifo.path() + " is not a regular file"},
    {"busbridge, a folder", kBusbridge, {}, folder, "[main]: [main]",
      "params file " + folder + " is not a regular file"},
    {"infofaker, too large", kInfofaker, {}, huge.path(), "[infofaker]: [faker]",
      "params file " + huge.path() + " is larger than 1048576 bytes"},
    {"bridgehub, no YAML", kBridgehub, {}, no_yaml.path(), "[bridgehub]: [composed]",
      "failed to initialize rcl: Couldn't parse params file: '--params-file " + no_yaml.path() +
      "'. Error: "},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.leading;
    arguments.insert(arguments.end(), {"--ros-args", "--params-file", c.file});
    FakeSudo sudo;
    const Outcome outcome = run_to_end(c.program, arguments, isolated_environment(sudo), 20s);
    EXPECT_EQ(outcome.status, 1) << outcome.all();
    const auto fatal = outcome.matching("event=fatal_error");
    ASSERT_EQ(fatal.size(), 1U) << outcome.all();
    EXPECT_NE(fatal[0].find(c.logger_and_tag + " lang=zh"), std::string::npos) << fatal[0];
    EXPECT_NE(fatal[0].find("reason=\"" + c.reason), std::string::npos) << fatal[0];
    EXPECT_FALSE(outcome.has_sanitizer_report()) << outcome.all();
  }
  ::rmdir(folder.c_str());
}

// What ROS 2 reads, at its initialisation and for each node's arguments, is
// the text read at the start: a file changed afterwards changes neither the
// values nor the checks.
TEST(ParamsFileReading, WhatRosReadsIsTheTextReadAtTheStart)
{
  namespace programs = velmarin_can_bridge::programs;
  const ScratchParams file("changed", "n:\n  ros__parameters:\n    speed: 1\n");
  const std::vector<std::string> node_arguments{"--ros-args", "--params-file", file.path()};
  const programs::ParamsFiles files(node_arguments);
  std::ofstream(file.path()) << "n:\n  ros__parameters:\n    speed: 2\n    sped: 3\n";

  std::vector<std::string> argv = files.with_copies(
    {"program", "--ros-args", "--params-file", file.path()});
  std::vector<const char *> pointers;
  for (const std::string & argument : argv) {
    pointers.push_back(argument.c_str());
  }
  rclcpp::init(static_cast<int>(pointers.size()), pointers.data(), rclcpp::InitOptions(),
    rclcpp::SignalHandlerOptions::None);
  {
    rclcpp::Node global("n");
    EXPECT_EQ(global.declare_parameter<int64_t>("speed", 0), 1);
    rclcpp::NodeOptions options;
    options.arguments(files.with_copies(node_arguments)).use_global_arguments(false);
    rclcpp::Node local("n", options);
    EXPECT_EQ(local.declare_parameter<int64_t>("speed", 0), 1);
  }
  rclcpp::shutdown();
  EXPECT_TRUE(programs::params_file_mistakes(files, {{"/n", {"speed"}}}, {"/n"}).empty());
}

// However many keys no node declares, the warnings stay a few lines: the
// first 20, then one line that counts the rest.
TEST(ParamsFileReading, WarningsAreBoundedWithACountOfTheRest)
{
  std::string text = "can_bridge_business:\n  ros__parameters:\n";
  for (int i = 0; i < 300; ++i) {
    text += "    no_such_key_" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  }
  const ScratchParams many("many", text);
  const Outcome outcome = run_until_ready_then_stop(kBridgehub,
      {"--business-simulation", "--ros-args", "--params-file", many.path()},
      "event=container_ready");
  const auto warnings = outcome.matching("event=unknown_parameter ");
  ASSERT_EQ(warnings.size(), 20U) << outcome.all();
  EXPECT_NE(warnings[0].find("key=no_such_key_0 file=" + many.path() + " line=3 "),
    std::string::npos) << warnings[0];
  EXPECT_NE(warnings[19].find("key=no_such_key_19 "), std::string::npos) << warnings[19];
  const auto rest = outcome.matching("event=params_file_warnings_left_out");
  ASSERT_EQ(rest.size(), 1U) << outcome.all();
  EXPECT_NE(rest[0].find("[WARN]"), std::string::npos) << rest[0];
  EXPECT_NE(rest[0].find("left_out=280 written=20"), std::string::npos) << rest[0];
}

// A section whose name is no node's is warned about with the nearest node
// name, and a key given in one node's section that the other node declares
// names that node; the rest of the file still reaches the nodes.
TEST(ParamsFileReading, MisplacedSectionsAndKeysNameWhereTheyBelong)
{
  std::string text = shipped_params_text();
  const std::string bridge_section = "can_bridge:\n  ros__parameters:\n";
  const auto bridge_at = text.find(bridge_section);
  ASSERT_NE(bridge_at, std::string::npos);
  text.insert(bridge_at + bridge_section.size(),
    "    bottom_compat_robot_info_publish_period_ms: 100\n");
  const int business_key_line =
    2 + static_cast<int>(std::count(text.begin(), text.begin() + bridge_at, '\n')) + 1;
  text += "can_bridge_busines:\n  ros__parameters:\n    business_debug_logging_enabled: true\n";
  const int section_line = static_cast<int>(std::count(text.begin(), text.end(), '\n')) - 2;
  const ScratchParams misplaced("misplaced", text);

  const Outcome outcome = run_until_ready_then_stop(kBridgehub,
      {"--ros-args", "--params-file", misplaced.path(), "-p", "can_device:=sim_misplaced",
        "-p", "discovery_window_ms:=100", "-p", scratch_record_parameter()},
      "event=container_ready");
  const auto keys = outcome.matching("event=unknown_parameter ");
  ASSERT_EQ(keys.size(), 1U) << outcome.all();
  EXPECT_NE(keys[0].find("[can_bridge]: [bridge] lang=zh event=unknown_parameter "
      "key=bottom_compat_robot_info_publish_period_ms file=" + misplaced.path() + " line=" +
      std::to_string(business_key_line) + " declared_by=can_bridge_business "),
    std::string::npos) << keys[0];
  const auto sections = outcome.matching("event=unknown_params_section ");
  ASSERT_EQ(sections.size(), 1U) << outcome.all();
  EXPECT_NE(sections[0].find("[WARN]"), std::string::npos) << sections[0];
  EXPECT_NE(sections[0].find("[bridgehub]: [composed] lang=zh event=unknown_params_section "
      "section=can_bridge_busines file=" + misplaced.path() + " line=" +
      std::to_string(section_line) + " nearest=can_bridge_business "),
    std::string::npos) << sections[0];

  // The other program's node is no stranger: busbridge says nothing of the
  // shipped file's business section.
  const Outcome shipped = run_until_ready_then_stop(kBusbridge,
      {"--ros-args", "--params-file", kShippedParams, "-p", "can_device:=sim_shipped_sections",
        "-p", "discovery_window_ms:=100", "-p", scratch_record_parameter()},
      "event=node_ready");
  EXPECT_TRUE(shipped.matching("event=unknown_params_section").empty()) << shipped.all();
  EXPECT_TRUE(shipped.matching("event=unknown_parameter").empty()) << shipped.all();
}

}  // namespace
