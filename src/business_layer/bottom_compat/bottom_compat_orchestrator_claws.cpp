// Tool claws: one motion command, then polling of the claw's action state and
// position until confirmed, failed or timed out, with retries; and the claw
// handling around a self-clean board emergency.
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_orchestrator.hpp"

#include <algorithm>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "saturating_time.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

namespace
{

// Returned when the self-clean emergency flag is seen between attempts or during polling, and by
// the fall-through after the retry loop.
const char * const kEmergencyAbort = "tools_claw aborted: selfclean_board in emergency";

// Result convention used throughout this file: success is flag true, code 0 and an empty message;
// failure is flag false, code 1 and the message.
BottomCompatResult ok_result()
{
  return BottomCompatResult{true, 0, {}};
}

BottomCompatResult failed_result(std::string message)
{
  return BottomCompatResult{false, 1, std::move(message)};
}

// Any target other than Extend is treated as home, so the operation name, log words and
// unconfirmed cache value all take the home branch.
bool is_extend(ClawState target)
{
  return target == ClawState::Extend;
}

const char * operation_of(ClawState target)
{
  return is_extend(target) ? "claw_extend" : "claw_home";
}

const char * action_word(ClawState target)
{
  return is_extend(target) ? "extend" : "home";
}

const char * motion_zh(ClawState target)
{
  return is_extend(target) ? "伸出" : "收回";
}

/// Cache value of a motion that was not confirmed.
int32_t unconfirmed_state(ClawState target)
{
  // The values 3 and 4 differ from 1 and 2, which recovery treats as extended and retracted. An
  // unconfirmed claw is therefore never skipped as idempotent, and it stays pending so recovery
  // drives it through extend and then home.
  return is_extend(target) ? 3 : 4;
}

// Chinese labels for the action-state byte read back by claw_query; values above 6 are shown with
// their number.
std::string action_label(uint8_t state)
{
  switch (state) {
    case 0: return "空闲";
    case 1: return "伸出运行中";
    case 2: return "收回运行中";
    case 3: return "伸出成功";
    case 4: return "收回成功";
    case 5: return "失败";
    case 6: return "中止";
    default: return "未知(" + std::to_string(state) + ")";
  }
}

// Structured-log words for the same byte: 1 and 2 both map to running, and 3 and 4 both map to
// success.
const char * action_field_word(uint8_t state)
{
  switch (state) {
    case 0: return "idle";
    case 1: case 2: return "running";
    case 3: case 4: return "success";
    case 5: return "failed";
    case 6: return "aborted";
    default: return "unknown";
  }
}

// Chinese labels for the position byte; 1 is labelled as lowered and 2 as extended, matching what
// confirms expects for home and extend.
std::string position_label(uint8_t position)
{
  switch (position) {
    case 0: return "未知";
    case 1: return "降下";
    case 2: return "伸出";
    default: return "未知(" + std::to_string(position) + ")";
  }
}

const char * position_field_word(uint8_t position)
{
  switch (position) {
    case 0: return "not_reached";
    case 1: return "home";
    case 2: return "extended";
    default: return "unknown";
  }
}

// Both bytes must agree. For Extend the action must be 3 and the position 2. For home the action
// must be 4 and the position 1. A success action with the wrong position does not confirm, so
// polling goes on.
bool confirms(ClawState target, uint8_t action_state, uint8_t position)
{
  return is_extend(target) ? (action_state == 3 && position == 2) :
         (action_state == 4 && position == 1);
}

}  // namespace

