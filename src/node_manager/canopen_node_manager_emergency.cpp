// Node manager: EMCY history, emergency stop and recovery, recovery of one
// node.
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <rclcpp/logging.hpp>

#include "node_manager_texts.hpp"
#include "velmarin_can_bridge/canopen/emcy_texts.hpp"

namespace velmarin_can_bridge
{

void CanOpenNodeManager::on_emcy(
  uint8_t node_id, uint16_t code, uint8_t reg, const uint8_t * bytes)
{
  DeliverOnExit deliver(*this);
  NodeHandlePtr node = get_node(node_id);
  if (!node) {
    return;
  }
  const std::string board = node->board_name();
  const std::string message = emcy_message(board, code);
  EmcyEvent event;
  event.code = code;
  event.reg = reg;
  if (bytes != nullptr) {
    std::memcpy(event.mef.data(), bytes, event.mef.size());
  }

  bool newly_active = false;
  NodeState old_state;
  {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    old_state = node->state;
    const int64_t now_ns = now();
    event.last_seen_ns = now_ns;
    if (code != 0) {
      auto row = std::find_if(node->emcy_history.begin(), node->emcy_history.end(),
          [&](const EmcyHistoryEntry & entry) {
            return entry.code == code && entry.mef == event.mef;
          });
      if (row != node->emcy_history.end()) {
        newly_active = !row->active;
        row->active = true;
        row->last_seen_ns = now_ns;
        ++row->count;
        event.count = row->count;
        event.first_seen_ns = row->first_seen_ns;
      } else {
        if (node->emcy_history.size() >= NodeHandle::kMaxEmcyHistory) {
          node->emcy_history.erase(node->emcy_history.begin());
        }
        node->emcy_history.push_back(
          EmcyHistoryEntry{code, reg, event.mef, now_ns, now_ns, 1, true});
        newly_active = true;
        event.count = 1;
        event.first_seen_ns = now_ns;
      }
    } else {
      for (EmcyHistoryEntry & row : node->emcy_history) {
        row.active = false;
      }
      newly_active = true;
    }
  }

  const uint8_t severity = emcy_severity_from_code(code);
  if (severity >= 2) {
    change_state(*node, NodeState::Error);
  } else if (code == 0 && old_state == NodeState::Error) {
    change_state(*node, NodeState::Working);
  }

  const std::string mef = emcy_mef_hex(event.mef);
  // A flood of EMCYs (changing codes or bytes make each one new) must not
  // fill the disk through the log: the lines are bounded per node.
  const uint32_t log_key = newly_active ? node_id : node_id + kRepeatedEmcyKey;
  const LogRateLimiter::Admission admission = emcy_log_limiter.admit(log_key, event.last_seen_ns);
  if (admission.left_out > 0) {
    log_emcy_lines_left_out(log_key, admission.left_out);
  }
  if (!newly_active) {
    if (!admission.write) {
      return;
    }
    RCLCPP_DEBUG(rclcpp::get_logger("CanOpenNodeManager"),
      "[EMCY] node=%u board=%s code=0x%04X reg=0x%02X mef=%s msg=%s count=%u (repeated)",
      static_cast<unsigned>(node_id), board.c_str(), static_cast<unsigned>(code),
      static_cast<unsigned>(reg), mef.c_str(), message.c_str(),
      static_cast<unsigned>(event.count));
    return;
  }
  const std::string fields = texts::node_fields(node_id).kv("board", board)
    .kv("code", texts::format_unsigned("0x%04lX", code))
    .kv("reg", texts::format_unsigned("0x%02lX", reg)).kv("mef", mef).kv("msg", message)
    .kv("count", static_cast<uint64_t>(event.count)).str();
  const std::string id = texts::id(node_id);
  const logging::Level level = severity == 0 ? logging::Level::Info :
    severity == 1 ? logging::Level::Warn : logging::Level::Error;
  if (admission.write) {
    logging::log_event(event_logger.logger, event_logger.bilingual, level, event_logger.tag_zh,
      event_logger.tag_en, "emcy", fields, "节点 " + id + " 上报 EMCY。",
      "Node " + id + " reported EMCY.", true);
  }
  // Reported with the state the node has when the event is queued, so that the
  // last event of a node always carries its current state.
  std::lock_guard<std::mutex> lock(node->state_mutex);
  if (!node->removed) {
    queue_event(node_id, NodeEvent::Emcy, node->state, event);
  }
}

void CanOpenNodeManager::log_emcy_lines_left_out(uint32_t key, uint64_t left_out)
{
  const bool repeated = key >= kRepeatedEmcyKey;
  const auto node_id = static_cast<uint8_t>(repeated ? key - kRepeatedEmcyKey : key);
  const std::string id = texts::id(node_id);
  const std::string bound = std::to_string(options.emcy_log_lines_per_second);
  const std::string count = std::to_string(left_out);
  if (repeated) {
    RCLCPP_DEBUG(rclcpp::get_logger("CanOpenNodeManager"),
      "[EMCY] node=%u: %s lines of repeated EMCYs left out (at most %s a second)",
      static_cast<unsigned>(node_id), count.c_str(), bound.c_str());
    return;
  }
  event_logger.warn("emcy_log_lines_left_out",
    texts::node_fields(node_id).kv("left_out", static_cast<uint64_t>(left_out))
    .kv("per_second", static_cast<uint64_t>(options.emcy_log_lines_per_second)).str(),
    "节点 " + id + " 的 EMCY 过多：" + count + " 条 EMCY 日志未写出（每秒最多 " + bound +
    " 条）；EMCY 历史照常记录。",
    "Node " + id + " sent too many EMCYs: " + count + " EMCY log lines left out (at most " +
    bound + " a second); the EMCY history records them all the same.", true);
}

bool CanOpenNodeManager::emergency_stop_all()
{
  DeliverOnExit deliver(*this);
  bool sent = false;
  {
    std::lock_guard<std::mutex> gate(stop_gate_mutex);
    // A heartbeat sent before the broadcast arrived may still be on its way:
    // the stop is repeated from one heartbeat period after it on.
    stop_broadcast_ns = now();
    robot_stop = true;
    if (release_owed) {
      // A release the bus refused and still owed: this stop comes after it,
      // so it never goes out.
      release_owed = false;
      releases_dropped = releases_asked;
      release_cv.notify_all();
    }
    sent = stack.send_nmt_emergency_stop();
    stop_broadcast_owed = !sent;
  }
  if (!sent) {
    // Whatever the stack judges of the bus: one refused write (a full
    // transmit queue) never makes it "down", and nothing would be "back".
    stop_resender->owe();
    event_logger.error("estop_broadcast_failed", "",
      "NMT 0x10 急停广播发送失败，急停保持生效：广播将立即并按短间隔重发直至发出，"
      "未保持急停的节点也将被重发。",
      "NMT 0x10 emergency stop broadcast could not be sent; the stop stays in force: the "
      "broadcast is sent again at once and at a short interval until it goes out, and is "
      "resent to nodes that are not held.", true);
  }
  std::lock_guard<std::mutex> list_lock(nodes_mutex);
  for (const NodeHandlePtr & node : nodes) {
    std::lock_guard<std::mutex> state_lock(node->state_mutex);
    if (node->state == NodeState::Error && (node->heartbeat_lost || node->reboot_pending)) {
      // Not there to be held: a silent or rebooted node stays in Error, so
      // that it is removed and configured afresh; one that beats again shows
      // its hold in its heartbeat (0x06 makes it Emergency).
      continue;
    }
    node->state = *node_state_transition(node->state, NodeStateTrigger::EmergencyStop);
    clear_recovery_fields(*node);
    queue_event(node->node_id, NodeEvent::StateChanged, node->state);
  }
  return sent;
}

bool CanOpenNodeManager::resend_owed_frame()
{
  bool stop_sent = false;
  bool release_sent = false;
  {
    // Under the gate that the recover takes to end the stop and a stop takes
    // to begin: an owed stop goes out before the recover's 0x11 or not at
    // all, and an owed release before the next stop's 0x10 or not at all.
    std::lock_guard<std::mutex> list_lock(nodes_mutex);
    std::lock_guard<std::mutex> gate(stop_gate_mutex);
    if (stop_broadcast_owed) {
      if (robot_stop) {
        if (!stack.send_nmt_emergency_stop()) {
          return false;
        }
        stop_sent = true;
        stop_broadcast_ns = now();
      }
      stop_broadcast_owed = false;
    }
    if (release_owed && !robot_stop) {
      if (!write_release_locked()) {
        return false;
      }
      await_confirmations_locked(now());
      release_sent = true;
    }
  }
  if (stop_sent) {
    event_logger.warn("estop_broadcast_resent", "",
      "此前未能发送的 NMT 0x10 急停广播已补发。",
      "The NMT 0x10 emergency stop broadcast that could not be sent has been sent now.", true);
  }
  if (release_sent) {
    event_logger.warn("estop_recovery_broadcast_resent", "",
      "此前未能发送的 NMT 0x11 恢复广播已补发。",
      "The NMT 0x11 recovery broadcast that could not be sent has been sent now.", true);
  }
  return true;
}

bool CanOpenNodeManager::write_release_locked()
{
  if (!stack.send_nmt_emergency_recover()) {
    release_owed = true;
    return false;
  }
  release_owed = false;
  releases_written = releases_asked;
  release_cv.notify_all();
  return true;
}

std::size_t CanOpenNodeManager::await_confirmations_locked(int64_t now_ns)
{
  recover_broadcast_ns = now_ns;
  std::size_t pending = 0;
  std::vector<uint8_t> never_started;
  for (const NodeHandlePtr & node : nodes) {
    std::lock_guard<std::mutex> state_lock(node->state_mutex);
    if (node->state != NodeState::Emergency) {
      continue;
    }
    node->estop_recovery_pending = true;
    node->estop_recovery_sent_ns = now_ns;
    node->estop_recovery_resent = false;
    ++pending;
    if (node->start_held) {
      node->start_sent_ns = now_ns;
      never_started.push_back(node->node_id);
    }
  }
  // A node held before it was ever started resumes Pre-operational after
  // 0x11; only NMT Start brings it to the Operational heartbeat that
  // confirms the recovery.
  for (const uint8_t node_id : never_started) {
    stack.command(node_id, NmtCommand::Start);
  }
  return pending;
}

bool CanOpenNodeManager::robot_stop_in_force() const
{
  return robot_stop;
}

CanOpenNodeManager::Release CanOpenNodeManager::emergency_recover_all()
{
  const int64_t now_ns = now();
  std::size_t pending = 0;
  Release release;
  {
    // The stop ends and its release is written in one step under the gate:
    // a stop frame decided before it (a node's repeated stop, an owed
    // broadcast) is written before it or not at all. The nodes await its
    // confirmation only once it is on the bus.
    std::lock_guard<std::mutex> list_lock(nodes_mutex);
    std::lock_guard<std::mutex> gate(stop_gate_mutex);
    robot_stop = false;
    stop_broadcast_owed = false;   // ended: nobody wants it any more
    release.number = ++releases_asked;
    if (write_release_locked()) {
      pending = await_confirmations_locked(now_ns);
    } else {
      release.state = ReleaseState::Owed;
      for (const NodeHandlePtr & node : nodes) {
        std::lock_guard<std::mutex> state_lock(node->state_mutex);
        clear_recovery_fields(*node);   // no confirmation of an earlier release counts
        pending += node->state == NodeState::Emergency ? 1 : 0;
      }
    }
  }
  const std::string n = std::to_string(pending);
  if (release.state == ReleaseState::Owed) {
    // Whatever the stack judges of the bus, as for a refused stop.
    stop_resender->owe();
    event_logger.error("estop_recovery_broadcast_failed",
      logging::Fields().kv("pending", static_cast<uint64_t>(pending)).str(),
      "NMT 0x11 恢复广播发送失败：将立即并按短间隔重发直至发出（其间若有急停则不再发送），" + n +
      " 个节点仍保持急停。",
      "NMT 0x11 recovery broadcast could not be sent: it is sent again at once and at a short "
      "interval until it goes out (never after a later emergency stop); " + n +
      " node(s) stay held until then.", true);
  } else if (pending > 0) {
    event_logger.info("estop_recovery_broadcast",
      logging::Fields().kv("pending", static_cast<uint64_t>(pending)).str(),
      "已广播 NMT 0x11 恢复，" + n + " 个节点等待恢复确认。",
      "NMT 0x11 recovery broadcast, " + n + " node(s) waiting for confirmation.", true);
  }
  return release;
}

CanOpenNodeManager::ReleaseState CanOpenNodeManager::wait_for_release(
  uint64_t number, std::chrono::milliseconds limit)
{
  std::unique_lock<std::mutex> gate(stop_gate_mutex);
  release_cv.wait_for(gate, limit, [&] {
      return releases_written >= number || releases_dropped >= number;
    });
  if (releases_written >= number) {
    return ReleaseState::Sent;
  }
  return releases_dropped >= number ? ReleaseState::Dropped : ReleaseState::Owed;
}

bool CanOpenNodeManager::confirm_emergency_recovery(uint8_t node_id)
{
  DeliverOnExit deliver(*this);
  NodeHandlePtr node = get_node(node_id);
  if (!node) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    const auto next = node_state_transition(node->state, NodeStateTrigger::RecoveryConfirmed,
        NodeStateContext{node->estop_recovery_pending});
    if (!next || node->removed || node->reboot_pending) {
      return false;
    }
    clear_recovery_fields(*node);
    node->start_held = false;
    node->state = *next;
    queue_event(node_id, NodeEvent::StateChanged, *next);
  }
  const std::string id = texts::id(node_id);
  event_logger.info("node_estop_recovery_confirmed", texts::node_fields(node_id).str(),
    "节点 " + id + " 收到急停恢复确认，恢复 Working。",
    "Node " + id + " received emergency recovery confirmation, restored to Working.", true);
  return true;
}

