// Command type 0: cleaning motors, the clean- and dirty-water pumps with their
// valve groups, then the tool claws.
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_orchestrator.hpp"

#include <algorithm>
#include <limits>

#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"
#include "command_outcomes.hpp"
#include "saturating_time.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

using detail::failed_result;
using detail::ok_result;

namespace
{

// Returned when the stop wait between opening the valves and starting the pump is cut short.
constexpr char kPumpNotStarted[] = "pump not started: the program is stopping";
// Command 0 with every entry empty: a success that says it did nothing.
constexpr char kNothingAsked[] = "nothing to do: no cleaning motor, pump or tool claw asked";

// Used only in logs. Select 8 is labelled "all (idle)" because operate_motor_slot treats an on
// command with select 8 as a no-op.
const char * motor_select_label(int32_t select)
{
  switch (select) {
    case 1: return "自清洁电机1";
    case 2: return "自清洁电机2";
    case 4: return "自清洁电机3";
    case 8: return "全部(空转)";
    default: return select <= 0 ? "全部" : "未知";
  }
}

const char * pump_select_label(int32_t select)
{
  switch (select) {
    case 1: return "工具1";
    case 2: return "工具2";
    case 4: return "工具3";
    default: return select <= 0 ? "全部" : "未知";
  }
}

// Valve masks are a single byte, so only bits 0 to 7 can be set; other configured bits are
// silently dropped.
bool valid_valve_bit(int64_t bit)
{
  return bit >= 0 && bit <= 7;
}

std::string motor_device(int64_t slot)
{
  return "motor" + std::to_string(slot);
}

}  // namespace

bool BottomCompatOrchestrator::command_is_on(int32_t command, int32_t duty)
{
  // A negative duty counts as off, the same as zero.
  return command != 0 && duty > 0;
}

bool BottomCompatOrchestrator::multiplex_command_is_empty(
  int32_t command, int32_t duty, int32_t select)
{
  // A stop request with a nonzero select (cmd 0, duty 0, select 2) is not empty and is still
  // executed.
  return command == 0 && duty == 0 && select == 0;
}

int64_t BottomCompatOrchestrator::multiplex_select_to_index(int32_t select)
{
  // Only the one-hot selects 1, 2, 4 and 8 map to indices 0 to 3. Combinations such as 3 map to
  // -1.
  switch (select) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    default: return -1;
  }
}

int64_t BottomCompatOrchestrator::motor_target_rpm(int32_t command, int32_t duty, int64_t scale)
{
  // Command 3 reverses direction. Negating the int64 minimum would overflow, so it maps to the
  // maximum instead. For example, duty 50 with scale 20 gives 1000, or -1000 for command 3.
  const int64_t rpm = detail::saturating_mul(duty, scale);
  if (command != 3) {
    return rpm;
  }
  return rpm == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -rpm;
}

// Ors together every valid configured bit. For example, bits {0, 2, 9} give 5, because 9 is
// dropped.
uint8_t BottomCompatOrchestrator::valve_group_mask(const std::vector<int64_t> & valve_bits)
{
  unsigned mask = 0;
  for (const int64_t bit : valve_bits) {
    if (valid_valve_bit(bit)) {
      mask |= 1u << static_cast<unsigned>(bit);
    }
  }
  return static_cast<uint8_t>(mask);
}

// Select 2 with bits {3, 5} picks index 1, bit 5, and returns 32. An unknown select, an index past
// the vector, or an invalid bit gives 0.
uint8_t BottomCompatOrchestrator::single_select_to_valve_mask(
  const std::vector<int64_t> & valve_bits, int32_t select)
{
  const int64_t index = multiplex_select_to_index(select);
  if (index < 0 || static_cast<uint64_t>(index) >= valve_bits.size()) {
    return 0;
  }
  const int64_t bit = valve_bits[static_cast<std::size_t>(index)];
  return valid_valve_bit(bit) ? static_cast<uint8_t>(1u << static_cast<unsigned>(bit)) : 0;
}

// Each set bit p of select picks valve_bits[p]. For example, select 3 with bits {3, 5, 6} gives
// (1<<3)|(1<<5) = 40. High bits of a negative select matter only for positions inside the vector.
uint8_t BottomCompatOrchestrator::bitmask_select_to_valve_mask(
  const std::vector<int64_t> & valve_bits, int32_t select)
{
  const auto selected = static_cast<uint32_t>(select);
  unsigned mask = 0;
  for (std::size_t position = 0; position < valve_bits.size() && position < 32; ++position) {
    if (((selected >> position) & 1u) != 0 && valid_valve_bit(valve_bits[position])) {
      mask |= 1u << static_cast<unsigned>(valve_bits[position]);
    }
  }
  return static_cast<uint8_t>(mask);
}

