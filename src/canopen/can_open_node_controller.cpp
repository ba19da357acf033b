// CanOpenNodeController: construction, the operate entry, RPDO shadows and
// TPDO decoding. The executors of the operation kinds live in
// can_open_node_controller_ops.cpp.
#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "hex_text.hpp"

namespace velmarin_can_bridge
{
namespace
{

// Only the exact string "RPDO" counts as a receive PDO; a config spelled any other way is treated
// as not being one.
bool is_rpdo(const PdoConfig & pdo) {return pdo.direction == "RPDO";}

/// Name of the field a TPDO mapping fills in a record.
std::string field_key(const PdoMapping & m)
{
  // An unnamed mapping is keyed by its index in decimal, so a mapping of 0x6041 with no field_name
  // fills "od_24641". Two unnamed mappings of the same index in one TPDO therefore share a key.
  return m.field_name.empty() ? "od_" + std::to_string(m.od_index) : m.field_name;
}

bool maps_index(const PdoConfig & pdo, uint16_t index)
{
  // Only the index is compared, so any sub-index of that index counts as mapped.
  return std::any_of(
    pdo.mappings.begin(), pdo.mappings.end(),
    [index](const PdoMapping & m) {return m.od_index == index;});
}

/// Number of the first RPDO (in configuration order) that maps the index.
uint8_t first_rpdo_mapping(const std::vector<PdoConfig> & pdos, uint16_t index)
{
  // Returns on the first hit in configuration order, so when several RPDOs map the index, the
  // earliest listed one wins.
  for (const PdoConfig & pdo : pdos) {
    if (is_rpdo(pdo) && maps_index(pdo, index)) {
      return pdo.pdo_index;
    }
  }
  // 0 doubles as "not found", so an RPDO configured with number 0 can't be told apart from no
  // match. Every caller treats 0 as "no RPDO".
  return 0;
}

/// "pdo:<n>" of the RPDO mapping the operation's index; `fallback` when none
/// does or its number is 0.
std::string rpdo_key_by_index(
  const OperationConfig & op, const std::vector<PdoConfig> * pdos, const std::string & fallback)
{
  // A null config list behaves like a list where nothing maps the index, and the fallback is
  // returned.
  const uint8_t n = pdos != nullptr ? first_rpdo_mapping(*pdos, op.od_index) : 0;
  return n != 0 ? "pdo:" + std::to_string(n) : fallback;
}

bool kind_is_one_of(const std::string & kind, std::initializer_list<const char *> kinds)
{
  // Kinds are compared as whole strings; there is no prefix or case-insensitive match.
  return std::any_of(kinds.begin(), kinds.end(), [&kind](const char * k) {return kind == k;});
}

}  // namespace

// Returns the name of the bus resource the operation is serialised on. operate prefixes it with
// the board name. An explicit resource_key always wins; otherwise the kind picks a "pdo:<n>",
// "sdo:<index>" or "admin" key. Kinds not listed get an empty key, and operate then takes no lock
// for them.
std::string resolve_resource_key(
  const OperationConfig & op, uint16_t od_base, const std::vector<PdoConfig> * pdo_configs)
{
  if (!op.resource_key.empty()) {
    return op.resource_key;
  }
  const std::string & kind = op.kind;
  // The SDO key uses the decimal index and ignores the sub-index: od_index 0x2000 gives
  // "sdo:8192", and every sub-index of that entry shares one lock.
  const std::string sdo_key = "sdo:" + std::to_string(op.od_index);
  // Kinds that patch an RPDO lock the RPDO itself. An explicit pdo_index wins, then the first RPDO
  // mapping od_index, and finally "pdo:1".
  if (kind_is_one_of(kind, {"pdo_write", "pdo_patch", "bit_patch", "pdo_bit_patch", "led_write"})) {
    if (op.pdo_index != 0) {
      return "pdo:" + std::to_string(op.pdo_index);
    }
    return rpdo_key_by_index(op, pdo_configs, "pdo:1");
  }
  // Pure SDO kinds lock per object index, so operations on different indexes can run side by side.
  if (kind_is_one_of(kind, {"sdo_write", "sdo_read", "read_multi", "od_io_read"})) {
    return sdo_key;
  }
  // For the drive kinds, od_base is the device's controlword index. When no pdo_index is given,
  // the first RPDO that has any mapping on the same 256-entry page is used, judged by the high
  // byte. For example, od_base 0x6040 and a mapping of 0x607A both sit on page 0x60.
  if (kind_is_one_of(kind, {"ci402_enable", "ci402_disable", "ci402_quick_stop", "ci402_set_mode",
      "ci402_ramp", "ci402_set_target", "claw_action"}))
  {
    if (op.pdo_index != 0) {
      return "pdo:" + std::to_string(op.pdo_index);
    }
    if (pdo_configs != nullptr) {
      for (const PdoConfig & pdo : *pdo_configs) {
        const bool same_page = std::any_of(
          pdo.mappings.begin(), pdo.mappings.end(),
          [od_base](const PdoMapping & m) {return (m.od_index >> 8) == (od_base >> 8);});
        if (is_rpdo(pdo) && same_page) {
          return "pdo:" + std::to_string(pdo.pdo_index);
        }
      }
    }
    // With no RPDO on that page the key falls back to the controlword's SDO key, not to the
    // operation's own od_index.
    return "sdo:" + std::to_string(od_base);
  }
  if (kind == "pump_duty") {
    // pump_duty takes its RPDO number from rpdo_pdo_index, the same field its executor sends on,
    // rather than from pdo_index.
    if (op.rpdo_pdo_index != 0) {
      return "pdo:" + std::to_string(op.rpdo_pdo_index);
    }
    return rpdo_key_by_index(op, pdo_configs, sdo_key);
  }
  if (kind == "auto_write") {
    if (op.pdo_index != 0) {
      return "pdo:" + std::to_string(op.pdo_index);
    }
    return rpdo_key_by_index(op, pdo_configs, sdo_key);
  }
  if (kind == "od_io_write") {
    // Without a pdo_index, every od_io_write on the board shares the single "admin" key, because
    // its target index is only known from the payload.
    return op.pdo_index != 0 ? "pdo:" + std::to_string(op.pdo_index) : "admin";
  }
  // An empty key tells operate to run the operation without any resource lock.
  return {};
}

// Finds the device whose 0x800-entry window [od_base, od_base + 0x7FF] contains the index. When
// windows overlap, the highest base wins. With bases 0x6000 and 0x6080, index 0x6100 maps to the
// 0x6080 device; index 0x6900 maps to neither. Returns an empty string when no window matches.
std::string device_for_od(const BoardConfig & board, uint16_t index)
{
  const std::string * best = nullptr;
  uint16_t best_base = 0;
  for (const auto & [name, entry] : board.device_od_map) {
    // The base is widened to 32 bits so that base + 0x7FF can't wrap for bases near 0xFFFF.
    const uint32_t base = entry.od_base;
    // The >= comparison means that on equal bases the device met later in map iteration order
    // wins.
    if (base <= index && index <= base + 0x7FFu && (best == nullptr || entry.od_base >= best_base)) {
      best = &name;
      best_base = entry.od_base;
    }
  }
  return best != nullptr ? *best : std::string();
}

const PdoMapping * find_tpdo_field(
  const BoardConfig & board, const std::string & device, const std::string & field,
  std::string * record_device_out)
{
  // Searches TPDOs in configuration order. A TPDO belongs to the device of its first mapping that
  // resolves to one. An empty device argument searches every TPDO; otherwise a TPDO of another
  // device, or of no device, is skipped.
  for (const PdoConfig & pdo : board.pdo_configs) {
    if (pdo.direction != "TPDO") {
      continue;
    }
    std::string record_device;
    for (const PdoMapping & m : pdo.mappings) {
      record_device = device_for_od(board, m.od_index);
      if (!record_device.empty()) {
        break;
      }
    }
    if (!device.empty() && record_device != device) {
      continue;
    }
    for (const PdoMapping & m : pdo.mappings) {
      // Matching uses field_key, so an unnamed mapping is found by its "od_<decimal index>" name.
      if (field_key(m) == field) {
        if (record_device_out != nullptr) {
          *record_device_out = record_device;
        }
        return &m;
      }
    }
  }
  return nullptr;
}

// Decodes a received TPDO into a record of named integers. Its mappings are packed back to back in
// configuration order, each size_bits / 8 bytes wide. An unknown PDO number still yields a record
// with board name and timestamp but no fields. Decoding stops at the first mapping that no longer
// fits in the received bytes.
DeviceData decode_tpdo(const BoardConfig & board, uint8_t pdo, const CanFrame & frame)
{
  DeviceData data;
  data.board_name = board.board_name;
  data.timestamp_ns = steady_now_ns();

  const auto layout = std::find_if(
    board.pdo_configs.begin(), board.pdo_configs.end(),
    [pdo](const PdoConfig & p) {return p.direction == "TPDO" && p.pdo_index == pdo;});
  if (layout == board.pdo_configs.end()) {
    return data;
  }
  // A frame never carries more than 8 bytes, whatever its length field says.
  const std::size_t available = std::min<std::size_t>(frame.len, sizeof(frame.data));
  std::size_t offset = 0;
  for (const PdoMapping & m : layout->mappings) {
    // The width truncates, so a 12-bit mapping takes 1 byte. A mapping under 8 bits gets width 0:
    // it decodes as 0 and does not advance the offset.
    const std::size_t width = m.size_bits / 8u;
    if (offset + width > available) {
      break;
    }
    const int64_t value = decode_pdo_field(frame.data + offset, width);

    // The device name and type come from the first mapping whose index falls inside a device
    // window; later mappings don't change them.
    if (data.device_name.empty()) {
      std::string device = device_for_od(board, m.od_index);
      if (!device.empty()) {
        const auto it = board.device_od_map.find(device);
        if (it != board.device_od_map.end()) {
          data.device_type = it->second.device_type;
        }
        data.device_name = std::move(device);
      }
    }
    // When two mappings share a key, the later one overwrites the earlier value.
    data.fields[field_key(m)] = value;
    offset += width;
  }
  return data;
}

// Reads width bytes little-endian and sign-extends from the top byte for widths 1 to 7. For
// example, width 2 with {0xFE, 0xFF} gives raw 0xFFFE, which shifts up 48 bits and back down to
// -2. Width 0 yields 0. Width 8 or more reinterprets the first 8 bytes with no further extension.
int64_t decode_pdo_field(const uint8_t * bytes, std::size_t width)
{
  uint64_t raw = 0;
  for (std::size_t i = 0; i < width && i < 8; ++i) {
    raw |= uint64_t{bytes[i]} << (8 * i);
  }
  if (width >= 1 && width <= 7) {
    const unsigned unused_bits = 64u - 8u * static_cast<unsigned>(width);
    return static_cast<int64_t>(raw << unused_bits) >> unused_bits;
  }
  return static_cast<int64_t>(raw);
}

// Throws std::invalid_argument when the node handle is null. For every RPDO it creates a zeroed,
// unsynced shadow whose send length is the sum of its mapping bits rounded up to bytes: 16 + 8 + 4
// = 28 bits gives 4 bytes. A second config with the same PDO number resets that entry and replaces
// the length.
CanOpenNodeController::CanOpenNodeController(
  std::shared_ptr<NodeHandle> node_in, ICanOpenStack & stack_in, const BoardConfig & board_in,
  rclcpp::Logger logger_in, bool bilingual_in)
: node(std::move(node_in)), stack(stack_in), board(board_in), logger(std::move(logger_in)),
  bilingual(bilingual_in)
{
  if (!node) {
    throw std::invalid_argument("CanOpenNodeController: no node handle");
  }
  for (const PdoConfig & pdo : board.pdo_configs) {
    if (!is_rpdo(pdo)) {
      continue;
    }
    unsigned bits = 0;
    for (const PdoMapping & m : pdo.mappings) {
      bits += m.size_bits;
    }
    // A PDO carries at most 8 bytes; a longer layout must never make a send
    // read past the shadow (nor wrap round to a short frame).
    const unsigned length = std::min((bits + 7u) / 8u, unsigned{RpdoShadowState::kBytes});
    rpdo_shadow[pdo.pdo_index] = {};
    rpdo_length[pdo.pdo_index] = static_cast<uint8_t>(length);
    rpdo_synced[pdo.pdo_index] = false;
    // A last-send time of 0 makes flush_periodic_rpdo send the RPDO as soon as it is synced.
    rpdo_last_send_ns[pdo.pdo_index] = 0;
  }
}

NodeState CanOpenNodeController::node_state() const
{
  // The node state is shared with the code that updates it, so it is read under the node's own
  // mutex.
  std::lock_guard<std::mutex> lock(node->state_mutex);
  return node->state;
}

// Checks run in a fixed order: the device must exist, then the operation must be configured for
// it. Then the class is derived and the resource is locked, and only then is the node state
// checked. The locks live in resource_locks until return, so they cover the whole executor call.
OperateResult CanOpenNodeController::operate(
  const std::string & device, const std::string & operation, const std::vector<uint8_t> & payload)
{
  const auto device_it = board.device_od_map.find(device);
  if (device_it == board.device_od_map.end()) {
    return {false, {}, "Unknown device: " + device};
  }
  const auto ops_it = board.operations.find(device);
  if (ops_it == board.operations.end() || ops_it->second.count(operation) == 0) {
    return {false, {}, "Unconfigured operation: " + device + "/" + operation};
  }
  const OperationConfig & op = ops_it->second.at(operation);

  std::string op_class = op.operation_class;
  if (op_class.empty()) {
    // The class precedence is: explicit operation_class, then the class inferred from the kind,
    // then "motion" as the last default.
    op_class = infer_operation_class(op.kind);
  }
  if (op_class.empty()) {
    op_class = "motion";
  }

  const std::string key =
    resolve_resource_key(op, device_it->second.od_base, &board.pdo_configs);
  std::vector<OperationResourceScheduler::Lock> resource_locks;
  // Query operations and operations with an empty key run unlocked. The board-name prefix keeps
  // equal keys on different boards from contending.
  if (op_class != "query" && !key.empty()) {
    resource_locks =
      OperationResourceScheduler::instance().lock_resources({board.board_name + "/" + key});
  }

  // The state is read after the lock is granted, so the check sees the state as of when the
  // operation actually gets to run.
  const NodeState state = node_state();
  // In Error only emergency operations pass. In PowerOn, query and emergency operations pass. In
  // Emergency, light, query and emergency operations pass, plus any operation with
  // allow_in_emergency set. Every other state lets all classes through.
  if (state == NodeState::Error && op_class != "emergency") {
    return {false, {}, "Node not in operable state: Error"};
  }
  if (state == NodeState::PowerOn && op_class != "query" && op_class != "emergency") {
    return {false, {}, "Node not in operable state: PowerOn"};
  }
  if (state == NodeState::Emergency && op_class != "light" && op_class != "query" &&
    op_class != "emergency" && !op.allow_in_emergency)
  {
    return {false, {}, "Operation blocked during emergency: " + device + "/" + operation};
  }
  return execute_configured_operation(op, device, payload);
}

// Dispatches on the kind through a fixed table, scanned linearly. exec_led_write and
// exec_auto_write call back in here with a rewritten copy of the config. Those calls run inside
// the resource lock operate already holds and take no new one.
OperateResult CanOpenNodeController::execute_configured_operation(
  const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload)
{
  using Executor = OperateResult (CanOpenNodeController::*)(
    const OperationConfig &, const std::string &, const std::vector<uint8_t> &);
  static const std::pair<const char *, Executor> kExecutors[] = {
    {"sdo_write", &CanOpenNodeController::exec_sdo_write},
    {"sdo_read", &CanOpenNodeController::exec_sdo_read},
    {"od_io_read", &CanOpenNodeController::exec_od_io_read},
    {"od_io_write", &CanOpenNodeController::exec_od_io_write},
    {"led_write", &CanOpenNodeController::exec_led_write},
    {"read_multi", &CanOpenNodeController::exec_read_multi},
    {"auto_write", &CanOpenNodeController::exec_auto_write},
    {"pdo_write", &CanOpenNodeController::exec_pdo_write_patch},
    {"pdo_patch", &CanOpenNodeController::exec_pdo_write_patch},
    {"bit_patch", &CanOpenNodeController::exec_bit_patch},
    {"pdo_bit_patch", &CanOpenNodeController::exec_pdo_bit_patch},
    {"ci402_enable", &CanOpenNodeController::exec_ci402_enable},
    {"ci402_disable", &CanOpenNodeController::exec_ci402_disable},
    {"ci402_quick_stop", &CanOpenNodeController::exec_ci402_quick_stop},
    {"ci402_set_mode", &CanOpenNodeController::exec_ci402_set_mode},
    {"ci402_set_target", &CanOpenNodeController::exec_ci402_set_target},
    {"ci402_ramp", &CanOpenNodeController::exec_ci402_ramp},
    {"claw_action", &CanOpenNodeController::exec_claw_action},
    {"pump_duty", &CanOpenNodeController::exec_pump_duty},
  };
  for (const auto & [kind, executor] : kExecutors) {
    if (op.kind == kind) {
      return (this->*executor)(op, device, payload);
    }
  }
  return {false, {}, "Unknown operation kind: " + op.kind};
}

uint8_t CanOpenNodeController::motor_mode(const std::string & device) const
{
  std::lock_guard<std::mutex> lock(motor_mode_mutex);
  const auto it = motor_modes.find(device);
  // A device whose mode was never set reports 3, the value the executors use for profile velocity.
  return it != motor_modes.end() ? it->second : 3;
}

void CanOpenNodeController::set_motor_mode(const std::string & device, uint8_t mode)
{
  std::lock_guard<std::mutex> lock(motor_mode_mutex);
  motor_modes[device] = mode;
}

std::string CanOpenNodeController::find_device_for_od(uint16_t index) const
{
  return device_for_od(board, index);
}

uint8_t CanOpenNodeController::find_rpdo_for_od(uint16_t index) const
{
  // Returns 0 when no RPDO maps the index, the same "none" value callers test for.
  return first_rpdo_mapping(board.pdo_configs, index);
}

const DeviceOdEntry * CanOpenNodeController::find_device_od(const std::string & device) const
{
  const auto it = board.device_od_map.find(device);
  return it != board.device_od_map.end() ? &it->second : nullptr;
}

// ---------------------------------------------------------------------------
// RPDO shadows

namespace
{

/// Byte offset of the first mapping of RPDO n accepted by `match`, in the
/// first RPDO configuration numbered n that has one.
template<typename Match>
std::optional<std::pair<std::size_t, const PdoMapping *>> find_shadow_slot(
  const BoardConfig & board, uint8_t n, Match match)
{
  // Every RPDO config numbered n is tried in order; the byte offset restarts at 0 for each config.
  // The offset is the sum of the truncated widths of the mappings before the match. For example,
  // after mappings of 16 and 8 bits the next one sits at byte 3. The returned pointer refers into
  // the board's config.
  for (const PdoConfig & pdo : board.pdo_configs) {
    if (!is_rpdo(pdo) || pdo.pdo_index != n) {
      continue;
    }
    std::size_t offset = 0;
    for (const PdoMapping & m : pdo.mappings) {
      if (match(m)) {
        return std::make_pair(offset, &m);
      }
      offset += m.size_bits / 8u;
    }
  }
  return std::nullopt;
}

/// Copies at most the mapping's width of bytes from `offset` on, never past
/// the last shadow byte.
void copy_into_shadow(
  std::array<uint8_t, 8> & shadow, std::size_t offset, const PdoMapping & mapping,
  const std::vector<uint8_t> & bytes)
{
  // A short input leaves the rest of the field unchanged, and extra bytes are dropped. Example: a
  // 16-bit mapping at offset 7 receives only its first byte, because offset 8 is past the shadow.
  const std::size_t count = std::min<std::size_t>(bytes.size(), mapping.size_bits / 8u);
  for (std::size_t i = 0; i < count && offset + i < shadow.size(); ++i) {
    shadow[offset + i] = bytes[i];
  }
}

}  // namespace

// Matches the mapping by both index and sub-index, and does nothing when RPDO n has no such
// mapping. It takes no lock itself; every caller shown already holds the shadow lock.
void CanOpenNodeController::write_to_shadow(
  uint8_t n, const PdoMapping & mapping, const std::vector<uint8_t> & bytes)
{
  const auto slot = find_shadow_slot(
    board, n, [&mapping](const PdoMapping & m) {
      return m.od_index == mapping.od_index && m.sub_index == mapping.sub_index;
    });
  if (!slot) {
    return;
  }
  copy_into_shadow(rpdo_shadow[n], slot->first, *slot->second, bytes);
  // Stamping the time on a write, not only on a send, pushes the next periodic retransmit a full
  // period away from this change.
  rpdo_last_send_ns[n] = steady_now_ns();
}

void CanOpenNodeController::write_od_to_shadow_locked(
  uint8_t n, uint16_t index, const std::vector<uint8_t> & bytes)
{
  // Unlike write_to_shadow, this matches by index alone, so the first mapping of that index is
  // written whatever its sub-index.
  const auto slot =
    find_shadow_slot(board, n, [index](const PdoMapping & m) {return m.od_index == index;});
  if (!slot) {
    return;
  }
  copy_into_shadow(rpdo_shadow[n], slot->first, *slot->second, bytes);
  rpdo_last_send_ns[n] = steady_now_ns();
}

void CanOpenNodeController::write_od_to_shadow(uint16_t index, const std::vector<uint8_t> & bytes)
{
  // An index that no RPDO maps returns before the lock is taken.
  const uint8_t n = find_rpdo_for_od(index);
  if (n == 0) {
    return;
  }
  const auto lock = lock_shadows();
  write_od_to_shadow_locked(n, index, bytes);
}

// Refreshes RPDO n's shadow by reading each of its mappings over SDO. When a mapping sets
// sync_source, the read comes from that index and sub-index instead. An empty reply counts as a
// failed read. In strict mode the first failure returns false, leaving mappings already read
// updated. Otherwise the failure is logged and the cached bytes stay. Returns true when no RPDO is
// numbered n.
bool CanOpenNodeController::sync_rpdo_shadow_from_device(
  uint8_t n, const std::string & device, bool strict)
{
  for (const PdoConfig & pdo : board.pdo_configs) {
    if (!is_rpdo(pdo) || pdo.pdo_index != n) {
      continue;
    }
    for (const PdoMapping & m : pdo.mappings) {
      const bool redirected = m.sync_source != 0;
      const uint16_t index = redirected ? m.sync_source : m.od_index;
      const uint8_t sub = redirected ? m.sync_source_sub_index : m.sub_index;
      std::vector<uint8_t> bytes;
      if (stack.sdo_read(node->node_id, index, sub, bytes) && !bytes.empty()) {
        write_to_shadow(n, m, bytes);
        continue;
      }
      if (strict) {
        return false;
      }
      const std::string index_text = hex_text(index, 4);
      const std::string sub_text = hex_text(sub, 2);
      logging::log_event(
        logger, bilingual, logging::Level::Warn, tag_zh, tag_en, "sdo_resync_failed",
        logging::Fields().kv("device", device).kv("od_index", index_text)
        .kv("sub_index", sub_text).str(),
        device + " SDO 重同步失败，保留缓存 shadow 字节。",
        device + " SDO re-sync of " + index_text + "/" + sub_text +
        " failed, keeping cached shadow byte.",
        true);
    }
  }
  return true;
}

bool CanOpenNodeController::ensure_rpdo_shadow_synced(uint8_t n, const std::string & device)
{
  // Only a strict sync sets the flag, so a failed sync is retried on the next call. After an
  // invalidation the flag is false again and the shadow is re-read.
  if (rpdo_synced[n]) {
    return true;
  }
  const bool ok = sync_rpdo_shadow_from_device(n, device, true);
  if (ok) {
    rpdo_synced[n] = true;
  }
  return ok;
}

bool CanOpenNodeController::send_rpdo_locked(uint8_t n)
{
  // Always sends the full shadow length computed at construction, whatever field was just changed.
  return stack.send_rpdo(node->node_id, n, rpdo_shadow[n], rpdo_length[n]);
}

// SDO-writes sub-index 0 of the index. When an RPDO maps that index, the shadow lock is held
// across the SDO write and the shadow is updated only after the write succeeds. This keeps the
// periodic resend from overwriting the new value with stale bytes.
bool CanOpenNodeController::sdo_write_mirrored(uint16_t index, const std::vector<uint8_t> & bytes)
{
  const uint8_t n = find_rpdo_for_od(index);
  if (n == 0) {
    return stack.sdo_write(node->node_id, index, 0, bytes);
  }
  const auto lock = lock_shadows();
  if (!stack.sdo_write(node->node_id, index, 0, bytes)) {
    return false;
  }
  write_od_to_shadow_locked(n, index, bytes);
  return true;
}

// Retransmits each synced RPDO whose retransmit_period_ms is positive once its period has run out,
// but only while the node is Working. Shadows that were never synced are never sent, so their zero
// bytes never reach the device.
void CanOpenNodeController::flush_periodic_rpdo(int64_t now_ns)
{
  if (node_state() != NodeState::Working) {
    return;
  }
  const auto lock = lock_shadows();
  for (const PdoConfig & pdo : board.pdo_configs) {
    if (!is_rpdo(pdo) || pdo.retransmit_period_ms <= 0) {
      continue;
    }
    const uint8_t n = pdo.pdo_index;
    if (!rpdo_synced[n]) {
      continue;
    }
    const int64_t last = rpdo_last_send_ns[n];
    // The period is widened to 64 bits before scaling, because 3000 ms × 1,000,000 would overflow
    // 32 bits. Example: period 100 ms, last send at 1.00 s, now 1.05 s: 50 ms is still under 100
    // ms, so the RPDO is skipped.
    if (last != 0 && now_ns - last < int64_t{pdo.retransmit_period_ms} * 1000000) {
      continue;
    }
    // On failure the time is not updated, so the next call tries again.
    if (send_rpdo_locked(n)) {
      rpdo_last_send_ns[n] = now_ns;
      continue;
    }
    logging::log_event(
      logger, bilingual, logging::Level::Error, tag_zh, tag_en, "rpdo_retransmit_failed",
      logging::Fields().kv("node_id", node->node_id).kv("pdo_index", n).str(),
      "RPDO 周期重发失败，下一周期会再试。",
      "Periodic RPDO retransmit failed; retrying next cycle.", true);
  }
}

void CanOpenNodeController::invalidate_all_rpdo_shadows()
{
  // Runs on the CAN event-loop thread after an emergency release. An
  // operation may hold the shadows while it waits for SDO answers that only
  // this thread can deliver, so waiting here would stall the bus; the holder
  // of the shadows applies the mark when they are next taken.
  rpdo_invalidation_pending.store(true);
  // try_to_lock returns at once when the shadows are held; the stored mark then waits for the next
  // lock_shadows call.
  std::unique_lock<std::mutex> lock(rpdo_mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    apply_pending_invalidation();
  }
}

std::unique_lock<std::mutex> CanOpenNodeController::lock_shadows()
{
  // Applying the mark right after acquiring means no holder ever acts on a synced flag that an
  // emergency release has already cleared.
  std::unique_lock<std::mutex> lock(rpdo_mutex);
  apply_pending_invalidation();
  return lock;
}

void CanOpenNodeController::apply_pending_invalidation()
{
  // exchange(false) reads and clears the mark in one step. Only one caller applies each mark, and
  // a mark stored afterwards survives for the next taker.
  if (!rpdo_invalidation_pending.exchange(false)) {
    return;
  }
  // Only the synced flags are cleared; the shadow bytes stay. Periodic resends stop, and the next
  // operation re-reads the device first.
  for (auto & entry : rpdo_synced) {
    entry.second = false;
  }
}

CanOpenNodeController::RpdoShadowState CanOpenNodeController::rpdo_shadow_state(uint8_t n)
{
  const auto lock = lock_shadows();
  // Returns a copy taken under the lock, so the caller's view can't tear against a concurrent
  // patch.
  return {rpdo_shadow[n], rpdo_length[n], rpdo_synced[n], rpdo_last_send_ns[n]};
}

// ---------------------------------------------------------------------------
// TPDO input

void CanOpenNodeController::on_tpdo_received(uint8_t pdo, const CanFrame & frame)
{
  // Bit 7 of byte 0 of TPDO 1 is read as the power button. The first frame only arms the detector,
  // so a button already held at start does not fire. After that, the callback fires on the first
  // released frame that follows a pressed one. Example: pressed, pressed, released fires once, on
  // the third frame.
  if (pdo == 1 && frame.len != 0 && power_button_callback) {
    const bool pressed = (frame.data[0] & 0x80u) != 0;
    if (!power_button_armed) {
      power_button_armed = true;
    } else if (!pressed && !power_button_was_clear) {
      // The callback runs on a detached thread with its own copy, so TPDO handling never waits on
      // it.
      std::thread([callback = power_button_callback]() {callback();}).detach();
    }
    power_button_was_clear = !pressed;
  }

  const DeviceData data = parse_tpdo(pdo, frame);
  // Callbacks run under the shared lock, so add_data_callback and remove_data_callback wait until
  // every running callback has returned.
  std::shared_lock<std::shared_mutex> lock(data_callbacks_mutex);
  for (const auto & entry : data_callbacks) {
    try {
      if (entry.second) {
        entry.second(data);
      }
    } catch (...) {
      // A failing consumer must not keep the others from their data.
    }
  }
}

DeviceData CanOpenNodeController::parse_tpdo(uint8_t pdo, const CanFrame & frame) const
{
  return decode_tpdo(board, pdo, frame);
}

// Registers or replaces the callback under key. The old callback is moved into replaced, which is
// declared before the lock. Because locals are destroyed in reverse order, it is destroyed only
// after the lock is released.
void CanOpenNodeController::add_data_callback(const std::string & key, DataCallback callback)
{
  DataCallback replaced;
  std::unique_lock<std::shared_mutex> lock(data_callbacks_mutex);
  DataCallback & slot = data_callbacks[key];
  replaced = std::move(slot);
  slot = std::move(callback);
}

// Removing an unknown key does nothing. The removed callback, like a replaced one, is destroyed
// after the lock is released.
void CanOpenNodeController::remove_data_callback(const std::string & key)
{
  DataCallback removed;
  std::unique_lock<std::shared_mutex> lock(data_callbacks_mutex);
  const auto it = data_callbacks.find(key);
  if (it != data_callbacks.end()) {
    removed = std::move(it->second);
    data_callbacks.erase(it);
  }
}

}  // namespace velmarin_can_bridge