void CanOpenNodeManager::check_emergency_recovery_timeouts()
{
  const int64_t now_ns = now();
  const int64_t timeout_ms = options.estop_recovery_timeout.count();
  const int64_t timeout_ns = timeout_ms * 1000000;
  std::lock_guard<std::mutex> list_lock(nodes_mutex);
  // Decided and sent under the stop's gate: a stop set meanwhile has cleared
  // every pending recovery and wins; one set later sends its 0x10 after the
  // 0x11 sent here.
  std::lock_guard<std::mutex> gate(stop_gate_mutex);
  if (robot_stop || release_owed) {
    // An owed release is the resender's; its confirmations count from the
    // moment it goes out.
    return;
  }
  bool resend = false;
  std::vector<uint8_t> never_started;
  for (const NodeHandlePtr & node : nodes) {
    std::lock_guard<std::mutex> state_lock(node->state_mutex);
    if (!node->estop_recovery_pending) {
      continue;
    }
    if (node->state != NodeState::Emergency) {
      clear_recovery_fields(*node);
      continue;
    }
    if (!(now_ns - node->estop_recovery_sent_ns > timeout_ns)) {
      continue;
    }
    const std::string id = texts::id(node->node_id);
    if (!node->estop_recovery_resent) {
      node->estop_recovery_resent = true;
      node->estop_recovery_sent_ns = now_ns;
      event_logger.warn("node_estop_recovery_retry",
        texts::node_fields(node->node_id).kv("timeout_ms", timeout_ms).str(),
        "节点 " + id + " 广播 0x11 后 2s 未收到恢复确认，重发 0x11。",
        "Node " + id + " did not confirm recovery within 2s of 0x11, resending 0x11.", true);
      resend = true;
      if (node->start_held) {
        node->start_sent_ns = now_ns;
        never_started.push_back(node->node_id);
      }
    } else {
      event_logger.warn("node_estop_recovery_still_emergency",
        texts::node_fields(node->node_id).str(),
        "节点 " + id + " 重发 0x11 后仍未收到恢复确认，保持 Emergency。",
        "Node " + id + " still unconfirmed after resending 0x11, staying in Emergency.", true);
    }
  }
  if (!resend) {
    return;
  }
  if (!write_release_locked()) {
    // Written again by the resender; the nodes await it afresh then.
    for (const NodeHandlePtr & node : nodes) {
      std::lock_guard<std::mutex> state_lock(node->state_mutex);
      clear_recovery_fields(*node);
    }
    stop_resender->owe();
    return;
  }
  recover_broadcast_ns = now_ns;
  for (const uint8_t node_id : never_started) {
    stack.command(node_id, NmtCommand::Start);
  }
}