// Steps run in this order under command_mutex: cleaning motor, clean pump (single select), dirty
// pump (bitmask select), then tool claw. The first failure returns at once, and earlier steps stay
// applied.
BottomCompatResult BottomCompatOrchestrator::handle_vistrel(const Request & request)
{
  std::lock_guard<std::mutex> lock(command_mutex);
  debug_log(
    "VISTREL 请求：清洗电机 select=" + std::to_string(request.clean_motor_select) + "(" +
    motor_select_label(request.clean_motor_select) + ") cmd=" +
    std::to_string(request.clean_motor_cmd) + "(" + detail::cleaning_command_label(request.clean_motor_cmd) +
    ") duty=" + std::to_string(request.clean_motor_duty) + " | 清水泵 select=" +
    std::to_string(request.clean_pump_select) + "(" +
    pump_select_label(request.clean_pump_select) + ") duty=" +
    std::to_string(request.clean_pump_duty) + " | 污水泵 select=" +
    std::to_string(request.dirty_pump_select) + "(" +
    pump_select_label(request.dirty_pump_select) + ") duty=" +
    std::to_string(request.dirty_pump_duty));

  if (multiplex_command_is_empty(
      request.clean_motor_cmd, request.clean_motor_duty, request.clean_motor_select))
  {
    debug_log("清洗电机空命令，跳过");
  } else {
    BottomCompatResult result = operate_motor_slot(
      request.clean_motor_select, request.clean_motor_cmd, request.clean_motor_duty);
    if (!result.success) {
      return result;
    }
  }

  if (multiplex_command_is_empty(
      request.clean_pump_cmd, request.clean_pump_duty, request.clean_pump_select))
  {
    debug_log("清水泵空命令，跳过");
  } else {
    BottomCompatResult result = operate_multiplex_pump(
      config.clean_pump_channel, config.clean_valve_bits, request.clean_pump_select,
      request.clean_pump_cmd, request.clean_pump_duty, false);
    if (!result.success) {
      return result;
    }
  }

  if (multiplex_command_is_empty(
      request.dirty_pump_cmd, request.dirty_pump_duty, request.dirty_pump_select))
  {
    debug_log("污水泵空命令，跳过");
  } else {
    BottomCompatResult result = operate_multiplex_pump(
      config.dirty_pump_channel, config.dirty_valve_bits, request.dirty_pump_select,
      request.dirty_pump_cmd, request.dirty_pump_duty, true);
    if (!result.success) {
      return result;
    }
  }

  // Always called: handle_tools_claw skips an empty claw request itself, judging emptiness by
  // command and duty regardless of select.
  BottomCompatResult claw = handle_tools_claw(request);
  if (!claw.success) {
    return claw;
  }
  // Claw emptiness here ignores select, matching handle_tools_claw, so the success message reports
  // nothing done only when every part was skipped.
  const bool nothing_asked =
    multiplex_command_is_empty(
      request.clean_motor_cmd, request.clean_motor_duty, request.clean_motor_select) &&
    multiplex_command_is_empty(
      request.clean_pump_cmd, request.clean_pump_duty, request.clean_pump_select) &&
    multiplex_command_is_empty(
      request.dirty_pump_cmd, request.dirty_pump_duty, request.dirty_pump_select) &&
    request.tool_claw_cmd == 0 && request.tool_claw_duty == 0;
  return ok_result(nothing_asked ? kNothingAsked : "");
}

BottomCompatResult BottomCompatOrchestrator::operate_motor_slot(
  int64_t select, int32_t command, int32_t duty)
{
  const bool on = command_is_on(command, duty);
  const bool single = select == 1 || select == 2 || select == 4;
  const std::string numbers =
    " cmd=" + std::to_string(command) + " duty=" + std::to_string(duty);
  // An on command with select 8 succeeds without touching any motor. Any other non-single select
  // fails.
  if (on && !single) {
    if (select == 8) {
      return ok_result();
    }
    return failed_result("unsupported tools_clean select: " + std::to_string(select));
  }
  // An off command with a non-single select stops every configured cleaning motor in order,
  // stopping at the first failure.
  if (!on && !single) {
    debug_log("清洗电机全停：select=" + std::to_string(select) + numbers);
    for (const int64_t slot : config.tools_clean_motor_slots) {
      BottomCompatResult result = stop_motor_slot(slot);
      if (!result.success) {
        return result;
      }
    }
    return ok_result();
  }
  const int64_t index = multiplex_select_to_index(static_cast<int32_t>(select));
  // Select is one-hot here, so the index is 0 to 2 and never negative; the check guards against a
  // shorter slot list.
  if (static_cast<uint64_t>(index) >= config.tools_clean_motor_slots.size()) {
    return failed_result("tools_clean select out of range");
  }
  const int64_t slot = config.tools_clean_motor_slots[static_cast<std::size_t>(index)];
  if (!on) {
    debug_log(
      "清洗电机停止 select=" + std::to_string(select) + " -> 自清洁电机" + std::to_string(slot) +
      numbers);
    return stop_motor_slot(slot);
  }
  debug_log(
    "清洗电机 select=" + std::to_string(select) + " -> 自清洁电机" + std::to_string(slot) +
    " cmd=" + std::to_string(command) + "(" + (command == 3 ? "反转" : "正转") + ") duty=" +
    std::to_string(duty));
  const std::string device = motor_device(slot);
  // Mode, enable and target are written in that order, and a failure stops before the later
  // writes. The mode payload is the single byte 3.
  OperateResult step =
    operate_gateway(config.self_clean_board_name, device, "set_mode", {3}, "清洗电机速度模式");
  if (!step.success) {
    return failed_result(step.message);
  }
  step = operate_gateway(config.self_clean_board_name, device, "enable", {}, "清洗电机使能");
  if (!step.success) {
    return failed_result(step.message);
  }
  const int64_t rpm = motor_target_rpm(command, duty, config.tools_clean_duty_to_rpm_scale);
  // The target is clamped to int16 before little-endian encoding, while the log keeps the
  // unclamped value. For example, rpm 40000 is sent as 32767.
  const auto sent = static_cast<int16_t>(std::clamp<int64_t>(rpm, -32768, 32767));
  return from_operate(
    operate_gateway(
      config.self_clean_board_name, device, "set_target", encode_i16_le(sent),
      "清洗电机 rpm=" + std::to_string(rpm)));
}

