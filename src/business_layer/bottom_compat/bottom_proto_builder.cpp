/*
 * Turns one device's field record into a partial RobotInfo holding only what that device reports.
 * build_from_device_data picks a builder by the record's board and device names from the
 * configuration. Each builder reads named fields as integers or finite doubles, scales and clamps
 * readings, and tests bits of an input word. A builder returns nothing when the record yields no
 * field it maps, so the caller keeps the source's earlier state. An emergency field holding a NaN
 * or an infinity is reported as a stop.
 */
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_proto_builder.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "../whole_number.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

namespace
{

// Bits 63 and above (and negative ones) test as clear.
int64_t bit_is_set(int64_t value, int64_t bit)
{
  if (bit < 0 || bit > 62) {
    return 0;
  }
  return (value >> bit) & 1;
}

bool is_button_bit(int64_t bit)
{
  // Same 0..62 range that bit_is_set accepts, so a button at an out-of-range bit is never read.
  return bit >= 0 && bit <= 62;
}

// A level in percent: limited to 0..100, then rounded.
int32_t percent(double value)
{
  if (value < 0.0) {
    value = 0.0;
  } else if (value > 100.0) {
    value = 100.0;
  }
  return static_cast<int32_t>(std::llround(value));
}

// A scaled reading for an int32 field: limited to the int32 range, then
// rounded; nothing when the scaled value is not a number.
std::optional<int32_t> scaled_int32(double value, double scale)
{
  // Example: 24.3 with scale 1000 gives 24300, and 3e9 is clamped to 2147483647. An infinite
  // product is clamped rather than dropped; only NaN, such as 0 times infinity, gives nothing.
  double scaled = value * scale;
  if (std::isnan(scaled)) {
    return std::nullopt;
  }
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  if (scaled < kMin) {
    scaled = kMin;
  } else if (scaled > kMax) {
    scaled = kMax;
  }
  return static_cast<int32_t>(std::llround(scaled));
}

// 2 (stop) or 1 (resume) from an emergency reading; a negative bit makes the
// whole value count.
cleaning_component::EmergencyStatus emergency_status(int64_t value, int64_t bit)
{
  // Example: value 0b100 is a stop with bit 2 and a resume with bit 5. With bit -1, a value of 0
  // is a resume, and a bit above 62 always gives a resume.
  const bool active = bit < 0 ? value != 0 : bit_is_set(value, bit) != 0;
  return active ? cleaning_component::EmergencyStop : cleaning_component::EmergencyResume;
}

// The field's value; null for a missing field or an empty name.
const DeviceFieldValue * find_field(const DeviceData & data, const std::string & name)
{
  if (name.empty()) {
    return nullptr;
  }
  const auto it = data.fields.find(name);
  return it == data.fields.end() ? nullptr : &it->second;
}

// True when the field holds a NaN or an infinity: an emergency reading that
// is no number counts as a stop.
bool non_finite_field(const DeviceData & data, const std::string & name)
{
  const DeviceFieldValue * value = find_field(data, name);
  // Only a double can be non-finite; an integer field, like a missing one, gives false.
  const auto * real = value == nullptr ? nullptr : std::get_if<double>(value);
  return real != nullptr && !std::isfinite(*real);
}

bottom_internal::InplaceDetectEnum presence(bool present)
{
  return present ? bottom_internal::Inplace_Detect_Exist :
         bottom_internal::Inplace_Detect_Not_Exist;
}

}  // namespace

BottomProtoBuilder::BottomProtoBuilder(BottomProtoConfig config)
: config_(std::move(config))
{
}

// An integer is returned as is and a double is rounded with rounded_int64. Any other stored type,
// like a missing field, gives nothing.
std::optional<int64_t> BottomProtoBuilder::get_field_int(
  const DeviceData & data, const std::string & name)
{
  const DeviceFieldValue * value = find_field(data, name);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (const auto * integer = std::get_if<int64_t>(value)) {
    return *integer;
  }
  if (const auto * real = std::get_if<double>(value)) {
    return rounded_int64(*real);
  }
  return std::nullopt;
}