BottomCompatResult BottomCompatOrchestrator::handle_tools_claw(const Request & request)
{
  const int32_t command = request.tool_claw_cmd;
  const int32_t duty = request.tool_claw_duty;
  const int32_t select = request.tool_claw_select;
  std::string label;
  if (command == 1) {
    label = "(伸出/升)";
  } else if (command == 3) {
    label = "(收回/降)";
  }
  debug_log(
    "工具爪请求 cmd=" + std::to_string(command) + label + " duty=" + std::to_string(duty) +
    " select=" + std::to_string(select));
  // Checked before the enabled flag, so an empty request succeeds even with claws disabled. Duty
  // alone does not make it empty: cmd 0 with duty 50 fails as "unsupported tools_claw cmd: 0" when
  // claws are enabled.
  if (command == 0 && duty == 0) {
    debug_log("工具爪空命令，跳过");
    return ok_result();
  }
  if (!config.tools_claw_enabled) {
    return failed_result("tools_claw disabled");
  }
  if (command != 1 && command != 3) {
    return failed_result("unsupported tools_claw cmd: " + std::to_string(command));
  }
  const ClawState target = command == 1 ? ClawState::Extend : ClawState::Home;
  // Selects 1, 2, 4 and 8 map to indices 0 to 3. Any other value maps to the slot count and fails
  // the range check; select 8 works only with four configured slots.
  const uint64_t index = claw_motor_index(select);
  if (index >= config.tools_claw_motor_slots.size()) {
    return failed_result("tools_claw select out of range: " + std::to_string(select));
  }
  log_info(
    "claw_cmd_req",
    logging::Fields().kv("tool", config.tools_claw_motor_slots[index])
    .kv("action", action_word(target)).kv("cmd", command).kv("duty", duty).str(),
    "收到爪子控制请求。", "Received claw control request.");
  // The claw mutex is held across every attempt, poll and retry sleep. Claw commands therefore run
  // one at a time, and on_emergency_active's try_lock fails while one is running.
  std::lock_guard<std::mutex> lock(claw_mutex);
  return claw_execute_locked(index, target);
}

BottomCompatResult BottomCompatOrchestrator::claw_execute(uint64_t index, ClawState target)
{
  std::lock_guard<std::mutex> lock(claw_mutex);
  return claw_execute_locked(index, target);
}

int32_t BottomCompatOrchestrator::claw_state(uint64_t index) const
{
  std::lock_guard<std::mutex> lock(claw_mutex);
  // Out-of-range indices read as 0 instead of failing.
  return index < claw_states.size() ? claw_states[index] : 0;
}

uint64_t BottomCompatOrchestrator::claw_motor_index(int32_t select) const
{
  const int64_t position = multiplex_select_to_index(select);
  // A negative index (an unknown select) becomes the slot count, a sentinel that callers reject
  // with their size check.
  return position < 0 ? config.tools_claw_motor_slots.size() : static_cast<uint64_t>(position);
}

std::string BottomCompatOrchestrator::claw_device_name(uint64_t index) const
{
  // No bounds check is made here; callers must pass an index below the slot count.
  return "motor" + std::to_string(config.tools_claw_motor_slots[index]);
}

