// Emergency supervision of the bridge node: the two physical sources, the
// software stop and its record on disk, the offline lock and the
// reconciliation.
//
// What each source's board does (joins, is started or held, breaks,
// returns, reports, answers a read) goes to emergency_sources, which keeps
// the sources' state and decides; this file feeds it the events and carries
// out its decisions: the stop, the release, the reconciliation, and the SDO
// reads of the inputs that a decision asks for.
//
// The record is queued for the recorder's thread under
// emergency_sequence_mutex, after the frame and in the order of the
// decisions, and written there: the event loop, which takes that mutex for
// every source's process data, never waits on the disk.
//
// Every decision is taken under emergency_mutex and carried out after it is
// released, so that no lock of the router, the node manager or a controller
// is taken while it is held. emergency_sequence_mutex is held from before the
// decision until the sequence has ended: two decisions never reach the bus in
// the opposite order. Nothing under it waits on the bus: SDO reads run on a
// thread of their own (or the recover's), never under either mutex, as their
// answers come on the event loop, which may be waiting for
// emergency_sequence_mutex; a configuration is the node manager's, asked for
// and never waited on.
//
// A stop is served ahead of what is pending: every stop counts in
// stop_generation, a software stop the moment it is asked, before it waits
// for emergency_sequence_mutex. A release (automatic, reconciliation)
// carries the number it was decided under and is dropped when a stop came
// since; the recover is refused by emergency_sources when a stop came since
// it began, in the same step as its decision. So a release decided before a
// stop was asked is either on the bus before the stop's frame or never.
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
using Loss = EmergencySources::Loss;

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

/// Why a source locks the automatic release without being silent: it has no
/// reading in its current life (lost, or back and being configured); ""
/// when it has one.
std::string awaited_reading_cause(const EmergencySources::SourceState & state)
{
  using Phase = EmergencySources::Phase;
  if (state.last_seen_ns != 0) {
    return {};
  }
  if (state.loss != Loss::None) {
    return EmergencySources::loss_name(state.loss);
  }
  return state.phase == Phase::Configuring || state.phase == Phase::Ready ? "configuring" :
         "no_reading";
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

/// Why an active source holds the robot when its input is not simply read
/// pressed (its board lost, no reading, unreadable); empty when it is.
std::string hold_reason(const EmergencySources::SourceState & state, const char * no_reading)
{
  if (state.loss != Loss::None) {
    return std::string("board lost (") + EmergencySources::loss_name(state.loss) + ")";
  }
  if (!state.has_reading) {
    return no_reading;
  }
  if (state.reading == EmergencySources::Input::Unreadable) {
    return "input unreadable (" + state.unreadable_reason + ")";
  }
  return {};
}

}  // namespace

bool CanBridgeNode::power_input_pressed(int64_t value) const
{
  const bool bit = bit_set(value, power_emergency_bit);
  return power_emergency_active_low ? !bit : bit;
}

bool CanBridgeNode::self_clean_input_pressed(int64_t value) const
{
  return bit_set(value, self_clean_emergency_bit);
}

bool CanBridgeNode::is_emergency_source(const std::string & board) const
{
  return source_of(board).has_value();
}

std::optional<CanBridgeNode::SourceId> CanBridgeNode::source_of(const std::string & board) const
{
  if (board.empty()) {
    return std::nullopt;
  }
  if (board == power_board_name) {
    return SourceId::Power;
  }
  if (board == self_clean_board_name) {
    return SourceId::SelfClean;
  }
  return std::nullopt;
}

const std::string & CanBridgeNode::source_board(SourceId source) const
{
  return source == SourceId::Power ? power_board_name : self_clean_board_name;
}

void CanBridgeNode::emergency_event(
  const std::function<EmergencySources::Decision(EmergencySources &, int64_t now_ns)> & event)
{
  std::lock_guard<std::mutex> sequence_lock(emergency_sequence_mutex);
  EmergencySources::Decision decision;
  uint64_t decided_under = 0;
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    decision = event(emergency_sources, steady_now());
    decided_under = count_stop(decision);
  }
  carry_out(decision, decided_under);
}

uint64_t CanBridgeNode::count_stop(const EmergencySources::Decision & decision)
{
  if (decision.sequence == EmergencySequence::Stop) {
    return stop_generation.fetch_add(1) + 1;
  }
  return stop_generation.load();
}

