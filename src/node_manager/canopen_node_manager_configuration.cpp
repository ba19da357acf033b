// Node manager: PDO and heartbeat configuration, NMT Start, and the result
// of the NMT lifecycle boot.
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"

#include <algorithm>
#include <utility>

#include "node_manager_texts.hpp"

namespace velmarin_can_bridge
{

namespace
{

// Emits the low `width` bytes of `value`, least significant first, as the SDO download payload;
// for example, 0x1234 with width 2 gives {0x34, 0x12}.
std::vector<uint8_t> le_bytes(uint32_t value, std::size_t width)
{
  std::vector<uint8_t> bytes(width);
  for (std::size_t i = 0; i < width; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return bytes;
}

/// Communication parameter index of the PDO; every direction but "TPDO" is
/// an RPDO.
uint16_t comm_index(const PdoConfig & pdo)
{
  // The PDO number is one-based, so pdo_index 1 maps to offset 0; an RPDO with pdo_index 3 gives
  // 0x1402, and a TPDO with pdo_index 1 gives 0x1800.
  const uint32_t number = static_cast<uint32_t>(pdo.pdo_index - 1) & 0xFFu;
  return static_cast<uint16_t>((pdo.direction == "TPDO" ? 0x1800u : 0x1400u) + number);
}

// One entry per configuration step. It carries the action name for the structured log field and
// the endings of the Chinese and English messages.
struct PdoStep
{
  const char * action;
  const char * ending_zh;
  const char * ending_en;
};

// Entry k-1 describes step k as numbered in configure_pdo's write calls, so this order must match
// those numbers.
const PdoStep kPdoSteps[] = {
  {"disable", " 步骤 1（disable）失败。", " step 1 (disable) failed."},
  {"clear count", " 步骤 2（clear count）失败。", " step 2 (clear count) failed."},
  {"map", " 步骤 3（map）失败。", " step 3 (map) failed."},
  {"set count", " 步骤 4（set count）失败。", " step 4 (set count) failed."},
  {"trans type", " 步骤 5（trans type）失败。", " step 5 (trans type) failed."},
  {"event timer", " 步骤 6（event timer）失败。", " step 6 (event timer) failed."},
  {"enable", " 步骤 7（enable）失败。", " step 7 (enable) failed."},
};

}  // namespace

// For callers that only need success or failure; the failed-step text is dropped.
bool CanOpenNodeManager::configure_pdo(NodeHandle & node, const PdoConfig & pdo)
{
  std::string failed_step;
  return configure_pdo(node, pdo, failed_step);
}

// Reconfigures one PDO over SDO in seven numbered steps. It disables the PDO, zeroes the mapping
// count, writes each mapping entry, sets the count, sets the transmission type, optionally sets
// the event timer, then enables the PDO. The && chain stops at the first failed write. failed_step
// is written only on failure.
bool CanOpenNodeManager::configure_pdo(
  NodeHandle & node, const PdoConfig & pdo, std::string & failed_step)
{
  const uint8_t node_id = node.node_id;
  const bool tpdo = pdo.direction == "TPDO";
  const uint32_t number = static_cast<uint32_t>(pdo.pdo_index - 1) & 0xFFu;
  const uint16_t comm = comm_index(pdo);
  // The mapping object sits 0x200 above the communication object: 0x1400 pairs with 0x1600, and
  // 0x1801 pairs with 0x1A01.
  const uint16_t mapping = static_cast<uint16_t>(comm + 0x200);
  // COB-ID to enable with: TPDO pdo_index 2 on node 5 gives 0x180 + 0x100 + 5 = 0x285, and RPDO
  // pdo_index 1 on node 5 gives 0x205. Bit 31 is clear, so writing it in step 7 enables the PDO.
  const uint32_t cob_id = (tpdo ? 0x180u : 0x200u) + 0x100u * number + node_id;
  const std::string comm_text = texts::format_unsigned("0x%04lX", comm);

  // Holds the number of the last write attempted, so after a failure it names the failing step.
  // Step 1 always runs, so step is at least 1 whenever a failure is reported.
  int step = 0;
  auto write = [&](int step_number, uint16_t index, uint8_t sub, uint32_t value,
      std::size_t width) {
      step = step_number;
      return stack.sdo_write(node_id, index, sub, le_bytes(value, width));
    };
  // Setting bit 31 of the COB-ID disables the PDO, and the mapping count must be zero before
  // entries change; both must precede the mapping writes.
  bool ok = write(1, comm, 1, 0x80000000u, 4) && write(2, mapping, 0, 0, 1);
  for (std::size_t i = 0; ok && i < pdo.mappings.size(); ++i) {
    const PdoMapping & m = pdo.mappings[i];
    // The mapping word packs the index into bits 31–16, the sub-index into bits 15–8 and the bit
    // length into bits 7–0; for example, 0x6041 sub 0 with 16 bits gives 0x60410010.
    const uint32_t word = (static_cast<uint32_t>(m.od_index) << 16) |
      (static_cast<uint32_t>(m.sub_index) << 8) | static_cast<uint32_t>(m.size_bits & 0xFF);
    ok = write(3, mapping, static_cast<uint8_t>(i + 1), word, 4);
  }
  // The count is written only after every entry has been written. It is truncated to a byte, as is
  // the transmission type.
  ok = ok && write(4, mapping, 0, static_cast<uint32_t>(pdo.mappings.size() & 0xFFu), 1) &&
    write(5, comm, 2, static_cast<uint32_t>(pdo.transmission_type) & 0xFFu, 1);
  // Step 6 applies only to TPDOs with a positive timer, and the value is truncated to 16 bits:
  // 70000 ms would be written as 4464.
  if (ok && tpdo && pdo.event_timer_ms > 0) {
    ok = write(6, comm, 5, static_cast<uint32_t>(pdo.event_timer_ms) & 0xFFFFu, 2);
  }
  ok = ok && write(7, comm, 1, cob_id, 4);
  if (ok) {
    return true;
  }
  // Indexes with step - 1; on this path step is between 1 and 7.
  const PdoStep & failed = kPdoSteps[step - 1];
  // Builds text such as "PDO 0x1801 step 3 (map)", which configure_board passes to
  // run_start_failed.
  failed_step = "PDO " + comm_text + " step " + std::to_string(step) + " (" + failed.action + ")";
  const std::string id = texts::id(node_id);
  event_logger.error("node_pdo_step_failed",
    texts::node_fields(node_id).kv("pdo_index", comm_text).kv("step", step)
    .kv("action", failed.action).str(),
    "节点 " + id + " PDO " + comm_text + failed.ending_zh,
    "Node " + id + " PDO " + comm_text + failed.ending_en, true);
  return false;
}

// Writes the producer heartbeat time (0x1017) and then registers a stack-side consumer. Only a
// failed SDO write returns false; a consumer that can't be configured just logs a warning.
bool CanOpenNodeManager::configure_heartbeat(NodeHandle & node)
{
  // The configured period is narrowed to 16 bits, so values above 65535 wrap.
  const uint16_t period = static_cast<uint16_t>(config.heartbeat_period_ms);
  if (!stack.sdo_write(node.node_id, 0x1017, 0, le_bytes(period, 2))) {
    return false;
  }
  const bool consumer = stack.configure_heartbeat_consumer(
    node.node_id, std::chrono::milliseconds((3u * period) / 2u));
  // Records whether the stack consumer now supervises this node; it is false when registration
  // failed.
  set_heartbeat_owner(node, consumer);
  if (!consumer) {
    event_logger.warn("node_lely_hb_consumer_failed", texts::node_fields(node.node_id).str(),
      "lely 心跳消费者配置失败，回退到本地 check_heartbeats()。",
      "Lely heartbeat consumer config failed; falling back to local check_heartbeats().", true);
  }
  return true;
}

bool CanOpenNodeManager::configure_node(NodeHandle & node)
{
  // Queued node events are delivered when this function returns; both Started and Held count as
  // success.
  DeliverOnExit deliver(*this);
  return configure_node_undelivered(node) != StartOutcome::Failed;
}

CanOpenNodeManager::StartOutcome CanOpenNodeManager::configure_node_undelivered(NodeHandle & node)
{
  // Leaves queued events for the caller to deliver.
  return bring_up({&node}).front();
}

bool CanOpenNodeManager::configuration_current(const NodeHandle & node) const
{
  std::lock_guard<std::mutex> lock(node.state_mutex);
  // True only while a configuration is in progress, the node is not removed, and no boot-up has
  // been counted since that configuration took its snapshot.
  return node.configuring && !node.removed && node.boots == node.configuration_boots;
}

bool CanOpenNodeManager::rebooted_during_configuration(const NodeHandle & node) const
{
  std::lock_guard<std::mutex> lock(node.state_mutex);
  // Any difference between boots and the snapshot taken at the start of the current attempt means
  // the node booted up since then.
  return node.boots != node.configuration_boots;
}

// Configures a batch of nodes in up to three passes, returning outcomes in batch order. Within
// each pass every node's board is configured first, then before_start runs for each, then
// ready_to_start and the start for each. After every step the node is checked for a boot-up; a
// node that rebooted stays unsettled and is configured again in the next pass instead of being
// started on its power-on settings.
std::vector<CanOpenNodeManager::StartOutcome> CanOpenNodeManager::bring_up(
  const std::vector<NodeHandle *> & batch)
{
  // A board that keeps rebooting is left to the next rescan.
  constexpr int kAttempts = 3;
  // Defaults to Failed, so nodes that never settle, or that settle on a board failure, report
  // Failed.
  std::vector<StartOutcome> outcomes(batch.size(), StartOutcome::Failed);
  std::vector<bool> settled(batch.size(), false);
  // configuring is set for the whole batch before any SDO traffic and cleared only in the final
  // loop.
  for (NodeHandle * node : batch) {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    node->configuring = true;
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<std::size_t> configured;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (settled[i]) {
        continue;
      }
      NodeHandle & node = *batch[i];
      {
        // A boot-up from here on starts this configuration over.
        std::lock_guard<std::mutex> lock(node.state_mutex);
        // The snapshot is taken before configure_board, so a boot-up during any later step is
        // detected. reboot_pending is cleared because this attempt handles the node.
        node.reboot_pending = false;
        node.configuration_boots = node.boots;
      }
      if (attempt > 0) {
        const std::string id = texts::id(node.node_id);
        event_logger.warn("node_configuration_restarted",
          texts::node_fields(node.node_id).kv("board", node.board_name()).str(),
          "节点 " + id + " 配置期间重启，重新开始配置。",
          "Node " + id + " booted up during its configuration; configuring it over again.",
          true);
      }
      const BoardConfig * board = node.board_config();
      // configure_board reports its own failure. A node with no board config settles at once. A
      // failed configuration settles unless a boot-up caused it, in which case the node is
      // retried.
      if (board == nullptr || !configure_board(node, *board)) {
        // A board that rebooted under its configuration is configured over.
        settled[i] = board == nullptr || !rebooted_during_configuration(node);
        continue;
      }
      configured.push_back(i);
    }
    // Each input is read once its board's configuration is complete, and
    // every board of the batch is read before the first one starts.
    std::vector<std::size_t> checked;
    // Every configured node runs before_start before any node starts. Events are delivered after
    // each node so listeners see them in order.
    for (const std::size_t i : configured) {
      if (!rebooted_during_configuration(*batch[i])) {
        run_before_start(*batch[i]);
        deliver_events();
        checked.push_back(i);
      }
    }
    for (const std::size_t i : checked) {
      NodeHandle & node = *batch[i];
      if (rebooted_during_configuration(node)) {
        continue;
      }
      run_ready_to_start(node);
      deliver_events();
      if (rebooted_during_configuration(node)) {
        continue;
      }
      // Failed here means a boot-up came first or NMT Start was refused. Only the second case
      // settles the node as a failure.
      const StartOutcome outcome = start_or_hold(node);
      if (outcome == StartOutcome::Failed && rebooted_during_configuration(node)) {
        continue;   // not started: the boot-up came first
      }
      settled[i] = true;
      outcomes[i] = outcome;
      const std::string id = texts::id(node.node_id);
      if (outcome == StartOutcome::Failed) {
        event_logger.error("node_nmt_start_failed", texts::node_fields(node.node_id).str(),
          "节点 " + id + " NMT Start 失败。", "Node " + id + " NMT Start failed.", true);
        run_start_failed(node, texts::kNmtStartStep);
      } else {
        run_started(node, outcome == StartOutcome::Held);
      }
      deliver_events();
    }
    // Stops early once every node has settled; otherwise another pass runs, up to kAttempts.
    if (std::all_of(settled.begin(), settled.end(), [](bool done) {return done;})) {
      break;
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    NodeHandle & node = *batch[i];
    // Still unsettled after all passes means the node booted up during every attempt; its outcome
    // stays Failed.
    if (!settled[i]) {
      const std::string id = texts::id(node.node_id);
      event_logger.error("node_configuration_abandoned",
        texts::node_fields(node.node_id).kv("attempts", static_cast<int64_t>(kAttempts)).str(),
        "节点 " + id + " 配置期间反复重启，下次重新扫描时重试。",
        "Node " + id + " kept booting up during its configuration; retrying at the next rescan.",
        true);
      run_start_failed(node, texts::kRebootingStep);
    }
    {
      std::lock_guard<std::mutex> lock(node.state_mutex);
      node.configuring = false;
      // An identified node that failed is flagged so rescan_uninitialized picks it up through
      // reconfigure_rebooted.
      node.start_failed = outcomes[i] == StartOutcome::Failed;
      if (node.start_failed && node.is_identified()) {
        // It keeps its identity and is configured again at the next rescan.
        node.reboot_pending = true;
      }
    }
    // Only Started nodes settle here. Held nodes were already set to Emergency by start_or_hold.
    if (outcomes[i] == StartOutcome::Started) {
      settle_after_start(node, NodeState::Ready);
    }
  }
  return outcomes;
}

// Configures every PDO unless skipped, then the heartbeat. A PDO failure stops the board only when
// the complete_configuration_required hook says so; otherwise the board continues. A heartbeat
// failure always stops it, and each stopping path calls run_start_failed before returning false.
bool CanOpenNodeManager::configure_board(NodeHandle & node, const BoardConfig & board)
{
  const uint8_t node_id = node.node_id;
  const std::string id = texts::id(node_id);
  if (board.skip_pdo_config) {
    event_logger.info("node_pdo_skipped", texts::node_fields(node_id).str(),
      "节点 " + id + " 跳过 PDO 配置，使用固件默认值。",
      "Node " + id + " skip PDO config, using firmware defaults.", true);
  } else {
    // If the hook is unset, complete is false and PDO failures only warn.
    const bool complete = options.complete_configuration_required &&
      options.complete_configuration_required(node);
    for (const PdoConfig & pdo : board.pdo_configs) {
      std::string failed_step;
      if (!configure_pdo(node, pdo, failed_step)) {
        const std::string comm = texts::format_unsigned("0x%04lX", comm_index(pdo));
        if (complete) {
          // Started with a step missing, the board could send nothing of
          // what the bridge watches: it is not started, and the rescan
          // configures it again.
          event_logger.error("node_pdo_config_failed_not_started",
            texts::node_fields(node_id).kv("pdo_index", comm).str(),
            "节点 " + id + " PDO " + comm + " 配置失败，缺少配置步骤的节点不启动。",
            "Node " + id + " PDO " + comm + " config failed; the node is not started with a "
            "step missing.", true);
          run_start_failed(node, failed_step);
          return false;
        }
        event_logger.warn("node_pdo_config_failed",
          texts::node_fields(node_id).kv("pdo_index", comm).str(),
          "节点 " + id + " PDO " + comm + " 配置失败，继续。",
          "Node " + id + " PDO " + comm + " config failed, continuing.", true);
      }
    }
  }
  if (!configure_heartbeat(node)) {
    event_logger.error("node_heartbeat_config_failed", texts::node_fields(node_id).str(),
      "节点 " + id + " 心跳配置失败。", "Node " + id + " heartbeat config failed.", true);
    run_start_failed(node, texts::kHeartbeatStep);
    return false;
  }
  return true;
}

// Decides between NMT Start and holding the node, under stop_gate_mutex so the decision cannot
// interleave with a robot stop. It returns Failed on a boot-up since the snapshot or on a refused
// Start, Started after a sent Start, and Held when robot_stop is set.
CanOpenNodeManager::StartOutcome CanOpenNodeManager::start_or_hold(NodeHandle & node)
{
  const uint8_t node_id = node.node_id;
  {
    std::lock_guard<std::mutex> gate(stop_gate_mutex);
    // The boot-up is checked under the gate so no Start goes out to a node that has just reset.
    if (rebooted_during_configuration(node)) {
      // Booted up since its configuration began: it runs on its power-on
      // settings and is configured over again, neither started nor held.
      return StartOutcome::Failed;
    }
    if (!robot_stop) {
      if (!stack.command(node_id, NmtCommand::Start)) {
        return StartOutcome::Failed;
      }
      // start_sent_ns records when the Start was sent; finish_identified copies it to an
      // already-listed record.
      const int64_t now_ns = now();
      std::lock_guard<std::mutex> lock(node.state_mutex);
      node.start_held = false;
      node.start_sent_ns = now_ns;
      return StartOutcome::Started;
    }
    // Under the gate: the robot's recover either comes later and finds the
    // node Emergency and held, or came before and the node is started.
    stack.send_nmt(NmtCommand::EmergencyStop, node_id);
    // The node goes to Emergency with state_mutex held, which is what change_state_locked expects.
    const int64_t now_ns = now();
    std::lock_guard<std::mutex> lock(node.state_mutex);
    node.start_held = true;
    node.estop_resent_ns = now_ns;
    change_state_locked(node, NodeState::Emergency, now_ns);
  }
  const std::string id = texts::id(node_id);
  event_logger.warn("node_start_held_estop", texts::node_fields(node_id).str(),
    "机器人急停生效中，节点 " + id + " 不启动，发送 NMT 0x10 保持急停。",
    "Robot emergency stop in force; node " + id + " not started, NMT 0x10 sent to hold it.", true);
  return StartOutcome::Held;
}

// The hook runs before any lock is taken. Locks are then taken as stop_gate_mutex before
// state_mutex, the same order start_or_hold uses. A node already in Emergency is left there unless
// a stop is active.
void CanOpenNodeManager::settle_after_start(NodeHandle & node, NodeState started)
{
  if (options.before_start_settled) {
    options.before_start_settled(node.node_id);
  }
  const int64_t now_ns = now();
  std::lock_guard<std::mutex> gate(stop_gate_mutex);
  std::lock_guard<std::mutex> lock(node.state_mutex);
  if (node.reboot_pending) {
    return;   // booted again since its start: the rescan configures it again
  }
  if (robot_stop) {
    // The stop's 0x10 went out after the Start: the node is held.
    change_state_locked(node, NodeState::Emergency, now_ns);
  } else if (node.state != NodeState::Emergency) {
    change_state_locked(node, started, now_ns);
  }
}

// Handles the result of the lifecycle boot. It ignores unknown nodes and nodes with an active OTA
// session. A failed boot drops heartbeat ownership, reports the failure, clears the board name,
// marks the node Error and deconfigures it in the stack. A successful boot goes on to the start.
void CanOpenNodeManager::on_nmt_boot(uint8_t node_id, lely::canopen::NmtState state,
  char error_status, const std::string & description)
{
  DeliverOnExit deliver(*this);
  NodeHandlePtr node = get_node(node_id);
  if (!node || is_ota_session_active(node_id)) {
    return;
  }
  const std::string id = texts::id(node_id);
  const int64_t nmt_state = static_cast<int64_t>(state);
  // Besides 0, error status 'L' is also accepted as a successful boot.
  if (error_status != 0 && error_status != 'L') {
    event_logger.error("node_boot_failed",
      texts::node_fields(node_id)
      .kv("es", texts::format_unsigned("0x%02lX", static_cast<unsigned char>(error_status)))
      .kv("what", description).str(),
      "节点 " + id + " NMT boot 失败，标记为 Error。",
      "Node " + id + " NMT boot failed, marking Error.", true);
    set_heartbeat_owner(*node, false);
    run_start_failed(*node, texts::kNmtBootStep);
    node->set_board_name("");
    change_state(*node, NodeState::Error);
    stack.deconfig_node(node_id);
    return;
  }
  node->error_since_ns = 0;
  {
    // The boot itself resets the node: its boot-ups so far belong to it.
    std::lock_guard<std::mutex> lock(node->state_mutex);
    // Brings the snapshot up to date so start_or_hold does not reject the node for boot-ups
    // counted before this boot.
    node->configuration_boots = node->boots;
  }
  // Only a boot that succeeded makes the node ready to start.
  run_ready_to_start(*node);
  const StartOutcome outcome = start_or_hold(*node);
  if (outcome == StartOutcome::Failed) {
    event_logger.error("node_nmt_start_failed_after_boot",
      texts::node_fields(node_id).kv("state", nmt_state).str(),
      "节点 " + id + " boot 后 NMT Start 失败。", "Node " + id + " NMT Start failed after boot.",
      true);
    run_start_failed(*node, texts::kNmtStartStep);
  } else {
    run_started(*node, outcome == StartOutcome::Held);
  }
  // Held nodes already went to Emergency in start_or_hold. Started and Failed outcomes both go
  // through settle_after_start.
  if (outcome != StartOutcome::Held) {
    settle_after_start(*node, NodeState::Working);
  }
  event_logger.info("node_boot_completed", texts::node_fields(node_id).kv("state", nmt_state).str(),
    "节点 " + id + " NMT boot 完成，节点就绪。", "Node " + id + " NMT boot completed, node ready.",
    true);
}

}  // namespace velmarin_can_bridge
