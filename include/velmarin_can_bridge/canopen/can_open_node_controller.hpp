// Per-board device facade of the CANopen master layer.
//
// One CanOpenNodeController per onboarded node. It runs the board's configured
// operations (SDO and RPDO writes, bit patches, LED, pump, CiA 402 drive and
// claw commands), keeps a shadow of every RPDO of the board so that a single
// field can be changed without disturbing the others, resends those shadows
// periodically, and decodes the board's TPDOs into DeviceData records for its
// named data callbacks.
//
// Threads: operate() runs on its callers' threads; on_tpdo_received() on the
// CAN event-loop thread; flush_periodic_rpdo() on the bridge node's timer
// thread. Lock order inside one operation: resource keys (scheduler), the
// node's state mutex (released at once), the RPDO shadow mutex, the master's
// per-node SDO lock. The motor-mode mutex is taken alone.
#pragma once

#include <rclcpp/logger.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmarin_can_bridge/canopen/can_frame.hpp"
#include "velmarin_can_bridge/canopen/ican_open_stack.hpp"
#include "velmarin_can_bridge/common/types.hpp"
#include "velmarin_can_bridge/node_manager/node_handle.hpp"

namespace velmarin_can_bridge
{

/// Result of running one configured operation.
struct OperateResult
{
  bool success = false;
  std::vector<uint8_t> data;  ///< bytes read by the reading kinds; empty otherwise
  std::string message;        ///< "OK" and the like on success, the reason on failure
};

/// Resource key an operation locks (without the board prefix): the configured
/// resource_key, else one derived from the kind ("pdo:<n>", "sdo:<index>",
/// "admin"); empty means that no lock is taken. `pdo_configs` may be null.
std::string resolve_resource_key(
  const OperationConfig & op, uint16_t od_base, const std::vector<PdoConfig> * pdo_configs);

/// Device of the board whose 0x800-entry window [od_base, od_base + 0x7FF]
/// holds the index (the highest od_base wins); empty when none.
std::string device_for_od(const BoardConfig & board, uint16_t index);

/// The TPDO mapping that carries `field` in the records of `device` (any
/// device when `device` is empty), as the controller decodes the board's
/// TPDOs: a record is named after the device of its first mapping that has
/// one, a field after the mapping's field_name ("od_<index>" without one).
/// Null when the configuration names no such field. `record_device`, when
/// given, gets the device that names the records carrying the field.
const PdoMapping * find_tpdo_field(
  const BoardConfig & board, const std::string & device, const std::string & field,
  std::string * record_device = nullptr);

/// The record of one received TPDO of the board, as the controller decodes
/// it (board, device, fields; stamped now); without fields when the board
/// has no such TPDO.
DeviceData decode_tpdo(const BoardConfig & board, uint8_t pdo, const CanFrame & frame);

/// A field value as a TPDO record carries it: `width` (1 to 8) bytes,
/// little-endian, sign-extended.
int64_t decode_pdo_field(const uint8_t * bytes, std::size_t width);

class CanOpenNodeController
{
public:
  using DataCallback = std::function<void (const DeviceData &)>;

  /// What the controller holds for one RPDO (a copy, for status and tests).
  struct RpdoShadowState
  {
    /// A PDO carries at most 8 bytes.
    static constexpr uint8_t kBytes = 8;
    std::array<uint8_t, kBytes> bytes{};
    uint8_t length = 0;
    bool synced = false;
    int64_t last_send_ns = 0;
  };

  /// Prepares an all-zero, unsynced shadow per RPDO of the board; sends and
  /// reads nothing. `stack` and `board` must outlive the controller.
  /// @throws std::invalid_argument when `node` is null.
  CanOpenNodeController(
    std::shared_ptr<NodeHandle> node, ICanOpenStack & stack, const BoardConfig & board,
    rclcpp::Logger logger, bool bilingual);

  CanOpenNodeController(const CanOpenNodeController &) = delete;
  CanOpenNodeController & operator=(const CanOpenNodeController &) = delete;

  // --- operations ---

  /// Runs the device's configured operation: looks it up, locks its resource
  /// key (board name + "/" + key) unless it is a query or has no key, gates
  /// on the node's state and runs the kind's executor. Any thread.
  OperateResult operate(
    const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload);

  /// Runs the kind's executor without lookup, lock or gating.
  OperateResult execute_configured_operation(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);

  /// Last CiA 402 mode of operation set for the device; 3 when never set.
  uint8_t motor_mode(const std::string & device) const;
  void set_motor_mode(const std::string & device, uint8_t mode);

