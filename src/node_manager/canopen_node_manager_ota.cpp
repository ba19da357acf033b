// Node manager: the lease that reserves a node for a firmware download.
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <rclcpp/logging.hpp>

#include "node_manager_texts.hpp"

namespace velmarin_can_bridge
{

namespace
{
/// Program mode of a node whose application runs (1: its boot loader).
constexpr uint8_t kApplicationRunning = 2;
}  // namespace

// The moved-from lease is left with no manager and node 0, so its destructor and reset release
// nothing and the session is released exactly once, by this lease.
CanOpenNodeManager::OtaSessionLease::OtaSessionLease(OtaSessionLease && other) noexcept
: manager(std::exchange(other.manager, nullptr)), node_id(std::exchange(other.node_id, 0))
{
}

CanOpenNodeManager::OtaSessionLease & CanOpenNodeManager::OtaSessionLease::operator=(
  OtaSessionLease && other)
{
  // Guards self-move: without it, reset would release this node's session and then take back an
  // already emptied lease.
  if (this != &other) {
    // Releases any session this lease already held before taking over the other's.
    reset();
    manager = std::exchange(other.manager, nullptr);
    node_id = std::exchange(other.node_id, 0);
  }
  return *this;
}

CanOpenNodeManager::OtaSessionLease::~OtaSessionLease()
{
  // Copied first because reset zeroes node_id before it calls the manager, and the log line still
  // needs the node.
  const uint8_t leased = node_id;
  // A destructor must not throw, so every failure of the release is swallowed; the logging is
  // wrapped as well, since it can throw too.
  try {
    reset();
  } catch (const std::exception & e) {
    try {
      RCLCPP_ERROR(rclcpp::get_logger("CanOpenNodeManager"),
        "Node %d: releasing the OTA lease failed: %s", leased, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      RCLCPP_ERROR(rclcpp::get_logger("CanOpenNodeManager"),
        "Node %d: releasing the OTA lease failed", leased);
    } catch (...) {
    }
  }
}

void CanOpenNodeManager::OtaSessionLease::reset()
{
  // Both fields are cleared before the manager is called, so a second reset, or a destructor after
  // a throwing release, calls release_ota_session at most once.
  CanOpenNodeManager * const granted_by = std::exchange(manager, nullptr);
  const uint8_t leased = std::exchange(node_id, 0);
  if (granted_by != nullptr) {
    granted_by->release_ota_session(leased);
  }
}

std::optional<CanOpenNodeManager::OtaSessionLease> CanOpenNodeManager::acquire_ota_session(
  uint8_t node_id)
{
  // Accepts node ids 1 to 127 only: through int8_t, 0 stays 0 and 128 to 255 become negative, for
  // example 200 becomes -56, and both give nullopt.
  if (static_cast<int8_t>(node_id) <= 0) {
    return std::nullopt;
  }
  NodeHandlePtr node = get_node(node_id);
  if (!node) {
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(ota_mutex);
    // At most one lease per node: a second acquire while the first lease lives gets nullopt.
    if (ota_sessions.count(node_id) != 0) {
      return std::nullopt;
    }
    const std::string id = texts::id(node_id);
    event_logger.info("node_ota_reserved", texts::node_fields(node_id).str(),
      "节点 " + id + " 已保留用于 CiA 302-3 OTA。", "Node " + id + " reserved for CiA 302-3 OTA.",
      true);
    // Records whether lely's consumer supervised the node before, so release_ota_session can put
    // it back the same way.
    ota_sessions.emplace(node_id, heartbeat_owned_by_lely(*node));
    if (!stack.suspend_heartbeat_consumer(node_id)) {
      event_logger.warn("node_ota_hb_suspend_failed", texts::node_fields(node_id).str(),
        "无法暂停 lely 心跳消费者，OTA 期间仍可能心跳超时。",
        "Could not suspend lely heartbeat consumer; heartbeat timeout during OTA remains "
        "possible.", true);
      set_heartbeat_owner(*node, false);
    }
  }
  // The lease exists before the callback runs, so if the callback throws, the lease's destructor
  // releases the session again.
  OtaSessionLease lease(this, node_id);
  if (options.ota_session_started) {
    options.ota_session_started(*node);
  }
  return lease;
}

void CanOpenNodeManager::release_ota_session(uint8_t node_id)
{
  bool was_lely = false;
  {
    std::lock_guard<std::mutex> lock(ota_mutex);
    auto it = ota_sessions.find(node_id);
    // A node with no session, whether never leased or already released, returns here, so a
    // repeated release is harmless.
    if (it == ota_sessions.end()) {
      return;
    }
    was_lely = it->second;
    ota_sessions.erase(it);
  }
  const std::string id = texts::id(node_id);
  event_logger.info("node_ota_released", texts::node_fields(node_id).str(),
    "节点 " + id + " 已从 CiA 302-3 OTA 释放。", "Node " + id + " released from CiA 302-3 OTA.",
    true);
  NodeHandlePtr node = get_node(node_id);
  // Only identified nodes that are not lifecycle nodes are marked for a reboot; a removed node is
  // left alone.
  if (node && !is_lifecycle_node(node_id) && node->is_identified()) {
    // Whichever way the download ended (or before it began), the board is
    // brought up again through its configuration and input read.
    DeliverOnExit deliver(*this);
    const int64_t now_ns = now();
    std::lock_guard<std::mutex> lock(node->state_mutex);
    if (!node->removed) {
      mark_reboot_pending_locked(*node, now_ns);
    }
  }
  bool answer = false;
  // Lely's consumer is resumed only if it owned the node before and the node is still known;
  // otherwise it stays suspended.
  if (node && was_lely) {
    answer = stack.resume_heartbeat_consumer(node_id);
  } else {
    answer = stack.suspend_heartbeat_consumer(node_id);
  }
  if (node) {
    // Lely is recorded as owner only when it owned the node before and the resume succeeded.
    set_heartbeat_owner(*node, was_lely && answer);
  }
  if (!answer) {
    event_logger.warn("node_ota_hb_restore_failed", texts::node_fields(node_id).str(),
      "无法恢复 lely 心跳消费者状态，仅回退到 check_heartbeats()。",
      "Could not restore lely heartbeat consumer state; falling back to check_heartbeats() only.",
      true);
  }
}

// check_heartbeats, collect_absent_nodes, on_bus_status_changed and on_heartbeat_timeout skip a
// node while this returns true.
bool CanOpenNodeManager::is_ota_session_active(uint8_t node_id) const
{
  std::lock_guard<std::mutex> lock(ota_mutex);
  return ota_sessions.count(node_id) != 0;
}

void CanOpenNodeManager::record_ota_outcome(
  uint8_t node_id, bool success, const std::string & text)
{
  DeliverOnExit deliver(*this);
  NodeHandlePtr node = get_node(node_id);
  if (!node) {
    return;
  }
  const int64_t now_ns = now();
  const std::string id = texts::id(node_id);
  std::lock_guard<std::mutex> lock(node->state_mutex);
  if (node->removed) {
    return;
  }
  // A success clears the flag left by an earlier failure; a failure sets it and moves the node to
  // Error.
  node->failed_download = !success;
  if (success) {
    return;
  }
  event_logger.error("node_ota_failed", texts::node_fields(node_id).kv("what", text).str(),
    "节点 " + id + " 固件下载失败，标记为 Error：" + text,
    "Node " + id + " firmware download failed, marking Error: " + text, true);
  change_state_locked(*node, NodeState::Error, now_ns);
  // A board left in its boot loader keeps beating and stays listed (a
  // listed node is not identified afresh): only its silence makes it absent,
  // as for any board in Error. Its heartbeats during the lease were not
  // counted, so its absence clock starts from this outcome, and each
  // heartbeat from now on restarts it.
  node->error_since_ns = now_ns;
  // collect_absent_nodes takes the later of error_since_ns and this value for a failed download,
  // so absence is counted from this outcome.
  node->last_heartbeat_ns = now_ns;
}

bool CanOpenNodeManager::application_running_after_download(NodeHandle & node, bool report)
{
  {
    std::lock_guard<std::mutex> lock(node.state_mutex);
    // Only a node whose download failed is checked over SDO; any other node counts as running.
    if (!node.failed_download) {
      return true;
    }
  }
  const std::string id = texts::id(node.node_id);
  std::vector<uint8_t> mode;
  // A failed read, an empty reply or any mode other than 2 keeps the node in Error; report only
  // decides whether this is logged.
  if (!stack.sdo_read(node.node_id, config.od_program_mode.index,
    config.od_program_mode.sub_index, mode) || mode.empty() || mode[0] != kApplicationRunning)
  {
    if (!report) {
      return false;
    }
    event_logger.warn("node_ota_application_not_running", texts::node_fields(node.node_id).str(),
      "节点 " + id + " 固件下载失败后应用程序未运行，保持 Error。",
      "Node " + id + " application is not running after the failed firmware download; "
      "staying in Error.", true);
    return false;
  }
  std::lock_guard<std::mutex> lock(node.state_mutex);
  node.failed_download = false;
  return true;
}

}  // namespace velmarin_can_bridge
