/*
 * Table tests for the arm tool payload encoders: little-endian 16-bit values, servo read and write
 * frames, int16 clamping, and the two degree-to-target conversions. Each row pairs an input with
 * the expected bytes or value and prints the input when it fails.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmarin_can_bridge/business_layer/arm_tools/payload_encoders.hpp"

namespace velmarin_can_bridge::business_layer::arm_tools
{
namespace
{

TEST(PayloadEncodersTest, BytePayloads)
{
  struct Case
  {
    const char * what;
    Payload actual;
    Payload expected;
  };
  // A read frame is the register as a little-endian u16 followed by the second argument's byte. A
  // write frame appends the data after those three bytes, so an empty payload still gives three
  // bytes.
  const Case cases[] = {
    {"u16 100", encode_u16_le(100), {0x64, 0x00}},
    {"u16 max", encode_u16_le(0xFFFF), {0xFF, 0xFF}},
    {"i16 -1", encode_i16_le(-1), {0xFF, 0xFF}},
    {"i16 min", encode_i16_le(-32768), {0x00, 0x80}},
    {"i16 258", encode_i16_le(258), {0x02, 0x01}},
    {"read 2", encode_servo_read(2, 0), {0x02, 0x00, 0x00}},
    {"read 0x0112/5", encode_servo_read(0x0112, 5), {0x12, 0x01, 0x05}},
    {"write 9 u16 50", encode_servo_write(9, 0, encode_u16_le(50)),
      {0x09, 0x00, 0x00, 0x32, 0x00}},
    {"write empty", encode_servo_write(0x0112, 0, {}), {0x12, 0x01, 0x00}},
    {"write one byte", encode_servo_write(0x40, 1, {0xAB}), {0x40, 0x00, 0x01, 0xAB}},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.what;
  }
}

TEST(PayloadEncodersTest, ClampToI16)
{
  const std::pair<int32_t, int16_t> cases[] = {
    {40000, 32767}, {-40000, -32768}, {-32768, -32768}, {32767, 32767}, {0, 0}, {-5, -5},
    {std::numeric_limits<int32_t>::max(), 32767}, {std::numeric_limits<int32_t>::min(), -32768},
  };
  for (const auto & [in, out] : cases) {
    EXPECT_EQ(clamp_to_i16(in), out) << in;
  }
}

TEST(PayloadEncodersTest, Servo0Targets)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Servo 0 maps 360 degrees to 4096 steps: 90 gives 1024, and 1 gives 11.38, which rounds to 11.
  // Exact halves round away from zero, results saturate at the int16 limits, and NaN gives 0.
  const std::pair<float, int16_t> cases[] = {
    {90.0f, 1024}, {-90.0f, -1024}, {360.0f, 4096}, {720.0f, 8192}, {1.0f, 11},
    {45.5f, 518}, {0.05f, 1}, {0.04f, 0}, {-0.05f, -1},
    {0.0439453125f, 1}, {-0.0439453125f, -1},  // exact halves, away from zero
    {10000.0f, 32767}, {-10000.0f, -32768},
    // Far out of range, infinite or not a number: never an undefined conversion.
    {1e30f, 32767}, {-1e30f, -32768}, {inf, 32767}, {-inf, -32768}, {nan, 0},
  };
  for (const auto & [degrees, target] : cases) {
    EXPECT_EQ(degrees_to_servo0_target(degrees), target) << degrees;
  }
}

TEST(PayloadEncodersTest, Servo1Targets)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    float degrees, min, max;
    int32_t position_max;
    int16_t target;
  };
  // Degrees within [min, max] map linearly onto [0, position_max]: 150 of 300 with 1023 is 511.5
  // and gives 512. Values outside the range clamp to its ends. An empty or reversed range, a
  // non-positive maximum or any NaN gives 0.
  const Case cases[] = {
    {67, 0, 300, 1023, 228}, {6, 0, 300, 1023, 20}, {150, 0, 300, 1023, 512},
    {300, 0, 300, 1023, 1023}, {-10, 0, 300, 1023, 0}, {400, 0, 300, 1023, 1023},
    {0, 0, 300, 1023, 0},
    {10, 10, 10, 1023, 0}, {50, 100, 10, 1023, 0}, {200, 100, 10, 1023, 0},
    {150, 0, 300, 0, 0}, {150, 0, 300, -5, 0},
    {-45, -90, 90, 4096, 1024},
    // A position maximum beyond the int16 range saturates.
    {300, 0, 300, 100000, 32767}, {150, 0, 300, 100000, 32767},
    {nan, 0, 300, 1023, 0}, {10, nan, 300, 1023, 0}, {10, 0, nan, 1023, 0},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(degrees_to_servo1_target(c.degrees, c.min, c.max, c.position_max), c.target)
      << c.degrees << " in [" << c.min << ", " << c.max << "] to " << c.position_max;
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::arm_tools
