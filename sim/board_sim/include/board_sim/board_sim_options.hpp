#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmarin_can_bridge::board_sim {

/// What the command line of board_sim asks for.
struct BoardSimOptions {
  /// Bus name: a bus of the hub named by VCAN_HUB when that is set, otherwise
  /// an interface name as lely::io::CanController takes it.
  std::string bus = "can0";
  /// Directory of board files; empty: the package's shipped boards.
  std::string board_dir;
  /// The discovery file; empty: the package's shipped one.
  std::string discovery_file;
  /// Board names to bring up; empty: every board of the directory.
  std::vector<std::string> boards;
  /// Node ids replacing those of the board files, by board name.
  std::map<std::string, std::uint8_t> node_ids;
  /// Boards that drop off the bus this many seconds after start.
  std::map<std::string, double> drop_out_after_s;
  /// Boards that never answer SDO requests.
  std::set<std::string> silent_sdo;
  /// Heartbeat producer time at power-on.
  std::uint16_t heartbeat_ms = 1000;
  /// Least time between two change-triggered sends of one TPDO.
  std::chrono::milliseconds tpdo_change_interval{10};
  /// Seconds to run; 0: until SIGINT or SIGTERM.
  double duration_s = 0;
  bool help = false;
};

class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Parses the arguments after the program name; throws UsageError.
BoardSimOptions parse_board_sim_options(const std::vector<std::string>& arguments);

std::string board_sim_usage();

}  // namespace velmarin_can_bridge::board_sim