  /// Device whose 0x800-entry window [od_base, od_base + 0x7FF] holds the
  /// index (the highest od_base wins); empty when none.
  std::string find_device_for_od(uint16_t index) const;
  /// Number of the first RPDO that maps the index (any sub-index); 0 when none.
  uint8_t find_rpdo_for_od(uint16_t index) const;
  /// The device's entry in the board configuration, or null.
  const DeviceOdEntry * find_device_od(const std::string & device) const;

  // --- RPDO shadows ---

  /// Resends every synced RPDO with a retransmit period whose period has
  /// passed since its last write or send; only while the node is Working.
  void flush_periodic_rpdo(int64_t now_ns);
  /// Marks every shadow unsynced: no periodic resend until an operation
  /// refills it from the node. Never waits: while an operation holds the
  /// shadows (it may be waiting for SDO answers that the calling event-loop
  /// thread delivers), the mark takes effect when they are next taken.
  void invalidate_all_rpdo_shadows();
  /// Copies bytes into the first mapping of the index in the RPDO that maps
  /// it, without sending. Nothing when no RPDO maps the index.
  void write_od_to_shadow(uint16_t index, const std::vector<uint8_t> & bytes);
  /// Copy of the shadow state of RPDO n.
  RpdoShadowState rpdo_shadow_state(uint8_t n);

  // --- TPDO input ---

  /// Decodes one TPDO of the node and hands the record to every data
  /// callback; on TPDO1 also runs the power-button detector. Event-loop thread.
  void on_tpdo_received(uint8_t pdo, const CanFrame & frame);
  /// The record of one TPDO frame according to the board's TPDO layout.
  DeviceData parse_tpdo(uint8_t pdo, const CanFrame & frame) const;
  /// Registers (or replaces) the callback under key. Must not be called from
  /// inside a data callback of this controller.
  void add_data_callback(const std::string & key, DataCallback callback);
  void remove_data_callback(const std::string & key);

  /// Run on its own detached thread on each release of the power button
  /// (bit 7 of TPDO1 byte 0 going from 1 to 0). Set before TPDOs arrive.
  std::function<void()> power_button_callback;

  // --- executors, one per kind ---

  OperateResult exec_sdo_read(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_sdo_write(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_read_multi(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_od_io_read(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_od_io_write(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_pdo_write_patch(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_bit_patch(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_pdo_bit_patch(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_pump_duty(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_led_write(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_auto_write(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_ci402_enable(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_ci402_disable(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_ci402_quick_stop(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_ci402_set_mode(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_ci402_set_target(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_ci402_ramp(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);
  OperateResult exec_claw_action(
    const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload);

  uint8_t node_id() const {return node->node_id;}
  const BoardConfig & board_config() const {return board;}

private:
  NodeState node_state() const;

  /// rpdo_mutex, with any invalidation that arrived while it was busy applied.
  std::unique_lock<std::mutex> lock_shadows();

  // Shadow helpers; the caller holds rpdo_mutex.
  void apply_pending_invalidation();
  void write_to_shadow(uint8_t n, const PdoMapping & mapping, const std::vector<uint8_t> & bytes);
  bool sync_rpdo_shadow_from_device(uint8_t n, const std::string & device, bool strict);
  bool ensure_rpdo_shadow_synced(uint8_t n, const std::string & device);
  void write_od_to_shadow_locked(uint8_t n, uint16_t index, const std::vector<uint8_t> & bytes);
  bool send_rpdo_locked(uint8_t n);

  /// SDO download of index:0 and, when it succeeds, its copy into the RPDO
  /// shadow that maps the index: both under one hold of rpdo_mutex, so that
  /// the periodic resend never sends the old value after the new one.
  bool sdo_write_mirrored(uint16_t index, const std::vector<uint8_t> & bytes);

  std::shared_ptr<NodeHandle> node;
  ICanOpenStack & stack;
  const BoardConfig & board;
  rclcpp::Logger logger;
  std::string tag_zh = "canopen";
  std::string tag_en = "canopen";
  bool bilingual;

  std::unordered_map<std::string, DataCallback> data_callbacks;
  std::shared_mutex data_callbacks_mutex;

  std::unordered_map<uint8_t, std::array<uint8_t, 8>> rpdo_shadow;
  std::unordered_map<uint8_t, uint8_t> rpdo_length;
  std::unordered_map<uint8_t, bool> rpdo_synced;
  std::unordered_map<uint8_t, int64_t> rpdo_last_send_ns;
  std::mutex rpdo_mutex;
  /// An invalidation that found rpdo_mutex busy; applied by the next holder.
  std::atomic<bool> rpdo_invalidation_pending{false};

  // Touched only on the event-loop thread.
  bool power_button_was_clear = false;
  bool power_button_armed = false;

  std::unordered_map<std::string, uint8_t> motor_modes;
  mutable std::mutex motor_mode_mutex;
};

}  // namespace velmarin_can_bridge
