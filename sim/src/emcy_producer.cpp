/*
 * Produces EMCY frames for one node and keeps the error register and the error history in step
 * with them. raise() updates both entries and returns the eight-byte frame for the caller to send;
 * cob_id() and enabled() read the EMCY COB-ID entry when present and fall back to the node default
 * otherwise.
 */
#include "velmarin_sim/emcy_producer.hpp"

namespace velmarin_can_bridge::sim
{

namespace
{
constexpr uint16_t kErrorRegister = 0x1001;
constexpr uint16_t kErrorField = 0x1003;
constexpr uint16_t kEmcyCobId = 0x1014;
constexpr uint32_t kNotValid = 0x80000000U;
}  // namespace

EmcyProducer::EmcyProducer(ObjectDictionary & od, uint8_t node_id)
: od_(od), node_id_(node_id)
{
}

// Code 0 clears the register; any other code sets the generic bit plus a class bit chosen by the
// top nibble, so 0x3210 gives 0x05.
uint8_t EmcyProducer::register_bits_of(uint16_t code)
{
  if (code == 0) {
    return 0;
  }
  uint8_t bits = 0x01;
  switch (code >> 12) {
    case 0x2: bits |= 0x02; break;  // current
    case 0x3: bits |= 0x04; break;  // voltage
    case 0x4: bits |= 0x08; break;  // temperature
    case 0x8: bits |= 0x10; break;  // communication
    case 0x6: bits |= 0x20; break;  // device profile / software
    case 0xF: bits |= 0x80; break;  // manufacturer specific
    default: break;
  }
  return bits;
}

uint32_t EmcyProducer::cob_id() const
{
  if (od_.contains(kEmcyCobId, 0)) {
    // Masks to 11 bits, so flag bits in the entry never leak into the frame identifier.
    return static_cast<uint32_t>(od_.get_uint(kEmcyCobId, 0)) & 0x7FF;
  }
  return cob::kEmcy + node_id_;
}

bool EmcyProducer::enabled() const
{
  // With no COB-ID entry, EMCY counts as enabled.
  return !od_.contains(kEmcyCobId, 0) || (od_.get_uint(kEmcyCobId, 0) & kNotValid) == 0;
}

Frame EmcyProducer::raise(uint16_t code, const ManufacturerBytes & mef,
  std::optional<uint8_t> error_register)
{
  // An explicit register value overrides the one derived from the code.
  const uint8_t reg = error_register.value_or(register_bits_of(code));
  od_.set(kErrorRegister, 0, {reg});
  push_error_field(code, mef);
  Frame frame;
  frame.id = cob_id();
  frame.len = 8;
  // The code is sent little-endian, then the register, then the manufacturer bytes from byte 3 on.
  frame.data[0] = static_cast<uint8_t>(code);
  frame.data[1] = static_cast<uint8_t>(code >> 8);
  frame.data[2] = reg;
  std::copy(mef.begin(), mef.end(), frame.data.begin() + 3);
  return frame;
}

void EmcyProducer::push_error_field(uint16_t code, const ManufacturerBytes & mef)
{
  // Code 0 clears the history count.
  if (!od_.contains(kErrorField, 0)) {
    return;
  }
  if (code == 0) {
    od_.set(kErrorField, 0, {0});
    return;
  }
  uint8_t depth = 0;
  // The history depth is found by probing consecutive sub-indexes, capped at 254.
  while (od_.contains(kErrorField, static_cast<uint8_t>(depth + 1)) && depth < 254) {
    ++depth;
  }
  if (depth == 0) {
    return;
  }
  // Shifts entries one place down, dropping the oldest, so the newest always sits at sub-index 1.
  for (uint8_t sub = depth; sub > 1; --sub) {
    od_.set(kErrorField, sub, od_.get(kErrorField, static_cast<uint8_t>(sub - 1)));
  }
  // Standard error field: code in the low word, manufacturer information above.
  const uint32_t entry = code | (uint32_t{mef[0]} << 16) | (uint32_t{mef[1]} << 24);
  od_.set(kErrorField, 1, to_le_bytes(entry, 4));
  const auto count = static_cast<uint8_t>(od_.get_uint(kErrorField, 0));
  // The count is capped at the depth: with depth 8 and count 8, it stays 8.
  od_.set(kErrorField, 0, {static_cast<uint8_t>(std::min<unsigned>(count + 1U, depth))});
}

}  // namespace velmarin_can_bridge::sim