// The caller must hold claw_mutex and pass an index valid for both claw_states and
// tools_claw_motor_slots. A rejection at entry leaves the cache untouched, unlike an abort inside
// the loop.
BottomCompatResult BottomCompatOrchestrator::claw_execute_locked(
  uint64_t index, ClawState target)
{
  if (self_clean_emergency_active.load()) {
    return failed_result("tools_claw rejected: selfclean_board in emergency");
  }
  const std::string device = claw_device_name(index);
  // The idempotency check uses only the cache, not the firmware. A cached target match returns
  // success without sending any command.
  if (claw_states[index] == static_cast<int32_t>(target)) {
    debug_log("工具爪幂等：" + device + " 已在" + motion_zh(target) + "状态");
    return ok_result();
  }
  debug_log(
    "工具爪执行 " + device + " " + motion_zh(target) + " operation=" + operation_of(target));
  const int64_t slot = config.tools_claw_motor_slots[index];
  const std::string slot_text = std::to_string(slot);
  // The retry count is clamped at zero and one is added for the first try. A retry count of 2
  // gives 3 attempts; a count of -5 gives 1.
  const int64_t attempts =
    detail::saturating_add(std::max<int64_t>(config.tools_claw_retry_count, 0), 1);
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    // The emergency flag is checked before every attempt. The cache is marked unconfirmed so a
    // later recovery treats this claw as pending.
    if (self_clean_emergency_active.load()) {
      claw_states[index] = unconfirmed_state(target);
      return failed_result(kEmergencyAbort);
    }
    BottomCompatResult result = claw_try_once(index, target);
    if (result.success) {
      claw_states[index] = static_cast<int32_t>(target);
      debug_log("工具爪执行成功 " + device + " " + motion_zh(target));
      log_info(
        "claw_cmd_succeeded",
        logging::Fields().kv("tool", slot).kv("action", action_word(target)).str(),
        "工具" + slot_text + (is_extend(target) ? "伸出成功。" : "收回成功。"),
        "Tool " + slot_text +
        (is_extend(target) ? " extended successfully." : " retracted successfully."));
      return result;
    }
    const std::string & reason = result.message;
    const std::string count =
      std::to_string(attempt) + "/" + std::to_string(attempts);
    debug_log("工具爪尝试 " + count + " 失败：" + reason);
    log_warn(
      "claw_attempt_failed",
      logging::Fields().kv("tool", slot).kv("action", action_word(target))
      .kv("attempt", count).kv("reason", reason).str(),
      "工具" + slot_text + motion_zh(target) + "第 " + count + " 次尝试失败。",
      "Tool " + slot_text + (is_extend(target) ? " extend" : " retract") + " attempt " +
      count + " failed.");
    // The retry delay is applied only between attempts, never after the last one.
    if (attempt < attempts) {
      detail::sleep_ms(config.tools_claw_retry_delay_ms);
      continue;
    }
    // After the final failure the cache holds the unconfirmed value, so a repeat of the same
    // request is sent again rather than skipped.
    claw_states[index] = unconfirmed_state(target);
    log_warn(
      "claw_cmd_failed",
      logging::Fields().kv("tool", slot).kv("action", action_word(target))
      .kv("attempts", attempts).kv("reason", reason).str(),
      "工具" + slot_text + (is_extend(target) ? "伸出失败。" : "收回失败。"),
      "Tool " + slot_text + (is_extend(target) ? " extend failed." : " retract failed."));
    return failed_result(
      std::string("tools_claw ") + operation_of(target) + " failed after " +
      std::to_string(attempts) + " attempts: " + reason);
  }
  return failed_result(kEmergencyAbort);  // not reached: the loop returns on its last attempt
}

