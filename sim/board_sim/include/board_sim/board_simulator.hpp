#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmarin_sim/sim_bus.hpp>
#include <velmarin_sim/slave_node.hpp>

#include "board_sim/board_builder.hpp"
#include "board_sim/board_catalog.hpp"
#include "board_sim/board_sim_options.hpp"

namespace velmarin_can_bridge::board_sim {

/// One board brought up by the simulator.
struct RunningBoard {
  std::string name;
  std::uint8_t node_id = 0;
  BoardConfig config;
  std::shared_ptr<sim::SimBoard> board;
  std::shared_ptr<sim::SlaveNode> node;  ///< the board's node
  /// When it drops off the bus (after start), if it does.
  std::optional<std::chrono::steady_clock::duration> drop_out_after;
  bool dropped = false;
};

/// The selected boards of a catalog on one bus, with their fault knobs.
class BoardSimulator {
 public:
  using Clock = std::chrono::steady_clock;

  /// Builds the boards the options select. Throws std::runtime_error for an
  /// unknown board name, a board without node id, or two boards on one id.
  BoardSimulator(const BoardCatalog& catalog, const BoardSimOptions& options);
  ~BoardSimulator();

  /// Opens the bus and powers the boards on (boot-up messages).
  /// @throws std::system_error when the bus cannot be opened.
  void start();
  void stop();

  /// Applies the fault schedule at `now`; returns when it next has to run,
  /// or nothing when no fault is left.
  std::optional<Clock::time_point> apply_faults(Clock::time_point now);

  const std::vector<RunningBoard>& boards() const { return boards_; }
  const std::string& bus_name() const { return bus_.bus_name(); }

 private:
  sim::SimBus bus_;
  std::vector<RunningBoard> boards_;
  Clock::time_point started_{};
};

}  // namespace velmarin_can_bridge::board_sim
