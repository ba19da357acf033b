#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <velmarin_sim/sim_board.hpp>

#include "board_sim/board_catalog.hpp"

namespace velmarin_can_bridge::board_sim {

/// Settings of a simulated board that the board file does not give.
struct BoardBuildOptions {
  /// Heartbeat producer time at power-on (0x1017), so a master sees the board
  /// before it configures it.
  std::uint16_t heartbeat_ms = 1000;
  /// Reported at the firmware-version entry.
  std::string firmware_version = "1.0.0-sim";
  /// Least time between two change-triggered sends of one TPDO.
  std::chrono::milliseconds tpdo_change_interval{10};
  /// How often TPDO values move.
  std::chrono::milliseconds signal_period{100};
};

/// Vendor id the simulated boards report in 0x1018.
inline constexpr std::uint32_t kSimVendorId = 0x00564C4D;

/**
 * The simulated board of a catalog entry at `node_id`: the board as the
 * simulated-board library builds it from its configuration, reporting in
 * 0x1018 the vendor kSimVendorId, its device type as product code, a revision
 * from its hardware version and its node id as serial number, with TPDO values
 * that move plausibly (see plausible_value) instead of standing at 0.
 */
std::unique_ptr<sim::SimBoard> build_board(const CatalogBoard& board,
                                           const sim::IdentityLayout& layout,
                                           std::uint8_t node_id,
                                           const BoardBuildOptions& options = {});

/// CiA 301 revision number for a hardware version text: major in the top
/// byte, minor in the next, patch in the low 16 bits (the bridge reads it
/// back as "major.minor.patch").
std::uint32_t revision_from_version(const std::string& hw_version);

}  // namespace velmarin_can_bridge::board_sim