// Sends one motion command through the gateway, then polls claw_query until the motion is
// confirmed, the firmware reports failure or abort, the emergency flag is set, or the deadline
// passes.
BottomCompatResult BottomCompatOrchestrator::claw_try_once(uint64_t index, ClawState target)
{
  const std::string op = operation_of(target);
  const OperateResult write = operate_gateway(
    config.self_clean_board_name, claw_device_name(index), op, {},
    std::string("工具爪 ") + motion_zh(target));
  if (!write.success) {
    return failed_result("tools_claw " + op + " write failed: " + write.message);
  }
  // The poll interval is at least 10 ms and the timeout is at least one interval. A poll setting
  // of 0 with a timeout of 5 becomes 10 ms each.
  const int64_t poll_ms = std::max<int64_t>(config.tools_claw_poll_interval_ms, 10);
  const int64_t timeout_ms = std::max(config.tools_claw_timeout_ms, poll_ms);
  const int64_t deadline = detail::saturating_add(
    detail::steady_now_ns(), detail::ms_to_ns(timeout_ms));
  const int64_t slot = config.tools_claw_motor_slots[index];
  bool query_failed = false;
  bool reported = false;
  uint8_t reported_action = 0;
  uint8_t reported_position = 0;
  while (true) {
    // The deadline is checked only at the top of the loop, before the sleep and query. A timeout
    // can therefore be reported up to one poll interval plus one query late.
    if (detail::steady_now_ns() >= deadline) {
      return failed_result(
        "tools_claw " + op + " timeout after " + std::to_string(timeout_ms) + "ms");
    }
    detail::sleep_ms(poll_ms);
    if (self_clean_emergency_active.load()) {
      return failed_result(kEmergencyAbort);
    }
    uint8_t action_state = 0;
    uint8_t position = 0;
    const BottomCompatResult query = claw_query(index, action_state, position);
    // A query failure does not end the attempt; polling continues until the deadline. The warning
    // is logged only once per attempt.
    if (!query.success) {
      if (!query_failed) {
        query_failed = true;
        debug_log("工具爪状态查询失败，重试中：" + query.message);
        log_warn(
          "claw_query_failed",
          logging::Fields().kv("tool", slot).kv("action", action_word(target))
          .kv("reason", query.message).str(),
          "工具" + std::to_string(slot) + "状态查询失败，重试中。",
          "Tool " + std::to_string(slot) + " state query failed, retrying.");
      }
      continue;
    }
    if (confirms(target, action_state, position)) {
      return ok_result();
    }
    // Action 5 (failed) or 6 (aborted) ends this attempt at once. The caller may still retry it.
    if (action_state == 5 || action_state == 6) {
      return failed_result(
        "工具爪 " + op + " 失败，状态=" + action_label(action_state) + " 位置=" +
        position_label(position));
    }
    // Progress is logged only when the state or position changes, not on every poll.
    if (!reported || action_state != reported_action || position != reported_position) {
      reported = true;
      reported_action = action_state;
      reported_position = position;
      log_info(
        "claw_in_progress",
        logging::Fields().kv("tool", slot).kv("action", action_word(target))
        .kv("action_state", action_field_word(action_state))
        .kv("position_state", position_field_word(position)).str(),
        "工具" + std::to_string(slot) + "动作中。",
        "Tool " + std::to_string(slot) + " in progress.");
    }
  }
}

// The output bytes are written only on success. The first two data bytes are action state and
// position; any extra bytes are ignored.
BottomCompatResult BottomCompatOrchestrator::claw_query(
  uint64_t index, uint8_t & action_state, uint8_t & position)
{
  const OperateResult answer = operate_gateway(
    config.self_clean_board_name, claw_device_name(index), "claw_query_state", {},
    "工具爪查询状态");
  if (!answer.success) {
    return failed_result("tools_claw query failed: " + answer.message);
  }
  if (answer.data.size() < 2) {
    return failed_result(
      "tools_claw query result too short: bytes=" + std::to_string(answer.data.size()));
  }
  action_state = answer.data[0];
  position = answer.data[1];
  return ok_result();
}

// A claw is ready unless the query fails or the firmware still reports a running motion (1 or 2).
// Idle, success, failed and aborted all count as ready.
bool BottomCompatOrchestrator::claw_recovery_ready(uint64_t index, std::string & reason)
{
  uint8_t action_state = 0;
  uint8_t position = 0;
  const BottomCompatResult query = claw_query(index, action_state, position);
  if (!query.success) {
    reason = "状态查询失败：" + query.message;
    return false;
  }
  if (action_state == 1 || action_state == 2) {
    reason = "动作尚未结束：状态=" + action_label(action_state) + " 位置=" +
      position_label(position);
    return false;
  }
  return true;
}

