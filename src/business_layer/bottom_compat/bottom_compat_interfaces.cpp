// Construction, settings, the chassis command service and the timer of the
// bottom-compat interfaces.
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_interfaces.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "velmarin_can_bridge/business_layer/business_params.hpp"
#include "velmarin_can_bridge/business_layer/format_rgb.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/common/parameter_range.hpp"
#include "command_outcomes.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

namespace
{

// Only the single values 1, 2, 4 and 8 get a specific label. Any other select value, including a
// combination of these bits, falls back to the generic label.
const char * clean_motor_label(int32_t select)
{
  switch (select) {
    case 1: return "自清洁电机1";
    case 2: return "自清洁电机2";
    case 4: return "自清洁电机3";
    case 8: return "全部(空转)";
    default: return "电机";
  }
}

const char * claw_label(int32_t select)
{
  switch (select) {
    case 1: return "工具爪电机1";
    case 2: return "工具爪电机2";
    default: return "工具爪电机";
  }
}

// Only commands 1 and 3 have a label. Any other command shows as an empty string in the log.
const char * claw_command_label(int32_t command)
{
  switch (command) {
    case 1: return "伸出/升";
    case 3: return "收回/降";
    default: return "";
  }
}

/// What the command log shows of a request besides its name and type.
std::string command_details(
  const velmarin_protocol::srv::BottomInteractSrv::Request & r, int64_t hand_pump_channel)
{
  // Widens every request field to int64_t so that one helper prints them all.
  const auto n = [](int64_t value) {return std::to_string(value);};
  std::string text;
  // Only the types listed here add details. Any other type returns an empty string, so the log
  // shows just the command name and number.
  switch (r.type) {
    case 0:
      // Each motor group is appended only when at least one of its select, cmd or duty fields is
      // non-zero. A type-0 request with all of them zero logs no details.
      if (r.clean_motor_select != 0 || r.clean_motor_cmd != 0 || r.clean_motor_duty != 0) {
        text += " 清洗电机(select=" + n(r.clean_motor_select) + " " +
          clean_motor_label(r.clean_motor_select) + " cmd=" +
          detail::cleaning_command_label(r.clean_motor_cmd) + " duty=" + n(r.clean_motor_duty) + ")";
      }
      if (r.tool_claw_select != 0 || r.tool_claw_cmd != 0 || r.tool_claw_duty != 0) {
        text += " 工具爪(select=" + n(r.tool_claw_select) + " " +
          claw_label(r.tool_claw_select) + " cmd=" + claw_command_label(r.tool_claw_cmd) +
          " duty=" + n(r.tool_claw_duty) + ")";
      }
      break;
    case 2:
      // The bottom colour is always shown, even when it is zero. The turn colours appear only when
      // they are non-zero.
      text += " bottom_rgb=" + format_rgb(r.bottom_light_rgb);
      if (r.turn_left_light_rgb != 0) {
        text += " turn_left_rgb=" + format_rgb(r.turn_left_light_rgb);
      }
      if (r.turn_right_light_rgb != 0) {
        text += " turn_right_rgb=" + format_rgb(r.turn_right_light_rgb);
      }
      break;
    case 8:
      text += " wheel_cmd=" + n(r.wheel_cmd);
      break;
    case 9:
    // Types 9 and 11 carry the same field and are logged alike, matching the orchestrator, which
    // routes both to the fill light.
    case 11:
      text += " fill_rgb=" + format_rgb(r.fill_light_rgb);
      break;
    case 12:
      // The raw clean-motor fields are logged as slot, cmd and duty. The orchestrator answers this
      // type as unsupported, so the log only records what was asked.
      text += " slot=" + n(r.clean_motor_select) + " cmd=" + n(r.clean_motor_cmd) + " duty=" +
        n(r.clean_motor_duty);
      break;
    case 13:
      // The channel comes from the configuration, not from the request, because the orchestrator
      // always drives the configured hand pump channel.
      text += " channel=" + n(hand_pump_channel) + " duty=" + n(r.end_tool_pump_duty);
      break;
    case 14:
      text += " forward_rgb=" + format_rgb(r.forward_projection_light) + " backward_rgb=" +
        format_rgb(r.backward_projection_light);
      break;
    default:
      break;
  }
  return text;
}

/// The low 8 bits of an integer parameter, without a range check.
uint8_t low_byte(int64_t value)
{
  // Keeps the low 8 bits of the two's-complement pattern: 260 gives 4, and -1 gives 255.
  return static_cast<uint8_t>(static_cast<uint64_t>(value) & 0xFFu);
}

}  // namespace

