// Dispatch of the chassis commands, the single gateway call, lights, power
// bits and the end-tool pump.
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_orchestrator.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "velmarin_can_bridge/business_layer/format_rgb.hpp"
#include "command_outcomes.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

using detail::failed_result;
using detail::ok_result;

// A null shutdown_wait is replaced by a default-built one, so the member is never null.
// claw_states starts with one zero per configured claw motor slot.
BottomCompatOrchestrator::BottomCompatOrchestrator(
  std::shared_ptr<IBridgeGateway> gateway_in, BottomCompatConfig config_in,
  DebugSink debug_sink_in, EventSink info_sink_in, EventSink warn_sink_in,
  std::shared_ptr<const ShutdownWait> shutdown_wait_in)
: gateway(std::move(gateway_in)), config(std::move(config_in)),
  debug_sink(std::move(debug_sink_in)), info_sink(std::move(info_sink_in)),
  warn_sink(std::move(warn_sink_in)),
  shutdown_wait(shutdown_wait_in ? std::move(shutdown_wait_in) : std::make_shared<ShutdownWait>()),
  claw_states(config.tools_claw_motor_slots.size(), 0)
{
}

// The type is cast to unsigned so that a negative type never matches a case. For example, -1
// becomes 4294967295 and is answered as an unknown command.
BottomCompatResult BottomCompatOrchestrator::handle(const Request & request)
{
  static const char * const kRetired = "unsupported after bottom migration";
  static const char * const kUnknown = "unknown bottom command";
  switch (static_cast<uint32_t>(request.type)) {
    case 0: return handle_vistrel(request);
    case 2: return handle_operate_light(request);
    // Types that are still recognised but no longer served get the retired reason rather than the
    // unknown one.
    case 3: case 4: case 5: case 6: case 10: case 12:
      return unsupported(request.type, kRetired);
    case 7: return handle_bump_unlock();
    case 8: return handle_wheel_control(request);
    case 9: case 11: return handle_fill_light(request);
    case 13: return handle_end_tool_pump(request);
    case 14: return handle_projection_light(request);
    default: return unsupported(request.type, kUnknown);
  }
}

std::string BottomCompatOrchestrator::command_name(int32_t type)
{
  // Uses the same unsigned cast as handle, so a negative type gets the unknown-command name.
  switch (static_cast<uint32_t>(type)) {
    case 0: return "清洁代理";
    case 2: return "操作灯";
    case 3: return "查询充电桩状态";
    case 4: return "作业中自清洁";
    case 5: return "平台命令(重启/关机/自检)";
    case 6: return "污水箱泄水";
    case 7: return "防撞条解锁";
    case 8: return "底盘控制(上电/刹车/锁轮)";
    case 9: return "补光灯";
    case 10: return "查询版本";
    case 11: return "补光灯休眠";
    case 12: return "清洁电机控制";
    case 13: return "末端工具喷水泵";
    case 14: return "投影灯";
    default: return "未知命令";
  }
}

BottomCompatResult BottomCompatOrchestrator::unsupported(
  int32_t type, const std::string & reason) const
{
  debug_log(
    "不支持命令 cmd=" + std::to_string(type) + "(" + command_name(type) + ") reason=" + reason);
  // Type 3 gives the message "cmd 3 unsupported after bottom migration".
  return failed_result("cmd " + std::to_string(type) + " " + reason);
}

BottomCompatResult BottomCompatOrchestrator::from_operate(const OperateResult & result) const
{
  // The gateway's success flag becomes code 0 or 1, and its message is passed through unchanged.
  return BottomCompatResult{result.success, result.success ? 0 : 1, result.message};
}

OperateResult BottomCompatOrchestrator::operate_gateway(
  const std::string & board, const std::string & device, const std::string & operation,
  const std::vector<uint8_t> & payload, const std::string & label)
{
  debug_log(
    "下发开始：" + label + " board=" + board + " device=" + device + " op=" + operation +
    " payload=" + payload_to_hex(payload));
  // Each hardware command in this file goes through this one call, with a debug line before it and
  // another after it.
  OperateResult result = gateway->operate(board, device, operation, payload);
  debug_log(
    "下发结束：" + label + " success=" + (result.success ? "是" : "否") + " message=" +
    result.message);
  return result;
}

std::string BottomCompatOrchestrator::payload_to_hex(const std::vector<uint8_t> & payload)
{
  std::string text = "[";
  char byte_text[8];
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The first byte has no leading space: {0x01, 0xab} gives "[0x01 0xab]". The longest piece, "
    // 0xff", needs 6 of the 8 bytes.
    std::snprintf(byte_text, sizeof(byte_text), "%s0x%02x", i == 0 ? "" : " ", payload[i]);
    text += byte_text;
  }
  text += "]";
  return text;
}

std::vector<uint8_t> BottomCompatOrchestrator::encode_i16_le(int16_t value)
{
  return encode_u16_le(static_cast<uint16_t>(value));
}

