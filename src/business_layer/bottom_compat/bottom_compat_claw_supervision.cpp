// Self-clean claw emergency supervision: watches the self-clean board's
// emergency value in every record, stops claws at once on an emergency, and
// leaves the recovery to the timer, which has it run on the recovery lane only
// while the board works.
//
// The device-data path never waits for claw_recovery_mutex: a recovery attempt
// holds it from start to end, waiting for board answers delivered by the
// thread that delivers device data. A release seen meanwhile is handed over
// through claw_released_during_attempt, which the attempt applies before it
// lets the lock go.
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_interfaces.hpp"

#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "saturating_time.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

namespace
{

/// The command lane the claw recoveries run on.
constexpr char kClawRecoveryLane[] = "claw recovery";

/// Integers count when not 0, doubles when their integer part is not 0 (so
/// NaN and the infinities count), strings never.
bool emergency_value_active(const DeviceFieldValue & value)
{
  if (const auto * integer = std::get_if<int64_t>(&value)) {
    return *integer != 0;
  }
  if (const auto * real = std::get_if<double>(&value)) {
    return std::trunc(*real) != 0.0;
  }
  return false;
}

}  // namespace

void BottomCompatInterfaces::update_self_clean_claw_emergency(const DeviceData & data)
{
  if (!orchestrator || !claw_monitor_enabled || data.board_name != self_clean_board_name) {
    return;
  }
  const auto field = data.fields.find(emergency_field);
  if (field == data.fields.end()) {
    return;
  }
  const bool active = emergency_value_active(field->second);
  const std::string source = logging::Fields().kv("source", self_clean_board_name).str();

  std::lock_guard<std::mutex> lock(emergency_mutex);
  if (emergency_seen) {
    if (active == emergency_last_active) {
      return;
    }
    if (active) {
      claw_recovery_pending.exchange(false);
      claw_released_during_attempt.exchange(false);
      log_event(
        true, "estop_active", source, "检测到自清洁板急停，触发工具爪（自清洁电机）急停处理。",
        "Self-clean board emergency detected; triggering tool-claw (self-clean motor) "
        "emergency-stop handling.");
      orchestrator->on_emergency_active();
    } else {
      log_event(
        false, "estop_released_wait_recovery", source, "自清洁急停已释放，等待爪恢复闸门。",
        "Self-clean emergency released; waiting for claw recovery gate.");
      try_trigger_claw_recovery();
    }
  } else if (active) {
    log_event(
      false, "estop_first_active", source,
      "自清洁急停源首次上报为急停，触发工具爪（自清洁电机）急停处理。",
      "Self-clean emergency source first reported active; triggering tool-claw (self-clean "
      "motor) emergency-stop handling.");
    claw_recovery_pending.exchange(false);
    claw_released_during_attempt.exchange(false);
    orchestrator->on_emergency_active();
  } else {
    log_event(
      false, "estop_first_released", source, "自清洁急停源首次上报为释放，建立基线。",
      "Self-clean emergency source first reported released; baseline established.");
  }
  emergency_seen = true;
  emergency_last_active = active;
}

void BottomCompatInterfaces::try_trigger_claw_recovery()
{
  if (!orchestrator) {
    return;
  }
  const bool working = gateway->get_board_state(self_clean_board_name) == 2;
  if (working) {
    log_event(
      false, "claw_recovery_start", logging::Fields().kv("node_state", "Working").str(),
      "自清洁板节点已回到 Working，触发工具爪（自清洁电机）恢复。",
      "Self-clean board node back to Working; triggering tool-claw (self-clean motor) "
      "recovery.");
  } else {
    log_event(
      true, "claw_recovery_wait_node", logging::Fields().kv("node_state", "Emergency").str(),
      "自清洁板急停已释放，但节点未回到 Working，等待节点恢复后再执行工具爪收回。",
      "Self-clean board emergency released, but node is not back to Working; waiting for "
      "node recovery before tool-claw retraction.");
  }
  std::unique_lock<std::mutex> lock(claw_recovery_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    claw_released_during_attempt.exchange(true);
    return;
  }
  if (working) {
    last_claw_recovery_attempt_ns.exchange(0);
  }
  claw_recovery_pending.exchange(true);
}

void BottomCompatInterfaces::apply_release_during_attempt()
{
  if (claw_released_during_attempt.exchange(false)) {
    last_claw_recovery_attempt_ns.exchange(0);
    claw_recovery_pending.exchange(true);
  }
}

void BottomCompatInterfaces::queue_claw_recovery_check()
{
  if (!orchestrator ||
    (!claw_recovery_pending.load() && !claw_released_during_attempt.load()) ||
    claw_recovery_check_queued.exchange(true))
  {
    return;
  }
  // An attempt can wait for a key a move holds: on the lane it holds no
  // executor thread, and a single one queued keeps the ticks from piling up.
  const std::optional<std::string> refusal = command_lanes.post(
    kClawRecoveryLane, [this] {
      struct ClearOnExit
      {
        std::atomic<bool> & queued;
        ~ClearOnExit() {queued.store(false);}
      } clear_on_exit{claw_recovery_check_queued};
      // The lanes run what they hold when the node goes: a claw must not
      // start moving after the program was asked to stop.
      if (shutdown_wait->stopping()) {
        return;
      }
      try {
        check_pending_claw_recovery();
      } catch (const std::exception & e) {
        // The next tick tries again.
        RCLCPP_ERROR(logger, "bottom_compat claw recovery failed: %s", e.what());
      }
    });
  if (refusal) {
    claw_recovery_check_queued.store(false);
  }
}

void BottomCompatInterfaces::check_pending_claw_recovery()
{
  if (!orchestrator ||
    (!claw_recovery_pending.load() && !claw_released_during_attempt.load()))
  {
    return;
  }
  std::lock_guard<std::mutex> lock(claw_recovery_mutex);
  // Declared after the lock, so it runs before the lock is released, on every
  // path and after the attempt's own outcome.
  struct ApplyOnExit
  {
    BottomCompatInterfaces & self;
    ~ApplyOnExit() {self.apply_release_during_attempt();}
  } apply_on_exit{*this};
  apply_release_during_attempt();
  if (!claw_recovery_pending.load()) {
    return;
  }
  if (gateway->get_board_state(self_clean_board_name) != 2) {
    return;
  }
  const int64_t now = claw_retry_clock();
  const int64_t last = last_claw_recovery_attempt_ns.load();
  if (last != 0 && detail::saturating_add(now, -last) < detail::ms_to_ns(claw_retry_period_ms)) {
    return;
  }
  last_claw_recovery_attempt_ns.exchange(now);
  log_event(
    false, "claw_recovery_retry", logging::Fields().kv("node_state", "Working").str(),
    "自清洁板节点恢复到 Working，触发工具爪（自清洁电机）恢复。",
    "Self-clean board node recovered to Working; triggering tool-claw (self-clean motor) "
    "recovery.");
  if (orchestrator->on_emergency_recovered()) {
    claw_recovery_pending.exchange(false);
  }
}

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