// Steps run in order: debug flags first, then the enable check, then names, configuration and
// orchestrator. The publisher, client, timer and service come last, so no callback can run before
// the members it reads are set. If the interfaces are disabled, orchestrator stays null, and every
// handler that checks it refuses or returns early.
BottomCompatInterfaces::BottomCompatInterfaces(
  rclcpp::Node & node_in, std::shared_ptr<IBridgeGateway> gateway_in)
: node(node_in), logger(node_in.get_logger()),
  bilingual_logging(logging::read_bilingual_enabled(node_in)), gateway(std::move(gateway_in))
{
  business_debug_enabled =
    declare_or_get_business_param<bool>(node, "business_debug_logging_enabled", false);
  bottom_compat_debug_enabled =
    declare_or_get<bool>(std::string("bottom_compat") + "_debug_logging_enabled", false);
  // Returning here creates no publisher, timer or service, and leaves orchestrator null.
  if (!declare_or_get<bool>("bottom_compat_enabled", true)) {
    log_event(
      false, "interfaces_disabled", "", "bottom_compat 业务接口已禁用。",
      "bottom_compat business interfaces disabled.");
    return;
  }
  bottom_operate_service_name =
    declare_or_get<std::string>("bottom_operate_service_name", "/bottom_operate");
  robot_event_topic = declare_or_get<std::string>("bottom_robot_event_topic", "robot_event");
  robot_info_service_name =
    declare_or_get<std::string>("robot_info_update_service_name", "/robot_info_update");

  // Read before the monitor flag and the orchestrator, because both take their values from config.
  // The orchestrator keeps its own copy of it.
  config = read_config();
  claw_monitor_enabled = config.tools_claw_enabled;
  // The same shutdown_wait object is given to the orchestrator, so both can see that the node is
  // stopping.
  shutdown_wait = std::make_shared<ShutdownWait>(node.get_node_base_interface()->get_context());
  orchestrator = std::make_unique<BottomCompatOrchestrator>(
    gateway, config,
    [this](const std::string & text) {debug_log(text);},
    [this](const std::string & event, const std::string & fields, const std::string & zh,
    const std::string & en) {log_event(false, event, fields, zh, en);},
    [this](const std::string & event, const std::string & fields, const std::string & zh,
    const std::string & en) {log_event(true, event, fields, zh, en);},
    shutdown_wait);

  // read_proto_config also sets robot_info_update_enabled as a side effect. That flag is printed
  // in the debug line below and checked for every device record.
  const BottomProtoConfig proto = read_proto_config(config);
  emergency_field = proto.emergency_field;
  proto_builder = std::make_unique<BottomProtoBuilder>(proto);
  // Source keys have the form "board/device", built from the names the protocol configuration
  // returned.
  power_digital_source_key = proto.power_board_name + "/" + proto.power_digital_device;
  self_clean_digital_source_key =
    proto.self_clean_board_name + "/" + proto.self_clean_digital_device;
  self_clean_board_name = proto.self_clean_board_name;
  self_clean_digital_device = proto.self_clean_digital_device;
  self_clean_digital_input_field = proto.self_clean_digital_input_field;

  initialize_cached_robot_info();
  source_profiles = build_robot_info_source_profiles(proto);
  // When two profiles share a key, the later one in the list replaces the earlier one in the map.
  for (const RobotInfoSourceProfile & profile : source_profiles) {
    source_profile_by_key[profile.key] = profile;
  }

  // The period of a wall timer: 0 would spin a core.
  robot_info_publish_period_ms = parameter_range::require_in_range(
    "bottom_compat_robot_info_publish_period_ms",
    declare_or_get<int64_t>("bottom_compat_robot_info_publish_period_ms", 50), 1,
    parameter_range::kMaxTimerPeriodMs);
  // Any period below 1 ms, including zero and negative values, is raised to 1.
  robot_info_heartbeat_period_ms = std::max<int64_t>(
    declare_or_get<int64_t>("bottom_compat_robot_info_heartbeat_publish_period_ms", 1000), 1);
  // The claw retry period is never shorter than 100 ms: a setting of 50 becomes 100.
  claw_retry_period_ms = std::max<int64_t>(
    declare_or_get<int64_t>("bottom_compat_claw_recovery_retry_period_ms", 1000), 100);

  debug_log(
    "配置加载：电源板=" + config.power_board_name + " 自清洁板=" + config.self_clean_board_name +
    " RobotInfo 上报=" + (robot_info_update_enabled ? "开" : "关"));

  robot_event_publisher =
    node.create_publisher<RobotEvent>(robot_event_topic, rclcpp::SystemDefaultsQoS());
  create_robot_info_client();
  // The tick drives the claw recovery check and the robot info publishing, at the period checked
  // above to lie between 1 and kMaxTimerPeriodMs.
  timer = node.create_wall_timer(
    std::chrono::milliseconds(robot_info_publish_period_ms), [this]() {on_timer();});
  // The service is served through command_lanes. When a lane refuses a request, the second
  // callback answers it with result 1 and the refusal text as the message, so the handler never
  // runs.
  bottom_operate_service = command_lanes.create_service<BottomInteractSrv>(
    node, bottom_operate_service_name,
    [this](const std::shared_ptr<BottomInteractSrv::Request> & request,
    const std::shared_ptr<BottomInteractSrv::Response> & response) {
      on_bottom_operate(request, response);
    },
    [](BottomInteractSrv::Response & response, const std::string & refusal) {
      response.result = 1;
      response.message = refusal;
    });
  // The monitor-ready line is logged only when the claw monitor is enabled, because emergency
  // records are ignored otherwise.
  if (claw_monitor_enabled) {
    log_event(
      false, "claw_estop_monitor_ready",
      logging::Fields().kv("source", config.self_clean_board_name)
      .kv("field", emergency_field).str(),
      "自清洁板急停监测就绪：急停源=" + config.self_clean_board_name + "/" + emergency_field + "。",
      "Self-clean board emergency-stop monitor ready: source=" + config.self_clean_board_name +
      "/" + emergency_field + ".");
  }
  log_event(
    false, "service_ready", logging::Fields().kv("service", bottom_operate_service_name).str(),
    "bottom_compat 服务就绪：" + bottom_operate_service_name + "。",
    "bottom_compat service ready: " + bottom_operate_service_name + ".");
}