bool CanOpenNodeManager::emergency_recover(uint8_t node_id)
{
  DeliverOnExit deliver(*this);
  NodeHandlePtr node = get_node(node_id);
  if (!node) {
    return false;
  }
  {
    // Under the gate, as every release: never after a stop's frame.
    std::lock_guard<std::mutex> gate(stop_gate_mutex);
    if (robot_stop || !stack.send_nmt(NmtCommand::EmergencyRecover, node_id)) {
      return false;
    }
  }
  change_state(*node, NodeState::Working);
  return true;
}

namespace
{

/// Marks a node's recovery as under way for its lifetime; waits while
/// another recovery of the same node runs.
class RecoverySlot
{
public:
  RecoverySlot(std::mutex & mutex, std::condition_variable & cv,
    std::unordered_set<uint8_t> & busy, uint8_t node_id)
  : mutex_(mutex), cv_(cv), busy_(busy), node_id_(node_id)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] {return busy_.count(node_id_) == 0;});
    busy_.insert(node_id_);
  }
  ~RecoverySlot()
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_.erase(node_id_);
    }
    cv_.notify_all();
  }
  RecoverySlot(const RecoverySlot &) = delete;
  RecoverySlot & operator=(const RecoverySlot &) = delete;

private:
  std::mutex & mutex_;
  std::condition_variable & cv_;
  std::unordered_set<uint8_t> & busy_;
  const uint8_t node_id_;
};

}  // namespace

