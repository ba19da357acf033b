#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <velmarin_sim/slave_node.hpp>

#include "board_sim/board_catalog.hpp"

namespace velmarin_can_bridge::board_sim {

/// Settings of a simulated board that the board file does not give.
struct BoardBuildOptions {
  /// Heartbeat producer time at power-on (0x1017), so a master sees the board
  /// before it configures it.
  std::uint16_t heartbeat_ms = 1000;
  /// Reported at the firmware-version entry.
  std::string firmware_version = "1.0.0-sim";
  /// Reported at the program-mode entry: 2 application, 1 boot loader.
  std::uint8_t program_mode = 2;
  /// How often TPDO values move.
  std::chrono::milliseconds signal_period{100};
};

/// Vendor id the simulated boards report in 0x1018.
inline constexpr std::uint32_t kSimVendorId = 0x00564C4D;

/**
 * A simulated board that answers as the real one would when the bridge
 * identifies and configures it: the identity strings, program mode and device
 * names where the discovery layout says; 0x1000 (the board's device type) and
 * 0x1018 (vendor, product = device type, revision from the hardware version
 * "major.minor[.patch]", serial = node id); the board's PDOs as its file lays
 * them out, already mapped (firmware defaults); the mapped values, moving
 * plausibly; a CiA 402 drive for every "cia402_motor" device (and its claw when
 * it has a homing record); and every object an operation of the file names.
 */
std::shared_ptr<sim::SlaveNode> build_board(const CatalogBoard& board, const IdentityLayout& layout,
                                            std::uint8_t node_id,
                                            const BoardBuildOptions& options = {});

/// CiA 301 revision number for a hardware version text: major in the top
/// byte, minor in the next, patch in the low 16 bits (the bridge reads it
/// back as "major.minor.patch").
std::uint32_t revision_from_version(const std::string& hw_version);

}  // namespace velmarin_can_bridge::board_sim
