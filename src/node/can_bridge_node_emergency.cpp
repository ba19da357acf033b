// Emergency supervision of the bridge node: the two physical sources in the
// device data, their inputs read before a source board starts, the loss of a
// source board, the software stop and its record on disk, the offline lock
// and the start-up reconciliation.
//
// The record is queued for the recorder's thread under
// emergency_sequence_mutex, after the frame and in the order of the
// decisions, and written there: the event loop, which takes that mutex for
// every device-data record, never waits on the disk.
//
// A source board that joins (at start-up, by rescan or hot-plug, or back
// after an absence) has its input read by SDO before any board of its batch
// starts; what it said before it went away counts no more. Pressed, or not
// readable, stops the robot; released counts only once the board's
// configuration has come through to its start, so that a board that cannot
// be started releases nothing. From the read on, its process data is watched
// even before its controller exists. A lost source board (heartbeat
// time-out, unexpected boot, lost start, removal, failed start, no process
// data while it should report) counts as pressed until it joins again or
// reports; one lost by its heartbeat that beats again is read again by SDO.
// Releases wait until both sources have a reading; the
// reconciliation also until both have sent process data since the last
// source board came online. A reading that is not a number counts as
// active. A source board held since it joined, never started, sends
// nothing: its reading cannot change and blocks no recover; the recover
// starts the board, and its first reading decides.
//
// Every change is decided under emergency_mutex and carried out after it is
// released, so that no lock of the router, the node manager or a controller
// is taken while it is held. emergency_sequence_mutex is held from before the
// decision until the sequence has ended: two decisions never reach the bus in
// the opposite order (a release decided before a software stop cannot send
// its 0x11 after the stop's 0x10).
#include "velmarin_can_bridge/node/can_bridge_node.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "bridge_log.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"

namespace velmarin_can_bridge
{
namespace
{

using bridge_node_detail::bridge_log;
using logging::Fields;
using logging::Level;

/// A source field's value as the supervision reads it.
struct Reading
{
  enum Kind { None, Value, NonFinite } kind = None;
  int64_t value = 0;
};

/// The record's field as a reading: an integer as it is, a double truncated
/// toward zero; a NaN or an infinity is a reading of its own, which counts as
/// active. A string, or a finite double no integer can hold, is none.
Reading source_reading(const DeviceData & record, const std::string & field)
{
  const auto it = record.fields.find(field);
  if (it == record.fields.end()) {
    return {};
  }
  if (const auto * integer = std::get_if<int64_t>(&it->second)) {
    return {Reading::Value, *integer};
  }
  if (const auto * real = std::get_if<double>(&it->second)) {
    if (!std::isfinite(*real)) {
      return {Reading::NonFinite, 0};
    }
    const double truncated = std::trunc(*real);
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0) {
      return {Reading::Value, static_cast<int64_t>(truncated)};
    }
  }
  return {};
}

bool bit_set(int64_t value, int64_t bit)
{
  return ((static_cast<uint64_t>(value) >> bit) & 1u) != 0;
}

int64_t flag(bool value)
{
  return value ? 1 : 0;
}

/// The board is held, and beats held, by a stop that came before it was
/// ever started.
bool awaits_start(const CanOpenNodeManager * manager, const std::string & board)
{
  const auto node_id = manager ? manager->find_node_id_by_board(board) : std::nullopt;
  const NodeHandlePtr node = node_id ? manager->get_node(*node_id) : nullptr;
  if (!node) {
    return false;
  }
  std::lock_guard<std::mutex> lock(node->state_mutex);
  return node->start_held && node->state == NodeState::Emergency;
}

std::string not_recorded_note(const std::string & reason)
{
  return "; it could not be recorded and may not survive a restart: " + reason;
}

/// What a stop's answer adds about its record: nothing once it is written
/// (or replaced by a later decision), else that it is still being written
/// after `wait`, or that it failed.
std::string record_note(
  std::future<SoftwareEstopRecorder::Outcome> & recorded, std::chrono::milliseconds wait)
{
  using Result = SoftwareEstopRecorder::Outcome::Result;
  if (!recorded.valid()) {
    return {};
  }
  if (recorded.wait_for(wait) != std::future_status::ready) {
    return "; its record is still being written";
  }
  SoftwareEstopRecorder::Outcome outcome;
  try {
    outcome = recorded.get();
  } catch (const std::future_error &) {
    return "; it was not recorded and may not survive a restart";
  }
  if (outcome.result != Result::Failed) {
    return {};
  }
  return not_recorded_note(outcome.error);
}

bool source_offline(
  int64_t now_ns, int64_t timeout_ns, int64_t last_seen_ns, bool active, bool awaits_start)
{
  if (awaits_start) {
    return false;
  }
  if (last_seen_ns == 0) {
    return true;
  }
  return now_ns - last_seen_ns > timeout_ns && active;
}

const char * input_name(CanBridgeNode::EmergencyInput input)
{
  switch (input) {
    case CanBridgeNode::EmergencyInput::Released: return "released";
    case CanBridgeNode::EmergencyInput::Pressed: return "pressed";
    case CanBridgeNode::EmergencyInput::Unreadable: break;
  }
  return "unreadable";
}

const char * input_name_zh(CanBridgeNode::EmergencyInput input)
{
  switch (input) {
    case CanBridgeNode::EmergencyInput::Released: return "已释放";
    case CanBridgeNode::EmergencyInput::Pressed: return "已按下";
    case CanBridgeNode::EmergencyInput::Unreadable: break;
  }
  return "无法读取";
}

std::string object_text(const PdoMapping & mapping)
{
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X:%u", static_cast<unsigned>(mapping.od_index),
    static_cast<unsigned>(mapping.sub_index));
  return text;
}

}  // namespace

