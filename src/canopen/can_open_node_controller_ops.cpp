// CanOpenNodeController: the executors of the configured operation kinds.
//
// PDO kinds patch an RPDO shadow under rpdo_mutex and send the whole RPDO;
// SDO kinds read or write single entries; CiA 402 and claw kinds drive the
// controlword and its neighbours at fixed offsets from the device's od_base.
#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "hex_text.hpp"

namespace velmarin_can_bridge
{
namespace
{

// CiA 402 objects, as offsets from the controlword index.
constexpr uint16_t kModesOfOperationOffset = 0x20;
// With a controlword at 0x6040, these offsets reach 0x6060, 0x6071, 0x607A and 0x60FF.
constexpr uint16_t kTargetTorqueOffset = 0x31;
constexpr uint16_t kTargetPositionOffset = 0x3A;
constexpr uint16_t kTargetVelocityOffset = 0xBF;

// Controlword commands.
constexpr uint16_t kCwQuickStop = 0x0002;
constexpr uint16_t kCwShutdown = 0x0006;
constexpr uint16_t kCwEnableOperation = 0x000F;
// This is enable operation plus bit 4, which the homing sequence sets after first writing 0x000F.
constexpr uint16_t kCwStartHoming = 0x001F;

// Modes of operation.
constexpr uint8_t kModeProfilePosition = 1;
constexpr uint8_t kModeProfileVelocity = 3;
constexpr uint8_t kModeProfileTorque = 4;
constexpr uint8_t kModeHoming = 6;

// Sub-indices of the claw's record.
constexpr uint8_t kClawActionState = 1;
constexpr uint8_t kClawPositionState = 2;
constexpr uint8_t kClawExtendCommand = 9;

// Both helpers return no data bytes; only the read executors fill that slot.
OperateResult fail(std::string message) {return {false, {}, std::move(message)};}
OperateResult ok(std::string message = "OK") {return {true, {}, std::move(message)};}

std::string hex_u16(uint16_t value) {return hex_text(value, 4);}

// The index is printed with four hex digits and the sub-index in decimal.
std::string index_and_sub(uint16_t index, uint8_t sub)
{
  return hex_u16(index) + "/" + std::to_string(sub);
}

/// The payload as the codec takes it; nothing when the payload is too short
/// or the codec unknown.
std::optional<std::vector<uint8_t>> encode_payload(
  const std::string & codec, const std::vector<uint8_t> & payload)
{
  // An empty or "raw" codec passes the payload unchanged, even when it is empty.
  if (codec.empty() || codec == "raw") {
    return payload;
  }
  std::size_t width = 0;
  // Signed and unsigned codecs behave alike: the payload is only cut to the width, with no sign
  // handling. For example, u16 with {1, 2, 3} gives {1, 2}.
  if (codec == "u8" || codec == "s8") {
    width = 1;
  } else if (codec == "u16" || codec == "s16") {
    width = 2;
  } else if (codec == "u32" || codec == "s32") {
    width = 4;
  } else {
    // An unknown codec returns nothing, and callers report it as a too-short payload.
    return std::nullopt;
  }
  if (payload.size() < width) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(payload.begin(), payload.begin() + static_cast<long>(width));
}

// Takes the low width bytes of value, least significant first: 0x000F at width 2 gives {0x0F,
// 0x00}.
std::vector<uint8_t> le_bytes(uint32_t value, std::size_t width)
{
  std::vector<uint8_t> bytes(width);
  for (std::size_t i = 0; i < width; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return bytes;
}

bool contains(const std::vector<uint8_t> & list, uint8_t value)
{
  return std::find(list.begin(), list.end(), value) != list.end();
}

const PdoConfig * find_pdo(const BoardConfig & board, uint8_t n, const std::string & direction)
{
  for (const PdoConfig & pdo : board.pdo_configs) {
    if (pdo.direction == direction && pdo.pdo_index == n) {
      return &pdo;
    }
  }
  return nullptr;
}

// Compares field_name exactly; unlike field_key, an unnamed mapping can't be found through an
// "od_<index>" name.
const PdoMapping * find_mapping_by_field(const PdoConfig & pdo, const std::string & field)
{
  for (const PdoMapping & m : pdo.mappings) {
    if (m.field_name == field) {
      return &m;
    }
  }
  return nullptr;
}

std::optional<std::size_t> field_byte_offset(
  const BoardConfig & board, uint8_t n, const std::string & field)
{
  for (const PdoConfig & pdo : board.pdo_configs) {
    if (pdo.direction != "RPDO" || pdo.pdo_index != n) {
      continue;
    }
    std::size_t offset = 0;
    for (const PdoMapping & m : pdo.mappings) {
      if (m.field_name == field) {
        return offset;
      }
      // The offset uses the same truncated widths as find_shadow_slot, so both agree on where a
      // field sits.
      offset += m.size_bits / 8u;
    }
  }
  return std::nullopt;
}

/// First mapping of RPDO n with this index and sub-index, over every RPDO
/// configuration numbered n.
const PdoMapping * find_rpdo_mapping(
  const BoardConfig & board, uint8_t n, uint16_t index, uint8_t sub)
{
  for (const PdoConfig & pdo : board.pdo_configs) {
    if (pdo.direction != "RPDO" || pdo.pdo_index != n) {
      continue;
    }
    for (const PdoMapping & m : pdo.mappings) {
      if (m.od_index == index && m.sub_index == sub) {
        return &m;
      }
    }
  }
  return nullptr;
}

/// A one-byte field of an RPDO that a bit patch may change: 8 to 15 bits
/// wide and inside the 8 shadow bytes.
struct ByteField
{
  const PdoMapping * mapping;
  std::size_t offset;
};

// Accepts a field only if find_pdo's config names it, it is 8 to 15 bits wide (one byte after the
// width is truncated) and its byte offset is below the shadow size.
std::optional<ByteField> single_byte_field(
  const BoardConfig & board, const PdoConfig & pdo, uint8_t n, const std::string & field)
{
  const PdoMapping * mapping = find_mapping_by_field(pdo, field);
  const auto offset = field_byte_offset(board, n, field);
  if (mapping == nullptr || !offset || mapping->size_bits < 8 || mapping->size_bits > 15 ||
    *offset >= CanOpenNodeController::RpdoShadowState::kBytes)
  {
    return std::nullopt;
  }
  return ByteField{mapping, *offset};
}

std::string rpdo_not_found(uint8_t n) {return "RPDO " + std::to_string(n) + " not found";}

}  // namespace

// ---------------------------------------------------------------------------
// PDO kinds

OperateResult CanOpenNodeController::exec_pdo_write_patch(
  const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload)
{
  // An explicit pdo_index wins; otherwise the first RPDO mapping od_index is used.
  const uint8_t n = op.pdo_index != 0 ? op.pdo_index : find_rpdo_for_od(op.od_index);
  if (n == 0) {
    return fail("No RPDO mapping found for " + device);
  }
  // The shadow lock is held from the sync to the send, so no other patch or periodic resend can
  // interleave.
  const auto lock = lock_shadows();
  if (op.sync_before) {
    // Cached bytes stand in for reads that fail: the operation goes on.
    sync_rpdo_shadow_from_device(n, device, false);
    rpdo_synced[n] = true;
  } else if (!ensure_rpdo_shadow_synced(n, device)) {
    return fail("RPDO shadow sync failed for " + device);
  }

  // Without a field list, the whole payload goes to one mapping: the one named by rpdo_field, or
  // else the one matching od_index and sub_index. It is cut or padded by write_to_shadow's rules.
  if (op.fields.empty()) {
    const PdoMapping * target = nullptr;
    if (!op.rpdo_field.empty()) {
      if (const PdoConfig * pdo = find_pdo(board, n, "RPDO")) {
        target = find_mapping_by_field(*pdo, op.rpdo_field);
      }
    } else {
      target = find_rpdo_mapping(board, n, op.od_index, op.sub_index);
    }
    if (target == nullptr) {
      return fail("RPDO mapping not found for " + device);
    }
    write_to_shadow(n, *target, payload);
  } else {
    const PdoConfig * pdo = find_pdo(board, n, "RPDO");
    if (pdo == nullptr) {
      return fail(rpdo_not_found(n));
    }
    const bool is_patch = op.kind == "pdo_patch";
    std::size_t offset = 0;
    // Fields take consecutive slices of the payload. For fields a (16 bits) and b (8 bits) with
    // payload {1, 2, 3}, a gets {1, 2} and b gets {3}.
    for (const std::string & name : op.fields) {
      const PdoMapping * mapping = find_mapping_by_field(*pdo, name);
      if (mapping == nullptr) {
        return fail("RPDO field not found: " + name);
      }
      const std::size_t width = mapping->size_bits / 8u;
      if (offset + width > payload.size()) {
        // A patch stops at the first field that doesn't fit and sends what it has. A write fails
        // instead, but fields already copied stay in the shadow and go out with the next send of
        // this RPDO.
        if (is_patch) {
          break;
        }
        return fail("payload too short for field " + name);
      }
      write_to_shadow(
        n, *mapping, std::vector<uint8_t>(
          payload.begin() + static_cast<long>(offset),
          payload.begin() + static_cast<long>(offset + width)));
      offset += width;
    }
  }
  return send_rpdo_locked(n) ? ok() : fail("RPDO send failed");
}

OperateResult CanOpenNodeController::exec_bit_patch(
  const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload)
{
  // Payload is [mask, values]: only bits set in mask take their value from values. For example,
  // mask 0x0C, values 0x04 and old byte 0xF0 give 0x04 | (0xF0 & 0xF3) = 0xF4.
  if (payload.size() < 2) {
    return fail("payload too short for bit_patch (mask+values)");
  }
  const uint8_t mask = payload[0];
  const uint8_t values = payload[1];
  const uint8_t n = op.pdo_index != 0 ? op.pdo_index : find_rpdo_for_od(op.od_index);
  const PdoConfig * pdo = find_pdo(board, n, "RPDO");
  if (pdo == nullptr) {
    return fail(rpdo_not_found(n));
  }
  // The first entry of fields wins over rpdo_field.
  const std::string & field = !op.fields.empty() ? op.fields.front() : op.rpdo_field;
  const auto target = single_byte_field(board, *pdo, n, field);
  if (!target) {
    return fail("bit_patch requires a single-byte RPDO field");
  }
  // The field is looked up before locking, because the lookup reads only the config; the shadow is
  // read and changed only under the lock.
  const auto lock = lock_shadows();
  if (!ensure_rpdo_shadow_synced(n, device)) {
    return fail("RPDO shadow sync failed for " + device);
  }
  const uint8_t old_byte = rpdo_shadow[n][target->offset];
  const auto new_byte = static_cast<uint8_t>((mask & values) | (~mask & old_byte));
  write_to_shadow(n, *target->mapping, {new_byte});
  return send_rpdo_locked(n) ? ok() : fail("RPDO send failed");
}

OperateResult CanOpenNodeController::exec_pdo_bit_patch(
  const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload)
{
  if (op.fields.empty()) {
    return fail("pdo_bit_patch requires fields");
  }
  std::size_t field_number = 0;
  uint8_t bit = 0;
  uint8_t value = 0;
  // The named form fixes the bit from config and takes payload [value] for field 1. The general
  // form takes [field number counted from 1, bit, value].
  if (op.has_bit_index) {
    if (payload.size() != 1) {
      return fail("payload for named pdo_bit_patch must be [value]");
    }
    field_number = 1;
    bit = op.bit_index;
    value = payload[0];
  } else {
    if (payload.size() < 3) {
      return fail("payload too short for pdo_bit_patch (need 3 bytes)");
    }
    field_number = payload[0];
    if (field_number < 1 || field_number > op.fields.size()) {
      return fail("Invalid field_index for pdo_bit_patch");
    }
    bit = payload[1];
    value = payload[2];
  }
  // The bit must be 0 to 7 and the value 0 or 1.
  if (bit > 7 || value > 1) {
    return fail("Invalid bit_index or bit_value");
  }
  const uint8_t n = op.pdo_index != 0 ? op.pdo_index : find_rpdo_for_od(op.od_index);
  const PdoConfig * pdo = find_pdo(board, n, "RPDO");
  if (pdo == nullptr) {
    return fail(rpdo_not_found(n));
  }
  const auto target = single_byte_field(board, *pdo, n, op.fields[field_number - 1]);
  if (!target) {
    return fail("pdo_bit_patch requires a single-byte RPDO field");
  }
  const auto lock = lock_shadows();
  if (op.sync_before) {
    sync_rpdo_shadow_from_device(n, device, false);
    rpdo_synced[n] = true;
  } else if (!ensure_rpdo_shadow_synced(n, device)) {
    return fail("RPDO shadow sync failed for " + device);
  }
  // The shadow byte is changed in place: setting bit 3 of 0x01 gives 0x09. write_to_shadow then
  // copies the same byte back and stamps the write time.
  uint8_t & byte = rpdo_shadow[n][target->offset];
  const auto bit_mask = static_cast<uint8_t>(1u << bit);
  byte = value != 0 ? static_cast<uint8_t>(byte | bit_mask) : static_cast<uint8_t>(byte & ~bit_mask);
  write_to_shadow(n, *target->mapping, {byte});
  return send_rpdo_locked(n) ? ok() : fail("RPDO send failed");
}

OperateResult CanOpenNodeController::exec_pump_duty(
  const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload)
{
  if (find_device_od(device) == nullptr) {
    return fail("Device not found: " + device);
  }
  if (payload.size() < 3) {
    return fail("payload too short for pump_duty");
  }
  // Payload is [channel, duty byte 0, duty byte 1]; the two duty bytes are passed on in the order
  // given.
  const uint8_t channel = payload[0];
  const std::vector<uint8_t> duty{payload[1], payload[2]};
  const std::string channel_text = std::to_string(channel);

  // A channel listed as both an RPDO and an SDO channel takes the RPDO path.
  if (contains(op.rpdo_channels, channel)) {
    const uint8_t n = op.rpdo_pdo_index;
    const PdoConfig * pdo = find_pdo(board, n, "RPDO");
    if (pdo == nullptr) {
      return fail(rpdo_not_found(n));
    }
    const auto mapping = std::find_if(
      pdo->mappings.begin(), pdo->mappings.end(),
      [&op, channel](const PdoMapping & m) {
        // On the RPDO path the channel number is the sub-index of the mapping to patch.
        return m.od_index == op.od_index && m.sub_index == channel;
      });
    if (mapping == pdo->mappings.end()) {
      return fail("pump ch" + channel_text + " not in RPDO mappings");
    }
    const auto lock = lock_shadows();
    if (!ensure_rpdo_shadow_synced(n, device)) {
      return fail("RPDO shadow sync failed for " + device);
    }
    write_to_shadow(n, *mapping, duty);
    return send_rpdo_locked(n) ? ok("Pump duty set") : fail("RPDO send failed");
  }
  if (contains(op.sdo_channels, channel)) {
    // On the SDO path the channel is written as the sub-index of od_index.
    if (!stack.sdo_write(node->node_id, op.od_index, channel, duty)) {
      return fail("SDO write pump ch" + channel_text + " failed");
    }
    return ok("Pump duty set");
  }
  return fail("Invalid pump channel: " + channel_text);
}

OperateResult CanOpenNodeController::exec_led_write(
  const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload)
{
  if (op.fields.empty()) {
    return fail("led_write requires fields");
  }
  // Modes 0 to 3 are accepted; modes 2 and 3 also need a nonzero little-endian period, so {0xE8,
  // 0x03} means 1000.
  const auto check_mode = [](uint8_t mode, uint8_t period_lo, uint8_t period_hi)
    -> std::optional<std::string> {
      if (mode > 3) {
        return std::string("unsupported LED mode (expected 0..3)");
      }
      const unsigned period = period_lo | (unsigned{period_hi} << 8);
      if ((mode == 2 || mode == 3) && period == 0) {
        return std::string("breath/blink period must be greater than zero");
      }
      return std::nullopt;
    };

  // The LED operation is rewritten as a PDO kind on a copy and dispatched again with the unchanged
  // payload. The copy's fields then take consecutive slices of it.
  OperationConfig copy = op;
  if (op.led_operation == "set_led") {
    // set_led writes all 6 bytes as a full pdo_write, with the mode at byte 3 and the period in
    // bytes 4 and 5.
    if (payload.size() != 6) {
      return fail("set_led payload must contain exactly 6 bytes");
    }
    if (auto error = check_mode(payload[3], payload[4], payload[5])) {
      return fail(*error);
    }
    copy.kind = "pdo_write";
  } else if (op.led_operation == "set_color") {
    if (payload.size() != 3) {
      return fail("set_color payload must contain exactly 3 bytes");
    }
    copy.kind = "pdo_patch";
    // The partial LED updates re-read the device first, tolerating failures, so the bytes they
    // don't touch keep the device's current values.
    copy.sync_before = true;
  } else if (op.led_operation == "set_mode") {
    if (payload.size() != 3) {
      return fail("set_mode payload must contain exactly 3 bytes");
    }
    if (auto error = check_mode(payload[0], payload[1], payload[2])) {
      return fail(*error);
    }
    copy.kind = "pdo_patch";
    copy.sync_before = true;
  } else {
    return fail("Unknown led_write operation: " + op.led_operation);
  }
  return execute_configured_operation(copy, device, payload);
}

OperateResult CanOpenNodeController::exec_auto_write(
  const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload)
{
  // transport "sdo" forces the SDO path even when an RPDO maps the index.
  const bool forced_sdo = op.transport == "sdo";
  const uint8_t n = op.pdo_index != 0 ? op.pdo_index : find_rpdo_for_od(op.od_index);
  const bool pdo_path = n != 0 && !forced_sdo;
  // Encoding happens before the path is chosen; both paths fail when the codec can't cut the
  // payload.
  const auto bytes = encode_payload(op.codec, payload);
  if (pdo_path) {
    if (!bytes) {
      return fail("payload too short for auto_write");
    }
    OperationConfig copy = op;
    // The PDO path reruns as pdo_write on the resolved RPDO, so the payload, cut to the codec
    // width, goes through that executor's field rules.
    copy.kind = "pdo_write";
    copy.pdo_index = n;
    return execute_configured_operation(copy, device, *bytes);
  }
  if (!bytes) {
    return fail("payload too short for auto_write (SDO)");
  }
  if (!stack.sdo_write(node->node_id, op.od_index, op.sub_index, *bytes)) {
    return fail("SDO write failed at " + index_and_sub(op.od_index, op.sub_index));
  }
  return ok();
}

// ---------------------------------------------------------------------------
// SDO kinds

OperateResult CanOpenNodeController::exec_sdo_read(
  const OperationConfig & op, const std::string &, const std::vector<uint8_t> &)
{
  std::vector<uint8_t> bytes;
  if (!stack.sdo_read(node->node_id, op.od_index, op.sub_index, bytes)) {
    return fail("SDO read failed at " + index_and_sub(op.od_index, op.sub_index));
  }
  // The reply bytes are returned exactly as the stack delivered them.
  return {true, std::move(bytes), "OK"};
}

OperateResult CanOpenNodeController::exec_sdo_write(
  const OperationConfig & op, const std::string &, const std::vector<uint8_t> & payload)
{
  // Data precedence: sub-index taken from payload byte 0, then the fixed op.value, then
  // default_value when the payload is empty, then the codec-encoded payload. Example: with
  // sub_from_payload, {2, 0x10, 0x00} writes {0x10, 0x00} to sub-index 2.
  uint8_t sub = op.sub_index;
  std::vector<uint8_t> data;
  if (op.sub_from_payload) {
    if (payload.empty()) {
      return fail("payload empty for sdo_write (need sub+data)");
    }
    sub = payload[0];
    data.assign(payload.begin() + 1, payload.end());
  } else if (!op.value.empty()) {
    data = op.value;
  } else if (payload.empty() && !op.default_value.empty()) {
    data = op.default_value;
  } else {
    auto encoded = encode_payload(op.codec, payload);
    if (!encoded) {
      return fail("payload too short for sdo_write");
    }
    data = std::move(*encoded);
  }
  if (!stack.sdo_write(node->node_id, op.od_index, sub, data)) {
    return fail("SDO write failed at " + index_and_sub(op.od_index, sub));
  }
  return ok();
}

OperateResult CanOpenNodeController::exec_read_multi(
  const OperationConfig & op, const std::string &, const std::vector<uint8_t> &)
{
  std::vector<uint8_t> all;
  // Replies are joined in subs order with no separators, and any failed read discards them all. An
  // empty subs list succeeds with no data.
  for (const uint8_t sub : op.subs) {
    std::vector<uint8_t> bytes;
    if (!stack.sdo_read(node->node_id, op.od_index, sub, bytes)) {
      return fail("SDO read failed at " + index_and_sub(op.od_index, sub));
    }
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return {true, std::move(all), "OK"};
}

OperateResult CanOpenNodeController::exec_od_io_read(
  const OperationConfig &, const std::string & device, const std::vector<uint8_t> & payload)
{
  const DeviceOdEntry * entry = find_device_od(device);
  if (entry == nullptr) {
    return fail("Device not found: " + device);
  }
  // Payload is [offset low, offset high, sub]. With fewer than 2 bytes, sub-index 0 of od_base
  // itself is read.
  uint16_t offset = 0;
  uint8_t sub = 0;
  if (payload.size() >= 2) {
    offset = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
    sub = payload.size() >= 3 ? payload[2] : 0;
  }
  // The sum is cut to 16 bits, so it wraps past 0xFFFF. od_base 0x6040 with offset {0x3A, 0x00}
  // reads 0x607A.
  const auto index = static_cast<uint16_t>(entry->od_base + offset);
  std::vector<uint8_t> bytes;
  if (!stack.sdo_read(node->node_id, index, sub, bytes)) {
    return fail("SDO read failed at " + index_and_sub(index, sub));
  }
  return {true, std::move(bytes), "OK"};
}

OperateResult CanOpenNodeController::exec_od_io_write(
  const OperationConfig &, const std::string & device, const std::vector<uint8_t> & payload)
{
  const DeviceOdEntry * entry = find_device_od(device);
  if (entry == nullptr) {
    return fail("Device not found: " + device);
  }
  if (payload.size() < 3) {
    return fail("payload too short for od_io_write (need offset+sub+data)");
  }
  // Payload is [offset low, offset high, sub, data...]; a payload of exactly 3 bytes writes empty
  // data.
  const auto offset = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
  const uint8_t sub = payload[2];
  const std::vector<uint8_t> data(payload.begin() + 3, payload.end());
  const auto index = static_cast<uint16_t>(entry->od_base + offset);

  // An RPDO mapping of this exact index and sub-index, the first in configuration order, takes
  // priority over the SDO path.
  for (const PdoConfig & pdo : board.pdo_configs) {
    if (pdo.direction != "RPDO") {
      continue;
    }
    for (const PdoMapping & m : pdo.mappings) {
      if (m.od_index != index || m.sub_index != sub) {
        continue;
      }
      const uint8_t n = pdo.pdo_index;
      const auto lock = lock_shadows();
      if (!ensure_rpdo_shadow_synced(n, device)) {
        return fail("RPDO shadow sync failed for " + index_and_sub(index, sub));
      }
      write_to_shadow(n, m, data);
      return send_rpdo_locked(n) ? ok() : fail("RPDO send failed");
    }
  }
  if (!stack.sdo_write(node->node_id, index, sub, data)) {
    return fail("SDO write failed at " + index_and_sub(index, sub));
  }
  return ok();
}

// ---------------------------------------------------------------------------
// CiA 402 and claw kinds

OperateResult CanOpenNodeController::exec_ci402_enable(
  const OperationConfig &, const std::string & device, const std::vector<uint8_t> &)
{
  const DeviceOdEntry * entry = find_device_od(device);
  if (entry == nullptr) {
    return fail("Device not found: " + device);
  }
  // The device's od_base is its controlword index.
  const uint16_t cw = entry->od_base;
  const uint8_t mode = motor_mode(device);
  const auto mode_index = static_cast<uint16_t>(cw + kModesOfOperationOffset);
  // Writes the cached mode (3 if never set), then shutdown, then enable operation. Only the final
  // enable is mirrored into the RPDO shadow, so a periodic resend repeats "enabled" and never the
  // intermediate shutdown.
  if (!stack.sdo_write(node->node_id, mode_index, 0, {mode})) {
    return fail("SDO write modes_of_operation failed");
  }
  if (!stack.sdo_write(node->node_id, cw, 0, le_bytes(kCwShutdown, 2))) {
    return fail("SDO write controlword (shutdown) failed");
  }
  if (!sdo_write_mirrored(cw, le_bytes(kCwEnableOperation, 2))) {
    return fail("SDO write controlword (enable) failed");
  }
  return ok("Motor enabled");
}

OperateResult CanOpenNodeController::exec_ci402_disable(
  const OperationConfig &, const std::string & device, const std::vector<uint8_t> &)
{
  const DeviceOdEntry * entry = find_device_od(device);
  if (entry == nullptr) {
    return fail("Device not found: " + device);
  }
  // Mirroring the shutdown word keeps a periodic RPDO resend from switching the drive back on.
  if (!sdo_write_mirrored(entry->od_base, le_bytes(kCwShutdown, 2))) {
    return fail("SDO write controlword (disable) failed");
  }
  return ok("Motor disabled");
}

OperateResult CanOpenNodeController::exec_ci402_quick_stop(
  const OperationConfig &, const std::string & device, const std::vector<uint8_t> &)
{
  const DeviceOdEntry * entry = find_device_od(device);
  if (entry == nullptr) {
    return fail("Device not found: " + device);
  }
  // Not mirrored: the periodic resend keeps the last commanded state.
  if (!stack.sdo_write(node->node_id, entry->od_base, 0, le_bytes(kCwQuickStop, 2))) {
    return fail("SDO write controlword (quick_stop) failed");
  }
  return ok("Quick stop sent");
}

OperateResult CanOpenNodeController::exec_ci402_set_mode(
  const OperationConfig &, const std::string & device, const std::vector<uint8_t> & payload)
{
  const DeviceOdEntry * entry = find_device_od(device);
  if (entry == nullptr) {
    return fail("Device not found: " + device);
  }
  if (payload.empty()) {
    return fail("payload empty for ci402_set_mode");
  }
  const uint8_t mode = payload[0];
  const auto mode_index = static_cast<uint16_t>(entry->od_base + kModesOfOperationOffset);
  // The cache used by ci402_enable and ci402_set_target is updated only after the mirrored write
  // succeeds.
  if (!sdo_write_mirrored(mode_index, {mode})) {
    return fail("SDO write modes_of_operation failed");
  }
  set_motor_mode(device, mode);
  return ok("Mode set to " + std::to_string(mode));
}

OperateResult CanOpenNodeController::exec_ci402_ramp(
  const OperationConfig & op, const std::string & device, const std::vector<uint8_t> & payload)
{
  const DeviceOdEntry * entry = find_device_od(device);
  if (entry == nullptr) {
    return fail("Device not found: " + device);
  }
  if (payload.size() < 4) {
    return fail("payload too short for ci402_ramp (need 4 bytes)");
  }
  // The object is od_base plus the configured od_offset; exactly the first 4 payload bytes are
  // written.
  const auto index = static_cast<uint16_t>(entry->od_base + op.od_offset);
  const std::vector<uint8_t> bytes(payload.begin(), payload.begin() + 4);
  if (!stack.sdo_write(node->node_id, index, 0, bytes)) {
    return fail("SDO write " + hex_u16(index) + " failed");
  }
  // The reported value is the same 4 bytes read as unsigned little-endian: {0xE8, 0x03, 0, 0} is
  // 1000.
  const uint32_t value = bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
    (uint32_t{bytes[3]} << 24);
  return ok("Ramp set to " + std::to_string(value));
}

OperateResult CanOpenNodeController::exec_ci402_set_target(
  const OperationConfig &, const std::string & device, const std::vector<uint8_t> & payload)
{
  const DeviceOdEntry * entry = find_device_od(device);
  if (entry == nullptr) {
    return fail("Device not found: " + device);
  }
  if (payload.size() < 2) {
    return fail("payload too short for set_target (need 2 bytes)");
  }
  // Payload is a signed 16-bit little-endian target. It is sign-extended to 4 bytes for velocity
  // and position, so {0xFE, 0xFF} (-2) becomes {0xFE, 0xFF, 0xFF, 0xFF}.
  const auto target = static_cast<int16_t>(payload[0] | (payload[1] << 8));
  const auto extended = static_cast<uint32_t>(static_cast<int32_t>(target));
  uint16_t offset = kTargetVelocityOffset;
  std::vector<uint8_t> bytes = le_bytes(extended, 4);
  // The cached mode selects the object: 1 selects target position, 4 selects target torque with
  // the 2 raw bytes, and any other mode (including the default 3 and homing 6) selects target
  // velocity.
  const uint8_t mode = motor_mode(device);
  if (mode == kModeProfilePosition) {
    offset = kTargetPositionOffset;
  } else if (mode == kModeProfileTorque) {
    offset = kTargetTorqueOffset;
    bytes = {payload[0], payload[1]};
  }
  const auto index = static_cast<uint16_t>(entry->od_base + offset);
  const std::string value_text = " value=" + std::to_string(target);

  // The RPDO is found by index alone, but the mapping is then looked up at sub-index 0, so an RPDO
  // mapping only another sub-index fails here instead of falling back to SDO.
  const uint8_t n = find_rpdo_for_od(index);
  if (n != 0) {
    const auto lock = lock_shadows();
    if (!ensure_rpdo_shadow_synced(n, device)) {
      return fail("RPDO shadow sync failed for " + device);
    }
    const PdoMapping * mapping = find_rpdo_mapping(board, n, index, 0);
    if (mapping == nullptr) {
      return fail("target " + hex_u16(index) + " not found in RPDO mapping");
    }
    write_to_shadow(n, *mapping, bytes);
    if (!send_rpdo_locked(n)) {
      return fail("RPDO send target " + hex_u16(index) + " failed");
    }
    return ok("Target set via RPDO " + hex_u16(index) + value_text);
  }
  if (!stack.sdo_write(node->node_id, index, 0, bytes)) {
    return fail("SDO write target " + hex_u16(index) + " failed");
  }
  return ok("Target set via SDO " + hex_u16(index) + value_text);
}

OperateResult CanOpenNodeController::exec_claw_action(
  const OperationConfig & op, const std::string & device, const std::vector<uint8_t> &)
{
  const DeviceOdEntry * entry = find_device_od(device);
  if (entry == nullptr) {
    return fail("Device not found: " + device);
  }
  const uint16_t record = entry->homing_record;
  // The claw's extra objects live in a separate record; without it no action can run, not even the
  // query.
  if (record == 0) {
    return fail("claw_action requires homing_record in device_od_map");
  }
  const uint16_t cw = entry->od_base;
  const auto mode_index = static_cast<uint16_t>(cw + kModesOfOperationOffset);

  if (op.action == "extend") {
    // Extend runs these steps in order: velocity mode (mirrored and cached), shutdown, enable
    // operation (mirrored), then 1 to the record's extend-command sub-index.
    if (!sdo_write_mirrored(mode_index, {kModeProfileVelocity})) {
      return fail("SDO write modes_of_operation (velocity) failed");
    }
    set_motor_mode(device, kModeProfileVelocity);
    if (!stack.sdo_write(node->node_id, cw, 0, le_bytes(kCwShutdown, 2))) {
      return fail("SDO write controlword (shutdown) failed");
    }
    if (!sdo_write_mirrored(cw, le_bytes(kCwEnableOperation, 2))) {
      return fail("SDO write controlword (enable) failed");
    }
    if (!stack.sdo_write(node->node_id, record, kClawExtendCommand, {1})) {
      return fail("SDO write claw extend command failed");
    }
    return ok("Claw extend command sent");
  }
  if (op.action == "home") {
    if (!sdo_write_mirrored(mode_index, {kModeHoming})) {
      return fail("SDO write homing mode failed");
    }
    set_motor_mode(device, kModeHoming);
    // Homing first writes 0x000F and then 0x001F, so bit 4 goes from 0 to 1 and homing starts on
    // that rising edge. Only the final word is mirrored.
    if (!stack.sdo_write(node->node_id, cw, 0, le_bytes(kCwEnableOperation, 2))) {
      return fail("SDO write controlword (homing clear) failed");
    }
    if (!sdo_write_mirrored(cw, le_bytes(kCwStartHoming, 2))) {
      return fail("SDO write controlword (start homing) failed");
    }
    return ok("Claw home command sent");
  }
  if (op.action == "query") {
    std::vector<uint8_t> action_state;
    if (!stack.sdo_read(node->node_id, record, kClawActionState, action_state) ||
      action_state.empty())
    {
      return fail("SDO read action_state failed");
    }
    std::vector<uint8_t> position_state;
    if (!stack.sdo_read(node->node_id, record, kClawPositionState, position_state) ||
      position_state.empty())
    {
      return fail("SDO read position_state failed");
    }
    // The query returns two bytes: the first byte of the action-state reply and the first byte of
    // the position-state reply.
    return {true, {action_state[0], position_state[0]}, "OK"};
  }
  return fail("Unknown claw_action: " + op.action);
}

}  // namespace velmarin_can_bridge
