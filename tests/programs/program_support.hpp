// Starting the delivered programs as processes from the build tree.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hub/child_process.hpp"

namespace velmarin_can_bridge::testing
{

inline const std::string kBusbridge = VELMARIN_BINARY_DIR "/programs/busbridge";
inline const std::string kBridgehub = VELMARIN_BINARY_DIR "/programs/bridgehub";
inline const std::string kInfofaker = VELMARIN_BINARY_DIR "/programs/infofaker";
inline const std::string kRobotCall = VELMARIN_BINARY_DIR "/sim/robot_call";
inline const std::string kShippedParams = VELMARIN_SOURCE_DIR "/config/can_bridge.params.yaml";
// Parameters ("name:=value") over the shipped ones for a bridge among the
// processes of a whole-system test: the shipped SDO time-out (50 ms) suits
// the robot's own bus, and the processes of a loaded machine answer later.
inline const std::vector<std::string> kLoadedMachineParameters{"sdo_timeout_ms:=1000"};

// Appends each parameter ("name:=value") to a program's ROS arguments as "-p" and it.
inline void append_parameters(
  std::vector<std::string> & arguments, const std::vector<std::string> & parameters)
{
  for (const std::string & parameter : parameters) {
    arguments.insert(arguments.end(), {"-p", parameter});
  }
}

// A directory holding only a "sudo" that records its arguments, so that no
// program under test can ever run the real one.
class FakeSudo
{
public:
  FakeSudo()
  {
    char pattern[] = "/tmp/velmarin_programs_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::ofstream script(dir_ + "/sudo");
    script << "#!/bin/sh\necho \"$*\" >>\"" << dir_ << "/sudo.log\"\n";
    script.close();
    ::chmod((dir_ + "/sudo").c_str(), 0755);
  }
  ~FakeSudo()
  {
    std::remove((dir_ + "/sudo").c_str());
    std::remove((dir_ + "/sudo.log").c_str());
    ::rmdir(dir_.c_str());
  }
  FakeSudo(const FakeSudo &) = delete;
  FakeSudo & operator=(const FakeSudo &) = delete;

  const std::string & dir() const {return dir_;}
  std::string requests() const
  {
    std::ifstream log(dir_ + "/sudo.log");
    return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  }

private:
  std::string dir_;
};

// "software_estop_state_file:=<path>" for a program under test: a record of
// this test process's own, removed when the process ends, in place of the
// shipped /var/lib path, which a program proves writable at every start.
inline std::string scratch_record_parameter()
{
  struct Scratch
  {
    std::string path = "/tmp/velmarin_programs_record_" + std::to_string(::getpid());
    ~Scratch()
    {
      std::remove(path.c_str());
      std::remove((path + ".tmp").c_str());
    }
  };
  static const Scratch scratch;
  return "software_estop_state_file:=" + scratch.path;
}

// An environment that keeps a program off any hub and off DDS, with the fake
// `sudo` first on its PATH.
inline std::vector<std::string> isolated_environment(const FakeSudo & sudo)
{
  return {"PATH=" + sudo.dir(), "VCAN_HUB=", "VELMARIN_DDS=0"};
}

// Lines a program wrote, standard error joined to standard output.
struct Outcome
{
  int status = -1;
  std::vector<std::string> lines;

  std::vector<std::string> matching(const std::string & text) const
  {
    std::vector<std::string> found;
    for (const auto & line : lines) {
      if (line.find(text) != std::string::npos) {found.push_back(line);}
    }
    return found;
  }
  std::string all() const
  {
    std::string text;
    for (const auto & line : lines) {text += line + "\n";}
    return text;
  }
  bool has_sanitizer_report() const
  {
    return !matching("Sanitizer").empty() || !matching("runtime error").empty();
  }
};

// Standard error joins standard output, so that log lines and any sanitizer
// report are read through the one pipe.
inline std::vector<std::string> merged_output_command(
  const std::string & program, const std::vector<std::string> & arguments)
{
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Reads lines into `outcome` until one holds `text`; false at the end of the
// output or on time-out.
inline bool read_until(
  ChildProcess & child, Outcome & outcome, const std::string & text,
  ChildProcess::Timeout timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {return false;}
    auto line = child.read_line(left);
    if (!line) {return false;}
    outcome.lines.push_back(*line);
    if (line->find(text) != std::string::npos) {return true;}
  }
}

// One command on board_sim's control input; its answer line ("ok ..." or
// "error ..."), or "no answer".
inline std::string board_sim_command(ChildProcess & boards, const std::string & command)
{
  boards.write_line(command);
  Outcome answer;
  while (read_until(boards, answer, "", std::chrono::seconds(5))) {
    const std::string & line = answer.lines.back();
    if (line.rfind("ok", 0) == 0 || line.rfind("error", 0) == 0) {return line;}
  }
  return "no answer";
}

// Runs a program to its end (bounded) and collects what it wrote.
inline Outcome run_to_end(
  const std::string & program, const std::vector<std::string> & arguments,
  const std::vector<std::string> & environment, ChildProcess::Timeout timeout)
{
  ChildProcess child(merged_output_command(program, arguments), environment);
  Outcome outcome;
  read_until(child, outcome, std::string(1, '\0'), timeout);
  outcome.status = child.wait(std::chrono::seconds(5)).value_or(-1);
  return outcome;
}

// Asks robot_call for the boards' status (`robot_call` runs it with the
// arguments given) until `boards` boards report `state`; false after `timeout`.
template<typename RobotCall>
bool boards_reach_by_status(
  RobotCall && robot_call, const std::string & state, int boards,
  std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const Outcome status = robot_call(std::vector<std::string>{"status"});
    if (static_cast<int>(status.matching("state=" + state).size()) == boards) {return true;}
  }
  return false;
}

}  // namespace velmarin_can_bridge::testing