// Every field is read from a parameter named "bottom_compat_" followed by the field name. The
// default is the value BottomCompatConfig already holds, so an unset parameter leaves that value
// unchanged.
BottomCompatConfig BottomCompatInterfaces::read_config()
{
  BottomCompatConfig c;
  const auto text = [this](const char * field, const std::string & value) {
      return declare_or_get<std::string>(std::string("bottom_compat_") + field, value);
    };
  const auto integer = [this](const char * field, int64_t value) {
      return declare_or_get<int64_t>(std::string("bottom_compat_") + field, value);
    };
  const auto flag = [this](const char * field, bool value) {
      return declare_or_get<bool>(std::string("bottom_compat_") + field, value);
    };
  const auto list = [this](const char * field, const std::vector<int64_t> & value) {
      return declare_or_get<std::vector<int64_t>>(std::string("bottom_compat_") + field, value);
    };
  c.power_board_name = text("power_board_name", c.power_board_name);
  c.self_clean_board_name = text("self_clean_board_name", c.self_clean_board_name);
  c.arm_tool_board_name = text("arm_tool_board_name", c.arm_tool_board_name);
  c.tools_clean_duty_to_rpm_scale =
    integer("tools_clean_duty_to_rpm_scale", c.tools_clean_duty_to_rpm_scale);
  c.tools_clean_motor_slots = list("tools_clean_motor_slots", c.tools_clean_motor_slots);
  c.clean_pump_channels = list("clean_pump_channels", c.clean_pump_channels);
  c.dirty_pump_channels = list("dirty_pump_channels", c.dirty_pump_channels);
  c.clean_pump_channel = integer("clean_pump_channel", c.clean_pump_channel);
  c.dirty_pump_channel = integer("dirty_pump_channel", c.dirty_pump_channel);
  c.hand_pump_channel = integer("hand_pump_channel", c.hand_pump_channel);
  c.clean_valve_bits = list("clean_valve_bits", c.clean_valve_bits);
  c.dirty_valve_bits = list("dirty_valve_bits", c.dirty_valve_bits);
  c.pump_valve_delay_ms = integer("pump_valve_delay_ms", c.pump_valve_delay_ms);
  c.wheel_lock_value = flag("wheel_lock_value", c.wheel_lock_value);
  c.wheel_unlock_value = flag("wheel_unlock_value", c.wheel_unlock_value);
  // These indexes go into single payload bytes, so only the low byte of the parameter is kept, as
  // described for low_byte.
  c.wheel_brake_sub_index = low_byte(integer("wheel_brake_sub_index", c.wheel_brake_sub_index));
  c.wheel_brake_bit_index = low_byte(integer("wheel_brake_bit_index", c.wheel_brake_bit_index));
  c.bumper_unlock_sub_index =
    low_byte(integer("bumper_unlock_sub_index", c.bumper_unlock_sub_index));
  c.bumper_unlock_bit_index =
    low_byte(integer("bumper_unlock_bit_index", c.bumper_unlock_bit_index));
  c.tools_claw_enabled = flag("tools_claw_enabled", c.tools_claw_enabled);
  c.tools_claw_motor_slots = list("tools_claw_motor_slots", c.tools_claw_motor_slots);
  c.tools_claw_poll_interval_ms =
    integer("tools_claw_poll_interval_ms", c.tools_claw_poll_interval_ms);
  c.tools_claw_timeout_ms = integer("tools_claw_timeout_ms", c.tools_claw_timeout_ms);
  c.tools_claw_retry_count = integer("tools_claw_retry_count", c.tools_claw_retry_count);
  c.tools_claw_retry_delay_ms = integer("tools_claw_retry_delay_ms", c.tools_claw_retry_delay_ms);
  c.tools_claw_emergency_recover_lower_enabled = flag(
    "tools_claw_emergency_recover_lower_enabled", c.tools_claw_emergency_recover_lower_enabled);
  c.tools_claw_emergency_recover_budget_ms = integer(
    "tools_claw_emergency_recover_budget_ms", c.tools_claw_emergency_recover_budget_ms);
  c.self_clean_emergency_bit = integer("self_clean_emergency_bit", c.self_clean_emergency_bit);
  return c;
}