// Integers are converted. A NaN or infinite double, or any other stored type, gives nothing, so
// callers see only finite numbers.
std::optional<double> BottomProtoBuilder::get_field_double(
  const DeviceData & data, const std::string & name)
{
  const DeviceFieldValue * value = find_field(data, name);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (const auto * integer = std::get_if<int64_t>(value)) {
    return static_cast<double>(*integer);
  }
  if (const auto * real = std::get_if<double>(value)) {
    if (std::isfinite(*real)) {
      return *real;
    }
  }
  return std::nullopt;
}

// The first matching board and device pair decides the builder, so if configured names coincide an
// earlier check wins. Both analog devices share the water-level builder, and the power digital and
// system devices share the power builder.
std::optional<robot::RobotInfo> BottomProtoBuilder::build_from_device_data(
  const DeviceData & data) const
{
  const std::string & board = data.board_name;
  const std::string & device = data.device_name;
  const BottomProtoConfig & c = config_;
  if (board == c.battery_board_name && device == c.battery_device) {
    return build_battery(c, data);
  }
  if (board == c.power_board_name && device == c.power_analog_device) {
    return build_water_levels(c, data);
  }
  if (board == c.self_clean_board_name && device == c.self_clean_analog_device) {
    return build_water_levels(c, data);
  }
  if (board == c.self_clean_board_name && device == c.self_clean_digital_device) {
    return build_self_clean_inputs(c, data);
  }
  if (board == c.power_board_name &&
    (device == c.power_digital_device || device == c.power_system_device))
  {
    return build_power_inputs(c, data);
  }
  if (board == c.self_clean_board_name && device == c.self_clean_system_device) {
    return build_self_clean_emergency(c, data);
  }
  return std::nullopt;
}

// The state of charge is required; voltage and current are added when present and scalable. The
// sign of the scaled current decides charging: -1.2 with scale 1000 gives -1200, not charging, and
// anything above 0 is charging.
std::optional<robot::RobotInfo> BottomProtoBuilder::build_battery(
  const BottomProtoConfig & config, const DeviceData & data)
{
  const auto soc = get_field_double(data, config.battery_soc_field);
  if (!soc) {
    return std::nullopt;
  }
  robot::RobotInfo info;
  auto * battery = info.mutable_sensor_data()->mutable_battery();
  battery->set_status(bottom_internal::SensorData_Valid);
  battery->set_remain_ratio(percent(*soc));
  if (const auto voltage = get_field_double(data, config.battery_voltage_field)) {
    if (const auto scaled = scaled_int32(*voltage, config.battery_voltage_scale)) {
      battery->set_voltage(*scaled);
    }
  }
  if (const auto current = get_field_double(data, config.battery_current_field)) {
    if (const auto scaled = scaled_int32(*current, config.battery_current_scale)) {
      battery->set_current(*scaled);
      battery->set_charge_status(
        *scaled <= 0 ? bottom_internal::NotCharging : bottom_internal::Charging);
    }
  }
  return info;
}

std::optional<robot::RobotInfo> BottomProtoBuilder::build_water_levels(
  const BottomProtoConfig & config, const DeviceData & data)
{
  // Tries the configured field name first, then the fixed fallback name. A reading whose scaled
  // value is NaN is left out before percent clamps and rounds it; for example, 0.42 with scale 100
  // gives 42.
  auto level = [&](const std::string & configured, const char * fallback) {
      auto value = get_field_double(data, configured);
      if (!value) {
        value = get_field_double(data, fallback);
      }
      std::optional<double> scaled;
      if (value && !std::isnan(*value * config.water_value_scale)) {
        scaled = *value * config.water_value_scale;
      }
      return scaled;
    };
  const auto clean = level(config.clean_water_field, "clean_water_level");
  const auto dirty = level(config.dirty_water_field, "dirty_water_level");
  // Either level alone is enough for a report.
  if (!clean && !dirty) {
    return std::nullopt;
  }
  robot::RobotInfo info;
  auto * sensors = info.mutable_sensor_data();
  if (clean) {
    sensors->mutable_clean_water_can()->set_status(bottom_internal::SensorData_Valid);
    sensors->mutable_clean_water_can()->set_value(percent(*clean));
  }
  if (dirty) {
    sensors->mutable_dirty_water_can()->set_status(bottom_internal::SensorData_Valid);
    sensors->mutable_dirty_water_can()->set_value(percent(*dirty));
  }
  return info;
}