std::vector<uint8_t> BottomCompatOrchestrator::encode_u16_le(uint16_t value)
{
  return {static_cast<uint8_t>(value & 0xFFu), static_cast<uint8_t>(value >> 8)};
}

std::vector<uint8_t> BottomCompatOrchestrator::encode_led(
  uint32_t color, int32_t mode, uint32_t interval)
{
  // Mode is clamped to one byte: 300 gives 255, and -5 gives 0.
  const auto clamped_mode = static_cast<uint8_t>(std::clamp<int32_t>(mode, 0, 255));
  // Six bytes: red, green, blue, mode, then the interval low byte first. Colour 0x00FF8000 with
  // interval 500 gives {0xFF, 0x80, 0x00, mode, 0xF4, 0x01}. Bits of the interval above 16 are
  // dropped.
  return {
    static_cast<uint8_t>((color >> 16) & 0xFFu), static_cast<uint8_t>((color >> 8) & 0xFFu),
    static_cast<uint8_t>(color & 0xFFu), clamped_mode,
    static_cast<uint8_t>(interval & 0xFFu), static_cast<uint8_t>((interval >> 8) & 0xFFu)};
}

void BottomCompatOrchestrator::debug_log(const std::string & text) const
{
  // Each sink is optional, so an orchestrator built without one just skips that output.
  if (debug_sink) {
    debug_sink(text);
  }
}

void BottomCompatOrchestrator::log_info(
  const std::string & event, const std::string & fields, const std::string & text_zh,
  const std::string & text_en) const
{
  if (info_sink) {
    info_sink(event, fields, text_zh, text_en);
  }
}

void BottomCompatOrchestrator::log_warn(
  const std::string & event, const std::string & fields, const std::string & text_zh,
  const std::string & text_en) const
{
  if (warn_sink) {
    warn_sink(event, fields, text_zh, text_en);
  }
}

BottomCompatResult BottomCompatOrchestrator::handle_operate_light(const Request & request)
{
  // light_mutex serializes the three light handlers, so the steps of one request are not
  // interleaved with those of another.
  std::lock_guard<std::mutex> lock(light_mutex);
  debug_log(
    "操作灯请求：底部灯=" + format_rgb(request.bottom_light_rgb) + " 左转灯=" +
    format_rgb(request.turn_left_light_rgb) + " 右转灯=" +
    format_rgb(request.turn_right_light_rgb));
  struct Step
  {
    const char * device;
    uint32_t color;
    int32_t mode;
    int32_t interval;
  };
  // Bits above the 24 colour bits carry nothing: a colour whose RGB part is
  // black is not sent, so it can never switch a light off.
  const auto has_colour = [](uint32_t color) {return (color & 0xFFFFFFu) != 0;};
  // The order is fixed: the bottom colour goes to the left and then the right light, followed by
  // the left and right turn colours.
  std::vector<Step> steps;
  if (has_colour(request.bottom_light_rgb)) {
    steps.push_back({"left_light", request.bottom_light_rgb, request.bottom_light_mode,
        request.bottom_light_interval});
    steps.push_back({"right_light", request.bottom_light_rgb, request.bottom_light_mode,
        request.bottom_light_interval});
  }
  if (has_colour(request.turn_left_light_rgb)) {
    steps.push_back({"left_light", request.turn_left_light_rgb, request.turn_left_light_mode,
        request.turn_left_light_interval});
  }
  if (has_colour(request.turn_right_light_rgb)) {
    steps.push_back({"right_light", request.turn_right_light_rgb,
        request.turn_right_light_mode, request.turn_right_light_interval});
  }
  // Stops at the first failed step and returns its result. Steps already sent are not undone.
  for (const Step & step : steps) {
    BottomCompatResult result =
      operate_led(step.device, step.color, step.mode, static_cast<uint32_t>(step.interval));
    if (!result.success) {
      return result;
    }
  }
  // A request with no colour sends nothing and still succeeds.
  return ok_result();
}

BottomCompatResult BottomCompatOrchestrator::operate_led(
  const std::string & device, uint32_t color, int32_t mode, uint32_t interval)
{
  return from_operate(
    operate_gateway(
      config.power_board_name, device, "set_led", encode_led(color, mode, interval),
      "灯 rgb=" + format_rgb(color)));
}

BottomCompatResult BottomCompatOrchestrator::handle_projection_light(const Request & request)
{
  std::lock_guard<std::mutex> lock(light_mutex);
  debug_log(
    "投影灯请求：前灯=" + format_rgb(request.forward_projection_light) + " 后灯=" +
    format_rgb(request.backward_projection_light));
  // Any non-zero value switches a projection light on. The front light is set first, and the rear
  // one is not sent if the front one fails.
  BottomCompatResult result =
    operate_projection_light("set_front", request.forward_projection_light != 0);
  if (!result.success) {
    return result;
  }
  result = operate_projection_light("set_rear", request.backward_projection_light != 0);
  if (!result.success) {
    return result;
  }
  return ok_result();
}

