/*
 * Decodes emergency frames and maps incoming CAN identifiers back to the node that produces them.
 * configure records one COB-ID per node, in a table for base frames or a map for extended frames,
 * and node_of looks a received frame up in the matching one, with 0 meaning no node.
 */
#include <lely/co/emcy_consumer.hpp>

#include <algorithm>
#include <cstring>

namespace lely {
namespace co {

namespace {
constexpr uint32_t COBID_INVALID = UINT32_C(1) << 31;
constexpr uint32_t COBID_FRAME = UINT32_C(1) << 29;
}  // namespace

EmcyMessage decode_emcy(const can_msg& msg) noexcept {
  uint8_t d[8] = {0};
  // Frames shorter than eight bytes are zero-padded, so missing fields read as 0.
  std::memcpy(d, msg.data, std::min<std::size_t>(msg.len, 8));
  EmcyMessage emcy;
  emcy.eec = static_cast<uint16_t>(d[0] | d[1] << 8);
  emcy.er = d[2];
  std::memcpy(emcy.msef, d + 3, 5);
  return emcy;
}

void EmcyConsumer::erase(uint8_t id) noexcept {
  for (auto& node : base_)
    if (node == id) node = 0;
  for (auto it = extended_.begin(); it != extended_.end();)
    it = it->second == id ? extended_.erase(it) : std::next(it);
}

void EmcyConsumer::configure(uint8_t id, uint32_t entry) {
  if (id < 1 || id > 127) return;
  // Removing first keeps one mapping per node, so a new COB-ID replaces the old one, and with the
  // invalid bit set the node is left unmapped.
  erase(id);
  if (entry & COBID_INVALID) return;
  if (entry & COBID_FRAME)
    extended_[entry & CAN_MASK_EID] = id;
  else
    base_[entry & CAN_MASK_BID] = id;
}

void EmcyConsumer::clear() noexcept {
  base_.fill(0);
  extended_.clear();
}

uint8_t EmcyConsumer::node_of(const can_msg& msg) const noexcept {
  if (msg.flags & CAN_FLAG_RTR) return 0;
  if (msg.flags & CAN_FLAG_IDE) {
    auto it = extended_.find(msg.id & CAN_MASK_EID);
    return it == extended_.end() ? 0 : it->second;
  }
  return base_[msg.id & CAN_MASK_BID];
}

}  // namespace co
}  // namespace lely