void BottomCompatOrchestrator::on_emergency_active()
{
  // The flag is raised first so running retry and poll loops see it. The shared recovery start
  // time and the budget-warning latch are reset for the next recovery.
  self_clean_emergency_active.exchange(true);
  claw_recovery_started.exchange(0);
  claw_budget_warned.exchange(false);
  // A claw command or a recovery holding the lock may leave any claw anywhere.
  bool pending = true;
  // If a claw operation holds the mutex, the cache cannot be read reliably, so recovery is marked
  // pending without inspecting it.
  std::unique_lock<std::mutex> lock(claw_mutex, std::try_to_lock);
  if (lock.owns_lock()) {
    // Recovery is pending when any claw's cache is not 2. With no claws configured nothing is
    // pending.
    pending = std::any_of(
      claw_states.begin(), claw_states.end(), [](int32_t state) {return state != 2;});
    claw_recovery_pending.exchange(pending);
    lock.unlock();
  } else {
    claw_recovery_pending.exchange(true);
  }
  debug_log(std::string("自清洁急停触发：恢复后需收回=") + (pending ? "是" : "否"));
}

// Returns true when no retraction is needed or every claw ends cached as 2. Returns false on a new
// emergency, on budget exhaustion or on an incomplete run; the budget and incomplete cases set
// pending again so a later call resumes.
bool BottomCompatOrchestrator::on_emergency_recovered()
{
  self_clean_emergency_active.exchange(false);
  const bool was_pending = claw_recovery_pending.exchange(false);
  if (!was_pending || !config.tools_claw_emergency_recover_lower_enabled) {
    claw_recovery_started.exchange(0);
    claw_budget_warned.exchange(false);
    debug_log("自清洁急停恢复：无需收回爪子");
    log_info(
      "claw_recovery_skipped", "", "自清洁板急停恢复，工具爪无需收回。",
      "Self-clean board emergency recovered; tool claw needs no retraction.");
    return true;
  }
  log_info(
    "claw_recovery_start", "", "自清洁板急停恢复，开始收回工具爪（自清洁电机）。",
    "Self-clean board emergency recovered; starting tool-claw (self-clean motor) retraction.");
  debug_log("自清洁急停恢复：开始收回未降下的爪子电机");
  const int64_t budget_ms = std::max<int64_t>(config.tools_claw_emergency_recover_budget_ms, 1);
  int64_t started = 0;
  // The start time is stored only if it is zero, so one budget spans repeated calls until
  // completion or a new emergency resets it. With a budget of 5000 ms, a first call that used 3 s
  // leaves the next call 2 s.
  claw_recovery_started.compare_exchange_strong(started, detail::steady_now_ns());
  started = claw_recovery_started.load();
  const int64_t deadline = detail::saturating_add(started, detail::ms_to_ns(budget_ms));

  std::lock_guard<std::mutex> lock(claw_mutex);
  bool budget_stop = false;
  for (uint64_t index = 0; index < claw_states.size(); ++index) {
    // Claws already cached as 2 need no recovery.
    if (claw_states[index] == 2) {
      continue;
    }
    const RecoveryStep step = recover_claw_locked(index, deadline);
    if (step == RecoveryStep::Abort) {
      return false;
    }
    if (step == RecoveryStep::Budget) {
      budget_stop = true;
      break;
    }
  }
  const bool all_home = std::all_of(
    claw_states.begin(), claw_states.end(), [](int32_t state) {return state == 2;});
  if (all_home) {
    claw_recovery_started.exchange(0);
    claw_budget_warned.exchange(false);
    log_info(
      "claw_recovery_completed", "", "自清洁板急停恢复完成，工具爪已收回。",
      "Self-clean board emergency recovery complete; tool claw retracted.");
    return true;
  }
  claw_recovery_pending.exchange(true);
  if (budget_stop) {
    // The exchange latches the budget warning so it is logged once per recovery window, not on
    // every call.
    if (!claw_budget_warned.exchange(true)) {
      log_warn(
        "claw_recovery_budget_exceeded", logging::Fields().kv("budget_ms", budget_ms).str(),
        "自清洁板急停恢复（工具爪）超过总预算，剩余电机保持待恢复。",
        "Self-clean board emergency recovery (tool claw) exceeded total budget; "
        "remaining motors stay pending.");
    }
  } else {
    log_warn(
      "claw_recovery_incomplete", "", "自清洁板急停恢复未完成（工具爪），剩余电机保持待恢复。",
      "Self-clean board emergency recovery incomplete (tool claw); remaining motors stay "
      "pending.");
  }
  return false;
}

