#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/child_process.hpp"
#include "hub/hub_fixture.hpp"
#include "programs/dds_domain_claim.hpp"

namespace velmarin_can_bridge::vcan_hub {
namespace {

using velmarin_can_bridge::testing::ChildProcess;
using velmarin_can_bridge::testing::DdsDomainClaim;
using velmarin_can_bridge::testing::eventually;
using namespace std::chrono_literals;

// The README's run command, on this build: hub and boards come up, the bus
// carries the boards' heartbeats, and Ctrl-C stops everything with status 0.
// Each run of the script in these tests has a DDS domain of its own, as one
// run at a time may use a domain.
constexpr int kFirstDomain = 101;
constexpr int kDomains = 100;

TEST(RunScript, StartsTheHubAndTheBoardsAndStopsThemOnCtrlC) {
  const DdsDomainClaim domain(kFirstDomain, kDomains);
  // In a process group of its own, which Ctrl-C signals as a whole.
  ChildProcess run({"/usr/bin/setsid", "/bin/bash", VELMARIN_SOURCE_DIR "/scripts/run",
                    "--heartbeat-ms", "100"},
                   {"VELMARIN_BUILD=" VELMARIN_BINARY_DIR, "VELMARIN_RUN_SKIP_BUILD=1",
                    "ROS_DOMAIN_ID=" + std::to_string(domain.id())});
  struct KillGroupAtEnd {
    pid_t group;
    ~KillGroupAtEnd() { ::kill(-group, SIGKILL); }
  } const kill_group_at_end{run.pid()};
  const std::string prefix = "scripts/run: vcan_hub serves bus can0 at 127.0.0.1:";
  std::string hub_line;
  std::vector<std::string> lines;
  while (auto line = run.read_line(60s)) {  // bridgehub boots the boards first
    lines.push_back(*line);
    if (line->compare(0, prefix.size(), prefix) == 0) hub_line = *line;
    if (line->find("Ctrl-C") != std::string::npos) break;
  }
  ASSERT_FALSE(hub_line.empty());
  EXPECT_NE(lines.back().find("Ctrl-C"), std::string::npos) << lines.back();
  const auto port = static_cast<std::uint16_t>(std::stoul(hub_line.substr(prefix.size())));

  HubClient peer("127.0.0.1", port);
  peer.join("can0");
  // The boards' process data can far outnumber the heartbeats: wait by time.
  bool heartbeat = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!heartbeat && std::chrono::steady_clock::now() < deadline) {
    const auto message = peer.read_message(2s);
    ASSERT_TRUE(message);
    heartbeat = frame_fields(*message).substr(0, 4) == "710 ";
  }
  EXPECT_TRUE(heartbeat);

  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  EXPECT_EQ(run.wait(30s), 0);
  EXPECT_TRUE(peer.wait_closed(2s));  // the hub is gone
}

// scripts/run on this build in a process group of its own, as a terminal's
// foreground job is, with its output (standard error joined) read here and
// its logs in a folder and on a DDS domain of its own. The group is killed if
// the test ends early.
class RunScriptGroup {
 public:
  /// `logs`: a log folder that another run of the test uses too; by default
  /// one of its own, removed at the end with what the script put beside it.
  explicit RunScriptGroup(bool sigint_ignored, std::vector<std::string> environment = {},
                          const std::vector<std::string>& arguments = {},
                          const std::string& logs = "")
      : owns_logs_(logs.empty()),
        logs_(owns_logs_ ? make_logs_folder() : logs),
        domain_(kFirstDomain, kDomains),
        run_(command(sigint_ignored, arguments),
             with_run_environment(std::move(environment), logs_, domain_.id())) {}
  ~RunScriptGroup() {
    ::kill(-run_.pid(), SIGKILL);
    if (owns_logs_) remove_logs(logs_);
  }

  /// The log folder, the previous run's beside it and the lock file.
  static void remove_logs(const std::string& logs) {
    std::filesystem::remove_all(logs);
    std::filesystem::remove_all(logs + ".previous");
    std::filesystem::remove(logs + ".lock");
  }

  static std::string make_logs_folder() {
    char pattern[] = "/tmp/velmarin_run_script_XXXXXX";
    return ::mkdtemp(pattern);
  }
  RunScriptGroup(const RunScriptGroup&) = delete;
  RunScriptGroup& operator=(const RunScriptGroup&) = delete;

