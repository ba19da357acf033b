// Nodes that carry the identity of a board whose node is live: reported, and
// a source board's duplicate holds the robot until one of the two is gone.
#include "velmarin_can_bridge/node/can_bridge_node.hpp"

#include <mutex>
#include <string>

namespace velmarin_can_bridge
{
namespace
{

/// CiA 301's code of a collision on the bus: two nodes answer as one board.
constexpr uint32_t kDuplicateIdentityCode = 0x8150;

}  // namespace

void CanBridgeNode::on_duplicate_identity(
  uint8_t duplicate_id, uint8_t live_id, const std::string & board, bool present)
{
  const bool source = is_emergency_source(board);
  const std::string nodes = "node " + std::to_string(duplicate_id) + " has the identity of " +
    board + " (node " + std::to_string(live_id) + ")";
  ErrorInfo error;
  error.source = board;
  error.node_id = duplicate_id;
  error.code = kDuplicateIdentityCode;
  if (present) {
    error.severity = source ? 3 : 2;
    error.text = "Duplicate identity: " + nodes + "; not onboarded" +
      (source ? "; the robot is stopped until one of them is gone" : "");
  } else {
    error.severity = 0;
    error.text = "Duplicate identity resolved: " + nodes + " and is gone";
  }
  publish_error(error);
  if (source && present) {
    emergency_source_lost(board, EmergencySources::Loss::DuplicateIdentity);
  }
}

void CanBridgeNode::rejoin_sources_after_duplicates()
{
  // The board's own node was never broken: once no node shares its
  // identity, it joins again through its configuration, and its input read
  // then releases what its loss held. One being configured, or due to be,
  // joins by itself.
  for_each_source_down_by(EmergencySources::Loss::DuplicateIdentity,
    [](SourceId, CanOpenNodeManager & manager, const NodeHandlePtr & node, uint64_t) {
      if (manager.has_duplicate(node->node_id)) {
        return;
      }
      {
        std::lock_guard<std::mutex> lock(node->state_mutex);
        if (node->configuring || node->reboot_pending) {
          return;
        }
      }
      manager.reconfigure_after_duplicate(node->node_id);
    });
}

bool CanBridgeNode::source_held_by_duplicate(const NodeHandle & node)
{
  const std::string board = node.board_name();
  CanOpenNodeManager * manager_now = manager();
  if (!is_emergency_source(board) || manager_now == nullptr ||
    !manager_now->has_duplicate(node.node_id))
  {
    return false;
  }
  emergency_source_lost(board, EmergencySources::Loss::DuplicateIdentity);
  return true;
}

}  // namespace velmarin_can_bridge
