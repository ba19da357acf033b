// Node manager frame: construction and teardown, records and lookups,
// boot-ups, ignored nodes and the delivery of node events.
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"

#include <exception>
#include <utility>

#include <rclcpp/logging.hpp>

#include "can_open_stack_node_master.hpp"
#include "node_manager_texts.hpp"

namespace velmarin_can_bridge
{

namespace
{

// Wraps the stack in an adapter, which the delegating constructor then owns through owned_master.
std::unique_ptr<INodeMaster> master_of(CanOpenStack & stack)
{
  return std::make_unique<CanOpenStackNodeMaster>(stack);
}

}  // namespace

// Delegates with an owned adapter and a null master, so stack binds to the adapter.
CanOpenNodeManager::CanOpenNodeManager(CanOpenStack & stack_in, const ConfigLoader & config_in,
  EventCallback event_callback_in, rclcpp::Logger logger, bool bilingual, Options options_in)
: CanOpenNodeManager(master_of(stack_in), nullptr, config_in, std::move(event_callback_in),
    std::move(logger), bilingual, std::move(options_in))
{
}

// Delegates with no owned adapter, so the caller's master must outlive the manager.
CanOpenNodeManager::CanOpenNodeManager(INodeMaster & master, const ConfigLoader & config_in,
  EventCallback event_callback_in, rclcpp::Logger logger, bool bilingual, Options options_in)
: CanOpenNodeManager(nullptr, &master, config_in, std::move(event_callback_in),
    std::move(logger), bilingual, std::move(options_in))
{
}

// stack takes the explicit master when one is given, else *owned_master, so owned_master must be
// initialised first. emcy_log_limiter reads the member options, which must already hold
// options_in.
CanOpenNodeManager::CanOpenNodeManager(std::unique_ptr<INodeMaster> owned, INodeMaster * master,
  const ConfigLoader & config_in, EventCallback event_callback_in, rclcpp::Logger logger,
  bool bilingual, Options options_in)
: owned_master(std::move(owned)),
  stack(master != nullptr ? *master : *owned_master),
  config(config_in),
  event_callback(std::move(event_callback_in)),
  event_logger(logger, "canopen", "canopen", bilingual),
  options(std::move(options_in)),
  emcy_log_limiter(options.emcy_log_lines_per_second, 1000000000)
{
  // Every callback is wrapped by callback_guard before it is installed; the destructor clears the
  // slots and then closes the guard.
  NodeMasterCallbacks callbacks;
  callbacks.on_bootup = callback_guard.wrap([this](uint8_t node) {on_bootup(node);});
  callbacks.on_heartbeat = callback_guard.wrap(
    [this](uint8_t node, uint8_t state) {on_heartbeat(node, state);});
  callbacks.on_heartbeat_timeout = callback_guard.wrap(
    [this](uint8_t node, bool occurred) {on_heartbeat_timeout(node, occurred);});
  callbacks.on_emcy = callback_guard.wrap(
    [this](uint8_t node, uint16_t code, uint8_t reg, const uint8_t * bytes) {
      on_emcy(node, code, reg, bytes);
    });
  callbacks.on_nmt_boot = callback_guard.wrap(
    [this](uint8_t node, lely::canopen::NmtState state, char es, const std::string & what) {
      on_nmt_boot(node, state, es, what);
    });
  stack.install_callbacks(std::move(callbacks));
  // Both lambdas capture this, which is why the destructor stops the resender before anything else
  // is torn down.
  stop_resender = std::make_unique<StopFrameResender>(
    [this] {return resend_owed_frame();}, kStopResendInterval, [this] {return now();});
}

// Order matters: the resender is stopped first, destroying makes deliver_events return at once,
// the stack's slots are cleared, and the guard is closed last.
CanOpenNodeManager::~CanOpenNodeManager()
{
  stop_resender->stop();
  destroying = true;
  stack.clear_callbacks();
  callback_guard.close();
}

int64_t CanOpenNodeManager::now() const
{
  // When set, options.clock supplies every timestamp the manager takes, in place of steady_now_ns.
  return options.clock ? options.clock() : steady_now_ns();
}

bool CanOpenNodeManager::is_own_or_broadcast_id(uint8_t node_id) const
{
  // Node id 0 and the master's own configured id are never treated as remote nodes; node_id is
  // widened to int64_t to match the config type.
  return node_id == 0 || static_cast<int64_t>(node_id) == config.canopen_master_node_id;
}

// --- records and predicates ---

NodeHandlePtr CanOpenNodeManager::find_locked(uint8_t node_id) const
{
  // This is a linear scan, and the caller must hold nodes_mutex. Ids stay unique in nodes because
  // every insertion shown checks find_locked first under that lock.
  for (const NodeHandlePtr & node : nodes) {
    if (node->node_id == node_id) {
      return node;
    }
  }
  return nullptr;
}

NodeHandlePtr CanOpenNodeManager::append_or_existing(const NodeHandlePtr & node)
{
  // When two discoveries of the same id race, both get the one listed handle, so callers must use
  // the returned pointer rather than the one they passed in.
  std::lock_guard<std::mutex> lock(nodes_mutex);
  if (NodeHandlePtr existing = find_locked(node->node_id)) {
    return existing;
  }
  nodes.push_back(node);
  return node;
}

NodeHandlePtr CanOpenNodeManager::get_node(uint8_t node_id) const
{
  std::lock_guard<std::mutex> lock(nodes_mutex);
  return find_locked(node_id);
}

std::optional<uint8_t> CanOpenNodeManager::find_node_id_by_board(
  const std::string & board_name) const
{
  std::lock_guard<std::mutex> lock(nodes_mutex);
  // The first node whose board_name matches wins; an unmatched name gives nullopt.
  for (const NodeHandlePtr & node : nodes) {
    if (node->board_name() == board_name) {
      return node->node_id;
    }
  }
  return std::nullopt;
}

std::vector<NodeHandlePtr> CanOpenNodeManager::get_all_nodes() const
{
  std::lock_guard<std::mutex> lock(nodes_mutex);
  // Returns a copy of the vector, so the caller can iterate without the lock while the handles
  // stay shared.
  return nodes;
}

namespace
{

bool listed(const std::vector<int64_t> & ids, uint8_t node_id)
{
  for (const int64_t id : ids) {
    if (id == static_cast<int64_t>(node_id)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool CanOpenNodeManager::is_ignored_node(uint8_t node_id) const
{
  // The OTA master is ignored only when its configured id is a valid node id from 1 to 127. For
  // example, 0 or 200 disables this check, leaving only ignored_node_ids.
  const int32_t ota_master = config.ota_master_node_id;
  if (ota_master >= 1 && ota_master <= 127 && ota_master == node_id) {
    return true;
  }
  return listed(config.ignored_node_ids, node_id);
}

bool CanOpenNodeManager::is_lifecycle_node(uint8_t node_id) const
{
  // Lifecycle nodes are the ones in nmt_slave_nodes, and they count as such only while
  // nmt_lifecycle_enabled is set.
  return config.nmt_lifecycle_enabled && listed(config.nmt_slave_nodes, node_id);
}

bool CanOpenNodeManager::heartbeat_owned_by_lely(const NodeHandle & node) const
{
  std::lock_guard<std::mutex> lock(node.heartbeat_owner_mutex);
  return node.heartbeat_owned_by_lely;
}

void CanOpenNodeManager::set_heartbeat_owner(NodeHandle & node, bool owned_by_lely)
{
  // Taken before the lock: the clock is the manager's, not the node's.
  const int64_t now_ns = now();
  std::lock_guard<std::mutex> lock(node.heartbeat_owner_mutex);
  node.heartbeat_owned_by_lely = owned_by_lely;
  // A consumer (re)configured starts at the node's next heartbeat: a node
  // that never beats again would never time out there.
  node.consumer_waits_since_ns = owned_by_lely ? now_ns : 0;
}

void CanOpenNodeManager::copy_heartbeat_owner(const NodeHandle & from, NodeHandle & to) const
{
  bool owned = false;
  int64_t waits_since = 0;
  {
    std::lock_guard<std::mutex> lock(from.heartbeat_owner_mutex);
    owned = from.heartbeat_owned_by_lely;
    waits_since = from.consumer_waits_since_ns;
  }
  // `to` is the listed record: a heartbeat it had since the consumer was
  // configured reached the consumer too.
  if (waits_since != 0 && to.last_heartbeat_ns > waits_since) {
    // For example, with waits_since 1000 and to.last_heartbeat_ns 1500, the consumer has already
    // seen a beat, so it no longer counts as waiting.
    waits_since = 0;
  }
  // The lock on from is released before the lock on to is taken, so the two are never held at
  // once.
  std::lock_guard<std::mutex> lock(to.heartbeat_owner_mutex);
  to.heartbeat_owned_by_lely = owned;
  to.consumer_waits_since_ns = waits_since;
}

bool CanOpenNodeManager::run_prerun_sync(NodeHandle &)
{
  return true;
}

std::vector<uint8_t> CanOpenNodeManager::collect_online_nodes()
{
  std::vector<uint8_t> ids;
  // Ignored nodes are left out and logged while nodes_mutex is held. log_ignored_node_once then
  // takes ignored_log_mutex, so that lock order must be kept wherever both are taken.
  std::lock_guard<std::mutex> lock(nodes_mutex);
  for (const NodeHandlePtr & node : nodes) {
    if (is_ignored_node(node->node_id)) {
      log_ignored_node_once(node->node_id);
    } else {
      ids.push_back(node->node_id);
    }
  }
  return ids;
}

void CanOpenNodeManager::log_ignored_node_once(uint8_t node_id)
{
  std::lock_guard<std::mutex> lock(ignored_log_mutex);
  // insert returns false in second for an id already logged, so each ignored node is reported at
  // most once in the manager's lifetime.
  if (!logged_ignored_nodes.insert(node_id).second) {
    return;
  }
  const std::string id = texts::id(node_id);
  event_logger.info("node_discovery_excluded", texts::node_fields(node_id).str(),
    "节点 " + id + " 被排除在发现之外，跳过扫描。",
    "Node " + id + " excluded from discovery; skipping discovery scan.", true);
}

// --- boot-up messages ---

NodeHandlePtr CanOpenNodeManager::record_for_message(uint8_t node_id, int64_t now_ns)
{
  // Own or broadcast ids, ignored nodes and nodes in an OTA session never get a record.
  if (is_own_or_broadcast_id(node_id)) {
    return nullptr;
  }
  if (is_ignored_node(node_id)) {
    log_ignored_node_once(node_id);
    return nullptr;
  }
  if (is_ota_session_active(node_id)) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(nodes_mutex);
  if (NodeHandlePtr node = find_locked(node_id)) {
    return node;
  }
  // The first message from a new id only creates its record, stamped with now_ns; the caller still
  // gets nullptr and does nothing more.
  nodes.push_back(std::make_shared<NodeHandle>(node_id, now_ns));
  return nullptr;
}

void CanOpenNodeManager::on_bootup(uint8_t node_id)
{
  DeliverOnExit deliver(*this);
  const int64_t now_ns = now();
  NodeHandlePtr node = record_for_message(node_id, now_ns);
  if (!node) {
    return;
  }

  // A configured ordinary node that boots again has lost its PDO and
  // heartbeat settings: it goes to Error until the rescan has configured it
  // again (meanwhile a stop in force is repeated to it on its heartbeats).
  // This holds also for a node held in Emergency.
  const bool configured_kind = !is_lifecycle_node(node_id) && node->is_identified();
  // Lifecycle nodes are skipped here, and the reset applies only while heartbeat_owned_by_lely is
  // set.
  if (!is_lifecycle_node(node_id)) {
    // The master's consumer forgets its deadline at a boot-up and waits for
    // the node's next heartbeat.
    std::lock_guard<std::mutex> lock(node->heartbeat_owner_mutex);
    if (node->heartbeat_owned_by_lely) {
      node->consumer_waits_since_ns = now_ns;
    }
  }
  bool unexpected = false;
  {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    // A record already marked removed gets no further boot-up handling.
    if (node->removed) {
      return;
    }
    node->last_heartbeat_ns = now_ns;
    // A configuration under way starts over (its input read counts for
    // nothing).
    ++node->boots;
    // For example, an identified node in Ready, or in PowerOn with a configuration running, gets
    // reboot_pending; a PowerOn node with no configuration running is not marked.
    if (configured_kind && (node->state != NodeState::PowerOn || node->configuring)) {
      node->reboot_pending = true;
      // Not to be started as it is: the configuration starts or holds it.
      node->start_held = false;
    }
    if (configured_kind &&
      (node->state == NodeState::Ready || node->state == NodeState::Working ||
      node->state == NodeState::Emergency || node->state == NodeState::Error))
    {
      // In Error as well, also while it is being configured again: a board
      // in Error may run and report all the same.
      if (node->state == NodeState::Error) {
        node->error_since_ns = now_ns;
      }
      // queue_event takes events_mutex while state_mutex is held here, so that order must be kept.
      change_state_locked(*node, NodeState::Error, now_ns);
      queue_event(node_id, NodeEvent::Rebooted, NodeState::Error);
      unexpected = true;
    } else {
      // A node already in Error restarts its absence clock rather than
      // clearing it, so that it cannot stay in Error for ever.
      node->error_since_ns = node->state == NodeState::Error ? now_ns : 0;
    }
  }
  // The warning is logged only after state_mutex is released.
  if (unexpected) {
    event_logger.warn("node_unexpected_bootup",
      texts::node_fields(node_id).kv("board", node->board_name()).str(),
      "节点意外重启，需要重新配置", "node rebooted unexpectedly; reconfiguration needed", true);
  }
}

bool CanOpenNodeManager::reconfigure_at_next_rescan(uint8_t node_id)
{
  DeliverOnExit deliver(*this);
  bool after_failure = false;
  // after_failure is filled only when a record is marked, and its value picks which of the two
  // messages is logged.
  const NodeHandlePtr node = mark_to_reconfigure(node_id, &after_failure);
  if (!node) {
    return false;
  }
  if (after_failure) {
    event_logger.info("node_reconfigure_requested",
      texts::node_fields(node_id).kv("board", node->board_name()).str(),
      "节点 " + texts::id(node_id) + " 上次配置或固件下载失败，重新扫描时重新配置。",
      "Node " + texts::id(node_id) + " failed its last configuration or firmware download; "
      "configuring it again at the next rescan.", true);
    return true;
  }
  event_logger.info("node_reconfigure_after_silence",
    texts::node_fields(node_id).kv("board", node->board_name()).str(),
    "节点 " + texts::id(node_id) + " 心跳中断后恢复，可能曾未被察觉地重启，重新扫描时重新配置。",
    "Node " + texts::id(node_id) + " beats again after its heartbeat was lost and may have "
    "rebooted unseen; configuring it again at the next rescan.", true);
  return true;
}

bool CanOpenNodeManager::reconfigure_without_process_data(uint8_t node_id)
{
  DeliverOnExit deliver(*this);
  // No after_failure pointer is passed, so the failure flags are not read.
  const NodeHandlePtr node = mark_to_reconfigure(node_id);
  if (!node) {
    return false;
  }
  const std::string id = texts::id(node_id);
  event_logger.info("node_reconfigure_no_process_data",
    texts::node_fields(node_id).kv("board", node->board_name()).str(),
    "节点 " + id + " 心跳正常但没有过程数据，重新扫描时重新配置其 PDO。",
    "Node " + id + " beats but sends no process data; configuring its PDOs again at the next "
    "rescan.", true);
  return true;
}

NodeHandlePtr CanOpenNodeManager::mark_to_reconfigure(uint8_t node_id, bool * after_failure)
{
  NodeHandlePtr node = get_node(node_id);
  // Lifecycle nodes, unidentified nodes and nodes in an OTA session are never marked; nullptr
  // tells the caller nothing was done.
  if (!node || is_lifecycle_node(node_id) || !node->is_identified() ||
    is_ota_session_active(node_id))
  {
    return nullptr;
  }
  const int64_t now_ns = now();
  {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    // Rechecked under state_mutex: a node that is removed, already being configured or still in
    // PowerOn is not marked.
    if (node->removed || node->configuring || node->state == NodeState::PowerOn) {
      return nullptr;
    }
    if (after_failure != nullptr) {
      *after_failure = node->start_failed || node->failed_download;
    }
    mark_reboot_pending_locked(*node, now_ns);
  }
  return node;
}

void CanOpenNodeManager::mark_reboot_pending_locked(NodeHandle & node, int64_t now_ns)
{
  // The caller must hold node.state_mutex, as mark_to_reconfigure does.
  node.reboot_pending = true;
  node.start_held = false;
  change_state_locked(node, NodeState::Error, now_ns);
}

// --- node events ---

void CanOpenNodeManager::queue_event(
  uint8_t node_id, NodeEvent event, NodeState state, const EmcyEvent & emcy)
{
  std::lock_guard<std::mutex> lock(events_mutex);
  // Events are only queued here; deliver_events hands them out in the order they were queued.
  pending_events.push_back(QueuedEvent{node_id, event, state, emcy});
}

void CanOpenNodeManager::deliver_events()
{
  for (;;) {
    bool expected = false;
    // The compare-exchange lets one thread at a time be the deliverer; the others return at once
    // and leave their events to it.
    if (destroying || !delivering.compare_exchange_strong(expected, true)) {
      return;  // the thread that delivers picks up what was queued
    }
    for (;;) {
      QueuedEvent event;
      {
        std::lock_guard<std::mutex> lock(events_mutex);
        if (pending_events.empty() || destroying) {
          break;
        }
        event = pending_events.front();
        pending_events.pop_front();
      }
      // Without a callback, the queue is still drained and its events are dropped.
      if (!event_callback) {
        continue;
      }
      // A throwing callback is logged and the loop goes on, so one failed event does not hold back
      // the rest.
      try {
        event_callback(event.node_id, event.event, event.state, event.emcy);
      } catch (const std::exception & e) {
        RCLCPP_ERROR(rclcpp::get_logger("CanOpenNodeManager"),
          "Node %d: node event callback failed: %s", event.node_id, e.what());
      } catch (...) {
        RCLCPP_ERROR(rclcpp::get_logger("CanOpenNodeManager"),
          "Node %d: node event callback failed", event.node_id);
      }
    }
    delivering = false;
    // An event queued after the last look but before the flag was cleared
    // found the flag set; deliver it now.
    std::lock_guard<std::mutex> lock(events_mutex);
    // If the queue is empty, the function ends. Otherwise the outer loop tries to become the
    // deliverer again, and may find that another thread has already set the flag and will deliver
    // the event.
    if (pending_events.empty()) {
      return;
    }
  }
}

}  // namespace velmarin_can_bridge