bool CanOpenNodeManager::error_recover(uint8_t node_id)
{
  DeliverOnExit deliver(*this);
  RecoverySlot slot(recovery_mutex, recovery_cv, recovering, node_id);
  NodeHandlePtr node = get_node(node_id);
  if (!node || node->board_config() == nullptr || !application_running_after_download(*node)) {
    return false;
  }
  change_state(*node, NodeState::PowerOn);
  deliver_events();
  return configure_listed_again(*node) == StartOutcome::Started;
}

CanOpenNodeManager::StartOutcome CanOpenNodeManager::configure_listed_again(NodeHandle & node)
{
  const StartOutcome outcome = configure_node_undelivered(node);
  if (outcome == StartOutcome::Held) {
    // Configured, held in Emergency by the robot-wide stop.
    return outcome;
  }
  if (outcome == StartOutcome::Started) {
    settle_after_start(node, NodeState::Working);
    // Not Working when a stop came after the start, or it booted again.
    std::lock_guard<std::mutex> lock(node.state_mutex);
    if (node.removed) {
      return StartOutcome::Failed;
    }
    return node.state == NodeState::Working ? StartOutcome::Started :
           node.state == NodeState::Emergency ? StartOutcome::Held : StartOutcome::Failed;
  }
  // The node may have been removed meanwhile (and listed again as a new
  // record): the outcome then belongs to no listed record. A listed one
  // keeps its identity and is configured again at the next rescan.
  change_state(node, NodeState::Error);
  return outcome;
}