CanBridgeNode::SourceState CanBridgeNode::source_state(bool power)
{
  if (power) {
    return {power_emergency_active, power_source_last_seen_ns, power_source_lost, power_watch};
  }
  return {self_clean_emergency_active, self_clean_source_last_seen_ns, self_clean_source_lost,
    self_clean_watch};
}


bool CanBridgeNode::power_input_pressed(int64_t value) const
{
  const bool bit = bit_set(value, power_emergency_bit);
  return power_emergency_active_low ? !bit : bit;
}

bool CanBridgeNode::self_clean_input_pressed(int64_t value) const
{
  return bit_set(value, self_clean_emergency_bit);
}

CanBridgeNode::EmergencySequence CanBridgeNode::decide_emergency_locked(
  bool power_before, bool self_clean_before, bool may_reconcile)
{
  const bool p0 = power_before;
  const bool s0 = self_clean_before;
  const bool p1 = power_emergency_active;
  const bool s1 = self_clean_emergency_active;
  const bool both_read = power_source_last_seen_ns > 0 && self_clean_source_last_seen_ns > 0;
  if ((!p0 && p1) || (!s0 && s1)) {
    estop_reconciled = false;
    return EmergencySequence::Stop;
  }
  if ((p0 || s0) && !p1 && !s1) {
    // Without a reading of both the release is left to the reconciliation,
    // which waits for them.
    if (!software_estop_active && both_read) {
      estop_reconciled = true;
      return EmergencySequence::Release;
    }
    return EmergencySequence::None;
  }
  const bool fresh = power_reading_fresh && self_clean_reading_fresh;
  if (may_reconcile && !estop_reconciled && fresh && both_read && !p1 && !s1 &&
    !software_estop_active && !emergency_source_offline_locked())
  {
    estop_reconciled = true;
    return EmergencySequence::Reconcile;
  }
  return EmergencySequence::None;
}

void CanBridgeNode::update_emergency_from_device_data(
  const DeviceData & record, bool may_reconcile)
{
  std::lock_guard<std::mutex> sequence_lock(emergency_sequence_mutex);
  EmergencySequence sequence = EmergencySequence::None;
  bool power_reading = false;
  bool power_released = false;
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    const int64_t now_ns = steady_now();
    const bool p0 = power_emergency_active;
    const bool s0 = self_clean_emergency_active;
    if (record.board_name == power_board_name && record.device_name == power_digital_device) {
      const Reading reading = source_reading(record, power_digital_input_field);
      if (reading.kind != Reading::None) {
        power_emergency_active =
          reading.kind == Reading::NonFinite || power_input_pressed(reading.value);
        power_source_last_seen_ns = now_ns;
        power_source_lost = false;
        power_watch.loss_cause.clear();
        power_watch.released_awaiting_start = false;
        power_reading_fresh = true;
        power_reading = true;
      }
    }
    if (record.board_name == self_clean_board_name) {
      const Reading reading = source_reading(record, emergency_field);
      if (reading.kind != Reading::None) {
        self_clean_emergency_active =
          reading.kind == Reading::NonFinite || self_clean_input_pressed(reading.value);
        self_clean_source_last_seen_ns = now_ns;
        self_clean_source_lost = false;
        self_clean_watch.loss_cause.clear();
        self_clean_watch.released_awaiting_start = false;
        self_clean_reading_fresh = true;
      }
    }
    sequence = decide_emergency_locked(p0, s0, may_reconcile);
    power_released = !power_emergency_active;
  }

  run_emergency_sequence(sequence);

  if (power_reading && power_released) {
    if (CanOpenNodeManager * manager_now = manager()) {
      if (const auto node_id = manager_now->find_node_id_by_board(power_board_name)) {
        manager_now->confirm_emergency_recovery(*node_id);
      }
    }
  }
}

