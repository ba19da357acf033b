// Node manager: discovery, identification over SDO and matching to a board
// configuration.
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include <rclcpp/logging.hpp>

#include "node_manager_texts.hpp"

namespace velmarin_can_bridge
{

namespace
{

// Reads the first four bytes as little-endian; callers check size >= 4 first. {0x92, 0x01, 0x02,
// 0x00} gives 0x00020192.
uint32_t little_endian_u32(const std::vector<uint8_t> & bytes)
{
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

/// Sleeps on the calling thread; a sleep cut short by a signal resumes.
void sleep_ms(int32_t ms)
{
  // 1500 ms becomes 1 s plus 500000000 ns; after an EINTR the loop resumes with the time that was
  // left.
  timespec request{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

/// A name the manufacturer path accepts: two bytes at least, the first eight
/// printable ASCII.
bool printable_board_name(const std::string & name)
{
  // "AB" passes and "A" fails; bytes after the eighth are not checked.
  if (name.size() < 2) {
    return false;
  }
  const std::size_t checked = name.size() < 8 ? name.size() : 8;
  for (std::size_t i = 0; i < checked; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

const char * stage_name(uint8_t program_mode)
{
  return program_mode_name(program_mode);
}

// Common log fields describing the identity read from a node.
logging::Fields identity_fields(const NodeHardwareInfo & info)
{
  logging::Fields fields = texts::node_fields(info.node_id);
  fields.kv("board", info.board_name).kv("hw", info.hw_version).kv("fw", info.fw_version)
  .kv("stage", stage_name(info.program_mode))
  .kv("devices", static_cast<int64_t>(info.device_count));
  return fields;
}

}  // namespace

// Waits out the discovery window, collects the nodes that are online, and brings up all ordinary
// nodes as one batch through init_nodes. If lifecycle is enabled, it then boots each configured
// slave one at a time. Returns the nodes that came out started, held or booting.
std::vector<NodeHandlePtr> CanOpenNodeManager::discover_and_init()
{
  DeliverOnExit deliver(*this);
  const int32_t window_ms = config.discovery_window_ms;
  event_logger.info("node_discovery_start",
    logging::Fields().kv("window_ms", static_cast<int64_t>(window_ms)).str(),
    "开始节点发现。", "Starting node discovery.", true);
  // A window of zero or less skips the wait.
  if (window_ms > 0) {
    sleep_ms(window_ms);
  }
  const std::vector<uint8_t> online = collect_online_nodes();
  const std::string count = std::to_string(online.size());
  event_logger.info("node_discovery_done",
    logging::Fields().kv("count", static_cast<uint64_t>(online.size())).str(),
    "节点发现完成，共 " + count + " 个节点。",
    "Node discovery complete, " + count + " node(s) online.", true);

  // Every ordinary node is identified and checked before the first starts:
  // an emergency input pressed on one board holds all of them.
  std::vector<uint8_t> ordinary;
  for (const uint8_t node_id : online) {
    if (!is_lifecycle_node(node_id)) {
      ordinary.push_back(node_id);
    }
  }
  std::vector<NodeHandlePtr> ready = init_nodes(ordinary, {});
  if (config.nmt_lifecycle_enabled) {
    for (const int64_t value : config.nmt_slave_nodes) {
      // Ids outside 1–127, the CANopen node-id range, are skipped.
      if (value < 1 || value > 127) {
        continue;
      }
      // Events are delivered after each lifecycle node so its log and state changes go out before
      // the next one starts.
      if (NodeHandlePtr node = init_single_node_undelivered(static_cast<uint8_t>(value))) {
        ready.push_back(std::move(node));
      }
      deliver_events();
    }
  }
  return ready;
}

// The node list is scanned under nodes_mutex, but SDO work happens only after the lock is
// released. Rebooted identified nodes are reconfigured one by one. Unidentified nodes are filtered
// for held duplicates and then brought up as one batch.
std::vector<NodeHandlePtr> CanOpenNodeManager::rescan_uninitialized()
{
  DeliverOnExit deliver(*this);
  const int64_t now_ns = now();
  std::vector<uint8_t> ids;
  std::vector<uint8_t> rebooted;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex);
    for (const NodeHandlePtr & node : nodes) {
      if (is_ota_session_active(node->node_id)) {
        continue;
      }
      if (is_ignored_node(node->node_id)) {
        log_ignored_node_once(node->node_id);
        continue;
      }
      if (node->is_identified()) {
        std::lock_guard<std::mutex> state_lock(node->state_mutex);
        if (node->reboot_pending) {
          rebooted.push_back(node->node_id);
        }
        continue;
      }
      const int64_t first_seen = node->first_seen_ns;
      // A node first seen 0.5 s ago is left for a later rescan; a first-seen time of zero or less
      // counts as old enough.
      if (first_seen <= 0 || now_ns - first_seen > 999999999) {
        ids.push_back(node->node_id);
      }
    }
  }
  std::vector<NodeHandlePtr> ready;
  for (const uint8_t node_id : rebooted) {
    if (NodeHandlePtr first = reconfigure_rebooted(node_id)) {
      ready.push_back(std::move(first));
    }
    deliver_events();
  }
  ids.erase(std::remove_if(ids.begin(), ids.end(),
    [this](uint8_t node_id) {return still_held_duplicate(node_id);}), ids.end());
  // announce logs each node before it is identified.
  std::vector<NodeHandlePtr> found = init_nodes(ids, [this](uint8_t node_id) {
        const std::string id = texts::id(node_id);
        event_logger.info("node_rescan_init", texts::node_fields(node_id).str(),
          "重新扫描发现未初始化节点 " + id + "，开始初始化。",
          "Rescan found uninitialized node " + id + ", initializing...", true);
      });
  ready.insert(ready.end(), found.begin(), found.end());
  return ready;
}

// Identifies each id, sorts the results into ordinary and lifecycle nodes, and drops any that
// failed. Ordinary nodes go through one bring_up, so they are all checked before any starts.
// Lifecycle nodes are booted afterwards.
std::vector<NodeHandlePtr> CanOpenNodeManager::init_nodes(
  const std::vector<uint8_t> & ids, const std::function<void(uint8_t)> & announce)
{
  std::vector<IdentifiedNode> ordinary;
  std::vector<IdentifiedNode> lifecycle;
  for (const uint8_t node_id : ids) {
    if (announce) {
      announce(node_id);
    }
    IdentifiedNode node = identify_node(node_id);
    deliver_events();
    if (node.node) {
      (node.lifecycle ? lifecycle : ordinary).push_back(std::move(node));
    }
  }
  std::vector<NodeHandle *> batch;
  for (const IdentifiedNode & node : ordinary) {
    batch.push_back(node.node.get());
  }
  // outcomes[i] belongs to ordinary[i], because batch was filled in the same order.
  const std::vector<StartOutcome> outcomes = bring_up(batch);
  std::vector<NodeHandlePtr> ready;
  for (std::size_t i = 0; i < ordinary.size(); ++i) {
    if (NodeHandlePtr started = finish_identified(std::move(ordinary[i]), outcomes[i])) {
      ready.push_back(std::move(started));
    }
    deliver_events();
  }
  for (IdentifiedNode & node : lifecycle) {
    if (NodeHandlePtr booting = boot_identified(std::move(node))) {
      ready.push_back(std::move(booting));
    }
    deliver_events();
  }
  return ready;
}

void CanOpenNodeManager::run_before_start(NodeHandle & node)
{
  if (options.before_start) {
    options.before_start(node);
  }
}

void CanOpenNodeManager::run_ready_to_start(NodeHandle & node)
{
  if (options.ready_to_start) {
    options.ready_to_start(node);
  }
}

void CanOpenNodeManager::run_started(NodeHandle & node, bool held)
{
  if (options.started) {
    options.started(node, held);
  }
}

// The step is stored before the hook runs so the hook can read start_failure.
void CanOpenNodeManager::run_start_failed(NodeHandle & node, const std::string & step)
{
  {
    std::lock_guard<std::mutex> lock(node.state_mutex);
    node.start_failure = step;
  }
  if (options.start_failed) {
    options.start_failed(node);
  }
}

NodeHandlePtr CanOpenNodeManager::init_single_node(uint8_t node_id)
{
  DeliverOnExit deliver(*this);
  return init_single_node_undelivered(node_id);
}

// Tries the standard device_type first, then the legacy device_type_map, then the firmware
// board_name. A device_type of 0 skips straight to the board name. No match logs an error and
// returns nullptr.
const BoardConfig * CanOpenNodeManager::match_board_config(
  uint8_t node_id, const NodeHardwareInfo & info)
{
  const uint32_t dt = info.device_type;
  const std::string dt_text = texts::format_unsigned("0x%08lX", dt);
  const std::string id = texts::id(node_id);
  if (dt != 0) {
    if (const BoardConfig * board = config.get_board_config_by_device_type(dt)) {
      event_logger.info("node_identity_std",
        texts::node_fields(node_id).kv("device_type", dt_text).kv("board", board->board_name)
        .str(),
        "节点 " + id + " 通过标准设备类型(" + dt_text + ")识别为 " + board->board_name + "。",
        "Node " + id + " matched by standard device_type (" + dt_text + "), identified as " +
        board->board_name + ".", true);
      return board;
    }
    const auto legacy = config.device_type_map.find(dt);
    if (legacy != config.device_type_map.end()) {
      if (const BoardConfig * board = config.get_board_config_by_name(legacy->second)) {
        event_logger.warn("node_identity_legacy",
          texts::node_fields(node_id).kv("device_type", dt_text).kv("board", board->board_name)
          .str(),
          "节点 " + id + " 通过旧设备类型表(" + dt_text + ")识别为 " + board->board_name + "。",
          "Node " + id + " matched via legacy device_type_map (" + dt_text +
          "), identified as " + board->board_name + ".", true);
        return board;
      }
    }
  }
  if (const BoardConfig * board = config.get_board_config_by_name(info.board_name)) {
    event_logger.warn("node_identity_board_name_fallback",
      texts::node_fields(node_id).kv("board", info.board_name).str(),
      "节点 " + id + " 无标准 device_type 匹配，按 board_name 识别（旧路径，建议声明 device_type）。",
      "Node " + id + " has no standard device_type match; identified by board_name (legacy, "
      "consider declaring device_type).", true);
    return board;
  }
  event_logger.error("node_no_board_config",
    texts::node_fields(node_id).kv("board", info.board_name).kv("identity", info.board_name)
    .str(),
    "节点 " + id + " 缺少板卡配置，跳过。", "Node " + id + " has no board config, skipping.",
    true);
  return nullptr;
}

// A lifecycle node is booted; an ordinary node goes through a one-node bring_up.
NodeHandlePtr CanOpenNodeManager::init_single_node_undelivered(uint8_t node_id)
{
  IdentifiedNode node = identify_node(node_id);
  if (!node.node) {
    return nullptr;
  }
  if (node.lifecycle) {
    return boot_identified(std::move(node));
  }
  const StartOutcome outcome = bring_up({node.node.get()}).front();
  return finish_identified(std::move(node), outcome);
}

// Returns an empty IdentifiedNode when the node is ignored, a lifecycle driver is already active,
// the identity read fails, no board matches, or the node is held as a duplicate. It reuses the
// listed record if there is one, otherwise it makes a new unlisted record.
CanOpenNodeManager::IdentifiedNode CanOpenNodeManager::identify_node(uint8_t node_id)
{
  if (is_ignored_node(node_id)) {
    log_ignored_node_once(node_id);
    return {};
  }
  const std::string id = texts::id(node_id);
  NodeHandlePtr node = get_node(node_id);
  bool in_list = node != nullptr;
  if (!node) {
    node = std::make_shared<NodeHandle>(node_id);
  }
  const bool lifecycle = is_lifecycle_node(node_id);
  if (lifecycle) {
    if (stack.has_nmt_driver(node_id)) {
      RCLCPP_DEBUG(rclcpp::get_logger("CanOpenNodeManager"),
        "Node %d: NMT lifecycle driver active or deconfiguring, deferring initialization.",
        node_id);
      return {};
    }
    if (!in_list) {
      // The boot result looks the record up, so it is listed before the scan.
      node = append_or_existing(node);
      in_list = true;
    }
  }

  NodeHardwareInfo info;
  if (!scan_hardware_info(node_id, info)) {
    event_logger.error("node_identity_read_failed", texts::node_fields(node_id).str(),
      "读取节点 " + id + " 的板卡身份信息失败，本次跳过，稍后重试。",
      "Node " + id + " identity SDO scan failed; skipping, will retry later.", true);
    return {};
  }
  // Keeps the firmware's own values, because board_name is replaced below by the matched identity.
  const std::string fw_board = info.board_name;
  const std::string fw_hw = info.hw_version;

  const BoardConfig * board = match_board_config(node_id, info);
  if (board == nullptr) {
    // Without a match, the record keeps the hardware info but an empty board name.
    info.board_name.clear();
    node->set_hardware_info(std::move(info));
    return {};
  }
  if (held_as_duplicate(node_id, *board)) {
    return {};
  }
  if (fw_board != board->board_name) {
    event_logger.warn("node_firmware_identity_mismatch",
      texts::node_fields(node_id).kv("fw_board", fw_board).kv("identity", board->board_name)
      .str(),
      "固件 board_name 与标准身份不一致，固件可能过旧，建议 OTA。",
      "Firmware board_name differs from identity mapping; firmware may be outdated, OTA "
      "recommended.", true);
  }
  // The firmware values are stored only if the scan did not already fill them.
  if (info.fw_board_name.empty()) {
    info.fw_board_name = fw_board;
    info.fw_hw_version = fw_hw;
  }
  info.board_name = board->board_name;
  node->set_identity(std::move(info), board);
  return {std::move(node), in_list, lifecycle};
}

// Runs before_start, takes heartbeat ownership and starts the lifecycle boot; on success the
// result arrives later in on_nmt_boot. On failure it restores the absence clock, drops ownership,
// reports the failure, clears the board name and marks the node Error.
NodeHandlePtr CanOpenNodeManager::boot_identified(IdentifiedNode identified)
{
  NodeHandlePtr node = std::move(identified.node);
  const uint8_t node_id = node->node_id;
  const std::string id = texts::id(node_id);
  run_before_start(*node);
  set_heartbeat_owner(*node, true);
  // The boot result may reach on_nmt_boot on the event loop before
  // boot_node returns here: the absence clock is cleared first, so that a
  // failure reported meanwhile keeps the time it set.
  const int64_t error_since = node->error_since_ns.exchange(0);
  if (stack.boot_node(node_id)) {
    event_logger.info("node_boot_started", texts::node_fields(node_id).str(),
      "节点 " + id + " NMT boot 生命周期已启动。", "Node " + id + " NMT boot lifecycle started.",
      true);
    return node;
  }
  node->error_since_ns = error_since;
  set_heartbeat_owner(*node, false);
  run_start_failed(*node, texts::kNmtBootStep);
  node->set_board_name("");
  event_logger.error("node_boot_start_failed", texts::node_fields(node_id).str(),
    "节点 " + id + " NMT boot 生命周期启动失败，标记为 Error。",
    "Node " + id + " NMT boot lifecycle start failed, marking Error.", true);
  change_state(*node, NodeState::Error);
  return nullptr;
}

// On success it lists the node, or folds it into a record listed meanwhile, and marks it handed
// out. A Started node settles to Working; a Held node goes to Emergency. On failure it clears the
// board name only for an unlisted record, then marks the node Error.
NodeHandlePtr CanOpenNodeManager::finish_identified(IdentifiedNode identified, StartOutcome outcome)
{
  NodeHandlePtr node = std::move(identified.node);
  const uint8_t node_id = node->node_id;
  const std::string id = texts::id(node_id);
  if (outcome != StartOutcome::Failed) {
    if (!identified.in_list) {
      // A heartbeat or boot-up may have listed the node meanwhile: that
      // record takes the identity and supervision set up here.
      NodeHandlePtr listed = append_or_existing(node);
      if (listed != node) {
        listed->set_identity(node->hardware_info(), node->board_config());
        copy_heartbeat_owner(*node, *listed);
        int64_t start_sent_ns = 0;
        {
          std::lock_guard<std::mutex> lock(node->state_mutex);
          // Each record's mutex is locked separately, never both at once.
          start_sent_ns = node->start_sent_ns;
        }
        {
          std::lock_guard<std::mutex> lock(listed->state_mutex);
          listed->start_sent_ns = start_sent_ns;
        }
        node = std::move(listed);
        // The configuration reported the states of the record made here; the
        // node's state is the listed record's, reported after them.
        std::lock_guard<std::mutex> lock(node->state_mutex);
        if (!node->removed) {
          queue_event(node_id, NodeEvent::StateChanged, node->state);
        }
      }
    }
    node->error_since_ns = 0;
    {
      std::lock_guard<std::mutex> lock(node->state_mutex);
      node->handed_out = true;
    }
    if (outcome == StartOutcome::Started) {
      // Listed by now: a stop from here on finds it, one before is seen here.
      settle_after_start(*node, NodeState::Working);
    } else {
      // Held by the robot-wide stop: onboarded, but Emergency until the
      // robot's recover starts it.
      const int64_t now_ns = now();
      std::lock_guard<std::mutex> lock(node->state_mutex);
      node->start_held = true;
      change_state_locked(*node, NodeState::Emergency, now_ns);
    }
    return node;
  }
  event_logger.error("node_config_failed", texts::node_fields(node_id).str(),
    "节点 " + id + " 配置失败，跳过。", "Node " + id + " configuration failed, skipping.", true);
  if (!identified.in_list) {
    node->set_board_name("");
  }
  // A listed node keeps its identity (it is named in the boards' status)
  // and is configured again at the next rescan.
  change_state(*node, NodeState::Error);
  return nullptr;
}

// Reads an SDO entry and cuts it at the first NUL: {'A', 'B', 0, 'x'} gives "AB". An empty reply
// or a failed read returns false.
bool CanOpenNodeManager::read_string_entry(
  uint8_t node_id, const OdEntry & entry, std::string & out)
{
  std::vector<uint8_t> bytes;
  if (!stack.sdo_read(node_id, entry.index, entry.sub_index, bytes) || bytes.empty()) {
    return false;
  }
  std::size_t length = 0;
  while (length < bytes.size() && bytes[length] != 0) {
    ++length;
  }
  out.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  return true;
}

// Uses the manufacturer OD when its board name reads as printable text, and falls back to the
// standard identity otherwise. On the manufacturer path, the hardware and firmware versions, the
// device count and every device name are required, while device_type and program mode are
// optional. out is assigned only on success.
bool CanOpenNodeManager::scan_hardware_info(uint8_t node_id, NodeHardwareInfo & out)
{
  NodeHardwareInfo info;
  info.node_id = node_id;
  const std::string id = texts::id(node_id);

  std::string name;
  const bool name_read = read_string_entry(node_id, config.od_board_name, name);
  if (!name_read || !printable_board_name(name)) {
    if (scan_standard_identity(node_id, info)) {
      event_logger.info("node_identity_std_ok", identity_fields(info).str(),
        "节点 " + id + " 标准身份读取成功。", "Node " + id + " identity read from standard identity.",
        true);
      out = std::move(info);
      return true;
    }
    event_logger.warn("node_identity_fallback_failed", texts::node_fields(node_id).str(),
      "制造商 OD 返回非字符串，标准身份回退也失败。",
      "Manufacturer OD returned non-string data, and standard identity fallback also failed.",
      true);
    return false;
  }

  info.board_name = name;
  std::vector<uint8_t> bytes;
  // A missing device_type leaves the field unset, and match_board_config then relies on the board
  // name.
  if (stack.sdo_read(node_id, 0x1000, 0, bytes) && bytes.size() >= 4) {
    info.device_type = little_endian_u32(bytes);
  } else {
    event_logger.warn("node_device_type_unavailable", texts::node_fields(node_id).str(),
      "节点 " + id + " 读不到 0x1000 device_type，回退到 board_name 识别。",
      "Node " + id + " 0x1000 device_type unavailable; falling back to board_name identity.",
      true);
  }
  if (!read_string_entry(node_id, config.od_hw_version, info.hw_version) ||
    !read_string_entry(node_id, config.od_fw_version, info.fw_version))
  {
    return false;
  }
  bytes.clear();
  if (stack.sdo_read(node_id, config.od_program_mode.index, config.od_program_mode.sub_index,
    bytes) && !bytes.empty())
  {
    info.program_mode = bytes[0];
  }
  bytes.clear();
  if (!stack.sdo_read(node_id, config.od_device_count.index, config.od_device_count.sub_index,
    bytes) || bytes.empty())
  {
    return false;
  }
  info.device_count = bytes[0];
  // Device names sit at consecutive sub-indices from the base: base sub 1 with a count of 3 reads
  // subs 1, 2 and 3.
  for (unsigned i = 0; i < info.device_count; ++i) {
    const OdEntry entry{config.od_device_list_base.index,
      static_cast<uint8_t>(config.od_device_list_base.sub_index + i)};
    std::string device;
    if (!read_string_entry(node_id, entry, device)) {
      return false;
    }
    info.device_names.push_back(std::move(device));
  }
  event_logger.info("node_identity_mfr_od", identity_fields(info).str(),
    "节点 " + id + " 制造商 OD 身份读取成功。", "Node " + id + " identity read from manufacturer OD.",
    true);
  out = std::move(info);
  return true;
}

// Requires 0x1000 and a board config matching that device_type. Identity subs 1–3 of 0x1018 are
// read when available. Version strings are built from those numbers and device_count is set to 0.
bool CanOpenNodeManager::scan_standard_identity(uint8_t node_id, NodeHardwareInfo & info)
{
  std::vector<uint8_t> bytes;
  if (!stack.sdo_read(node_id, 0x1000, 0, bytes) || bytes.size() < 4) {
    return false;
  }
  info.device_type = little_endian_u32(bytes);
  uint32_t * const identity[] = {&info.vendor_id, &info.product_code, &info.revision_number};
  for (uint8_t sub = 1; sub <= 3; ++sub) {
    bytes.clear();
    if (stack.sdo_read(node_id, 0x1018, sub, bytes) && bytes.size() >= 4) {
      *identity[sub - 1] = little_endian_u32(bytes);
    }
  }
  const BoardConfig * board = config.get_board_config_by_device_type(info.device_type);
  if (board == nullptr) {
    const auto legacy = config.device_type_map.find(info.device_type);
    if (legacy != config.device_type_map.end()) {
      board = config.get_board_config_by_name(legacy->second);
    }
  }
  if (board == nullptr) {
    event_logger.warn("node_unknown_device_type",
      texts::node_fields(node_id)
      .kv("device_type", texts::format_unsigned("0x%08lX", info.device_type)).str(),
      "未知 device_type，未在板卡配置或 device_type_map 声明。",
      "Unknown device_type, not declared in board config or device_type_map.", true);
    return false;
  }
  info.board_name = board->board_name;
  bytes.clear();
  if (stack.sdo_read(node_id, config.od_program_mode.index, config.od_program_mode.sub_index,
    bytes) && !bytes.empty())
  {
    info.program_mode = bytes[0];
  }
  const uint32_t revision = info.revision_number;
  // Revision 0x01020003 gives hw_version "1.2.3": the top byte, the next byte, then the low 16
  // bits.
  info.hw_version = std::to_string(revision >> 24) + "." +
    std::to_string((revision >> 16) & 0xFFu) + "." + std::to_string(revision & 0xFFFFu);
  // The firmware version is the vendor and product codes in eight hex digits each, joined by an
  // underscore.
  info.fw_version = texts::format_unsigned("%08lX", info.vendor_id) + "_" +
    texts::format_unsigned("%08lX", info.product_code);
  info.device_count = 0;
  return true;
}

}  // namespace velmarin_can_bridge