void CanBridgeNode::carry_out(const EmergencySources::Decision & decision, uint64_t decided_under)
{
  for (const EmergencySources::Decision::Lost & lost : decision.lost) {
    const std::string & board = source_board(lost.source);
    const std::string cause = EmergencySources::loss_name(lost.cause);
    bridge_log(
      *this, Level::Warn, "estop_source_lost", Fields().kv("board", board).kv("cause", cause).str(),
      "急停源节点 " + board + " 失联（" + cause + "），按急停处理。",
      "Emergency source node " + board + " lost (" + cause + "); counted as pressed.");
  }
  run_emergency_sequence(decision.sequence, decided_under);
  for (const SourceId source : decision.configure_again) {
    ask_configured_again(source);
  }
  for (const EmergencySources::ReadRequest & request : decision.reads) {
    source_read_thread->post([this, request] {answer_source_read(request);});
  }
}

void CanBridgeNode::update_emergency_from_device_data(const DeviceData & record)
{
  std::optional<bool> power_pressed;
  std::optional<bool> self_clean_pressed;
  if (record.board_name == power_board_name && record.device_name == power_digital_device) {
    const Reading reading = source_reading(record, power_digital_input_field);
    if (reading.kind != Reading::None) {
      power_pressed = reading.kind == Reading::NonFinite || power_input_pressed(reading.value);
    }
  }
  if (record.board_name == self_clean_board_name) {
    const Reading reading = source_reading(record, emergency_field);
    if (reading.kind != Reading::None) {
      self_clean_pressed =
        reading.kind == Reading::NonFinite || self_clean_input_pressed(reading.value);
    }
  }
  if (!power_pressed && !self_clean_pressed) {
    return;
  }
  bool power_started = false;
  emergency_event([&](EmergencySources & sources, int64_t now_ns) {
      EmergencySources::Decision decision;
      if (power_pressed) {
        decision = sources.process_data(SourceId::Power, *power_pressed, now_ns);
        power_started = sources.source(SourceId::Power).phase == EmergencySources::Phase::Started;
      }
      if (self_clean_pressed) {
        decision.absorb(sources.process_data(SourceId::SelfClean, *self_clean_pressed, now_ns));
      }
      return decision;
    });

  // A held power board that beats 0x05 after the 0x11 is confirmed by its
  // released reading too.
  if (power_pressed && !*power_pressed && power_started) {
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
  CanOpenNodeManager * manager_now = manager();
  if (manager_now != nullptr && !manager_now->configuration_current(node)) {
    // The board booted up during the read: the answer may come from its
    // power-on state. Its configuration starts over and reads again.
    bridge_log(
      *this, Level::Warn, "estop_source_input_read",
      Fields().kv("board", board).kv("input", EmergencySources::input_name(input))
      .kv("object", object).kv("stale", 1).str(),
      "急停源节点 " + board + " 读取急停输入期间重启，本次结果不计，重新配置。",
      "Emergency input of source node " + board + " read while the board booted up: this "
      "answer counts for nothing; configuring it over again.");
    return;
  }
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
  // Its own answer, not a late one sampled before a press; the reason says
  // whether the board answered nothing, answered too late, or refused.
  if (!can_stack->sdo_read_own_answer(
      node.node_id, mapping->od_index, mapping->sub_index, bytes, &reason))
  {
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
  const std::optional<SourceId> source = source_of(board);
  if (!source) {
    return;
  }
  // The read was taken for this configuration: it answers the join's own
  // request.
  emergency_event([&](EmergencySources & sources, int64_t now_ns) {
      EmergencySources::Decision decision = sources.joined(*source, now_ns);
      const auto own = std::find_if(decision.reads.begin(), decision.reads.end(),
          [&](const EmergencySources::ReadRequest & request) {return request.source == *source;});
      const EmergencySources::ReadRequest answered = *own;
      decision.reads.erase(own);
      decision.absorb(sources.input_read(answered, input, reason, now_ns));
      return decision;
    });
  Fields fields;
  fields.kv("board", board).kv("input", EmergencySources::input_name(input)).kv("object", object);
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
    "Emergency input of source node " + board + " read before its start: " +
    EmergencySources::input_name(input) + unreadable_en + ".");
}

void CanBridgeNode::emergency_source_started(const std::string & board)
{
  if (const std::optional<SourceId> source = source_of(board)) {
    emergency_event([&](EmergencySources & sources, int64_t now_ns) {
        return sources.ready_to_start(*source, now_ns);
      });
  }
}

void CanBridgeNode::emergency_source_settled(const std::string & board, bool held)
{
  if (const std::optional<SourceId> source = source_of(board)) {
    emergency_event([&](EmergencySources & sources, int64_t now_ns) {
        return sources.started(*source, held, now_ns);
      });
  }
}

void CanBridgeNode::emergency_source_lost(
  const std::string & board, Loss cause, const std::string & failed_step)
{
  if (const std::optional<SourceId> source = source_of(board)) {
    emergency_event([&](EmergencySources & sources, int64_t now_ns) {
        return sources.broken(*source, cause, now_ns, failed_step);
      });
  }
}

void CanBridgeNode::emergency_source_broken_from_event(
  const std::string & board, EmergencySources::Loss cause)
{
  const std::optional<SourceId> source = source_of(board);
  if (!source) {
    return;
  }
  // The new epoch begins now, so that no answer read meanwhile counts; what
  // it asks is carried out on a thread of its own, as this one may be inside
  // an emergency sequence.
  EmergencySources::Decision decision;
  uint64_t decided_under = 0;
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    decision = emergency_sources.broken(*source, cause, steady_now());
    decided_under = count_stop(decision);
  }
  source_loss_thread->post([this, decision, decided_under] {
      std::lock_guard<std::mutex> sequence_lock(emergency_sequence_mutex);
      carry_out(decision, decided_under);
    });
}