void CanBridgeNode::check_emergency_input_before_start(const NodeHandle & node)
{
  const std::string board = node.board_name();
  if (!is_emergency_source(board)) {
    return;
  }
  std::string object;
  std::string reason;
  DeviceData record;
  const EmergencyInput input = read_emergency_input(node, object, reason, &record);
  if (const BoardConfig * config = node.board_config()) {
    // Its controller comes when the whole batch is configured: a press in
    // between must not wait for it.
    std::lock_guard<std::mutex> lock(unonboarded_sources_mutex);
    unonboarded_sources[node.node_id] = config;
  }
  emergency_source_joined(board, input, object, reason);
  if (input != EmergencyInput::Unreadable) {
    // The business layer reports the input before any process data comes.
    notify_device_data_callbacks(record);
  }
}

CanBridgeNode::EmergencyInput CanBridgeNode::read_emergency_input(
  const NodeHandle & node, std::string & object, std::string & reason, DeviceData * record) const
{
  const bool power = node.board_name() == power_board_name;
  const BoardConfig * board = node.board_config();
  const std::string & field = power ? power_digital_input_field : emergency_field;
  std::string device;
  const PdoMapping * mapping = board == nullptr ? nullptr :
    find_tpdo_field(*board, power ? power_digital_device : std::string(), field, &device);
  if (mapping == nullptr) {
    reason = "no TPDO field " + (power ? power_digital_device + "/" + power_digital_input_field :
      emergency_field) + " in the board configuration";
    return EmergencyInput::Unreadable;
  }
  object = object_text(*mapping);
  const std::size_t width = mapping->size_bits / 8u;
  if (width == 0 || width > 8) {
    reason = "field of " + std::to_string(mapping->size_bits) + " bits";
    return EmergencyInput::Unreadable;
  }
  std::vector<uint8_t> bytes;
  if (!can_stack->sdo_read(node.node_id, mapping->od_index, mapping->sub_index, bytes)) {
    reason = "SDO read failed";
    return EmergencyInput::Unreadable;
  }
  if (bytes.size() < width) {
    reason = "SDO answer of " + std::to_string(bytes.size()) + " bytes";
    return EmergencyInput::Unreadable;
  }
  const int64_t value = decode_pdo_field(bytes.data(), width);
  if (record != nullptr) {
    record->board_name = node.board_name();
    record->device_name = device;
    const auto entry = board->device_od_map.find(device);
    if (entry != board->device_od_map.end()) {
      record->device_type = entry->second.device_type;
    }
    record->timestamp_ns = steady_now_ns();
    record->fields[field] = value;
  }
  const bool pressed = power ? power_input_pressed(value) : self_clean_input_pressed(value);
  return pressed ? EmergencyInput::Pressed : EmergencyInput::Released;
}

void CanBridgeNode::emergency_source_joined(
  const std::string & board, EmergencyInput input, const std::string & object,
  const std::string & reason)
{
  std::lock_guard<std::mutex> sequence_lock(emergency_sequence_mutex);
  EmergencySequence sequence = EmergencySequence::None;
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    const bool p0 = power_emergency_active;
    const bool s0 = self_clean_emergency_active;
    const SourceState source = source_state(board == power_board_name);
    // Released counts only once the board's configuration has come through
    // to its start: a board that cannot be started releases nothing.
    source.watch.released_awaiting_start = input == EmergencyInput::Released;
    if (input != EmergencyInput::Released) {
      source.active = true;
      source.last_seen_ns = input == EmergencyInput::Unreadable ? 0 : steady_now();
      source.lost = false;
      source.watch.loss_cause.clear();
      sequence = decide_emergency_locked(p0, s0, false);
    }
  }
  Fields fields;
  fields.kv("board", board).kv("input", input_name(input)).kv("object", object);
  if (input == EmergencyInput::Unreadable) {
    fields.kv("reason", reason);
  }
  const std::string unreadable_zh =
    input == EmergencyInput::Unreadable ? "（" + reason + "），按急停处理" : "";
  const std::string unreadable_en =
    input == EmergencyInput::Unreadable ? " (" + reason + "); counted as pressed" : "";
  bridge_log(
    *this, input == EmergencyInput::Released ? Level::Info : Level::Warn,
    "estop_source_input_read", fields.str(),
    "急停源节点 " + board + " 启动前读取急停输入：" + input_name_zh(input) + unreadable_zh + "。",
    "Emergency input of source node " + board + " read before its start: " + input_name(input) +
    unreadable_en + ".");
  run_emergency_sequence(sequence);
}

