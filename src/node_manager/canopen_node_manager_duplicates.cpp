// Node manager: nodes that carry the identity of a board whose node is live.
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"

#include <algorithm>

#include "node_manager_texts.hpp"

namespace velmarin_can_bridge
{

// Returns true while another node holds this board's identity. A node that is itself that live
// holder, or whose board has no live node, is not a duplicate, and any record of it is dropped.
// Example: node 5 reports board X while X is live at node 3, so it is recorded as {3, X}, logged
// once, and reported through the callback with true.
bool CanOpenNodeManager::held_as_duplicate(uint8_t node_id, const BoardConfig & board)
{
  const std::optional<uint8_t> live = find_node_id_by_board(board.board_name);
  if (!live || *live == node_id) {
    std::lock_guard<std::mutex> lock(duplicates_mutex);
    duplicates.erase(node_id);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(duplicates_mutex);
    // The map's operator[] adds an entry for a node seen for the first time. The entry is
    // overwritten whenever its live id or board differs from the current ones, so a change of live
    // node is reported again.
    Duplicate & known = duplicates[node_id];
    if (known.live_id == *live && known.board == board.board_name) {
      return true;   // reported when it was found
    }
    known = Duplicate{*live, board.board_name};
  }
  // The log and the callback run after duplicates_mutex is released.
  const std::string id = texts::id(node_id);
  const std::string live_text = texts::id(*live);
  event_logger.error("node_duplicate_identity",
    texts::node_fields(node_id).kv("live_node_id", static_cast<int64_t>(*live))
    .kv("board", board.board_name).str(),
    "节点 " + id + " 与在线节点 " + live_text + " 身份相同（" + board.board_name + "），不予上线，直到其中之一离开总线。",
    "Node " + id + " has the identity of " + board.board_name + ", live at node " + live_text +
    "; not onboarded while both are on the bus.", true);
  if (options.duplicate_identity) {
    options.duplicate_identity(node_id, *live, board.board_name, true);
  }
  return true;
}

// Copies the record under the lock, then checks without it that the recorded live node still
// exists and still carries the board. If it does not, the record is erased and false is returned,
// so the node is no longer held.
bool CanOpenNodeManager::still_held_duplicate(uint8_t node_id)
{
  Duplicate duplicate;
  {
    std::lock_guard<std::mutex> lock(duplicates_mutex);
    const auto it = duplicates.find(node_id);
    if (it == duplicates.end()) {
      return false;
    }
    duplicate = it->second;
  }
  const NodeHandlePtr live = get_node(duplicate.live_id);
  if (live && live->board_name() == duplicate.board) {
    return true;
  }
  std::lock_guard<std::mutex> lock(duplicates_mutex);
  duplicates.erase(node_id);
  return false;
}

bool CanOpenNodeManager::reconfigure_after_duplicate(uint8_t node_id)
{
  DeliverOnExit deliver(*this);
  const NodeHandlePtr node = mark_to_reconfigure(node_id);
  // There is nothing to log when mark_to_reconfigure returns no handle.
  if (!node) {
    return false;
  }
  const std::string id = texts::id(node_id);
  event_logger.info("node_reconfigure_after_duplicate",
    texts::node_fields(node_id).kv("board", node->board_name()).str(),
    "与节点 " + id + " 身份相同的节点已离开，重新扫描时重新配置节点 " + id + "。",
    "The node that had the identity of node " + id + " is gone; configuring node " + id +
    " again at the next rescan.", true);
  return true;
}

bool CanOpenNodeManager::is_duplicate(uint8_t node_id) const
{
  std::lock_guard<std::mutex> lock(duplicates_mutex);
  return duplicates.count(node_id) != 0;
}

std::optional<CanOpenNodeManager::Duplicate> CanOpenNodeManager::duplicate_of(
  uint8_t node_id) const
{
  std::lock_guard<std::mutex> lock(duplicates_mutex);
  const auto it = duplicates.find(node_id);
  if (it == duplicates.end()) {
    return std::nullopt;
  }
  return it->second;
}

// This is the reverse of is_duplicate: it asks whether any held node names node_id as its live
// node.
bool CanOpenNodeManager::has_duplicate(uint8_t node_id) const
{
  std::lock_guard<std::mutex> lock(duplicates_mutex);
  return std::any_of(duplicates.begin(), duplicates.end(),
    [node_id](const auto & entry) {return entry.second.live_id == node_id;});
}

void CanOpenNodeManager::append_silent_duplicates_locked(
  std::vector<uint8_t> & absent, int64_t now_ns)
{
  // Widened to 64 bits before the multiply. Example: 3000 ms gives 3,000,000,000 ns.
  const int64_t absence = static_cast<int64_t>(config.absence_timeout_ms) * 1000000;
  std::vector<uint8_t> ids;
  {
    std::lock_guard<std::mutex> lock(duplicates_mutex);
    for (const auto & entry : duplicates) {
      ids.push_back(entry.first);
    }
  }
  // The ids are copied and sorted under duplicates_mutex, so absent receives them in ascending
  // order and the lock is not held while nodes are looked up.
  std::sort(ids.begin(), ids.end());
  for (const uint8_t node_id : ids) {
    const NodeHandlePtr node = find_locked(node_id);
    // A held node in an active OTA session is not declared absent.
    if (!node || is_ota_session_active(node_id)) {
      continue;
    }
    const int64_t silent_ns = now_ns - node->last_heartbeat_ns;
    // Only silence strictly longer than the timeout counts. Example: with a 3000 ms timeout,
    // silence of 3000.7 ms is logged as 3000 ms absent.
    if (!(silent_ns > absence)) {
      continue;
    }
    const int64_t absent_ms = silent_ns / 1000000;
    const std::string id = texts::id(node_id);
    const std::string ms = std::to_string(absent_ms);
    event_logger.warn("node_offline",
      texts::node_fields(node_id).kv("absent_ms", absent_ms).str(),
      "节点 " + id + " 已缺失 " + ms + "ms，声明离线。",
      "Node " + id + " absent for " + ms + "ms, declaring offline.", true);
    absent.push_back(node_id);
  }
}

// Drops the node's own record, and also every record naming it as the live node (these go without
// a log). Only a removed duplicate whose live node still carries the board is logged and reported
// with false.
void CanOpenNodeManager::forget_removed_duplicate(uint8_t node_id)
{
  Duplicate gone;
  bool was_duplicate = false;
  {
    std::lock_guard<std::mutex> lock(duplicates_mutex);
    const auto it = duplicates.find(node_id);
    if (it != duplicates.end()) {
      gone = it->second;
      was_duplicate = true;
      duplicates.erase(it);
    }
    for (auto entry = duplicates.begin(); entry != duplicates.end(); ) {
      // erase returns the following iterator, which keeps the loop valid while entries are
      // removed.
      entry = entry->second.live_id == node_id ? duplicates.erase(entry) : std::next(entry);
    }
  }
  if (!was_duplicate) {
    return;
  }
  const NodeHandlePtr live = get_node(gone.live_id);
  // If the live node has gone or carries another board, the conflict has already ended, so nothing
  // is reported.
  if (!live || live->board_name() != gone.board) {
    return;
  }
  const std::string id = texts::id(node_id);
  const std::string live_text = texts::id(gone.live_id);
  event_logger.info("node_duplicate_identity_gone",
    texts::node_fields(node_id).kv("live_node_id", static_cast<int64_t>(gone.live_id))
    .kv("board", gone.board).str(),
    "与节点 " + live_text + "（" + gone.board + "）身份相同的节点 " + id + " 已离开总线。",
    "Node " + id + ", which had the identity of " + gone.board + " (node " + live_text +
    "), is gone.", true);
  if (options.duplicate_identity) {
    options.duplicate_identity(node_id, gone.live_id, gone.board, false);
  }
}

}  // namespace velmarin_can_bridge