void CanBridgeNode::answer_source_read(const EmergencySources::ReadRequest & request)
{
  const std::string & board = source_board(request.source);
  CanOpenNodeManager * manager_now = manager();
  const auto node_id = manager_now ? manager_now->find_node_id_by_board(board) : std::nullopt;
  const NodeHandlePtr node = node_id ? manager_now->get_node(*node_id) : nullptr;
  std::string object;
  std::string reason = "board not on the bus";
  DeviceData record;
  const EmergencyInput input =
    node ? read_emergency_input(*node, object, reason, &record) : EmergencyInput::Unreadable;
  // A break the node manager has seen but not told yet: the answer may come
  // from before it.
  bool stale = node && manager_now->get_node(node->node_id) != node;
  if (node && !stale) {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    stale = node->removed || node->reboot_pending || node->heartbeat_lost;
  }
  emergency_event([&](EmergencySources & sources, int64_t now_ns) {
      if (stale) {
        return EmergencySources::Decision{};
      }
      EmergencySources::Decision decision = sources.input_read(request, input, reason, now_ns);
      stale = decision.stale;
      return decision;
    });
  Fields fields;
  fields.kv("board", board).kv("input", EmergencySources::input_name(input)).kv("object", object);
  if (input == EmergencyInput::Unreadable) {
    fields.kv("reason", reason);
  }
  if (stale) {
    fields.kv("stale", 1);
  }
  const std::string stale_zh = stale ? "（读取期间板卡已中断或已重新读取，本次结果不计）" : "";
  const std::string stale_en =
    stale ? " (the board broke off or was read again meanwhile: this answer counts for nothing)" :
    "";
  bridge_log(
    *this, input == EmergencyInput::Released ? Level::Info : Level::Warn,
    "estop_source_input_reread", fields.str(),
    "急停源节点 " + board + " 重新读取急停输入：" + input_name_zh(input) + stale_zh + "。",
    "Emergency input of source node " + board + " read again: " +
    EmergencySources::input_name(input) + stale_en + ".");
  if (!stale && input != EmergencyInput::Unreadable) {
    notify_device_data_callbacks(record);
  }
}

void CanBridgeNode::check_emergency_source_silence()
{
  CanOpenNodeManager * manager_now = manager();
  if (manager_now == nullptr) {
    return;
  }
  const bool robot_stopped = manager_now->robot_stop_in_force();
  emergency_event([&](EmergencySources & sources, int64_t now_ns) {
      return sources.tick(now_ns, emergency_source_timeout_ns(), robot_stopped);
    });
}

