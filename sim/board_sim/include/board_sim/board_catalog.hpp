#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <velmarin_can_bridge/common/types.hpp>
#include <velmarin_sim/sim_board.hpp>

namespace velmarin_can_bridge::board_sim {

/// One board of the configuration directory, at the node id its file names.
struct CatalogBoard {
  BoardConfig config;
  std::uint8_t node_id = 0;  ///< 0 when the file names none
  std::string file;
};

/// The boards of a configuration directory and where they publish their identity.
struct BoardCatalog {
  sim::IdentityLayout layout;
  std::vector<CatalogBoard> boards;  ///< sorted by file name
};

/// Reads every board file of `board_dir` with the bridge's own loader (so a
/// file the bridge refuses is refused here too, with the loader's message) and
/// the discovery file. Besides the bridge's keys, a board file may give
/// "node_id", the node id the board is configured to. Throws std::runtime_error.
BoardCatalog load_board_catalog(const std::string& board_dir, const std::string& discovery_file);

}  // namespace velmarin_can_bridge::board_sim
