// Index texts of the controller's messages and log fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace velmarin_can_bridge
{

/// "0x" and `digits` upper-case hexadecimal digits, zero-filled (digits <= 4).
inline std::string hex_text(uint16_t value, int digits)
{
  char text[8];
  std::snprintf(text, sizeof(text), "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

}  // namespace velmarin_can_bridge