void CanBridgeNode::emergency_source_started(const std::string & board)
{
  if (!is_emergency_source(board)) {
    return;
  }
  std::lock_guard<std::mutex> sequence_lock(emergency_sequence_mutex);
  EmergencySequence sequence = EmergencySequence::None;
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    const SourceState source = source_state(board == power_board_name);
    if (!source.watch.released_awaiting_start) {
      return;
    }
    const bool p0 = power_emergency_active;
    const bool s0 = self_clean_emergency_active;
    const int64_t now_ns = steady_now();
    source.watch.released_awaiting_start = false;
    source.watch.loss_cause.clear();
    source.watch.due_since_ns = now_ns;
    source.active = false;
    source.last_seen_ns = now_ns;
    source.lost = false;
    // Released here, the stop its loss caused ends before the board starts;
    // the reconciliation waits for its process data.
    sequence = decide_emergency_locked(p0, s0, false);
  }
  run_emergency_sequence(sequence);
}

bool CanBridgeNode::is_emergency_source(const std::string & board) const
{
  return !board.empty() && (board == power_board_name || board == self_clean_board_name);
}

void CanBridgeNode::emergency_source_lost(const std::string & board, const char * cause)
{
  if (!is_emergency_source(board)) {
    return;
  }
  std::lock_guard<std::mutex> sequence_lock(emergency_sequence_mutex);
  EmergencySequence sequence = EmergencySequence::None;
  bool newly_lost = false;
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    const bool p0 = power_emergency_active;
    const bool s0 = self_clean_emergency_active;
    const SourceState source = source_state(board == power_board_name);
    newly_lost = !source.lost;
    source.lost = true;
    source.active = true;
    source.watch.released_awaiting_start = false;
    if (newly_lost) {
      source.watch.loss_cause = cause;
    }
    sequence = decide_emergency_locked(p0, s0, false);
  }
  if (newly_lost) {
    bridge_log(
      *this, Level::Warn, "estop_source_lost", Fields().kv("board", board).kv("cause", cause).str(),
      "急停源节点 " + board + " 失联（" + cause + "），按急停处理。",
      "Emergency source node " + board + " lost (" + cause + "); counted as pressed.");
  }
  run_emergency_sequence(sequence);
}

void CanBridgeNode::run_emergency_sequence(EmergencySequence sequence)
{
  if (sequence == EmergencySequence::None) {
    return;
  }
  bool power = false;
  bool self_clean = false;
  bool software = false;
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    power = power_emergency_active;
    self_clean = self_clean_emergency_active;
    software = software_estop_active;
  }
  switch (sequence) {
    case EmergencySequence::Stop:
      bridge_log(
        *this, Level::Warn, "physical_estop_triggered",
        Fields().kv("power", flag(power)).kv("selfclean", flag(self_clean)).str(),
        "物理急停触发，广播 NMT 0x10 急停。", "Physical emergency triggered; broadcasting NMT 0x10.");
      router->broadcast_emergency();
      BusinessLogicService::instance().on_node_state_changed(0, NodeState::Emergency);
      break;
    case EmergencySequence::Release:
      bridge_log(
        *this, Level::Info, "physical_estop_released",
        Fields().kv("power", flag(power)).kv("selfclean", flag(self_clean))
        .kv("software", flag(software)).str(),
        "物理急停释放，广播 NMT 0x11 恢复。",
        "Physical emergency released; broadcasting NMT 0x11 recovery.");
      run_recovery_steps();
      break;
    case EmergencySequence::Reconcile:
      bridge_log(
        *this, Level::Info, "startup_estop_reconcile_broadcast", "",
        "启动/上线状态调和：急停源均已释放，广播 NMT 0x11 清除残留锁。",
        "Startup reconciliation: all emergency sources released, broadcasting NMT 0x11 to clear "
        "residual locks.");
      run_recovery_steps();
      break;
    case EmergencySequence::None:
      break;
  }
}