// The two board names are copied from the configuration just read, not read again. The other
// fields use the same parameter prefix, with the struct's values as defaults.
BottomProtoConfig BottomCompatInterfaces::read_proto_config(const BottomCompatConfig & c)
{
  BottomProtoConfig p;
  p.power_board_name = c.power_board_name;
  p.self_clean_board_name = c.self_clean_board_name;
  const auto text = [this](const char * field, std::string & value) {
      value = declare_or_get<std::string>(std::string("bottom_compat_") + field, value);
    };
  const auto integer = [this](const char * field, int64_t & value) {
      value = declare_or_get<int64_t>(std::string("bottom_compat_") + field, value);
    };
  const auto real = [this](const char * field, double & value) {
      value = declare_or_get<double>(std::string("bottom_compat_") + field, value);
    };
  const auto flag = [this](const char * field, bool & value) {
      value = declare_or_get<bool>(std::string("bottom_compat_") + field, value);
    };
  text("battery_board_name", p.battery_board_name);
  text("battery_device", p.battery_device);
  text("power_analog_device", p.power_analog_device);
  text("self_clean_analog_device", p.self_clean_analog_device);
  text("power_digital_device", p.power_digital_device);
  text("self_clean_digital_device", p.self_clean_digital_device);
  text("self_clean_system_device", p.self_clean_system_device);
  text("power_system_device", p.power_system_device);
  text("battery_voltage_field", p.battery_voltage_field);
  text("battery_current_field", p.battery_current_field);
  text("battery_soc_field", p.battery_soc_field);
  real("battery_voltage_scale", p.battery_voltage_scale);
  real("battery_current_scale", p.battery_current_scale);
  text("clean_water_field", p.clean_water_field);
  text("dirty_water_field", p.dirty_water_field);
  real("water_value_scale", p.water_value_scale);
  text("digital_input_field", p.digital_input_field);
  text("power_digital_input_field", p.power_digital_input_field);
  text("power_dirty_tank_field", p.power_dirty_tank_field);
  text("self_clean_digital_input_field", p.self_clean_digital_input_field);
  text("emergency_field", p.emergency_field);
  integer("power_emergency_bit", p.power_emergency_bit);
  flag("power_emergency_active_low", p.power_emergency_active_low);
  // Taken from the already-read configuration, so the bottom_compat_self_clean_emergency_bit
  // parameter is read only once.
  p.self_clean_emergency_bit = c.self_clean_emergency_bit;
  integer("power_bumper_mask", p.power_bumper_mask);
  flag("power_bumper_active_low", p.power_bumper_active_low);
  integer("tool_slot_1_bit", p.tool_slot_1_bit);
  integer("tool_slot_2_bit", p.tool_slot_2_bit);
  integer("tool_slot_3_bit", p.tool_slot_3_bit);
  flag("tool_slot_active_low", p.tool_slot_active_low);
  integer("power_dirty_tank_bit", p.power_dirty_tank_bit);
  flag("power_dirty_tank_active_low", p.power_dirty_tank_active_low);
  integer("dirty_tank_bit", p.dirty_tank_bit);
  integer("bumper_bit", p.bumper_bit);
  integer("power_button_bit", p.power_button_bit);
  flag("power_button_active_low", p.power_button_active_low);
  integer("pause_button_bit", p.pause_button_bit);
  integer("return_button_bit", p.return_button_bit);
  // Sets a member of the interfaces as well as filling the protocol configuration. The default is
  // the member's current value.
  robot_info_update_enabled =
    declare_or_get<bool>("bottom_compat_robot_info_update_enabled", robot_info_update_enabled);
  return p;
}

