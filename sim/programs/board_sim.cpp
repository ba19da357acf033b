// board_sim: brings the simulated boards of a configuration directory up on a
// CAN bus, so that the bridge can be run and seen working without a robot.
// Commands on its standard input change what the boards report (see
// ControlInput); each is answered with one line on standard output.
#include <ament_index_cpp/get_package_share_directory.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "board_sim/board_catalog.hpp"
#include "board_sim/board_sim_options.hpp"
#include "board_sim/board_simulator.hpp"
#include "board_sim/control_input.hpp"

namespace {

using namespace velmarin_can_bridge::board_sim;
using Clock = std::chrono::steady_clock;

constexpr const char* kPackage = "velmarin_can_bridge";

/// Fills in the shipped configuration where the options name none.
void use_shipped_configuration(BoardSimOptions& options) {
  if (!options.board_dir.empty() && !options.discovery_file.empty()) {
    return;
  }
  const std::string config = ament_index_cpp::get_package_share_directory(kPackage) + "/config";
  if (options.board_dir.empty()) {
    options.board_dir = config + "/boards";
  }
  if (options.discovery_file.empty()) {
    options.discovery_file = config + "/od_discovery.yaml";
  }
}

/// Lines of the control input, read without blocking the loop.
class InputLines {
 public:
  /// Takes what `fd` has to read; false once it has ended (end of file or
  /// error), after which it is not to be polled again.
  bool take(int fd) {
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      return true;
    }
    if (got <= 0) {
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  /// The answer to the next complete line, if there is one; a line longer
  /// than kMaxLine is dropped unread.
  std::optional<std::string> answer_next(ControlInput& control) {
    const std::size_t end = pending_.find('\n');
    if (end == std::string::npos) {
      if (pending_.size() > kMaxLine) {
        pending_.clear();
        return std::string(kTooLong);
      }
      return std::nullopt;
    }
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line.size() > kMaxLine ? std::string(kTooLong) : control.execute(line);
  }

 private:
  static constexpr const char* kTooLong = "error: line too long";
  static constexpr std::size_t kMaxLine = 1024;
  std::string pending_;
};

/// Milliseconds until `deadline` for poll(), -1 without one.
int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 3600 * 1000));
}

}  // namespace

int main(int argc, char** argv) {
  BoardSimOptions options;
  try {
    options = parse_board_sim_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "board_sim: " << error.what() << "\n" << board_sim_usage();
    return 2;
  }
  if (options.help) {
    std::cout << board_sim_usage();
    return 0;
  }
  // Signals are taken synchronously below; every thread started from here on
  // inherits the block. SIGINT ignored on entry stays ignored, as for any
  // program started in the background: whoever started it stops it with
  // SIGTERM.
  sigset_t signals;
  sigemptyset(&signals);
  struct sigaction on_entry {};
  sigaction(SIGINT, nullptr, &on_entry);
  if (on_entry.sa_handler != SIG_IGN) sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    use_shipped_configuration(options);
    const BoardCatalog catalog = load_board_catalog(options.board_dir, options.discovery_file);
    BoardSimulator simulator(catalog, options);
    const char* hub = std::getenv("VCAN_HUB");
    try {
      simulator.start();
    } catch (const std::system_error& error) {
      throw std::runtime_error("cannot open bus " + options.bus +
                               (hub && *hub ? std::string(" of the hub at ") + hub : "") + ": " +
                               error.code().message());
    }
    for (const RunningBoard& board : simulator.boards()) {
      std::cout << "board_sim: " << board.name << " at node " << int{board.node_id} << " on "
                << simulator.bus_name() << (hub && *hub ? std::string(" (hub ") + hub + ")" : "")
                << std::endl;
    }
    std::cout << "board_sim: running" << std::endl;
    const std::optional<Clock::time_point> end =
        options.duration_s > 0
            ? std::optional<Clock::time_point>(
                  Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(options.duration_s)))
            : std::nullopt;
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
      throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    ControlInput control(simulator);
    InputLines input;
    bool input_open = true;
    for (;;) {
      std::optional<Clock::time_point> next = simulator.apply_faults(Clock::now());
      if (end && (!next || *end < *next)) {
        next = end;
      }
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      const int ready = ::poll(fds, input_open ? 2 : 1, poll_timeout_ms(next));
      if (ready < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        break;  // SIGINT or SIGTERM
      }
      if (ready > 0 && input_open && fds[1].revents != 0) {
        input_open = (fds[1].revents & POLLNVAL) == 0 && input.take(STDIN_FILENO);
        while (const std::optional<std::string> answer = input.answer_next(control)) {
          if (!answer->empty()) {
            std::cout << *answer << std::endl;
          }
        }
      }
      if (end && Clock::now() >= *end) {
        break;
      }
    }
    ::close(signal_fd);
    simulator.stop();
    std::cout << "board_sim: stopped" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "board_sim: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