void CanBridgeNode::run_recovery_steps()
{
  node_manager->emergency_recover_all();
  invalidate_all_node_rpdo_shadows();
  BusinessLogicService::instance().on_node_state_changed(0, NodeState::Working);
}

void CanBridgeNode::invalidate_all_node_rpdo_shadows()
{
  std::shared_lock<ReaderWriterLock> lock(controllers_mutex);
  for (const auto & controller : controllers) {
    controller->invalidate_all_rpdo_shadows();
  }
}

int64_t CanBridgeNode::emergency_source_timeout_ns() const
{
  constexpr int64_t kNsPerMs = 1000000;
  return emergency_source_timeout_ms > INT64_MAX / kNsPerMs ?
         INT64_MAX : emergency_source_timeout_ms * kNsPerMs;
}

bool CanBridgeNode::emergency_source_offline_locked(
  bool power_awaits_start, bool self_clean_awaits_start) const
{
  const int64_t now_ns = steady_now();
  const int64_t timeout_ns = emergency_source_timeout_ns();
  return source_offline(now_ns, timeout_ns, power_source_last_seen_ns, power_emergency_active,
           power_awaits_start) ||
         source_offline(now_ns, timeout_ns, self_clean_source_last_seen_ns,
           self_clean_emergency_active, self_clean_awaits_start);
}

void CanBridgeNode::check_emergency_source_health()
{
  std::lock_guard<std::mutex> lock(emergency_mutex);
  const bool locked = emergency_source_offline_locked();
  if (locked && !offline_lock_reported) {
    const std::string timeout = std::to_string(emergency_source_timeout_ms);
    bridge_log(
      *this, Level::Warn, "estop_source_offline_locked",
      Fields().kv("absent_ms", emergency_source_timeout_ms).str(),
      "急停源离线超过 " + timeout + "ms 且物理急停仍 active，禁止自动恢复。",
      "Emergency source offline for " + timeout +
      "ms with physical emergency active; auto recovery disabled.");
    offline_lock_reported = true;
  } else if (!locked && offline_lock_reported) {
    bridge_log(
      *this, Level::Info, "estop_source_online_unlock", "", "急停源已恢复上报，解除离线保护。",
      "Emergency source reported again; offline lock released.");
  }
  if (!locked) {
    offline_lock_reported = false;
  }
}

std::string CanBridgeNode::recover_refusal_locked(
  bool power_awaits_start, bool self_clean_awaits_start) const
{
  const int64_t now_ns = steady_now();
  const int64_t timeout_ns = emergency_source_timeout_ns();
  struct View
  {
    const std::string & board;
    bool active;
    int64_t last_seen_ns;
    bool lost;
    const SourceWatch & watch;
    bool awaits_start;
  };
  const View views[] = {
    {power_board_name, power_emergency_active, power_source_last_seen_ns, power_source_lost,
      power_watch, power_awaits_start},
    {self_clean_board_name, self_clean_emergency_active, self_clean_source_last_seen_ns,
      self_clean_source_lost, self_clean_watch, self_clean_awaits_start},
  };
  for (const View & view : views) {
    if (view.awaits_start) {
      continue;
    }
    if (view.lost) {
      return view.board + ": board lost (" + view.watch.loss_cause + ")";
    }
    if (view.last_seen_ns == 0) {
      return view.board + ": no reading of its input yet";
    }
    if (view.active) {
      return view.board + (now_ns - view.last_seen_ns > timeout_ns ?
        ": input pressed, and silent for more than " +
        std::to_string(emergency_source_timeout_ms) + " ms" : ": input pressed");
    }
  }
  return {};
}