NodeHandlePtr CanOpenNodeManager::reconfigure_rebooted(uint8_t node_id)
{
  RecoverySlot slot(recovery_mutex, recovery_cv, recovering, node_id);
  NodeHandlePtr node = get_node(node_id);
  if (!node || node->board_config() == nullptr) {
    return nullptr;
  }
  bool stopped = false;
  bool first = false;
  bool after_failed_start = false;
  {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    // Configured meanwhile (an error_recover or the end of a download).
    if (node->removed || !node->reboot_pending) {
      return nullptr;
    }
    stopped = node->stopped;
    node->stopped = false;
    first = !node->handed_out;
    after_failed_start = node->start_failed;
  }
  // A failed download may have left the board in its boot loader.
  if (!application_running_after_download(*node, false)) {
    return nullptr;
  }
  if (stopped) {
    // A stopped node answers no SDO.
    stack.command(node_id, NmtCommand::EnterPreOperational);
  }
  const std::string id = texts::id(node_id);
  const std::string fields = texts::node_fields(node_id).kv("board", node->board_name()).str();
  if (after_failed_start) {
    event_logger.info("node_reboot_reconfigure", fields, "节点 " + id + " 上次启动失败，重新配置。",
      "Node " + id + " failed its last start; configuring it again.", true);
  } else {
    event_logger.info("node_reboot_reconfigure", fields, "节点 " + id + " 意外重启后重新配置。",
      "Node " + id + " rebooted; configuring it again.", true);
  }
  const StartOutcome outcome = configure_listed_again(*node);
  if (outcome == StartOutcome::Failed) {
    event_logger.warn("node_reboot_reconfigure_failed", fields,
      "节点 " + id + " 重启后重新配置失败，下次重新扫描时重试。",
      "Node " + id + " could not be configured again after its reboot; retrying at the next "
      "rescan.", true);
    return nullptr;
  }
  if (!first) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(node->state_mutex);
  node->handed_out = true;
  if (outcome == StartOutcome::Held) {
    node->start_held = true;
  }
  return node;
}

CanOpenNodeManager::StartOutcome CanOpenNodeManager::configure_after_download(uint8_t node_id)
{
  DeliverOnExit deliver(*this);
  RecoverySlot slot(recovery_mutex, recovery_cv, recovering, node_id);
  NodeHandlePtr node = get_node(node_id);
  if (!node || node->board_config() == nullptr) {
    return StartOutcome::Failed;
  }
  {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    if (node->removed) {
      return StartOutcome::Failed;
    }
    if (!node->reboot_pending) {
      // The rescan configured it already.
      return node->state == NodeState::Working ? StartOutcome::Started :
             node->state == NodeState::Emergency ? StartOutcome::Held : StartOutcome::Failed;
    }
  }
  if (!application_running_after_download(*node)) {
    return StartOutcome::Failed;   // the rescan tries again once it runs
  }
  return configure_listed_again(*node);
}

}  // namespace velmarin_can_bridge