  /// Reads until the script writes `text` (by default: that everything
  /// runs); false on time-out.
  bool wait_for(const std::string& text = "Ctrl-C stops everything") {
    while (auto line = run_.read_line(90s)) {  // bridgehub boots the boards first
      lines_.push_back(*line);
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }

  /// The script's exit status, once every line it wrote has been read. Its
  /// stop writes to run.log alone, and on a loaded machine takes a minute.
  std::optional<int> wait_for_end() {
    while (auto line = run_.read_line(75s)) lines_.push_back(*line);
    return run_.wait(15s);
  }

  /// The process id of the script's child `name`, or 0.
  pid_t child(const std::string& name) const {
    const std::string pid = std::to_string(run_.pid());
    std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
    for (pid_t candidate = 0; children >> candidate;) {
      std::ifstream comm("/proc/" + std::to_string(candidate) + "/comm");
      std::string command;
      if (std::getline(comm, command) && command == name) return candidate;
    }
    return 0;
  }

  /// Whether the script's process group has emptied within `timeout`.
  bool group_gone(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::kill(-run_.pid(), 0) == 0 || errno != ESRCH) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string log(const std::string& name) const {
    std::ifstream file(logs_ + "/" + name);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  bool said(const std::string& text) const { return !line_with(text).empty(); }

  /// The last line read.
  const std::string& last_line() const { return lines_.back(); }

  std::string line_with(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }

  std::string output() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

  pid_t pid() const { return run_.pid(); }

  const std::string& logs() const { return logs_; }

  int domain() const { return domain_.id(); }

  /// How run.log says each program ended, by name ("exit status 0", ...).
  std::map<std::string, std::string> endings() const {
    std::map<std::string, std::string> ended;
    for (const auto& [name, how] : endings_in_order()) ended[name] = how;
    return ended;
  }

  /// The programs in the order run.log says they ended.
  std::vector<std::string> end_order() const {
    std::vector<std::string> names;
    for (const auto& ending : endings_in_order()) names.push_back(ending.first);
    return names;
  }

 private:
  static std::vector<std::string> command(bool sigint_ignored,
                                          const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/setsid", "/bin/sh", "-c",
                                  std::string(sigint_ignored ? "trap '' INT; " : "") +
                                      "exec /bin/bash \"$0\" \"$@\" 2>&1",
                                  VELMARIN_SOURCE_DIR "/scripts/run"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  /// `environment`, then the test build's settings that it does not give.
  static std::vector<std::string> with_run_environment(std::vector<std::string> environment,
                                                       const std::string& logs, int domain) {
    const std::vector<std::string> defaults{"VELMARIN_BUILD=" VELMARIN_BINARY_DIR,
                                            "VELMARIN_RUN_SKIP_BUILD=1",
                                            "VELMARIN_RUN_LOGS=" + logs,
                                            "ROS_DOMAIN_ID=" + std::to_string(domain)};
    for (const std::string& setting : defaults) {
      const std::string name = setting.substr(0, setting.find('=') + 1);
      bool given = false;
      for (const std::string& each : environment) given = given || each.rfind(name, 0) == 0;
      if (!given) environment.push_back(setting);
    }
    return environment;
  }

  std::vector<std::pair<std::string, std::string>> endings_in_order() const {
    static const std::regex kEnded(R"(^scripts/run: (\S+) \(pid \d+\) ended: (.*)$)");
    std::vector<std::pair<std::string, std::string>> ended;
    std::istringstream lines(log("run.log"));
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_match(line, match, kEnded)) ended.emplace_back(match[1], match[2]);
    }
    return ended;
  }

  bool owns_logs_;
  std::string logs_;
  DdsDomainClaim domain_;
  ChildProcess run_;
  std::vector<std::string> lines_;
};

// A params file of the user's own, named after `name`: the shipped file with
// each line as `edit` returns it.
std::string own_params_file(const std::string& name,
                            const std::function<std::string(const std::string&)>& edit) {
  const std::string path = ::testing::TempDir() + "run_script_" + name + "_" +
                           std::to_string(::getpid()) + ".yaml";
  std::ifstream shipped(VELMARIN_SOURCE_DIR "/config/can_bridge.params.yaml");
  std::ofstream own(path);
  for (std::string line; std::getline(shipped, line);) own << edit(line) << "\n";
  return path;
}

// run.log's endings of a run stopped by Ctrl-C: the bridge's programs
// stopped on their own, and then the boards and the bus, which ignore the
// terminal's SIGINT, on the script's SIGTERM.
std::map<std::string, std::string> every_program_stopped() {
  return {{"vcan_hub", "exit status 0 (sent SIGTERM by scripts/run)"},
          {"board_sim", "exit status 0 (sent SIGTERM by scripts/run)"},
          {"bridgehub", "exit status 0"},
          {"infofaker", "exit status 0"}};
}

// Whether run.log says the bridge's programs ended before the boards, and
// the boards before the bus: the bridge's own stop still uses both.
::testing::AssertionResult stopped_bridge_first(const std::vector<std::string>& order) {
  std::vector<std::string> stages;
  for (const std::string& name : order) {
    stages.push_back(name == "bridgehub" || name == "infofaker" ? "bridge" : name);
  }
  const std::vector<std::string> wanted{"bridge", "bridge", "board_sim", "vcan_hub"};
  if (stages == wanted) return ::testing::AssertionSuccess();
  std::string text;
  for (const std::string& name : order) text += name + " ";
  return ::testing::AssertionFailure() << "ended in the order " << text;
}

// SIGINT to the script's process group (Ctrl-C at a terminal) reaches the
// bridge's programs; the simulated boards and bus ignore it and keep serving
// the bridge's stop, and the script stops them once the bridge has ended: it
// says it is stopping and ends with 0, each program having stopped as asked. A shell that starts the script in the
// background hands it SIGINT ignored; the programs stop on it all the same,
// and so must the script. Ctrl-C while the bridge still boots the boards is
// a stop as well.
TEST(RunScript, SigintToItsProcessGroupIsACleanStop) {
  struct Case {
    const char* name;
    bool sigint_ignored;
    const char* signal_after;  // a line of the script's
    bool while_starting;
  };
  const Case cases[] = {
      {"SIGINT as a terminal leaves it", false, "Ctrl-C stops everything", false},
      {"SIGINT ignored on entry", true, "Ctrl-C stops everything", false},
      {"while the bridge starts", false, "scripts/run: logs in ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunScriptGroup run(c.sigint_ignored);
    ASSERT_TRUE(run.wait_for(c.signal_after)) << run.output();

    ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
    EXPECT_EQ(run.wait_for_end(), 0) << run.output();
    EXPECT_TRUE(run.said("scripts/run: stopping")) << run.output();
    EXPECT_FALSE(run.said("unexpectedly")) << run.output();
    EXPECT_FALSE(run.said("did not")) << run.output();
    EXPECT_TRUE(run.group_gone(10s));
    EXPECT_NE(run.log("boards.log").find("board_sim: stopped"), std::string::npos);
    EXPECT_NE(run.log("hub.log").find("vcan_hub: stopped"), std::string::npos);
    EXPECT_EQ(run.log("bridgehub.log").find("fatal_error"), std::string::npos)
        << run.log("bridgehub.log");
    // A program still starting may not have set up its own handling: then
    // SIGINT ends it as it would in the foreground. One being launched at
    // that moment misses the group's SIGINT and stops on the script's own.
    std::map<std::string, std::string> endings = run.endings();
    for (const char* starting : {"bridgehub", "infofaker"}) {
      if (c.while_starting && (endings[starting] == "killed by SIGINT" ||
                               endings[starting] == "exit status 0 (sent SIGINT by scripts/run)")) {
        endings[starting] = "exit status 0";
      }
    }
    EXPECT_EQ(endings, every_program_stopped()) << run.log("run.log");
    EXPECT_TRUE(stopped_bridge_first(run.end_order())) << run.log("run.log");
  }
}

// After Ctrl-C each program stops on its own, however long its stop takes
// within its grace time, and run.log says so: the script sends SIGTERM only to
// a program still running after that, which would cut its stop short. A
// second Ctrl-C meanwhile changes nothing: the script still stops the boards
// and the bus, which ignore it. Here infofaker is a stand-in that takes 2 s
// to stop on SIGINT, in a build folder that is this build's otherwise.
TEST(RunScript, CtrlCLetsEachProgramStopOnItsOwn) {
  namespace fs = std::filesystem;
  const std::string build = RunScriptGroup::make_logs_folder();
  fs::create_directory_symlink(VELMARIN_BINARY_DIR "/sim", build + "/sim");
  fs::create_directory_symlink(VELMARIN_BINARY_DIR "/prefix", build + "/prefix");
  fs::create_directory(build + "/programs");
  fs::create_symlink(VELMARIN_BINARY_DIR "/programs/bridgehub", build + "/programs/bridgehub");
  {
    std::ofstream faker(build + "/programs/infofaker");
    faker << "#!/bin/bash\n"
             "trap 'sleep 2; echo \"slow infofaker: stopped\"; exit 0' INT\n"
             "echo \"slow infofaker: running\"\n"
             "while :; do sleep 0.1; done\n";
  }
  fs::permissions(build + "/programs/infofaker", fs::perms::owner_all);
  {
    RunScriptGroup run(false, {"VELMARIN_BUILD=" + build});
    ASSERT_TRUE(run.wait_for()) << run.output();
    ASSERT_TRUE(eventually([&] {
      return run.log("infofaker.log").find("slow infofaker: running") != std::string::npos;
    }));

    ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
    ASSERT_TRUE(run.wait_for("scripts/run: stopping")) << run.output();
    ::kill(-run.pid(), SIGINT);
    EXPECT_EQ(run.wait_for_end(), 0) << run.output();
    EXPECT_TRUE(run.group_gone(10s));
    EXPECT_EQ(run.endings(), every_program_stopped()) << run.log("run.log");
    EXPECT_TRUE(stopped_bridge_first(run.end_order())) << run.log("run.log");
    EXPECT_NE(run.log("infofaker.log").find("slow infofaker: stopped"), std::string::npos);
  }
  fs::remove_all(build);
}

// Ctrl-C while the script builds (a build that waits here until it is
// stopped, in a build folder of the test's own) stops the build, and the
// script says so and ends with 0, as after the build.
TEST(RunScript, SigintDuringTheBuildIsACleanStop) {
  const std::string build = RunScriptGroup::make_logs_folder();
  const std::string bin = build + "/bin";
  std::filesystem::create_directory(bin);
  {
    std::ofstream cmake(bin + "/cmake");
    cmake << "#!/bin/sh\necho \"cmake stand-in: building\" >&2\nexec sleep 600\n";
  }
  std::filesystem::permissions(bin + "/cmake", std::filesystem::perms::owner_all);
  {
    RunScriptGroup run(false, {"PATH=" + bin + ":" + ::getenv("PATH"), "VELMARIN_BUILD=" + build,
                               "VELMARIN_RUN_SKIP_BUILD=0"});
    ASSERT_TRUE(run.wait_for("cmake stand-in: building")) << run.output();

    ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
    EXPECT_EQ(run.wait_for_end(), 0) << run.output();
    EXPECT_TRUE(run.said("scripts/run: stopping")) << run.output();
    EXPECT_FALSE(run.said("vcan_hub serves")) << run.output();
    EXPECT_TRUE(run.group_gone(10s));
  }
  std::filesystem::remove_all(build);
}

// A program that ends while nobody asked for it is reported by name, without
// bash's own report of the kill, and the script stops the others and ends
// with 1. bash reports a child killed by a signal wherever it next reads a
// line of the script or runs a command in the foreground: while the bridge
// starts the script polls bridgehub's log, so a kill then meets such a point
// for certain. The run takes bridgehub's parameters from a file of the user's
// own.
TEST(RunScript, AProgramThatEndsOnItsOwnIsReportedByName) {
  const std::string own_params = own_params_file("params", [](const std::string& line) {
    const std::string bilingual = "can_bridge_bilingual_logging_enabled: ";
    const auto at = line.find(bilingual + "false");
    return at == std::string::npos ? line : line.substr(0, at) + bilingual + "true";
  });
  struct Case {
    const char* name;
    const char* kill_after;  // a line of the script's
  };
  const Case cases[] = {
      {"while the bridge starts", "scripts/run: vcan_hub serves bus can0"},
      {"once everything runs", "Ctrl-C stops everything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunScriptGroup run(false, {}, {"--params-file", own_params});
    ASSERT_TRUE(run.wait_for(c.kill_after)) << run.output();
    // Started just before that line: it may not have become infofaker yet.
    pid_t faker = 0;
    ASSERT_TRUE(eventually([&] { return (faker = run.child("infofaker")) != 0; }))
        << run.output();

    ASSERT_EQ(::kill(faker, SIGKILL), 0);
    EXPECT_EQ(run.wait_for_end(), 1) << run.output();
    EXPECT_TRUE(run.said("scripts/run: infofaker stopped unexpectedly (killed by SIGKILL); see " +
                         run.logs() + "/infofaker.log"))
        << run.output();
    EXPECT_FALSE(run.said("Killed")) << run.output();
    EXPECT_FALSE(run.said("scripts/run: stopping")) << run.output();
    EXPECT_NE(run.log("run.log").find("scripts/run: infofaker (pid " + std::to_string(faker) +
                                      ") ended: killed by SIGKILL"),
              std::string::npos)
        << run.log("run.log");
    EXPECT_TRUE(run.said("scripts/run: bridgehub's parameters: " + own_params)) << run.output();
    EXPECT_NE(run.log("bridgehub.log").find("lang=en event=container_ready"), std::string::npos)
        << run.log("bridgehub.log");
    EXPECT_TRUE(run.group_gone(10s));
    EXPECT_NE(run.log("boards.log").find("board_sim: stopped"), std::string::npos);
  }
  std::remove(own_params.c_str());
}

// A hub that cannot start (its port taken) ends the script at once with the
// hub's own last line.
TEST(RunScript, AHubThatCannotStartIsReportedWithItsReason) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  RunScriptGroup run(false, {"VCAN_HUB_PORT=" + port});
  EXPECT_EQ(run.wait_for_end(), 1) << run.output();
  EXPECT_TRUE(run.said("scripts/run: vcan_hub did not start: vcan_hub: cannot listen on "
                       "127.0.0.1:" + port + ": "))
      << run.output();
  EXPECT_FALSE(run.said("Killed")) << run.output();
  EXPECT_TRUE(run.group_gone(10s));
  ::close(taken);
}

// The script's own options and settings: its usage, then board_sim's
// options, a params file that cannot be read and a hub port that is none;
// none of them starts anything.
TEST(RunScript, OwnOptionsStartNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int status;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases{
      {"--help", {"--help"}, {}, 0,
       {"usage: scripts/run [--params-file FILE] [board_sim option...]",
        "VELMARIN_BUILD/prefix/share/velmarin_can_bridge/config/can_bridge.params.yaml",
        "board_sim's options:", "--drop-out"}},
      {"-h after a board_sim option", {"--drop-out", "tools_board=30", "-h"}, {}, 0,
       {"usage: scripts/run", "board_sim's options:"}},
      {"params file missing", {"--params-file", "/nonexistent/params.yaml"}, {}, 2,
       {"scripts/run: --params-file /nonexistent/params.yaml: not a readable file"}},
      {"params file not given", {"--params-file"}, {}, 2,
       {"scripts/run: --params-file needs a file (scripts/run --help)"}},
      {"hub port not a number", {}, {"VCAN_HUB_PORT=abc"}, 2,
       {"scripts/run: VCAN_HUB_PORT=abc is not a port number (1-65535 or 0)"}},
      {"hub port too high", {}, {"VCAN_HUB_PORT=65536"}, 2,
       {"scripts/run: VCAN_HUB_PORT=65536 is not a port number (1-65535 or 0)"}},
      {"hub port negative", {}, {"VCAN_HUB_PORT=-1"}, 2,
       {"scripts/run: VCAN_HUB_PORT=-1 is not a port number (1-65535 or 0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunScriptGroup run(false, c.environment, c.arguments);
    EXPECT_EQ(run.wait_for_end(), c.status) << run.output();
    for (std::string text : c.said) {
      const auto at = text.find("VELMARIN_BUILD");
      if (at != std::string::npos) text.replace(at, 14, VELMARIN_BINARY_DIR);
      EXPECT_TRUE(run.said(text)) << text << "\n" << run.output();
    }
    EXPECT_FALSE(run.said("vcan_hub serves")) << run.output();
    EXPECT_TRUE(run.group_gone(10s));
  }
}

// Each run keeps the last run's logs beside its own, and one log folder
// serves one run at a time: a second run on it is refused, naming the one
// that runs and leaving its logs alone. A run that crashed (killed with its
// programs) blocks nothing, and its logs are the ones kept.
TEST(RunScript, KeepsTheLastRunsLogsAndRefusesASecondRunOnThem) {
  const std::string logs = RunScriptGroup::make_logs_folder();
  pid_t first_pid = 0;
  {
    RunScriptGroup first(false, {}, {}, logs);
    first_pid = first.pid();
    ASSERT_TRUE(first.wait_for()) << first.output();
    EXPECT_FALSE(first.said("previous run")) << first.output();  // an empty folder

    RunScriptGroup second(false, {}, {}, logs);
    EXPECT_EQ(second.wait_for_end(), 1) << second.output();
    EXPECT_TRUE(second.said("scripts/run: another scripts/run uses the log folder " + logs +
                            ": pid " + std::to_string(first.pid()) + ", started "))
        << second.output();
    EXPECT_TRUE(second.said(", logs in " + logs + "; stop that one first")) << second.output();
    EXPECT_TRUE(second.said("give this one a log folder (VELMARIN_RUN_LOGS) and a DDS domain "
                            "(ROS_DOMAIN_ID, 0-232) of its own"))
        << second.output();
    EXPECT_FALSE(second.said("vcan_hub serves")) << second.output();
    EXPECT_TRUE(second.group_gone(10s));
    EXPECT_NE(first.log("bridgehub.log").find("event=container_ready"), std::string::npos)
        << first.log("bridgehub.log");
    EXPECT_TRUE(first.child("vcan_hub") != 0 && first.child("bridgehub") != 0);

    ::kill(-first.pid(), SIGKILL);
    first.wait_for_end();
    ASSERT_TRUE(first.group_gone(10s));
  }
  {
    RunScriptGroup next(false, {}, {}, logs);
    ASSERT_TRUE(next.wait_for("scripts/run: the previous run's logs are in " + logs +
                              ".previous"))
        << next.output();
    // run.log starts with the run's own pid.
    const auto first_line = [](const std::string& file) {
      std::ifstream log(file);
      std::string line;
      std::getline(log, line);
      return line;
    };
    EXPECT_EQ(first_line(logs + ".previous/run.log")
                  .rfind("scripts/run: pid " + std::to_string(first_pid) + ", started ", 0),
              0U);
    EXPECT_EQ(first_line(logs + "/run.log")
                  .rfind("scripts/run: pid " + std::to_string(next.pid()) + ", started ", 0),
              0U);
    std::ifstream kept(logs + ".previous/bridgehub.log");
    std::ostringstream text;
    text << kept.rdbuf();
    EXPECT_NE(text.str().find("event=container_ready"), std::string::npos) << text.str();
    ASSERT_TRUE(next.wait_for()) << next.output();
    ASSERT_EQ(::kill(-next.pid(), SIGINT), 0);
    EXPECT_EQ(next.wait_for_end(), 0) << next.output();
  }
  RunScriptGroup::remove_logs(logs);
}

// One run at a time uses a DDS domain, whatever its log folder: a second run
// on the domain, written as a number or in hexadecimal, is refused, naming
// the domain, the first run and its log folder, and advising a log folder and
// a domain of its own. The programs would read the domain after a sign or a
// blank too: the script refuses such a setting before anything starts, so
// that no spelling of a domain gets past its lock. A run that crashed blocks
// nothing.
TEST(RunScript, RefusesASecondRunOnTheSameDdsDomain) {
  const auto first = std::make_unique<RunScriptGroup>(false);
  ASSERT_TRUE(first->wait_for("scripts/run: vcan_hub serves")) << first->output();
  const int domain = first->domain();
  char hexadecimal[16];
  std::snprintf(hexadecimal, sizeof(hexadecimal), "0x%X", static_cast<unsigned>(domain));
  for (const std::string& setting : {std::to_string(domain), std::string(hexadecimal)}) {
    SCOPED_TRACE(setting);
    RunScriptGroup second(false, {"ROS_DOMAIN_ID=" + setting});
    EXPECT_EQ(second.wait_for_end(), 1) << second.output();
    EXPECT_TRUE(second.said("scripts/run: another scripts/run uses the DDS domain " +
                            std::to_string(domain) + " (ROS_DOMAIN_ID): pid " +
                            std::to_string(first->pid()) + ", started "))
        << second.output();
    EXPECT_TRUE(second.said(", logs in " + first->logs() + "; stop that one first (Ctrl-C in its terminal)"))
        << second.output();
    EXPECT_TRUE(second.said("give this one a log folder (VELMARIN_RUN_LOGS) and a DDS domain "
                            "(ROS_DOMAIN_ID, 0-232) of its own"))
        << second.output();
    EXPECT_FALSE(second.said("vcan_hub serves")) << second.output();
    EXPECT_TRUE(second.group_gone(10s));
  }
  for (const std::string& setting : {"+" + std::to_string(domain), " " + std::to_string(domain)}) {
    SCOPED_TRACE("\"" + setting + "\"");
    RunScriptGroup second(false, {"ROS_DOMAIN_ID=" + setting});
    EXPECT_EQ(second.wait_for_end(), 2) << second.output();
    EXPECT_TRUE(second.said("scripts/run: ROS_DOMAIN_ID=\"" + setting +
                            "\" is not a plain domain number (0-232 as digits alone: decimal, 0x "
                            "hexadecimal or 0 octal; no sign, no blanks)"))
        << second.output();
    EXPECT_FALSE(second.said("vcan_hub serves")) << second.output();
    EXPECT_TRUE(second.group_gone(10s));
  }

  ::kill(-first->pid(), SIGKILL);
  first->wait_for_end();
  ASSERT_TRUE(first->group_gone(10s));
  RunScriptGroup next(false, {"ROS_DOMAIN_ID=" + std::to_string(domain)});
  ASSERT_TRUE(next.wait_for("scripts/run: vcan_hub serves")) << next.output();
  ASSERT_EQ(::kill(-next.pid(), SIGINT), 0);
  EXPECT_EQ(next.wait_for_end(), 0) << next.output();
}

// A build folder of this build's simulated bus and boards, with stand-ins
// for the programs and for `sleep` that the test writes; removed at the end.
class StandInBuild {
 public:
  StandInBuild() : folder_(RunScriptGroup::make_logs_folder()) {
    namespace fs = std::filesystem;
    fs::create_directory_symlink(VELMARIN_BINARY_DIR "/sim", folder_ + "/sim");
    fs::create_directory_symlink(VELMARIN_BINARY_DIR "/prefix", folder_ + "/prefix");
    fs::create_directory(folder_ + "/programs");
    fs::create_directory(folder_ + "/bin");
  }
  ~StandInBuild() { std::filesystem::remove_all(folder_); }
  StandInBuild(const StandInBuild&) = delete;
  StandInBuild& operator=(const StandInBuild&) = delete;

  /// Writes the executable `name` (a path inside the folder) with `text`.
  void write(const std::string& name, const std::string& text) const {
    { std::ofstream(folder_ + "/" + name) << text; }
    std::filesystem::permissions(folder_ + "/" + name, std::filesystem::perms::owner_all);
  }

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

// The clock file's time ("SECONDS.HH ...") in hundredths of a second.
long clock_hundredths(const std::string& text) {
  const std::size_t dot = text.find('.');
  return std::stol(text.substr(0, dot)) * 100 + std::stol(text.substr(dot + 1, 2));
}

// After Ctrl-C the second SIGINT and then SIGTERM come 10 and 20 s after it
// on the clock, however long each look at the programs takes. Here the
// script's clock is a file whose time moves only when the script sleeps: by
// what it asked until the test makes the machine busy, then by three times
// that (with hardly any real wait), as if every wait overshot. infofaker is a
// stand-in that notes each signal with the clock's time and stops only on
// SIGTERM.
TEST(RunScript, CtrlCTimersRunOnTheClock) {
  const StandInBuild build;
  const std::string clock = build.folder() + "/clock";
  { std::ofstream(clock) << "1000.00 0.00\n"; }
  build.write("bin/sleep",
              "#!/bin/bash\n"
              "whole=\"${1%%.*}\"; fraction=\"${1#\"$whole\"}\"; fraction=\"${fraction#.}00\"\n"
              "step=$(( 10#${whole:-0} * 100 + 10#${fraction:0:2} ))\n"
              "if [ -e \"$VELMARIN_RUN_CLOCK.busy\" ]; then\n"
              "  /bin/sleep 0.01; step=$((step * 3))\n"
              "else\n"
              "  /bin/sleep \"$1\"\n"
              "fi\n"
              "exec 9>>\"$VELMARIN_RUN_CLOCK.lock\"; flock 9\n"
              "read -r seconds rest <\"$VELMARIN_RUN_CLOCK\"\n"
              "now=$(( 10#${seconds%.*} * 100 + 10#${seconds#*.} + step ))\n"
              "printf '%d.%02d 0.00\\n' $((now / 100)) $((now % 100)) >\"$VELMARIN_RUN_CLOCK.new\"\n"
              "mv \"$VELMARIN_RUN_CLOCK.new\" \"$VELMARIN_RUN_CLOCK\"\n");
  build.write("programs/bridgehub",
              "#!/bin/bash\n"
              "trap 'exit 0' INT TERM\n"
              "echo 'bridgehub stand-in: event=container_ready'\n"
              "while :; do /bin/sleep 1 & wait $!; done\n");
  build.write("programs/infofaker",
              "#!/bin/bash\n"
              "note() { read -r now rest <\"$VELMARIN_RUN_CLOCK\"; echo \"$1 at $now\"; }\n"
              "trap 'note SIGINT' INT\n"
              "trap 'note SIGTERM; exit 0' TERM\n"
              "echo 'infofaker stand-in: running'\n"
              "while :; do /bin/sleep 1 & wait $!; done\n");
  RunScriptGroup run(false, {"VELMARIN_BUILD=" + build.folder(),
                             "PATH=" + build.folder() + "/bin:" + ::getenv("PATH"),
                             "VELMARIN_RUN_CLOCK=" + clock});
  ASSERT_TRUE(run.wait_for()) << run.output();
  ASSERT_TRUE(eventually([&] {
    return run.log("infofaker.log").find("infofaker stand-in: running") != std::string::npos;
  }));

  { std::ofstream(clock + ".busy") << "\n"; }
  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  EXPECT_EQ(run.wait_for_end(), 0) << run.output();
  EXPECT_TRUE(run.group_gone(10s));
  std::istringstream noted(run.log("infofaker.log"));
  std::vector<std::pair<std::string, long>> signals;
  for (std::string line; std::getline(noted, line);) {
    const std::size_t at = line.find(" at ");
    if (at != std::string::npos) {
      signals.emplace_back(line.substr(0, at), clock_hundredths(line.substr(at + 4)));
    }
  }
  ASSERT_EQ(signals.size(), 3U) << run.log("infofaker.log");
  EXPECT_EQ(signals[0].first, "SIGINT");  // the group's, at Ctrl-C
  EXPECT_EQ(signals[1].first, "SIGINT");  // the script's
  EXPECT_EQ(signals[2].first, "SIGTERM");
  // The clock moves 0.3 s a look, and 1.5 s once when the running loop's
  // last sleep ends after Ctrl-C; the infofaker stand-in notes Ctrl-C a look
  // or so after the script.
  EXPECT_GE(signals[1].second - signals[0].second, 900) << run.log("infofaker.log");
  EXPECT_LT(signals[1].second - signals[0].second, 1300) << run.log("infofaker.log");
  EXPECT_GE(signals[2].second - signals[1].second, 900) << run.log("infofaker.log");
  EXPECT_LT(signals[2].second - signals[1].second, 1200) << run.log("infofaker.log");
  EXPECT_EQ(run.endings()["infofaker"], "exit status 0 (sent SIGTERM by scripts/run)")
      << run.log("run.log");
}

// bridgehub's warnings about its params file (here a misspelt key) are shown
// on the script's terminal, not only in bridgehub.log.
TEST(RunScript, ShowsBridgehubsParameterWarnings) {
  const std::string own_params = own_params_file("misspelt", [](const std::string& line) {
    if (line == "    heartbeat_period_ms: 1000") return line + "\n    heartbeat_periode_ms: 500";
    if (line == "can_bridge_business:") return std::string("can_bridge_busines:");
    return line;
  });
  RunScriptGroup run(false, {}, {"--params-file", own_params});
  // The section's warning and the key's come in either order.
  for (const std::string expected : {"nearest=heartbeat_period_ms", "nearest=can_bridge_business"}) {
    if (!run.said(expected)) {
      ASSERT_TRUE(run.wait_for(expected)) << run.output();
    }
    const std::string shown = run.line_with(expected);
    EXPECT_EQ(shown.rfind("scripts/run: bridgehub: ", 0), 0U) << shown;
  }
  ASSERT_TRUE(run.wait_for()) << run.output();

  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  EXPECT_EQ(run.wait_for_end(), 0) << run.output();
  EXPECT_TRUE(run.group_gone(10s));
  std::remove(own_params.c_str());
}

// A bridge that cannot start ends the script at once with its reason.
TEST(RunScript, ABridgeThatCannotStartIsReportedWithItsReason) {
  RunScriptGroup run(false, {"VELMARIN_DDS=1", "ROS_DOMAIN_ID=999"});
  EXPECT_EQ(run.wait_for_end(), 1) << run.output();
  EXPECT_TRUE(run.said("scripts/run: bridgehub did not come up (status 1): ")) << run.output();
  EXPECT_TRUE(run.said("ROS_DOMAIN_ID \\\"999\\\" is not a domain id")) << run.output();
  EXPECT_FALSE(run.said("scripts/run: stopping")) << run.output();
  EXPECT_TRUE(run.group_gone(10s));
}

}  // namespace
}  // namespace velmarin_can_bridge::vcan_hub