void CanBridgeNode::check_emergency_source_silence()
{
  CanOpenNodeManager * manager_now = manager();
  if (manager_now == nullptr) {
    return;
  }
  const bool robot_stopped = manager_now->robot_stop_in_force();
  const int64_t now_ns = steady_now();
  const int64_t timeout_ns = emergency_source_timeout_ns();
  std::vector<std::string> silent;
  for (const bool power : {true, false}) {
    const std::string & board = power ? power_board_name : self_clean_board_name;
    // Its board should report: started and not held by the robot's own stop,
    // Working or in Error alike.
    bool due = false;
    const auto node_id = manager_now->find_node_id_by_board(board);
    const NodeHandlePtr node = node_id ? manager_now->get_node(*node_id) : nullptr;
    if (node && !manager_now->is_ota_session_active(node->node_id)) {
      std::lock_guard<std::mutex> lock(node->state_mutex);
      const NodeState state = node->state;
      due = !node->removed && !node->configuring && !node->reboot_pending &&
        (state == NodeState::Ready || state == NodeState::Working || state == NodeState::Error ||
        (state == NodeState::Emergency && !robot_stopped));
    }
    std::lock_guard<std::mutex> lock(emergency_mutex);
    const SourceState source = source_state(power);
    if (!due || source.lost || source.watch.due_since_ns == 0) {
      source.watch.due_since_ns = now_ns;
      continue;
    }
    const int64_t since = std::max(source.last_seen_ns, source.watch.due_since_ns);
    if (now_ns - since > timeout_ns) {
      silent.push_back(board);
    }
  }
  for (const std::string & board : silent) {
    emergency_source_lost(board, "process_data_timeout");
  }
}

void CanBridgeNode::reread_returned_emergency_sources()
{
  CanOpenNodeManager * manager_now = manager();
  if (manager_now == nullptr) {
    return;
  }
  constexpr int64_t kNsPerMs = 1000000;
  const int64_t period_ns = static_cast<int64_t>(config_loader.heartbeat_period_ms) * kNsPerMs;
  for (const bool power : {true, false}) {
    const std::string board = power ? power_board_name : self_clean_board_name;
    const int64_t now_ns = steady_now();
    {
      std::lock_guard<std::mutex> lock(emergency_mutex);
      const SourceState source = source_state(power);
      if (!source.lost || source.watch.loss_cause != "heartbeat_timeout" ||
        (source.watch.last_reread_ns != 0 && now_ns - source.watch.last_reread_ns < period_ns))
      {
        continue;
      }
    }
    // Beating again, configured, started or held: a board that lost its
    // configuration or its start is read again when it is configured.
    const auto node_id = manager_now->find_node_id_by_board(board);
    const NodeHandlePtr node = node_id ? manager_now->get_node(*node_id) : nullptr;
    if (!node || manager_now->is_ota_session_active(node->node_id)) {
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(node->state_mutex);
      const NodeState state = node->state;
      if (node->removed || node->configuring || node->reboot_pending || node->heartbeat_lost ||
        !(state == NodeState::Ready || state == NodeState::Working ||
        state == NodeState::Emergency))
      {
        continue;
      }
    }
    {
      std::lock_guard<std::mutex> lock(emergency_mutex);
      source_state(power).watch.last_reread_ns = now_ns;
    }
    std::string object;
    std::string reason;
    DeviceData record;
    const EmergencyInput input = read_emergency_input(*node, object, reason, &record);
    Fields fields;
    fields.kv("board", board).kv("input", input_name(input)).kv("object", object);
    if (input == EmergencyInput::Unreadable) {
      fields.kv("reason", reason);
    }
    bridge_log(
      *this, input == EmergencyInput::Released ? Level::Info : Level::Warn,
      "estop_source_input_reread", fields.str(),
      "急停源节点 " + board + " 心跳恢复后重新读取急停输入：" + input_name_zh(input) + "。",
      "Emergency input of source node " + board + " read again after its heartbeat returned: " +
      input_name(input) + ".");
    if (input == EmergencyInput::Unreadable) {
      continue;   // still lost; read again a heartbeat period later
    }
    {
      std::lock_guard<std::mutex> sequence_lock(emergency_sequence_mutex);
      EmergencySequence sequence = EmergencySequence::None;
      {
        std::lock_guard<std::mutex> lock(emergency_mutex);
        const SourceState source = source_state(power);
        // Only the loss this read answers: a newer loss or reading stands.
        if (!source.lost || source.watch.loss_cause != "heartbeat_timeout") {
          continue;
        }
        const bool p0 = power_emergency_active;
        const bool s0 = self_clean_emergency_active;
        const int64_t read_ns = steady_now();
        source.active = input == EmergencyInput::Pressed;
        source.last_seen_ns = read_ns;
        source.lost = false;
        source.watch.loss_cause.clear();
        source.watch.due_since_ns = read_ns;
        sequence = decide_emergency_locked(p0, s0, false);
      }
      run_emergency_sequence(sequence);
    }
    notify_device_data_callbacks(record);
  }
}