// Writes a zero target (two zero bytes) before disabling, so the motor is commanded to stop before
// it is disabled.
BottomCompatResult BottomCompatOrchestrator::stop_motor_slot(int64_t slot)
{
  const std::string device = motor_device(slot);
  OperateResult step = operate_gateway(
    config.self_clean_board_name, device, "set_target", {0, 0}, "清洗电机停止目标");
  if (!step.success) {
    return failed_result(step.message);
  }
  step = operate_gateway(config.self_clean_board_name, device, "disable", {}, "清洗电机去使能");
  if (!step.success) {
    return failed_result(step.message);
  }
  return ok_result();
}

BottomCompatResult BottomCompatOrchestrator::operate_multiplex_pump(
  int64_t channel, const std::vector<int64_t> & valve_bits, int32_t select, int32_t command,
  int32_t duty, bool bitmask_select)
{
  // The pump duty and the valves share one RPDO of the board: holding its key
  // keeps other writers of that RPDO out for the whole valve-pump sequence.
  const auto resource_lock = OperationResourceScheduler::instance().lock_resources(
    {config.self_clean_board_name + "/pdo:4"});
  debug_log(
    "复选泵：channel=" + std::to_string(channel) + " select=" + std::to_string(select) + "(" +
    pump_select_label(select) + ") cmd=" + std::to_string(command) + " duty=" +
    std::to_string(duty) + " 阀选择=" + (bitmask_select ? "位掩码" : "单选") + " 阀=" +
    (duty != 0 ? "开" : "关"));
  // The valve configuration is checked before any write, so even a stop request fails when no
  // configured bit is valid.
  const uint8_t group_mask = valve_group_mask(valve_bits);
  if (valve_bits.empty() || group_mask == 0) {
    return failed_result("pump valve group has no valid valve bits");
  }
  // Turning on opens the valves, waits pump_valve_delay_ms, then starts the pump. Turning off
  // reverses this: stop the pump, wait, then close the valves. Both run under the resource lock.
  if (duty != 0) {
    const uint8_t valve_mask = bitmask_select ?
      bitmask_select_to_valve_mask(valve_bits, select) :
      single_select_to_valve_mask(valve_bits, select);
    if (valve_mask == 0) {
      return failed_result("pump select has no valid valve bit");
    }
    // The payload is the whole group mask followed by the selected mask. Closing sends the same
    // group mask with 0.
    const OperateResult open = operate_gateway(
      config.self_clean_board_name, "valve", "set_valves", {group_mask, valve_mask},
      "阀组开启 values=" + std::to_string(valve_mask));
    if (!open.success) {
      return failed_result(open.message);
    }
    // A false return means the wait was cut short by the program stopping.
    if (!shutdown_wait->wait_ms(config.pump_valve_delay_ms)) {
      // The program is stopping: no pump is started behind the open valves,
      // and the valves opened for it are closed again.
      const OperateResult closed = operate_gateway(
        config.self_clean_board_name, "valve", "set_valves", {group_mask, 0}, "阀组关闭");
      return failed_result(
        closed.success ? std::string(kPumpNotStarted) :
        std::string(kPumpNotStarted) + "; closing its valves failed: " + closed.message);
    }
    // The pump gets the request's own command and duty; only the valves used the select.
    return operate_pump_channel(channel, command, duty);
  }
  BottomCompatResult stop = operate_pump_channel(channel, 0, 0);
  if (!stop.success) {
    return stop;
  }
  // The program's stop only shortens the wait: the pump is stopped already,
  // and the valves are closed behind it.
  shutdown_wait->wait_ms(config.pump_valve_delay_ms);
  return from_operate(
    operate_gateway(
      config.self_clean_board_name, "valve", "set_valves", {group_mask, 0}, "阀组关闭"));
}

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
