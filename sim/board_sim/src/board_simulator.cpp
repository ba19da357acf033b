/*
 * Builds the running boards from the catalog and options, adds their nodes to a bus, starts it and
 * applies timed drop-outs. The constructor checks every board name the options mention and picks
 * the selected boards (all, in catalog order, if none are given). It then resolves and checks each
 * node id and builds each board. apply_faults measures drop-out times from the moment start()
 * records.
 */
#include "board_sim/board_simulator.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace velmarin_can_bridge::board_sim {
namespace {

const CatalogBoard& find_board(const BoardCatalog& catalog, const std::string& name) {
  for (const CatalogBoard& board : catalog.boards) {
    if (board.config.board_name == name) {
      return board;
    }
  }
  // The error lists the catalog's board names, comma-separated.
  std::string known;
  for (const CatalogBoard& board : catalog.boards) {
    known += (known.empty() ? "" : ", ") + board.config.board_name;
  }
  throw std::runtime_error("no board named '" + name + "' (boards: " + known + ")");
}

/// Every board name an option mentions must be a board of the catalog.
template <typename Map>
void check_names(const BoardCatalog& catalog, const Map& by_board) {
  for (const auto& entry : by_board) {
    find_board(catalog, entry.first);
  }
}

}  // namespace

BoardSimulator::BoardSimulator(const BoardCatalog& catalog, const BoardSimOptions& options)
    : bus_(options.bus) {
  // Names are checked before anything is built, so an unknown name in --node-id, --drop-out or
  // --no-sdo fails even if that board is not selected.
  check_names(catalog, options.node_ids);
  check_names(catalog, options.drop_out_after_s);
  for (const std::string& name : options.silent_sdo) {
    find_board(catalog, name);
  }
  std::vector<std::string> selected = options.boards;
  if (selected.empty()) {
    for (const CatalogBoard& board : catalog.boards) {
      selected.push_back(board.config.board_name);
    }
  }
  BoardBuildOptions build_options;
  build_options.heartbeat_ms = options.heartbeat_ms;
  build_options.tpdo_change_interval = options.tpdo_change_interval;
  std::map<std::uint8_t, std::string> taken;
  for (const std::string& name : selected) {
    const CatalogBoard& board = find_board(catalog, name);
    const auto id_override = options.node_ids.find(name);
    const std::uint8_t node_id =
        id_override != options.node_ids.end() ? id_override->second : board.node_id;
    // Id 0 means the board file had no node_id and no --node-id was given.
    if (node_id == 0) {
      throw std::runtime_error(name + " has no node_id in " + board.file +
                               "; give one with --node-id " + name + "=ID");
    }
    // taken maps each id to the board that claimed it first, so the message can name both boards.
    if (!taken.emplace(node_id, name).second) {
      throw std::runtime_error(name + " and " + taken[node_id] +
                               " both at node id " + std::to_string(node_id));
    }
    RunningBoard running;
    running.name = name;
    running.node_id = node_id;
    running.config = board.config;
    running.board = build_board(board, catalog.layout, node_id, build_options);
    running.node = running.board->node();
    if (options.silent_sdo.count(name)) {
      running.node->set_silent(true);
    }
    if (const auto drop = options.drop_out_after_s.find(name);
        drop != options.drop_out_after_s.end()) {
      // Fractional seconds become the clock's duration, e.g. 2.5 gives 2500 ms.
      running.drop_out_after = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(drop->second));
    }
    boards_.push_back(std::move(running));
  }
}

BoardSimulator::~BoardSimulator() { stop(); }

void BoardSimulator::start() {
  for (const RunningBoard& board : boards_) {
    bus_.add(board.node);
  }
  started_ = Clock::now();
  bus_.start();
}

void BoardSimulator::stop() { bus_.stop(); }

std::optional<BoardSimulator::Clock::time_point> BoardSimulator::apply_faults(
    Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (RunningBoard& board : boards_) {
    // Boards without a drop-out time, or already dropped, are skipped, so each drops at most once.
    if (!board.drop_out_after || board.dropped) {
      continue;
    }
    const Clock::time_point due = started_ + *board.drop_out_after;
    if (now >= due) {
      board.node->drop_out();
      board.dropped = true;
    } else {
      // The result is the earliest drop-out time still ahead, or empty when none is pending.
      next = next ? std::min(*next, due) : due;
    }
  }
  return next;
}

}  // namespace velmarin_can_bridge::board_sim