// Drives one claw to extend (unless cached as 1) and then home, each step gated on firmware
// readiness. Returns Abort on a new emergency, Budget once the deadline has passed, and Next
// otherwise so the caller moves to the next claw.
BottomCompatOrchestrator::RecoveryStep BottomCompatOrchestrator::recover_claw_locked(
  uint64_t index, int64_t deadline_ns)
{
  const auto past_deadline = [deadline_ns]() {return detail::steady_now_ns() >= deadline_ns;};
  const auto after_failure = [&]() {
      return past_deadline() ? RecoveryStep::Budget : RecoveryStep::Next;
    };
  const auto aborted_by_estop = [this]() {
      if (!self_clean_emergency_active.load()) {
        return false;
      }
      claw_recovery_pending.exchange(true);
      log_warn(
        "claw_recovery_aborted_by_estop", "",
        "自清洁板急停恢复（工具爪）期间再次收到急停，中止恢复。",
        "Self-clean board emergency re-triggered during tool-claw recovery; aborting "
        "recovery.");
      return true;
    };
  const auto not_ready = [&](std::string & reason) {
      if (claw_recovery_ready(index, reason)) {
        return false;
      }
      claw_recovery_pending.exchange(true);
      warn_claw_recovery(
        "claw_recovery_wait_fw_ready", index, reason, "（工具爪）急停恢复等待固件就绪。",
        " (tool claw) recovery waiting for firmware ready.");
      return true;
    };

  if (aborted_by_estop()) {
    return RecoveryStep::Abort;
  }
  if (past_deadline()) {
    return RecoveryStep::Budget;
  }
  std::string reason;
  // A claw not cached as extended is first driven to extend, so the home step below always follows
  // a confirmed extend.
  if (claw_states[index] != 1) {
    if (not_ready(reason)) {
      return after_failure();
    }
    const BottomCompatResult extend = claw_execute_locked(index, ClawState::Extend);
    if (aborted_by_estop()) {
      return RecoveryStep::Abort;
    }
    if (!extend.success) {
      claw_recovery_pending.exchange(true);
      warn_claw_recovery(
        "claw_recovery_extend_failed", index, extend.message,
        "（工具爪）急停恢复伸出失败，保持待恢复。", " (tool claw) recovery extend failed; staying pending.");
      return after_failure();
    }
  }
  if (past_deadline()) {
    return RecoveryStep::Budget;
  }
  if (not_ready(reason)) {
    return after_failure();
  }
  const BottomCompatResult home = claw_execute_locked(index, ClawState::Home);
  if (aborted_by_estop()) {
    return RecoveryStep::Abort;
  }
  if (!home.success) {
    claw_recovery_pending.exchange(true);
    warn_claw_recovery(
      "claw_recovery_lower_failed", index, home.message, "（工具爪）急停恢复收回失败，保持待恢复。",
      " (tool claw) recovery retract failed; staying pending.");
  }
  // Success and failure return the same way: Next before the deadline, Budget after it. The
  // caller's all_of check over the cache decides whether recovery is complete.
  return after_failure();
}

void BottomCompatOrchestrator::warn_claw_recovery(
  const char * event, uint64_t index, const std::string & reason, const char * text_zh,
  const char * text_en)
{
  // The index is used unchecked; callers pass indices already bounded by claw_states.
  const int64_t slot = config.tools_claw_motor_slots[index];
  log_warn(
    event, logging::Fields().kv("tool", slot).kv("reason", reason).str(),
    "自清洁电机" + std::to_string(slot) + text_zh,
    "Self-clean motor " + std::to_string(slot) + text_en);
}

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
