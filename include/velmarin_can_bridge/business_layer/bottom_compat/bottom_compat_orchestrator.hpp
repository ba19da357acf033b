// Chassis commands of the bottom-compat service, turned into board operations
// on the power board and the self-clean board through the bridge gateway.
//
// Threads: handle() runs on the command service's lane thread and blocks
// it for as long as the board operations take (seconds when tool claws move).
// on_emergency_active() may run on the device-data thread and never blocks;
// on_emergency_recovered() runs on an executor thread and may block for the
// whole recovery budget. Lock order: command_mutex, claw_mutex, resource keys
// of OperationResourceScheduler, then the per-node locks below the gateway.
#pragma once

#include <velmarin_protocol/srv/bottom_interact_srv.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_config.hpp"
#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/shutdown_wait.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

/// Result of every bottom-compat command.
struct BottomCompatResult
{
  bool success = false;
  int32_t code = 1;  ///< 0 success, 1 failure
  std::string message;
};

/// Target of a claw motion.
enum class ClawState : int32_t
{
  Extend = 1,
  Home = 2,
};

class BottomCompatOrchestrator
{
public:
  using Request = velmarin_protocol::srv::BottomInteractSrv::Request;
  using DebugSink = std::function<void (const std::string &)>;
  /// Event key, fields text, Chinese text, English text.
  using EventSink = std::function<void (
        const std::string &, const std::string &, const std::string &, const std::string &)>;

  /// Sends nothing; every claw starts unknown (0). The pump's valve delay
  /// waits on `shutdown_wait` (null: a wait of its own that nothing stops).
  BottomCompatOrchestrator(
    std::shared_ptr<IBridgeGateway> gateway, BottomCompatConfig config, DebugSink debug_sink,
    EventSink info_sink, EventSink warn_sink,
    std::shared_ptr<const ShutdownWait> shutdown_wait = nullptr);

  BottomCompatOrchestrator(const BottomCompatOrchestrator &) = delete;
  BottomCompatOrchestrator & operator=(const BottomCompatOrchestrator &) = delete;

  /// Runs one command; refusals and board failures come back as code 1.
  /// Exceptions of the gateway or of a sink pass through.
  BottomCompatResult handle(const Request & request);

  /// Chinese name of a command type ("未知命令" for unknown ones).
  static std::string command_name(int32_t type);

  /// Claw motion outside the command service (takes claw_mutex).
  BottomCompatResult claw_execute(uint64_t index, ClawState target);
  /// Cached state of a claw (0 unknown, 1 extended, 2 home, 3 and 4 not
  /// confirmed); 0 for an index outside the configured claws.
  int32_t claw_state(uint64_t index) const;

  /// The self-clean board went into emergency: stops claw commands at their
  /// next check and notes whether the claws need to be brought home. Never
  /// waits for a lock.
  void on_emergency_active();
  /// The emergency is over: brings every claw that is not known home back
  /// home within the recovery budget. True when nothing remains pending.
  bool on_emergency_recovered();

  // Payload and selection helpers.
  static std::string payload_to_hex(const std::vector<uint8_t> & payload);
  static std::vector<uint8_t> encode_i16_le(int16_t value);
  static std::vector<uint8_t> encode_u16_le(uint16_t value);
  static std::vector<uint8_t> encode_led(uint32_t color, int32_t mode, uint32_t interval);
  static bool command_is_on(int32_t command, int32_t duty);
  static bool multiplex_command_is_empty(int32_t command, int32_t duty, int32_t select);
  static int64_t multiplex_select_to_index(int32_t select);
  /// duty × scale, negated for command 3; saturates at the int64 limits.
  static int64_t motor_target_rpm(int32_t command, int32_t duty, int64_t scale);
  static uint8_t valve_group_mask(const std::vector<int64_t> & valve_bits);
  static uint8_t single_select_to_valve_mask(
    const std::vector<int64_t> & valve_bits, int32_t select);
  static uint8_t bitmask_select_to_valve_mask(
    const std::vector<int64_t> & valve_bits, int32_t select);

private:
  BottomCompatResult unsupported(int32_t type, const std::string & reason) const;
  BottomCompatResult from_operate(const OperateResult & result) const;
  OperateResult operate_gateway(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload, const std::string & label);
  void debug_log(const std::string & text) const;
  void log_info(
    const std::string & event, const std::string & fields, const std::string & text_zh,
    const std::string & text_en) const;
  void log_warn(
    const std::string & event, const std::string & fields, const std::string & text_zh,
    const std::string & text_en) const;

  // Lights and power bits.
  BottomCompatResult handle_operate_light(const Request & request);
  BottomCompatResult operate_led(
    const std::string & device, uint32_t color, int32_t mode, uint32_t interval);
  BottomCompatResult handle_projection_light(const Request & request);
  BottomCompatResult operate_projection_light(const std::string & operation, bool on);
  BottomCompatResult handle_fill_light(const Request & request);
  BottomCompatResult operate_fill_light(uint32_t value);
  BottomCompatResult handle_wheel_control(const Request & request);
  BottomCompatResult handle_bump_unlock();
  BottomCompatResult operate_power_bit(uint8_t sub_index, uint8_t bit_index, bool value);
  BottomCompatResult handle_end_tool_pump(const Request & request);
  BottomCompatResult operate_pump_channel(int64_t channel, int32_t command, int32_t duty);

  // Cleaning motors, pumps and valves.
  BottomCompatResult handle_vistrel(const Request & request);
  BottomCompatResult operate_motor_slot(int64_t select, int32_t command, int32_t duty);
  BottomCompatResult stop_motor_slot(int64_t slot);
  BottomCompatResult operate_multiplex_pump(
    int64_t channel, const std::vector<int64_t> & valve_bits, int32_t select, int32_t command,
    int32_t duty, bool bitmask_select);

  // Tool claws (the *_locked ones and the helpers they call need claw_mutex).
  BottomCompatResult handle_tools_claw(const Request & request);
  BottomCompatResult claw_execute_locked(uint64_t index, ClawState target);
  BottomCompatResult claw_try_once(uint64_t index, ClawState target);
  BottomCompatResult claw_query(uint64_t index, uint8_t & action_state, uint8_t & position);
  bool claw_recovery_ready(uint64_t index, std::string & reason);
  uint64_t claw_motor_index(int32_t select) const;
  std::string claw_device_name(uint64_t index) const;
  /// Outcome of one claw step of the recovery loop.
  enum class RecoveryStep { Next, Abort, Budget };
  RecoveryStep recover_claw_locked(uint64_t index, int64_t deadline_ns);
  void warn_claw_recovery(
    const char * event, uint64_t index, const std::string & reason, const char * text_zh,
    const char * text_en);

  std::shared_ptr<IBridgeGateway> gateway;
  const BottomCompatConfig config;
  DebugSink debug_sink;
  EventSink info_sink;
  EventSink warn_sink;
  std::shared_ptr<const ShutdownWait> shutdown_wait;
  std::mutex command_mutex;
  std::mutex light_mutex;
  mutable std::mutex claw_mutex;
  std::vector<int32_t> claw_states;
  std::atomic<bool> self_clean_emergency_active{false};
  std::atomic<bool> claw_recovery_pending{false};
  std::atomic<int64_t> claw_recovery_started{0};
  std::atomic<bool> claw_budget_warned{false};
};

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
