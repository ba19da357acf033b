#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmarin_can_bridge::vcan_hub {

/// Largest data field of a classic CAN frame.
inline constexpr std::size_t kMaxFrameLength = 8;
/// Largest 11-bit and 29-bit identifiers.
inline constexpr std::uint32_t kMaxStandardId = 0x7FF;
inline constexpr std::uint32_t kMaxExtendedId = 0x1FFFFFFF;

/// One classic CAN frame as the hub carries it between clients.
struct HubFrame {
  std::uint32_t id = 0;
  bool extended = false;
  /// Remote transmission request: `length` is the requested DLC, `data` is unused.
  bool remote = false;
  std::uint8_t length = 0;
  std::array<std::uint8_t, kMaxFrameLength> data{};
};

}  // namespace velmarin_can_bridge::vcan_hub
