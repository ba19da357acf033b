/*
 * Builds little-endian byte payloads for servo register reads and writes, and turns joint angles
 * into 16-bit servo step targets. A read payload is the register, low byte first, followed by the
 * sub-index. A write payload is the same three-byte head with the data bytes appended. Both angle
 * conversions end in round_to_steps, which turns NaN into 0 and saturates to the int16 range.
 */
#include "velmarin_can_bridge/business_layer/arm_tools/payload_encoders.hpp"

#include <cmath>

namespace velmarin_can_bridge::business_layer::arm_tools
{

namespace
{

// A servo step count: limited to the int16 range before rounding, so that the
// rounding is always defined and the result always fits.
int16_t round_to_steps(float steps)
{
  // llround of NaN gives no usable value, so NaN becomes a target of 0 steps.
  if (std::isnan(steps)) {
    return 0;
  }
  if (steps < -32768.0f) {
    steps = -32768.0f;
  } else if (steps > 32767.0f) {
    steps = 32767.0f;
  }
  return clamp_to_i16(static_cast<int32_t>(std::llround(static_cast<double>(steps))));
}

}  // namespace

Payload encode_u16_le(uint16_t value)
{
  // Low byte first: 0x1234 gives {0x34, 0x12}.
  return {static_cast<uint8_t>(value & 0xFFu), static_cast<uint8_t>(value >> 8)};
}

Payload encode_i16_le(int16_t value)
{
  // The bit pattern is kept as it is: -1 becomes 0xFFFF, which gives {0xFF, 0xFF}.
  return encode_u16_le(static_cast<uint16_t>(value));
}

int16_t clamp_to_i16(int32_t value)
{
  if (value > 32767) {
    return 32767;
  }
  if (value < -32768) {
    return -32768;
  }
  return static_cast<int16_t>(value);
}

Payload encode_servo_read(uint16_t reg, uint8_t sub_index)
{
  // Register 0x6040 with sub-index 0 gives {0x40, 0x60, 0x00}.
  Payload payload = encode_u16_le(reg);
  payload.push_back(sub_index);
  return payload;
}

Payload encode_servo_write(uint16_t reg, uint8_t sub_index, const Payload & data)
{
  Payload payload = encode_servo_read(reg, sub_index);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

int16_t degrees_to_servo0_target(float degrees)
{
  // One full turn maps to 4096 steps: 90 degrees gives 368640 / 360 = 1024. An angle beyond about
  // +/-2880 degrees saturates at the int16 limits.
  float steps = 4096.0f * degrees;
  steps = steps / 360.0f;
  return round_to_steps(steps);
}

int16_t degrees_to_servo1_target(
  float degrees, float min_degrees, float max_degrees, int32_t position_max)
{
  // An empty or inverted range would divide by zero or by a negative span, so it gives 0 steps, as
  // a non-positive position_max does.
  if (min_degrees >= max_degrees || position_max <= 0) {
    return 0;
  }
  float limited = degrees;
  if (degrees < min_degrees) {
    limited = min_degrees;
  } else if (degrees > max_degrees) {
    limited = max_degrees;
  }
  // Example: with a range of -90..90, degrees 0 and position_max 4000, the offset is 90 and the
  // fraction is 0.5, which gives 2000 steps.
  const float offset = limited - min_degrees;
  const float span = max_degrees - min_degrees;
  const float fraction = offset / span;
  const float steps = fraction * static_cast<float>(position_max);
  return round_to_steps(steps);
}

}  // namespace velmarin_can_bridge::business_layer::arm_tools