BottomCompatResult BottomCompatOrchestrator::operate_projection_light(
  const std::string & operation, bool on)
{
  return from_operate(
    operate_gateway(
      config.power_board_name, "projection_light", operation,
      {static_cast<uint8_t>(on ? 1 : 0)},
      "投影灯 " + operation + " value=" + (on ? "1" : "0")));
}

BottomCompatResult BottomCompatOrchestrator::handle_fill_light(const Request & request)
{
  std::lock_guard<std::mutex> lock(light_mutex);
  debug_log("补光灯请求：rgb=" + format_rgb(request.fill_light_rgb));
  return operate_fill_light(request.fill_light_rgb);
}

BottomCompatResult BottomCompatOrchestrator::operate_fill_light(uint32_t value)
{
  // A value of 100 or less is taken as a brightness percent. A larger value is read as packed RGB,
  // and its brightest channel is scaled to 0..100. For example, 0x00FF8000 gives 255 * 100 / 255 =
  // 100, and 0x00408000 gives 128 * 100 / 255 = 50.
  uint32_t brightness = value;
  if (value > 100) {
    const uint32_t brightest =
      std::max({(value >> 16) & 0xFFu, (value >> 8) & 0xFFu, value & 0xFFu});
    brightness = brightest * 100u / 255u;
  }
  return from_operate(
    operate_gateway(
      config.power_board_name, "fill_light", "set_brightness",
      encode_u16_le(static_cast<uint16_t>(brightness)),
      "补光灯 亮度=" + std::to_string(brightness)));
}

BottomCompatResult BottomCompatOrchestrator::handle_wheel_control(const Request & request)
{
  // command_mutex serializes the wheel, bumper and pump handlers, which is separate from the light
  // lock.
  std::lock_guard<std::mutex> lock(command_mutex);
  // Any non-zero wheel_cmd means lock. Zero means unlock.
  const bool lock_wheels = request.wheel_cmd != 0;
  debug_log(
    "底盘控制请求：wheel_cmd=" + std::to_string(request.wheel_cmd) + "(" +
    (lock_wheels ? "锁轮" : "解锁") + ") 电源板 bit=" +
    std::to_string(config.wheel_brake_bit_index));
  return operate_power_bit(
    config.wheel_brake_sub_index, config.wheel_brake_bit_index,
    lock_wheels ? config.wheel_lock_value : config.wheel_unlock_value);
}

BottomCompatResult BottomCompatOrchestrator::handle_bump_unlock()
{
  std::lock_guard<std::mutex> lock(command_mutex);
  debug_log(
    "防撞条解锁请求：电源板 bit" + std::to_string(config.bumper_unlock_bit_index) + " 置 1");
  // Always writes 1 to the bumper unlock bit. Nothing in this handler sets it back to 0.
  return operate_power_bit(config.bumper_unlock_sub_index, config.bumper_unlock_bit_index, true);
}

BottomCompatResult BottomCompatOrchestrator::operate_power_bit(
  uint8_t sub_index, uint8_t bit_index, bool value)
{
  return from_operate(
    operate_gateway(
      config.power_board_name, "power_control", "set_bit",
      {sub_index, bit_index, static_cast<uint8_t>(value ? 1 : 0)},
      "电源位 sub=" + std::to_string(sub_index) + " bit=" + std::to_string(bit_index) +
      " value=" + (value ? "1" : "0")));
}

BottomCompatResult BottomCompatOrchestrator::handle_end_tool_pump(const Request & request)
{
  std::lock_guard<std::mutex> lock(command_mutex);
  debug_log(
    "末端工具喷水泵请求：channel=" + std::to_string(config.hand_pump_channel) + " cmd=" +
    std::to_string(request.end_tool_pump_cmd) + " duty=" +
    std::to_string(request.end_tool_pump_duty));
  return operate_pump_channel(
    config.hand_pump_channel, request.end_tool_pump_cmd, request.end_tool_pump_duty);
}

BottomCompatResult BottomCompatOrchestrator::operate_pump_channel(
  int64_t channel, int32_t command, int32_t duty)
{
  // Only channels 1 to 5 are accepted. Any other channel fails without a gateway call.
  if (channel < 1 || channel > 5) {
    return failed_result("pump channel out of range");
  }
  int32_t target = 0;
  // A zero or negative duty, or command 0, gives a target of 0. A larger duty is capped at 100, so
  // 150 becomes 100.
  if (duty > 0 && command != 0) {
    target = std::min<int32_t>(duty, 100);
  }
  const auto target_u16 = static_cast<uint16_t>(target);
  // Payload is the channel, then the duty low byte and high byte: channel 3 with duty 40 gives {3,
  // 40, 0}.
  return from_operate(
    operate_gateway(
      config.self_clean_board_name, "pump", "set_duty",
      {static_cast<uint8_t>(channel), static_cast<uint8_t>(target_u16 & 0xFFu),
        static_cast<uint8_t>(target_u16 >> 8)},
      "泵 channel=" + std::to_string(channel) + " target=" + std::to_string(target)));
}

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