bool CanBridgeNode::restore_software_estop(const SoftwareEstopStateFile::Reading & reading)
{
  const std::string & path = software_estop_state.path();
  if (!software_estop_state.enabled()) {
    bridge_log(
      *this, Level::Warn, "software_estop_state_not_recorded", "",
      "参数 software_estop_state_file 为空：软件急停不会被记录，重启后不再保持。",
      "software_estop_state_file is empty: a software emergency stop is not recorded and will "
      "not survive a restart.");
    return false;
  }
  const std::string & unwritable = software_estop_unwritable;
  if (!unwritable.empty()) {
    // The reason to write covers the reason to read: one line says both.
    bridge_log(
      *this, Level::Error, "software_estop_state_unwritable",
      Fields().kv("path", path).kv("reason", unwritable).str(),
      "software_estop_state_file " + path + " 无法写入（" + unwritable +
      "），软件急停无法记录；启动时广播 NMT 0x10 保持所有板卡，直到机器人恢复。",
      "software_estop_state_file " + path + " cannot be written (" + unwritable +
      "); a software emergency stop cannot be recorded, so every board is held (NMT 0x10 at "
      "start-up) until the robot is recovered.");
  } else if (!reading.error.empty()) {
    bridge_log(
      *this, Level::Error, "software_estop_state_unreadable",
      Fields().kv("path", path).kv("reason", reading.error).str(),
      "软件急停状态文件 " + path + " 无法读取或解析（" + reading.error + "），按软件急停处理。",
      "Software emergency stop state file " + path + " cannot be read or parsed (" +
      reading.error + "); treating it as a software emergency stop in force.");
  }
  if (!reading.stop_in_force && unwritable.empty()) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    software_estop_active = true;
    estop_reconciled = false;
  }
  if (unwritable.empty()) {
    bridge_log(
      *this, Level::Warn, "software_estop_restored", Fields().kv("path", path).str(),
      "软件急停仍然有效（记录于 " + path + "），启动时广播 NMT 0x10 急停。",
      "Software emergency stop still in force (recorded in " + path +
      "); broadcasting NMT 0x10 at start-up.");
  }
  node_manager->emergency_stop_all();
  BusinessLogicService::instance().on_node_state_changed(0, NodeState::Emergency);
  return true;
}

std::string CanBridgeNode::software_estop_record_warning() const
{
  const std::string failure =
    software_estop_recorder ? software_estop_recorder->last_failure() : std::string();
  return failure.empty() ? std::string() : not_recorded_note(failure);
}

std::future<SoftwareEstopRecorder::Outcome> CanBridgeNode::record_software_estop(bool active)
{
  if (!software_estop_recorder) {
    return {};
  }
  return software_estop_recorder->record(active);
}

SoftwareEstopRecorder::Writer CanBridgeNode::logged_software_estop_writer(
  SoftwareEstopRecorder::Writer write)
{
  const std::string path = software_estop_state.path();
  return [this, path, write = std::move(write)](bool active, std::string & error) {
           if (write(active, error)) {
             return true;
           }
           bridge_log(
             *this, Level::Error, "software_estop_state_write_failed",
             Fields().kv("path", path).kv("active", flag(active)).kv("reason", error).str(),
             "软件急停状态无法写入 " + path + "：" + error,
             "Software emergency stop state could not be recorded in " + path + ": " + error);
           return false;
         };
}

void CanBridgeNode::set_software_estop_writer(SoftwareEstopRecorder::Writer write)
{
  if (software_estop_recorder) {
    software_estop_recorder->set_writer(logged_software_estop_writer(std::move(write)));
  }
}

uint8_t CanBridgeNode::request_software_emergency_stop(
  bool * sent, std::future<SoftwareEstopRecorder::Outcome> * recorded)
{
  std::lock_guard<std::mutex> sequence_lock(emergency_sequence_mutex);
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    software_estop_active = true;
    estop_reconciled = false;
  }
  const uint8_t count = router->broadcast_emergency(sent);
  BusinessLogicService::instance().on_node_state_changed(0, NodeState::Emergency);
  // After the broadcast, and only queued: the disk must not delay the stop.
  std::future<SoftwareEstopRecorder::Outcome> record = record_software_estop(true);
  if (recorded) {
    *recorded = std::move(record);
  }
  const std::string n = std::to_string(count);
  bridge_log(
    *this, Level::Warn, "software_estop_triggered", Fields().kv("count", count).str(),
    "软件急停触发，已向 " + n + " 块板卡广播 NMT 0x10 急停。",
    "Software emergency triggered; NMT 0x10 broadcast to " + n + " board(s).");
  return count;
}