std::optional<robot::RobotInfo> BottomProtoBuilder::build_self_clean_inputs(
  const BottomProtoConfig & config, const DeviceData & data)
{
  // The power board's input field is chosen when the record's board is the power board. The
  // generic digital input field is the fallback for either board.
  const std::string & word_field = data.board_name == config.power_board_name ?
    config.power_digital_input_field : config.self_clean_digital_input_field;
  auto word = get_field_int(data, word_field);
  if (!word) {
    word = get_field_int(data, config.digital_input_field);
  }
  // Without an input word nothing is built, even when the emergency field is present.
  if (!word) {
    return std::nullopt;
  }
  const int64_t w = *word;

  robot::RobotInfo info;
  auto * inplace = info.mutable_sensor_data()->mutable_inplace_data();
  auto * report = info.mutable_clean_robot_report();
  // Inplace_Detect_Exist leaves no byte on the wire, so what was written is
  // tracked here rather than read back from the message.
  bool wrote = false;

  using SlotSetter = void (bottom_internal::InplaceDetectData::*)(
    bottom_internal::InplaceDetectEnum);
  const std::pair<int64_t, SlotSetter> slots[] = {
    {config.tool_slot_1_bit, &bottom_internal::InplaceDetectData::set_tool_box_slot_1},
    {config.tool_slot_2_bit, &bottom_internal::InplaceDetectData::set_tool_box_slot_2},
    {config.tool_slot_3_bit, &bottom_internal::InplaceDetectData::set_tool_box_slot_3},
  };
  for (const auto & [bit, set_slot] : slots) {
    // A negative bit means the slot is not configured and is left out. For active-low slots a set
    // bit means absent, so bit 1 set in 0b10 gives Not_Exist.
    if (bit >= 0) {
      const bool present = (bit_is_set(w, bit) != 0) != config.tool_slot_active_low;
      (inplace->*set_slot)(presence(present));
      wrote = true;
    }
  }
  if (config.dirty_tank_bit >= 0) {
    inplace->set_dirty_tank(presence(bit_is_set(w, config.dirty_tank_bit) != 0));
    wrote = true;
  }
  if (non_finite_field(data, config.emergency_field)) {
    report->set_emergency_btn(cleaning_component::EmergencyStop);
    wrote = true;
  } else if (const auto emergency = get_field_int(data, config.emergency_field)) {
    report->set_emergency_btn(emergency_status(*emergency, config.self_clean_emergency_bit));
    wrote = true;
  }
  if (config.bumper_bit >= 0) {
    report->set_bumper_status(bit_is_set(w, config.bumper_bit) != 0 ?
      cleaning_component::BumperTrig : cleaning_component::BumperResume);
    wrote = true;
  }
  if (is_button_bit(config.pause_button_bit) && bit_is_set(w, config.pause_button_bit)) {
    report->set_pause_btn(cleaning_component::WorkPause);
    wrote = true;
  }
  // Checked after pause, so when both bits are set the return request overwrites the pause.
  if (is_button_bit(config.return_button_bit) && bit_is_set(w, config.return_button_bit)) {
    report->set_pause_btn(cleaning_component::ReturnBaseStation);
    wrote = true;
  }
  if (!wrote) {
    return std::nullopt;
  }
  return info;
}

