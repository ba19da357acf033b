// Text form of a 24-bit colour for the business layer's command logs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace velmarin_can_bridge::business_layer
{

/// "off" for 0; otherwise "0x" + the value in lower-case hex (at least six
/// digits, every bit shown) + "(" + the brightest channel in percent + "%)".
inline std::string format_rgb(uint32_t color)
{
  if (color == 0) {
    return "off";
  }
  const uint32_t red = (color >> 16) & 0xFFu;
  const uint32_t green = (color >> 8) & 0xFFu;
  const uint32_t blue = color & 0xFFu;
  const uint32_t percent = std::max({red, green, blue}) * 100u / 255u;
  char text[32];
  std::snprintf(text, sizeof(text), "0x%06x(%u%%)", color, percent);
  return text;
}

}  // namespace velmarin_can_bridge::business_layer