void BottomCompatInterfaces::debug_log(const std::string & text) const
{
  // Debug output appears when either the business-wide flag or the bottom_compat flag is set.
  if (!business_debug_enabled && !bottom_compat_debug_enabled) {
    return;
  }
  RCLCPP_INFO(logger, "[bottom_compat debug] %s", text.c_str());
}

void BottomCompatInterfaces::log_event(
  bool warn, const std::string & event, const std::string & fields,
  const std::string & text_zh, const std::string & text_en) const
{
  // The warn flag picks the Warn level over Info. Both language texts are passed on, together with
  // the bilingual setting read at construction.
  logging::log_event(
    logger, bilingual_logging, warn ? logging::Level::Warn : logging::Level::Info, log_tag_zh,
    log_tag_en, event, fields, text_zh, text_en, true);
}

void BottomCompatInterfaces::on_bottom_operate(
  const std::shared_ptr<BottomInteractSrv::Request> request,
  std::shared_ptr<BottomInteractSrv::Response> response)
{
  // A null orchestrator means the interfaces were disabled at construction. The service is not
  // created in that case, so this guard only matters for a direct call.
  if (!orchestrator) {
    response->result = 1;
    response->message = "bottom_compat disabled";
    return;
  }
  // The log name combines the command name, the numeric type and the details, for example the
  // command name, then "(8)", then " wheel_cmd=1".
  const std::string command =
    BottomCompatOrchestrator::command_name(request->type) + "(" +
    std::to_string(request->type) + ")" + command_details(*request, config.hand_pump_channel);
  log_event(
    false, "bottom_operate_req", logging::Fields().kv("cmd", command).str(),
    "收到命令[" + command + "]。", "Received command[" + command + "].");
  // Assigned in every path below, so the response always carries a result, even when handle
  // throws.
  BottomCompatResult result;
  try {
    result = orchestrator->handle(*request);
  } catch (const std::exception & e) {
    // No exception may leave a service callback; the caller gets the reason.
    result = BottomCompatResult{false, 1, e.what()};
  } catch (...) {
    result = BottomCompatResult{false, 1, "Unknown exception in bottom command"};
  }
  // The code and message are copied whether or not the command succeeded. A success normally has
  // code 0.
  response->result = result.code;
  response->message = result.message;
  if (result.success) {
    log_event(
      false, "bottom_operate_result",
      logging::Fields().kv("cmd", command).kv("result", "success").str(), "执行成功。",
      "succeeded.");
  } else {
    log_event(
      true, "bottom_operate_result",
      logging::Fields().kv("cmd", command).kv("result", "failed")
      .kv("reason", result.message).str(),
      "执行失败：" + result.message + "。", "failed: " + result.message + ".");
  }
}

// Each tick queues the claw check before the robot info work. An exception in an earlier step
// skips the later steps for that tick only.
void BottomCompatInterfaces::on_timer()
{
  try {
    queue_claw_recovery_check();
    flush_pending_robot_info_updates();
    publish_current_robot_info_update("timer");
  } catch (const std::exception & e) {
    // A timer callback must not end the executor; the next tick tries again.
    RCLCPP_ERROR(logger, "bottom_compat timer failed: %s", e.what());
  }
}

// Every record reaches the emergency watcher, whether or not robot info updates are enabled. The
// publishing happens after it and only when that flag is set.
void BottomCompatInterfaces::on_device_data(const DeviceData & data)
{
  if (business_debug_enabled || bottom_compat_debug_enabled) {
    RCLCPP_INFO(
      logger, "[bottom_compat debug] 设备数据：board=%s device=%s fields=%zu",
      data.board_name.c_str(), data.device_name.c_str(), data.fields.size());
  }
  update_self_clean_claw_emergency(data);
  if (robot_info_update_enabled) {
    publish_robot_info_update(data);
  }
}

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