void CanBridgeNode::check_returned_emergency_sources()
{
  // Beating (again, or on without its process data); a board already due to
  // be configured again, or being configured, joins by itself. A board silent
  // altogether may lose its process data before its heartbeat's time-out is
  // reported: it beats on only with a heartbeat that came after the loss.
  for_each_lost_source(
    [](const EmergencySources::SourceState & state) {
      return (state.phase == EmergencySources::Phase::Down &&
      state.loss == Loss::HeartbeatTimeout) || state.loss == Loss::ProcessDataTimeout;
    },
    [this](SourceId source, CanOpenNodeManager & manager, const NodeHandlePtr & node,
    uint64_t epoch) {
      if (manager.is_ota_session_active(node->node_id)) {
        return;
      }
      {
        std::lock_guard<std::mutex> lock(node->state_mutex);
        if (node->removed || node->configuring || node->reboot_pending ||
          node->heartbeat_lost || node->state == NodeState::PowerOn)
        {
          return;
        }
      }
      if (!heard_since_silence(source, *node, epoch)) {
        return;
      }
      emergency_event([&](EmergencySources & sources, int64_t) {
          // A break since the look at the node is a newer epoch: it stands.
          if (sources.source(source).epoch != epoch) {
            return EmergencySources::Decision{};
          }
          return sources.returned(source);
        });
    });
}

bool CanBridgeNode::heard_since_silence(SourceId source, const NodeHandle & node, uint64_t epoch)
{
  const int64_t heard_ns = node.last_heartbeat_ns;
  std::lock_guard<std::mutex> lock(emergency_mutex);
  std::optional<SilenceMark> & mark = silence_marks[source == SourceId::Power ? 0 : 1];
  if (emergency_sources.source(source).loss != Loss::ProcessDataTimeout) {
    mark.reset();
    return true;
  }
  if (!mark || mark->epoch != epoch) {
    mark = SilenceMark{epoch, heard_ns};
    return false;
  }
  return heard_ns > mark->heartbeat_ns;
}

void CanBridgeNode::for_each_source_down_by(Loss loss,
  const std::function<void(SourceId, CanOpenNodeManager &, const NodeHandlePtr &,
  uint64_t epoch)> & visit)
{
  for_each_lost_source([loss](const EmergencySources::SourceState & state) {
      return state.phase == EmergencySources::Phase::Down && state.loss == loss;
    }, visit);
}

void CanBridgeNode::for_each_lost_source(
  const std::function<bool(const EmergencySources::SourceState &)> & lost,
  const std::function<void(SourceId, CanOpenNodeManager &, const NodeHandlePtr &,
  uint64_t epoch)> & visit)
{
  CanOpenNodeManager * manager_now = manager();
  if (manager_now == nullptr) {
    return;
  }
  for (const SourceId source : {SourceId::Power, SourceId::SelfClean}) {
    uint64_t epoch = 0;
    {
      std::lock_guard<std::mutex> lock(emergency_mutex);
      const EmergencySources::SourceState & state = emergency_sources.source(source);
      if (!lost(state)) {
        continue;
      }
      epoch = state.epoch;
    }
    const auto node_id = manager_now->find_node_id_by_board(source_board(source));
    const NodeHandlePtr node = node_id ? manager_now->get_node(*node_id) : nullptr;
    if (node) {
      visit(source, *manager_now, node, epoch);
    }
  }
}

void CanBridgeNode::run_emergency_sequence(EmergencySequence sequence, uint64_t decided_under)
{
  if (sequence == EmergencySequence::None) {
    return;
  }
  bool power = false;
  bool self_clean = false;
  bool software = false;
  std::string cause;
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    power = emergency_sources.source(SourceId::Power).active;
    self_clean = emergency_sources.source(SourceId::SelfClean).active;
    software = emergency_sources.software_stop();
    cause = stop_cause_locked();
  }
  switch (sequence) {
    case EmergencySequence::Stop: {
        // On the bus first: the log line waits for whatever else is writing.
        broadcast_stop();
        Fields fields;
        fields.kv("power", flag(power)).kv("selfclean", flag(self_clean));
        if (cause.empty()) {
          bridge_log(
            *this, Level::Warn, "physical_estop_triggered", fields.str(),
            "物理急停触发，广播 NMT 0x10 急停。",
            "Physical emergency triggered; broadcasting NMT 0x10.");
        } else {
          bridge_log(
            *this, Level::Warn, "physical_estop_triggered", fields.kv("cause", cause).str(),
            "急停源失联或无法读取（" + cause + "），按急停处理，广播 NMT 0x10 急停。",
            "Emergency source lost or unreadable (" + cause +
            "); counted as pressed, broadcasting NMT 0x10.");
        }
        BusinessLogicService::instance().on_node_state_changed(0, NodeState::Emergency);
        break;
      }
    case EmergencySequence::Release:
      bridge_log(
        *this, Level::Info, "physical_estop_released",
        Fields().kv("power", flag(power)).kv("selfclean", flag(self_clean))
        .kv("software", flag(software)).str(),
        "物理急停释放，广播 NMT 0x11 恢复。",
        "Physical emergency released; broadcasting NMT 0x11 recovery.");
      release_unless_overtaken(decided_under);
      break;
    case EmergencySequence::Reconcile:
      bridge_log(
        *this, Level::Info, "startup_estop_reconcile_broadcast", "",
        "启动/上线状态调和：急停源均已释放，广播 NMT 0x11 清除残留锁。",
        "Startup reconciliation: all emergency sources released, broadcasting NMT 0x11 to clear "
        "residual locks.");
      release_unless_overtaken(decided_under);
      break;
    case EmergencySequence::None:
      break;
  }
}

