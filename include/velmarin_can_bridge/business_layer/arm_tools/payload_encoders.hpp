// Little-endian payloads of the tools board's motor, servo and fill-light
// operations, and the servos' targets from angles in degrees. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

namespace velmarin_can_bridge::business_layer::arm_tools
{

using Payload = std::vector<uint8_t>;

Payload encode_u16_le(uint16_t value);
Payload encode_i16_le(int16_t value);

/// `value` limited to -32768 ... 32767.
int16_t clamp_to_i16(int32_t value);

/// Register-relative read of servo register `reg` (object 0x6100 + reg):
/// reg low, reg high, sub-index.
Payload encode_servo_read(uint16_t reg, uint8_t sub_index);

/// Register-relative write: the read's three bytes, then `data` unchanged.
Payload encode_servo_write(uint16_t reg, uint8_t sub_index, const Payload & data);

/// 4096 steps per turn, computed in single precision and rounded half away
/// from zero; saturates at the int16 limits, NaN gives 0.
int16_t degrees_to_servo0_target(float degrees);

/// `degrees` limited to [min_degrees, max_degrees] and mapped linearly onto
/// 0 ... position_max (single precision, rounded half away from zero). 0 when
/// min_degrees >= max_degrees or position_max <= 0; saturates at the int16
/// limits, NaN gives 0.
int16_t degrees_to_servo1_target(
  float degrees, float min_degrees, float max_degrees, int32_t position_max);

}  // namespace velmarin_can_bridge::business_layer::arm_tools
