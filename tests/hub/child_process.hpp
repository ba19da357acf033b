#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmarin_can_bridge::testing {

/// A program started by a test, its standard input written and its standard
/// output read through pipes (standard error is inherited). Killed and reaped
/// on destruction if still running.
class ChildProcess {
 public:
  using Timeout = std::chrono::milliseconds;

  /// Starts `argv[0]` with the test's environment plus `environment`
  /// ("NAME=value" entries, which take precedence). Throws on failure.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The next line of output without its newline, or nothing on time-out or
  /// end of output.
  std::optional<std::string> read_line(Timeout timeout);
  /// All output up to its end or the time-out.
  std::string read_rest(Timeout timeout);

  /// Writes the line and a newline to the program's standard input; false if
  /// it could not (the program has ended or closed it).
  bool write_line(const std::string& line);
  /// Ends the program's standard input.
  void close_input();

  pid_t pid() const { return pid_; }
  void send_signal(int signal);
  /// The exit status (128 + signal number when killed), or nothing if the
  /// program is still running after `timeout`.
  std::optional<int> wait(Timeout timeout);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
  std::string buffer_;
  bool output_ended_ = false;
  std::optional<int> status_;
};

/// The port of a vcan_hub started with "--port 0", read from its first line;
/// 0 if it printed none in time.
std::uint16_t read_hub_port(ChildProcess& hub, ChildProcess::Timeout timeout);

/// The vcan_hub and board_sim programs of this build.
std::string vcan_hub_program();
std::string board_sim_program();

}  // namespace velmarin_can_bridge::testing
