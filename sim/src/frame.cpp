/*
 * Builds classic CAN frames from byte lists, keeping at most eight bytes, and compares frames only
 * on identifier, length, remote flag and the used payload bytes.
 */
#include "velmarin_sim/frame.hpp"

#include <algorithm>

namespace velmarin_can_bridge::sim
{

Frame::Frame(uint32_t cob_id, std::initializer_list<uint8_t> bytes)
: id(cob_id), len(static_cast<uint8_t>(std::min<size_t>(bytes.size(), 8)))
{
  std::copy_n(bytes.begin(), len, data.begin());
}

Frame::Frame(uint32_t cob_id, const std::vector<uint8_t> & bytes)
: id(cob_id), len(static_cast<uint8_t>(std::min<size_t>(bytes.size(), 8)))
{
  std::copy_n(bytes.begin(), len, data.begin());
}

bool Frame::operator==(const Frame & other) const
{
  // Bytes past len are ignored, so frames that differ only in unused tail bytes compare equal.
  return id == other.id && len == other.len && rtr == other.rtr &&
         std::equal(data.begin(), data.begin() + len, other.data.begin());
}

}  // namespace velmarin_can_bridge::sim
