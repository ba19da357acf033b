// board_sim: brings the simulated boards of a configuration directory up on a
// CAN bus, so that the bridge can be run and seen working without a robot.
#include <ament_index_cpp/get_package_share_directory.hpp>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "board_sim/board_catalog.hpp"
#include "board_sim/board_sim_options.hpp"
#include "board_sim/board_simulator.hpp"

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

/// Waits for SIGINT or SIGTERM until `deadline`; true if one came.
bool stop_signal_until(const sigset_t& signals, std::optional<Clock::time_point> deadline) {
  for (;;) {
    timespec wait{3600, 0};
    if (deadline) {
      const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    const int got = ::sigtimedwait(&signals, nullptr, &wait);
    if (got == SIGINT || got == SIGTERM) {
      return true;
    }
    if (got < 0 && errno == EAGAIN && deadline && Clock::now() >= *deadline) {
      return false;
    }
  }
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
  // inherits the block.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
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
    for (;;) {
      std::optional<Clock::time_point> next = simulator.apply_faults(Clock::now());
      if (end && (!next || *end < *next)) {
        next = end;
      }
      if (stop_signal_until(signals, next)) {
        break;
      }
      if (end && Clock::now() >= *end) {
        break;
      }
    }
    simulator.stop();
    std::cout << "board_sim: stopped" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "board_sim: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