std::optional<robot::RobotInfo> BottomProtoBuilder::build_power_inputs(
  const BottomProtoConfig & config, const DeviceData & data)
{
  // The input word is optional here, since the emergency and dirty-tank fields can produce a
  // report without it.
  auto word = get_field_int(data, config.power_digital_input_field);
  if (!word) {
    word = get_field_int(data, config.digital_input_field);
  }

  robot::RobotInfo info;
  auto * report = info.mutable_clean_robot_report();
  bool wrote = false;

  // Only a pressed button is written; a released one adds nothing and leaves the field unset.
  if (word && config.power_button_bit >= 0) {
    if ((bit_is_set(*word, config.power_button_bit) != 0) != config.power_button_active_low) {
      report->set_power_btn(cleaning_component::PowerBTN_Trigger);
      wrote = true;
    }
  }

  const auto emergency = get_field_int(data, config.emergency_field);
  const bool word_non_finite = non_finite_field(data, config.power_digital_input_field) ||
    (!word && non_finite_field(data, config.digital_input_field));
  // Stop when the emergency field is non-finite. Also stop when there is no readable emergency
  // field, the input word is non-finite and the emergency bit is configured.
  if (non_finite_field(data, config.emergency_field) ||
    (!emergency && word_non_finite && config.power_emergency_bit >= 0))
  {
    report->set_emergency_btn(cleaning_component::EmergencyStop);
    wrote = true;
  } else if (emergency && config.power_emergency_bit < 0) {
    report->set_emergency_btn(emergency_status(*emergency, -1));
    wrote = true;
  } else if (emergency || (word && config.power_emergency_bit >= 0)) {
    // With a bit configured, the emergency field is preferred over the word. Example: bit 3,
    // active low, value 0 gives a clear bit, which counts as a stop.
    const int64_t source = emergency ? *emergency : *word;
    const bool active = (bit_is_set(source, config.power_emergency_bit) != 0) !=
      config.power_emergency_active_low;
    report->set_emergency_btn(active ?
      cleaning_component::EmergencyStop : cleaning_component::EmergencyResume);
    wrote = true;
  }

  if (word && config.power_bumper_mask > 0) {
    // Only the mask's low 8 bits count. Active high triggers when any masked bit is set, and
    // active low when any masked bit is clear: mask 0x0F and word 0x0B give 0x0B, which is not
    // 0x0F, so the bumper counts as triggered.
    const int64_t masked = (*word & config.power_bumper_mask) & 0xFF;
    const int64_t mask = config.power_bumper_mask & 0xFF;
    const bool triggered = config.power_bumper_active_low ? masked != mask : masked != 0;
    report->set_bumper_status(triggered ?
      cleaning_component::BumperTrig : cleaning_component::BumperResume);
    wrote = true;
  }

  if (const auto tank = get_field_int(data, config.power_dirty_tank_field)) {
    // A negative bit makes any non-zero value count as a present tank.
    bool flag = config.power_dirty_tank_bit < 0 ?
      *tank != 0 : bit_is_set(*tank, config.power_dirty_tank_bit) != 0;
    if (config.power_dirty_tank_active_low) {
      flag = !flag;
    }
    info.mutable_sensor_data()->mutable_inplace_data()->set_dirty_tank(presence(flag));
    wrote = true;
  }

  if (!wrote) {
    return std::nullopt;
  }
  return info;
}

// A non-finite emergency field is a stop at once; an absent or non-numeric one yields nothing.
std::optional<robot::RobotInfo> BottomProtoBuilder::build_self_clean_emergency(
  const BottomProtoConfig & config, const DeviceData & data)
{
  robot::RobotInfo info;
  if (non_finite_field(data, config.emergency_field)) {
    info.mutable_clean_robot_report()->set_emergency_btn(cleaning_component::EmergencyStop);
    return info;
  }
  const auto emergency = get_field_int(data, config.emergency_field);
  if (!emergency) {
    return std::nullopt;
  }
  info.mutable_clean_robot_report()->set_emergency_btn(
    emergency_status(*emergency, config.self_clean_emergency_bit));
  return info;
}

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
