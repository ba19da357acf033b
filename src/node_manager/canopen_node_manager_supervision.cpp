// Node manager: state changes, heartbeats, the master's heartbeat-consumer
// events, bus status, absence and removal.
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"

#include <algorithm>

#include <rclcpp/logging.hpp>

#include "node_manager_texts.hpp"

namespace velmarin_can_bridge
{

namespace
{

constexpr uint8_t kHeartbeatStopped = 0x04;
constexpr uint8_t kHeartbeatOperational = 0x05;
constexpr uint8_t kHeartbeatHeldInEmergency = 0x06;
constexpr uint8_t kHeartbeatPreOperational = 0x7F;
constexpr int64_t kNsPerMs = 1000000;

int64_t heartbeat_period_ns(const ConfigLoader & config)
{
  return static_cast<int64_t>(config.heartbeat_period_ms) * kNsPerMs;
}

}  // namespace

void CanOpenNodeManager::clear_recovery_fields(NodeHandle & node)
{
  node.estop_recovery_pending = false;
  node.estop_recovery_sent_ns = 0;
  node.estop_recovery_resent = false;
}

void CanOpenNodeManager::set_node_state(NodeHandle & node, NodeState new_state)
{
  DeliverOnExit deliver(*this);
  change_state(node, new_state);
}

void CanOpenNodeManager::change_state(NodeHandle & node, NodeState new_state)
{
  const int64_t now_ns = now();
  std::lock_guard<std::mutex> lock(node.state_mutex);
  change_state_locked(node, new_state, now_ns);
}

void CanOpenNodeManager::change_state_locked(
  NodeHandle & node, NodeState new_state, int64_t now_ns)
{
  const NodeState old_state = node.state;
  if (old_state == new_state || node.removed ||
    (new_state == NodeState::Working && node.reboot_pending))
  {
    return;   // a rebooted node works again only once it is configured again
  }
  node.recovery_hb_count = 0;
  if (old_state == NodeState::Error) {
    node.error_since_ns = 0;
    clear_recovery_fields(node);
    for (EmcyHistoryEntry & row : node.emcy_history) {
      row.active = false;
    }
  } else if (new_state == NodeState::Error) {
    node.error_since_ns = now_ns;
    clear_recovery_fields(node);
  } else if (old_state == NodeState::Emergency || new_state == NodeState::Emergency) {
    clear_recovery_fields(node);
  }
  if (new_state == NodeState::Working) {
    node.start_held = false;
  }
  node.state = new_state;
  queue_event(node.node_id, NodeEvent::StateChanged, new_state);
}

void CanOpenNodeManager::on_heartbeat(uint8_t node_id, uint8_t hb_state)
{
  DeliverOnExit deliver(*this);
  const int64_t now_ns = now();
  NodeHandlePtr node = record_for_message(node_id, now_ns);
  if (!node) {
    return;
  }
  node->last_heartbeat_ns = now_ns;
  {
    // The master's consumer has this heartbeat too: it supervises from here.
    std::lock_guard<std::mutex> lock(node->heartbeat_owner_mutex);
    node->consumer_waits_since_ns = 0;
  }
  // Read outside the state lock: the identity mutex is a leaf of its own.
  const bool configured_kind = !is_lifecycle_node(node_id) && node->is_identified();

  bool restop = false;
  bool start_lost = false;
  {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    if (node->removed) {
      return;
    }
    node->heartbeat_lost = false;
    restop = restop_due_locked(*node, hb_state, now_ns);
    start_lost = configured_kind && start_lost_locked(*node, hb_state, now_ns);
    if (!start_lost) {
      on_heartbeat_locked(*node, hb_state, now_ns);
    }
  }
  if (restop) {
    send_restop(node_id, hb_state);
  }
  if (start_lost) {
    const std::string id = texts::id(node_id);
    const std::string hb = texts::format_unsigned("0x%02lX", hb_state);
    event_logger.error("node_start_lost", texts::node_fields(node_id).kv("hb", hb).str(),
      "节点 " + id + " 心跳为 " + hb + "，已不在运行状态（未收到启动报文），标记为 Error，重新扫描时重新配置。",
      "Node " + id + " heartbeat " + hb + " shows it no longer started without a boot-up; "
      "marked Error, to be configured again at the next rescan.", true);
  }
}

bool CanOpenNodeManager::start_lost_locked(NodeHandle & node, uint8_t hb_state, int64_t now_ns)
{
  if (hb_state != kHeartbeatPreOperational && hb_state != kHeartbeatStopped) {
    return false;
  }
  // Never started (held since it joined), already to be configured again,
  // being configured now, or left to a firmware download.
  if (node.start_held || node.reboot_pending || node.configuring || node.failed_download ||
    node.state == NodeState::PowerOn)
  {
    return false;
  }
  // A heartbeat sent before the start reached the node still shows it
  // pre-operational: its next heartbeat tells.
  if (node.start_sent_ns == 0 || now_ns - node.start_sent_ns < heartbeat_period_ns(config)) {
    return false;
  }
  node.reboot_pending = true;
  node.stopped = hb_state == kHeartbeatStopped;
  if (node.state == NodeState::Error) {
    // Its absence clock runs on, in case its configuration keeps failing.
    if (node.error_since_ns == 0) {
      node.error_since_ns = now_ns;
    }
  } else {
    change_state_locked(node, NodeState::Error, now_ns);
  }
  queue_event(node.node_id, NodeEvent::StartLost, NodeState::Error);
  return true;
}

bool CanOpenNodeManager::restop_due_locked(NodeHandle & node, uint8_t hb_state, int64_t now_ns)
{
  if (!robot_stop || hb_state == kHeartbeatHeldInEmergency) {
    return false;
  }
  const int64_t period_ns = heartbeat_period_ns(config);
  const int64_t last_sent = std::max<int64_t>(node.estop_resent_ns, stop_broadcast_ns);
  if (now_ns - last_sent < period_ns) {
    return false;
  }
  node.estop_resent_ns = now_ns;
  return true;
}

void CanOpenNodeManager::send_restop(uint8_t node_id, uint8_t hb_state)
{
  {
    // Decided under the node's state lock, written under the gate the
    // recover writes its 0x11 under: a recover since the decision ended the
    // stop, and its 0x11 stays the last frame.
    std::lock_guard<std::mutex> gate(stop_gate_mutex);
    if (!robot_stop) {
      return;
    }
    stack.send_nmt(NmtCommand::EmergencyStop, node_id);
  }
  const std::string id = texts::id(node_id);
  const std::string hb = texts::format_unsigned("0x%02lX", hb_state);
  event_logger.warn("node_estop_retry", texts::node_fields(node_id).kv("hb", hb).str(),
    "节点 " + id + " 急停生效中心跳为 " + hb + "（未保持急停），重发 0x10。",
    "Node " + id + " heartbeat " + hb + " shows it not held during the emergency stop, "
    "resending 0x10.", true);
}

void CanOpenNodeManager::on_heartbeat_locked(NodeHandle & node, uint8_t hb_state,
  int64_t now_ns)
{
  const uint8_t node_id = node.node_id;
  const std::string id = texts::id(node_id);
  // A board answers the stop with a held heartbeat at once: one still on its
  // way when a quick release went out was sent before the release arrived.
  // Held heartbeats are believed again from one heartbeat period after the
  // release on.
  const int64_t period_ns = heartbeat_period_ns(config);
  const bool sent_before_release = !robot_stop && now_ns - recover_broadcast_ns < period_ns;
  if (hb_state == kHeartbeatHeldInEmergency && node.state != NodeState::Emergency &&
    !(node.state == NodeState::Error && node.reboot_pending))
  {
    if (sent_before_release) {
      return;   // its next heartbeat tells
    }
    // A held board is Emergency whatever was believed before; only the
    // robot's recover releases it.
    const NodeState before = node.state;
    change_state_locked(node, *node_state_transition(before, NodeStateTrigger::HeldHeartbeat),
      now_ns);
    event_logger.warn("node_estop_held_hb",
      texts::node_fields(node_id).kv("from", node_state_name(before)).str(),
      "节点 " + id + " 心跳 0x06 显示其保持急停，标记为 Emergency。",
      "Node " + id + " heartbeat 0x06 shows it held in emergency stop, marked Emergency.", true);
    return;
  }
  if (node.state == NodeState::Emergency) {
    const auto next = node_state_transition(node.state, NodeStateTrigger::RecoveryConfirmed,
        NodeStateContext{node.estop_recovery_pending});
    if (hb_state != kHeartbeatOperational || !next || node.reboot_pending) {
      return;
    }
    clear_recovery_fields(node);
    node.start_held = false;
    node.state = *next;
    queue_event(node_id, NodeEvent::StateChanged, *next);
    event_logger.info("node_estop_recovery_operational_hb", texts::node_fields(node_id).str(),
      "节点 " + id + " 收到 Operational 心跳，急停恢复确认，恢复 Working。",
      "Node " + id + " received Operational heartbeat, emergency recovery confirmed, restored "
      "to Working.", true);
    return;
  }
  if (node.state != NodeState::Error || node.failed_download) {
    return;
  }
  if (hb_state == kHeartbeatOperational) {
    if (robot_stop || node.reboot_pending) {
      // Not Working while the robot is stopped (the stop is repeated
      // instead), nor after a reboot before the rescan has configured it.
      return;
    }
    const uint32_t threshold =
      config.heartbeat_recovery_count < 1 ? 1u :
      static_cast<uint32_t>(config.heartbeat_recovery_count);
    if (++node.recovery_hb_count < threshold) {
      return;
    }
    node.recovery_hb_count = 0;
    node.error_since_ns = 0;
    clear_recovery_fields(node);
    node.state = *node_state_transition(node.state, NodeStateTrigger::OperationalHeartbeats);
    queue_event(node_id, NodeEvent::StateChanged, node.state);
    const std::string count = std::to_string(threshold);
    event_logger.info("node_hb_recovered",
      texts::node_fields(node_id).kv("count", static_cast<int64_t>(threshold)).str(),
      "节点 " + id + " 连续收到 " + count + " 次 Operational 心跳，恢复 Working。",
      "Node " + id + " received " + count + " consecutive operational heartbeats, restored to "
      "Working.", true);
  } else if (hb_state == kHeartbeatHeldInEmergency) {
    // A rebooted node stays in Error until the rescan has configured it
    // again; its absence clock keeps running in case that keeps failing.
    RCLCPP_DEBUG(rclcpp::get_logger("CanOpenNodeManager"),
      "Node %d: 收到自定义急停心跳 0x06，节点重启后等待重新配置。", node_id);
  } else {
    node.recovery_hb_count = 0;
  }
}

void CanOpenNodeManager::on_heartbeat_timeout(uint8_t node_id, bool occurred)
{
  DeliverOnExit deliver(*this);
  NodeHandlePtr node = get_node(node_id);
  if (!node || is_ota_session_active(node_id)) {
    return;
  }
  const std::string id = texts::id(node_id);
  if (!occurred) {
    {
      std::lock_guard<std::mutex> lock(node->state_mutex);
      node->heartbeat_lost = false;
    }
    node->error_since_ns = 0;
    event_logger.info("node_hb_timeout_resolved", texts::node_fields(node_id).str(),
      "lely 心跳超时已解除，等待恢复心跳。",
      "Lely heartbeat timeout resolved, waiting for recovery heartbeats.", true);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    if (node->removed) {
      return;
    }
    node->error_since_ns = now();
    node->recovery_hb_count = 0;
    node->heartbeat_lost = true;
    if (node->state == NodeState::Error) {
      return;
    }
    clear_recovery_fields(*node);
    node->state = *node_state_transition(node->state, NodeStateTrigger::LelyHeartbeatTimeout);
    queue_event(node_id, NodeEvent::HeartbeatTimeout, node->state);
  }
  event_logger.error("node_lely_hb_timeout", texts::node_fields(node_id).str(),
    "节点 " + id + " lely 心跳超时。", "Node " + id + " lely heartbeat timeout!", true);
}

void CanOpenNodeManager::check_heartbeats()
{
  DeliverOnExit deliver(*this);
  const int64_t period_ns = heartbeat_period_ns(config);
  const int64_t timeout = period_ns + period_ns / 2;
  const int64_t now_ns = now();
  // EMCY lines left out in a second that has ended are said here, when no
  // further EMCY of the node comes to say them.
  for (const auto & [key, left_out] : emcy_log_limiter.take_ended(now_ns)) {
    log_emcy_lines_left_out(key, left_out);
  }
  std::lock_guard<std::mutex> list_lock(nodes_mutex);
  for (const NodeHandlePtr & node : nodes) {
    if (is_ota_session_active(node->node_id)) {
      continue;
    }
    std::lock_guard<std::mutex> owner_lock(node->heartbeat_owner_mutex);
    int64_t last = node->last_heartbeat_ns;
    if (node->heartbeat_owned_by_lely) {
      // The master's consumer supervises from the node's first heartbeat
      // after its configuration or a boot-up; until that heartbeat comes the
      // silence is counted here, from then.
      if (node->consumer_waits_since_ns == 0) {
        continue;
      }
      last = node->consumer_waits_since_ns;
    }
    if (last == 0) {
      continue;
    }
    std::lock_guard<std::mutex> state_lock(node->state_mutex);
    const NodeState state = node->state;
    const auto next = node_state_transition(state, NodeStateTrigger::LocalHeartbeatTimeout);
    if (state != NodeState::Error && !next) {
      continue;
    }
    if (!(now_ns - last > timeout)) {
      continue;
    }
    node->recovery_hb_count = 0;
    node->heartbeat_lost = true;
    if (state == NodeState::Error) {
      const int64_t since = node->error_since_ns;
      if (since == 0 || since < last) {
        node->error_since_ns = now_ns;
      }
      continue;
    }
    node->error_since_ns = now_ns;
    const std::string id = texts::id(node->node_id);
    event_logger.error("node_hb_timeout", texts::node_fields(node->node_id).str(),
      "节点 " + id + " 心跳超时。", "Node " + id + " heartbeat timeout!", true);
    node->state = *next;
    queue_event(node->node_id, NodeEvent::HeartbeatTimeout, *next);
  }
}

std::vector<uint8_t> CanOpenNodeManager::collect_absent_nodes()
{
  const int64_t absence = static_cast<int64_t>(config.absence_timeout_ms) * kNsPerMs;
  const int64_t now_ns = now();
  std::vector<uint8_t> absent;
  std::lock_guard<std::mutex> list_lock(nodes_mutex);
  for (const NodeHandlePtr & node : nodes) {
    if (is_ota_session_active(node->node_id)) {
      continue;
    }
    if (is_duplicate(node->node_id)) {
      continue;   // gone only when silent, below
    }
    std::lock_guard<std::mutex> state_lock(node->state_mutex);
    int64_t since = node->error_since_ns;
    if (since != 0 && (node->start_failed || node->failed_download)) {
      // Its start or its firmware download failed, yet it beats (in its
      // boot loader, say): only its silence makes it absent.
      since = std::max<int64_t>(since, node->last_heartbeat_ns);
    }
    if (since == 0 || node->state != NodeState::Error || !(now_ns - since > absence)) {
      continue;
    }
    const int64_t absent_ms = (now_ns - since) / kNsPerMs;
    const std::string id = texts::id(node->node_id);
    const std::string ms = std::to_string(absent_ms);
    event_logger.warn("node_offline",
      texts::node_fields(node->node_id).kv("absent_ms", absent_ms).str(),
      "节点 " + id + " 已缺失 " + ms + "ms，声明离线。",
      "Node " + id + " absent for " + ms + "ms, declaring offline.", true);
    absent.push_back(node->node_id);
  }
  append_silent_duplicates_locked(absent, now_ns);
  return absent;
}

void CanOpenNodeManager::on_bus_status_changed(bool ok)
{
  DeliverOnExit deliver(*this);
  if (ok) {
    event_logger.info("can_bus_restored", "", "CAN 总线恢复，等待节点心跳恢复。",
      "CAN bus restored; awaiting node heartbeat recovery.", true);
    stop_resender->owe();   // an owed stop broadcast goes out now
    return;
  }
  event_logger.error("can_bus_unavailable", "", "CAN 总线不可用，所有节点标记为 Error。",
    "CAN bus unavailable; all nodes marked Error.", true);
  const int64_t now_ns = now();
  std::lock_guard<std::mutex> list_lock(nodes_mutex);
  for (const NodeHandlePtr & node : nodes) {
    if (is_ota_session_active(node->node_id)) {
      continue;
    }
    std::lock_guard<std::mutex> state_lock(node->state_mutex);
    if (node->state != NodeState::Error) {
      node->error_since_ns = now_ns;
      node->recovery_hb_count = 0;
    }
    node->state = *node_state_transition(node->state, NodeStateTrigger::BusLost);
    queue_event(node->node_id, NodeEvent::BusLost, node->state);
  }
}

std::string CanOpenNodeManager::remove_node(uint8_t node_id)
{
  std::string board;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex);
    auto it = nodes.begin();
    while (it != nodes.end() && (*it)->node_id != node_id) {
      ++it;
    }
    if (it == nodes.end()) {
      return board;
    }
    board = (*it)->board_name();
    {
      std::lock_guard<std::mutex> state_lock((*it)->state_mutex);
      (*it)->removed = true;
    }
    nodes.erase(it);
    const std::string id = texts::id(node_id);
    event_logger.info("node_removed", texts::node_fields(node_id).kv("board", board).str(),
      "节点 " + id + "（" + board + "）已移除。", "Node " + id + " (" + board + ") removed.", true);
  }
  stack.drop_heartbeat_consumer(node_id);
  stack.deconfig_node(node_id);
  forget_removed_duplicate(node_id);
  return board;
}

}  // namespace velmarin_can_bridge
