// Firmware images with the boards' information block, for the download tests.
#pragma once

#include <cstdint>
#include <vector>

namespace velmarin_can_bridge::testing
{

inline constexpr size_t kInfoMagicOffset = 512;
inline constexpr size_t kInfoImageIdOffset = 548;

inline void put_le32(std::vector<uint8_t> & bytes, size_t offset, uint32_t value)
{
  for (size_t i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

/// `size` bytes of a counting pattern with the magic and `image_id` in place
/// (as far as the size allows).
inline std::vector<uint8_t> firmware_image(uint32_t image_id, size_t size = 700)
{
  std::vector<uint8_t> image(size);
  for (size_t i = 0; i < size; ++i) {
    image[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  if (size >= kInfoMagicOffset + 4) {
    put_le32(image, kInfoMagicOffset, 0x4F544149);
  }
  if (size >= kInfoImageIdOffset + 4) {
    put_le32(image, kInfoImageIdOffset, image_id);
  }
  return image;
}

}  // namespace velmarin_can_bridge::testing