void CanBridgeNode::release_unless_overtaken(uint64_t decided_under)
{
  // Checked under emergency_sequence_mutex, which a stop takes before its
  // frame: a release that passes here reaches the bus before that frame.
  const uint64_t stops = stop_generation.load();
  if (stops == decided_under) {
    run_recovery_steps();
    return;
  }
  bridge_log(
    *this, Level::Warn, "estop_release_overtaken",
    Fields().kv("decided_under", decided_under).kv("stops", stops).str(),
    "释放决定之后又有急停请求：不广播 NMT 0x11，急停保持。",
    "An emergency stop was asked after this release was decided: NMT 0x11 is not sent, the "
    "stop stays in force.");
}

CanOpenNodeManager::Release CanBridgeNode::run_recovery_steps()
{
  // A 0x11 that the bus refuses is the node manager's to write again.
  const CanOpenNodeManager::Release release = node_manager->emergency_recover_all();
  invalidate_all_node_rpdo_shadows();
  BusinessLogicService::instance().on_node_state_changed(0, NodeState::Working);
  return release;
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

bool CanBridgeNode::emergency_source_offline_locked() const
{
  return emergency_sources.offline(steady_now(), emergency_source_timeout_ns());
}

void CanBridgeNode::check_emergency_source_health()
{
  std::lock_guard<std::mutex> lock(emergency_mutex);
  const bool locked = emergency_source_offline_locked();
  // A source silent past the time-out is the lock's first reason; otherwise a
  // source has simply no reading yet, and the release follows its reading.
  const int64_t now = steady_now();
  bool silent = false;
  std::string awaited_board;
  std::string awaited_cause;
  for (const SourceId source : {SourceId::Power, SourceId::SelfClean}) {
    const EmergencySources::SourceState & state = emergency_sources.source(source);
    silent = silent || (state.active && state.last_seen_ns != 0 &&
      now - state.last_seen_ns > emergency_source_timeout_ns());
    if (awaited_cause.empty()) {
      awaited_cause = awaited_reading_cause(state);
      awaited_board = source_board(source);
    }
  }
  if (locked && !offline_lock_reported && !silent && !awaited_cause.empty()) {
    bridge_log(
      *this, Level::Warn, "estop_source_offline_locked",
      Fields().kv("board", awaited_board).kv("cause", awaited_cause).str(),
      "急停源 " + awaited_board + " 尚无急停输入读数（" + awaited_cause + "）：自动恢复等待其读数。",
      "Emergency source " + awaited_board + " has no reading of its input yet (" + awaited_cause +
      "); automatic release waits for its reading.");
    offline_lock_reported = true;
  } else if (locked && !offline_lock_reported) {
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

std::string CanBridgeNode::stop_release_text() const
{
  std::lock_guard<std::mutex> lock(emergency_mutex);
  if (emergency_sources.release_of_stop() != EmergencySources::Release::ByItself) {
    return "until the robot is recovered";
  }
  std::vector<std::string> holding;
  for (const SourceId source : {SourceId::Power, SourceId::SelfClean}) {
    const EmergencySources::SourceState & state = emergency_sources.source(source);
    if (!state.active) {
      continue;
    }
    const std::string why = hold_reason(state, "no reading of its input yet");
    holding.push_back(source_board(source) + ": " + (why.empty() ? "input pressed" : why));
  }
  const std::string by_itself = "; the stop releases by itself, with no recover, once ";
  if (holding.empty()) {
    return "while its sources are read again" + by_itself + "they read released";
  }
  if (holding.size() == 1) {
    return "while " + holding[0] + by_itself + "that source reads released";
  }
  return "while " + holding[0] + " and " + holding[1] + by_itself +
         "those sources read released";
}

std::string CanBridgeNode::stop_cause_locked() const
{
  std::string cause;
  for (const SourceId source : {SourceId::Power, SourceId::SelfClean}) {
    const EmergencySources::SourceState & state = emergency_sources.source(source);
    if (!state.active) {
      continue;
    }
    const std::string why = hold_reason(state, "no reading of its input");
    if (why.empty()) {
      continue;   // pressed
    }
    cause += (cause.empty() ? "" : "; ") + source_board(source) + ": " + why;
  }
  return cause;
}

void CanBridgeNode::ask_configured_again(SourceId source)
{
  CanOpenNodeManager * manager_now = manager();
  const auto node_id =
    manager_now ? manager_now->find_node_id_by_board(source_board(source)) : std::nullopt;
  if (!node_id) {
    return;
  }
  bool silent = false;
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    silent = emergency_sources.source(source).loss == Loss::ProcessDataTimeout;
  }
  // Only asked: the rescan configures it, reads its input and starts or
  // holds it. A board whose identity went with its failed start, or one
  // already being configured, is the rescan's already.
  if (silent) {
    manager_now->reconfigure_without_process_data(*node_id);
  } else {
    manager_now->reconfigure_at_next_rescan(*node_id);
  }
}

uint8_t CanBridgeNode::broadcast_stop(bool * sent)
{
  // A broadcast that could not be written is the node manager's to write
  // again.
  bool went_out = false;
  const uint8_t count = router->broadcast_emergency(&went_out);
  if (sent != nullptr) {
    *sent = went_out;
  }
  return count;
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
    emergency_sources.software_stopped();
    stop_generation.fetch_add(1);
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
  // What the record still holds is a stop, or nothing that a start can
  // trust: either way the next start holds the robot again.
  return failure.empty() ? std::string() : "; it could not be recorded (" + failure +
         "): the next start holds the robot again until it is recovered";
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
  {
    // Counted before the wait for the sequence: a release decided before
    // this moment and not yet on the bus is dropped, and no decision from
    // here on releases.
    std::lock_guard<std::mutex> lock(emergency_mutex);
    emergency_sources.software_stopped();
    stop_generation.fetch_add(1);
  }
  std::lock_guard<std::mutex> sequence_lock(emergency_sequence_mutex);
  const uint8_t count = broadcast_stop(sent);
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

bool CanBridgeNode::request_software_emergency_recover(
  int & count, std::string * refusal, RecoverRefusal * why)
{
  count = 0;
  const auto refuse = [&](RecoverRefusal reason, const std::string & text) {
      if (why != nullptr) {
        *why = reason;
      }
      if (refusal != nullptr) {
        *refusal = text;
      }
      return false;
    };
  const auto overtaken = [&] {
      bridge_log(
        *this, Level::Warn, "software_recovery_rejected_overtaken", "",
        "软件急停恢复被拒绝：恢复期间又有急停请求。",
        "Software recovery rejected: an emergency stop was asked while it ran.");
      return refuse(RecoverRefusal::Overtaken, "");
    };
  std::unique_lock<std::mutex> one_recover(recover_mutex, std::try_to_lock);
  if (!one_recover.owns_lock()) {
    bridge_log(
      *this, Level::Warn, "software_recovery_rejected_in_progress", "",
      "软件急停恢复被拒绝：另一个恢复请求正在进行。",
      "Software recovery rejected: another recover is in progress.");
    return refuse(RecoverRefusal::InProgress, "");
  }
  // The first reads begin the recover: a stop from here on overtakes it.
  // A board that sends no process data (held since it joined, or not
  // reporting yet) is read again, as its button may have changed meanwhile.
  // The reads run before the decision, with no lock held: their answers come
  // on the event loop. A stop meanwhile runs on the other thread.
  // A source whose start failed, or that beats without its process data, is
  // the node manager's to configure again; this recover does not wait for it.
  std::vector<EmergencySources::ReadRequest> reads;
  std::vector<SourceId> configured_again;
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    reads = emergency_sources.recover_reads();
    configured_again = emergency_sources.recover_configurations();
  }
  for (const SourceId source : configured_again) {
    ask_configured_again(source);
  }
  constexpr int kReadRounds = 3;
  for (int round = 0; round < kReadRounds; ++round) {
    if (round > 0) {
      std::lock_guard<std::mutex> lock(emergency_mutex);
      if (!emergency_sources.recover_needs_reads()) {
        break;
      }
      reads = emergency_sources.recover_reads();
    }
    for (const EmergencySources::ReadRequest & request : reads) {
      answer_source_read(request);
    }
  }
  // Held until the 0x11 is out: a stop asked after the decision goes out
  // after it. The decision and the check for a stop meanwhile are one step
  // under emergency_mutex, which every stop takes to count itself: a refused
  // recover changes nothing.
  std::unique_lock<std::mutex> sequence_lock(emergency_sequence_mutex);
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    const bool power = emergency_sources.source(SourceId::Power).active;
    const bool self_clean = emergency_sources.source(SourceId::SelfClean).active;
    const std::string refused = emergency_sources.recover(
      steady_now(), emergency_source_timeout_ns(), {power_board_name, self_clean_board_name});
    if (refused == EmergencySources::kOvertaken) {
      return overtaken();
    }
    if (!refused.empty() && (power || self_clean)) {
      bridge_log(
        *this, Level::Warn, "software_recovery_rejected_hw_estop",
        Fields().kv("power", flag(power)).kv("selfclean", flag(self_clean)).str(),
        "软件急停恢复被拒绝：硬件急停仍 active。",
        "Software recovery rejected: hardware emergency still active.");
      return refuse(RecoverRefusal::Sources, refused);
    }
    if (!refused.empty()) {
      bridge_log(
        *this, Level::Warn, "software_recovery_rejected_offline", "",
        "软件急停恢复被拒绝：急停源离线。", "Software recovery rejected: emergency source offline.");
      return refuse(RecoverRefusal::Sources, refused);
    }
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
  const CanOpenNodeManager::Release release = run_recovery_steps();
  record_software_estop(false);
  sequence_lock.unlock();
  // Answered as sent only once it is on the bus. Waited for with no lock
  // held: a stop meanwhile goes out at once and drops the release.
  using ReleaseState = CanOpenNodeManager::ReleaseState;
  const ReleaseState state = release.state == ReleaseState::Sent ? ReleaseState::Sent :
    node_manager->wait_for_release(release.number, release_answer_wait);
  if (state == ReleaseState::Dropped) {
    return overtaken();
  }
  if (state == ReleaseState::Owed) {
    bridge_log(
      *this, Level::Warn, "software_recovery_not_sent", Fields().kv("count", count).str(),
      "软件急停恢复已决定，但 NMT 0x11 未能发送到 CAN 总线：将重发直至发出（其间若有急停则不再发送），"
      "板卡在此之前保持急停。",
      "Software recovery decided, but NMT 0x11 could not be sent to the CAN bus: it is sent again "
      "until it goes out (never after a later emergency stop); the boards stay held until then.");
    return refuse(RecoverRefusal::NotSent, "");
  }
  if (why != nullptr) {
    *why = RecoverRefusal::None;
  }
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
  RecoverRefusal why = RecoverRefusal::None;
  const bool ok = request_software_emergency_recover(count, &refusal, &why);
  response->success = ok;
  response->count = static_cast<uint8_t>(count);
  switch (why) {
    case RecoverRefusal::None:
      response->message =
        std::to_string(count) + " board(s) recovery broadcast" + software_estop_record_warning();
      break;
    case RecoverRefusal::Overtaken:
      response->message = "Recovery failed: overtaken by an emergency stop asked meanwhile";
      break;
    case RecoverRefusal::InProgress:
      response->message =
        "Recovery failed: another recover is in progress; recover again once it has answered";
      break;
    case RecoverRefusal::NotSent:
      response->message =
        "Recovery not sent yet: NMT 0x11 could not be sent to the CAN bus; it is sent again "
        "until it goes out, and the boards stay held until then (an emergency stop before "
        "that cancels it)" + software_estop_record_warning();
      break;
    case RecoverRefusal::Sources:
      response->message = "Recovery failed: hardware emergency still active or source offline" +
        (refusal.empty() ? std::string() : " (" + refusal + ")");
      break;
  }
}

}  // namespace velmarin_can_bridge