bool CanBridgeNode::request_software_emergency_recover(int & count, std::string * refusal)
{
  count = 0;
  std::lock_guard<std::mutex> sequence_lock(emergency_sequence_mutex);
  // A source board held since it joined, before it was ever started (at
  // start-up, under a stop restored or an input pressed, or back during a
  // stop), cannot report until it is started: what it said, or that it was
  // lost before it beat held again, blocks nothing. The recover starts it,
  // and its first pressed reading stops the robot again. A board that is
  // silent or rebooted is in Error, and waits for no start.
  const bool power_waits = awaits_start(manager(), power_board_name);
  const bool self_clean_waits = awaits_start(manager(), self_clean_board_name);
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    const bool power = power_emergency_active && !power_waits;
    const bool self_clean = self_clean_emergency_active && !self_clean_waits;
    if (refusal != nullptr) {
      *refusal = recover_refusal_locked(power_waits, self_clean_waits);
    }
    if (power || self_clean) {
      bridge_log(
        *this, Level::Warn, "software_recovery_rejected_hw_estop",
        Fields().kv("power", flag(power)).kv("selfclean", flag(self_clean)).str(),
        "软件急停恢复被拒绝：硬件急停仍 active。",
        "Software recovery rejected: hardware emergency still active.");
      return false;
    }
    if (emergency_source_offline_locked(power_waits, self_clean_waits)) {
      bridge_log(
        *this, Level::Warn, "software_recovery_rejected_offline", "",
        "软件急停恢复被拒绝：急停源离线。", "Software recovery rejected: emergency source offline.");
      return false;
    }
    // A board started now reports afresh: a pressed input then rises again.
    for (const bool power_source : {true, false}) {
      if (power_source ? power_waits : self_clean_waits) {
        const SourceState source = source_state(power_source);
        source.active = false;
        source.last_seen_ns = 0;
        source.lost = false;
        source.watch = SourceWatch();
        source.watch.due_since_ns = steady_now();
      }
    }
    software_estop_active = false;
    estop_reconciled = true;
  }
  for (const NodeHandlePtr & handle : node_manager->get_all_nodes()) {
    std::lock_guard<std::mutex> lock(handle->state_mutex);
    count += handle->state == NodeState::Emergency ? 1 : 0;
  }
  const std::string n = std::to_string(count);
  bridge_log(
    *this, Level::Info, "software_estop_recovered", Fields().kv("count", count).str(),
    "软件急停恢复：广播 NMT 0x11，" + n + " 个节点等待恢复确认。",
    "Software emergency recovered; NMT 0x11 broadcast, " + n + " node(s) awaiting confirmation.");
  run_recovery_steps();
  record_software_estop(false);
  return true;
}

void CanBridgeNode::on_emergency_control(
  const std::shared_ptr<EmergencyControl::Request> & request,
  const std::shared_ptr<EmergencyControl::Response> & response)
{
  if (request->stop) {
    bool sent = false;
    std::future<SoftwareEstopRecorder::Outcome> recorded;
    const uint8_t count = request_software_emergency_stop(&sent, &recorded);
    response->success = sent;
    response->count = count;
    // Waited for with no lock held: the stop is on the bus already.
    response->message = (sent ?
      "Emergency stop sent to " + std::to_string(count) + " board(s)" :
      "Emergency stop could not be sent to the CAN bus; the stop stays in force and is "
      "repeated to every board that does not show it") +
      (software_estop_state.enabled() ?
      record_note(recorded, software_estop_record_wait) :
      "; software_estop_state_file is empty: this stop will not survive a restart");
    return;
  }
  int count = 0;
  std::string refusal;
  const bool ok = request_software_emergency_recover(count, &refusal);
  response->success = ok;
  response->count = static_cast<uint8_t>(count);
  response->message = ok ?
    std::to_string(count) + " board(s) recovery broadcast" + software_estop_record_warning() :
    "Recovery failed: hardware emergency still active or source offline" +
    (refusal.empty() ? std::string() : " (" + refusal + ")");
}

}  // namespace velmarin_can_bridge
