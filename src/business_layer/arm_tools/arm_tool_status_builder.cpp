/*
 * Turns decoded device records into one arm-tool status. Each named field is looked up across the
 * records, cut to its width, divided and stored, and the tool type comes from a masked input value
 * through a lookup table. to_msg copies part of the snapshot into a ToolStatus message, and
 * servo_query_message formats three values as text.
 */
#include "velmarin_can_bridge/business_layer/arm_tools/arm_tool_status_builder.hpp"

#include <cstdio>
#include <utility>

#include "../whole_number.hpp"

namespace velmarin_can_bridge::business_layer::arm_tools
{

namespace
{

// The low bits of `value`, read as a signed number of that width.
int64_t low_16_bits(int64_t value)
{
  // Example: 70000 keeps its low 16 bits, 4464, and 65535 becomes -1.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(value)));
}

int64_t low_32_bits(int64_t value)
{
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

int64_t whole_value(int64_t value)
{
  return value;
}

// One table row: the field name, how to cut the raw value, what to divide by, and which snapshot
// member receives it.
struct ValueField
{
  const char * name;
  int64_t (*cut)(int64_t);
  double divisor;
  double ArmToolStatusSnapshot::* member;
};

// Looked up in this order.
const ValueField kValueFields[] = {
  {"position_actual", low_32_bits, 1.0, &ArmToolStatusSnapshot::position},
  {"velocity_actual", low_16_bits, 1.0, &ArmToolStatusSnapshot::velocity},
  {"motor_current", low_16_bits, 1000.0, &ArmToolStatusSnapshot::motor_current},
  {"motor_voltage", whole_value, 1000.0, &ArmToolStatusSnapshot::motor_voltage},
  {"temperature", low_16_bits, 10.0, &ArmToolStatusSnapshot::temperature},
  {"servo0_position", low_16_bits, 1.0, &ArmToolStatusSnapshot::servo0_position},
  {"servo0_speed", low_16_bits, 1.0, &ArmToolStatusSnapshot::servo0_speed},
  {"servo1_position", low_16_bits, 1.0, &ArmToolStatusSnapshot::servo1_position},
  {"servo1_speed_fb", low_16_bits, 1.0, &ArmToolStatusSnapshot::servo1_speed},
};

}  // namespace

ArmToolStatusBuilder::ArmToolStatusBuilder(
  std::string tool_id_di_field, int64_t tool_id_di_mask, std::vector<int64_t> tool_id_map,
  int64_t tool_id_unknown, std::string tool_status_pos_source)
: tool_id_di_field_(std::move(tool_id_di_field)),
  tool_id_di_mask_(tool_id_di_mask),
  tool_id_map_(std::move(tool_id_map)),
  tool_id_unknown_(tool_id_unknown),
  tool_status_pos_source_(std::move(tool_status_pos_source))
{
}

std::optional<int64_t> ArmToolStatusBuilder::find_field_value(
  const Records & records, const std::string & name)
{
  // The first record holding the field decides, and null records are skipped. A real is truncated;
  // if truncated_int64 gives nothing, or the value has another type, the search goes on to later
  // records.
  for (const auto & record : records) {
    if (!record) {
      continue;
    }
    const auto it = record->fields.find(name);
    if (it == record->fields.end()) {
      continue;
    }
    if (const auto * integer = std::get_if<int64_t>(&it->second)) {
      return *integer;
    }
    if (const auto * real = std::get_if<double>(&it->second)) {
      if (const auto truncated = truncated_int64(*real)) {
        return truncated;
      }
    }
  }
  return std::nullopt;
}

ArmToolStatusSnapshot ArmToolStatusBuilder::build(const Records & records) const
{
  ArmToolStatusSnapshot snapshot;
  for (const auto & record : records) {
    // valid means at least one record had any field, even fields not used below.
    if (record && !record->fields.empty()) {
      snapshot.valid = true;
      break;
    }
  }

  int64_t tool_type = tool_id_unknown_;
  if (const auto id = find_field_value(records, tool_id_di_field_)) {
    // Example: mask 0x7 and raw 13 give index 5, which is used only when the map has at least six
    // entries; otherwise tool_id_unknown_ stays.
    const int64_t index = *id & tool_id_di_mask_;
    if (index >= 0 && static_cast<uint64_t>(index) < tool_id_map_.size()) {
      tool_type = tool_id_map_[static_cast<size_t>(index)];
    }
  }
  snapshot.tool_type = static_cast<int32_t>(tool_type);

  for (const ValueField & field : kValueFields) {
    if (const auto value = find_field_value(records, field.name)) {
      // Raw values are cut, then divided: a motor_current of 1500 gives 1.5 and a temperature of
      // 253 gives 25.3.
      snapshot.*field.member = static_cast<double>(field.cut(*value)) / field.divisor;
      // Only servo1_position records whether it was found.
      if (field.member == &ArmToolStatusSnapshot::servo1_position) {
        snapshot.has_servo1_position = true;
      }
    }
  }

  // Overrides position with servo0_position even when no servo0_position field was found, in which
  // case the snapshot's initial value is used.
  if (tool_status_pos_source_ == "default_servo") {
    snapshot.position = snapshot.servo0_position;
  }
  return snapshot;
}

velmarin_protocol::msg::ToolStatus ArmToolStatusBuilder::to_msg(
  const ArmToolStatusSnapshot & snapshot) const
{
  velmarin_protocol::msg::ToolStatus msg;
  // The stamp is left zero and frame_id empty; the servo values and valid are not carried over.
  msg.header.stamp.sec = 0;
  msg.header.stamp.nanosec = 0;
  msg.header.frame_id.clear();
  msg.tool_type = snapshot.tool_type;
  msg.position = snapshot.position;
  msg.velocity = snapshot.velocity;
  msg.current = snapshot.motor_current;
  msg.voltage = snapshot.motor_voltage;
  msg.temperature = snapshot.temperature;
  return msg;
}

std::string ArmToolStatusBuilder::servo_query_message(
  double position, double velocity, double current) const
{
  static const char kFormat[] =
    "pos: %.2f\nvel: %.3f\ncurrent: %.1f\nvoltage: 0.0\ntemperature: 0.0";
  // The first call measures the length and the second writes into the string, with size()+1
  // letting snprintf put its terminator in the string's own terminating slot. Voltage and
  // temperature always print as 0.0; for example, a position of 1.234 prints as 1.23.
  const int length = std::snprintf(nullptr, 0, kFormat, position, velocity, current);
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, kFormat, position, velocity, current);
  return text;
}

}  // namespace velmarin_can_bridge::business_layer::arm_tools
