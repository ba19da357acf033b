// Reading of one board configuration file into a BoardConfig.
#include "config_fields.hpp"

#include <velmarin_can_bridge/config/config_loader.hpp>

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

using config_fields::read_int_in_range;
using config_fields::read_od_index;
using config_fields::read_sub_index;

const std::unordered_set<std::string> & known_kinds()
{
  static const std::unordered_set<std::string> kKnownKinds = {
    "sdo_write", "sdo_read", "read_multi", "auto_write", "pdo_write", "pdo_patch",
    "bit_patch", "pdo_bit_patch", "ci402_enable", "ci402_disable", "ci402_quick_stop",
    "ci402_set_mode", "ci402_set_target", "ci402_ramp", "claw_action", "pump_duty",
    "od_io_read", "od_io_write", "led_write"};
  return kKnownKinds;
}

const std::unordered_set<std::string> & known_classes()
{
  static const std::unordered_set<std::string> kKnownClasses = {
    "motion", "light", "query", "admin", "emergency"};
  return kKnownClasses;
}

bool has(const YAML::Node & map, const char * key)
{
  return map[key].IsDefined();
}

// A PDO carries at most 8 data bytes.
constexpr int kMaxPdoBits = 64;
// Mapping sub-indices 1..64 of a PDO mapping parameter (sub-index 0 holds the count).
constexpr int kMaxPdoMappings = 64;

// A PDO number of a master's COB-ID tables.
constexpr int kMinPdoNumber = 1;
constexpr int kMaxPdoNumber = 4;

/// Byte list: each element an int in -128..255, stored as its low 8 bits. A
/// scalar or null gives no bytes.
std::vector<uint8_t> read_byte_list(
  const YAML::Node & node, const std::string & key, const std::string & path)
{
  std::vector<uint8_t> out;
  for (const auto & element : node) {
    out.push_back(
      static_cast<uint8_t>(read_int_in_range(element, key, INT8_MIN, UINT8_MAX, path)));
  }
  return out;
}

std::vector<std::string> read_string_list(const YAML::Node & node)
{
  std::vector<std::string> out;
  for (const auto & element : node) {
    out.push_back(element.as<std::string>());
  }
  return out;
}

/// "device_type": uint32, or else the leading number of its text with
/// automatic base, cut to 32 bits (so "-1" is 0xFFFFFFFF and "1e3" is 1).
uint32_t read_device_type(const YAML::Node & node)
{
  try {
    return node.as<uint32_t>();
  } catch (const YAML::Exception &) {
    const std::string text = node.as<std::string>();
    return static_cast<uint32_t>(std::stoul(text, nullptr, 0));
  }
}

OtaConfig read_ota(const YAML::Node & node, const std::string & path)
{
  if (!node.IsMap()) {
    throw std::runtime_error("ConfigLoader: ota config must be a map in " + path);
  }
  OtaConfig ota;
  try {
    ota.firmware_directory = node["firmware_directory"].as<std::string>();
    ota.version_manifest = node["version_manifest"].as<std::string>();
    if (has(node, "verify_md5")) {
      ota.verify_md5 = node["verify_md5"].as<bool>();
    }
    if (has(node, "application_slot_size")) {
      ota.application_slot_size = node["application_slot_size"].as<uint32_t>();
    }
    if (has(node, "configuration_date")) {
      ota.configuration_date = node["configuration_date"].as<uint32_t>();
    }
    if (has(node, "configuration_time")) {
      ota.configuration_time = node["configuration_time"].as<uint32_t>();
    }
    if (has(node, "assignment")) {
      ota.assignment = node["assignment"].as<uint32_t>();
    }
  } catch (const YAML::Exception & e) {
    throw std::runtime_error(
            "ConfigLoader: invalid ota config in " + path + ": " + e.what());
  }
  if (ota.firmware_directory.empty() || ota.version_manifest.empty()) {
    throw std::runtime_error(
            "ConfigLoader: ota firmware_directory and version_manifest must not be empty in " +
            path);
  }
  return ota;
}

PdoMapping read_pdo_mapping(
  const YAML::Node & node, const std::string & key, const std::string & path)
{
  PdoMapping mapping;
  mapping.od_index = read_od_index(node["od_index"], key + ".od_index", path);
  mapping.sub_index = node["sub_index"].as<uint8_t>();
  mapping.size_bits = node["size_bits"].as<uint8_t>();
  if (mapping.size_bits == 0) {
    // An entry of no bits is no mapping a board accepts.
    config_fields::throw_out_of_range(
      key + ".size_bits", 1, kMaxPdoBits, path, node["size_bits"].Scalar());
  }
  if (has(node, "field_name")) {
    mapping.field_name = node["field_name"].as<std::string>();
  }
  if (has(node, "sync_source")) {
    mapping.sync_source = read_od_index(node["sync_source"], key + ".sync_source", path);
  }
  if (has(node, "sync_source_sub_index")) {
    mapping.sync_source_sub_index = node["sync_source_sub_index"].as<uint8_t>();
  }
  return mapping;
}

PdoConfig read_pdo_config(const YAML::Node & node, size_t position, const std::string & path)
{
  const std::string key = "pdo_configs[" + std::to_string(position) + "]";
  PdoConfig pdo;
  pdo.pdo_index = node["pdo_index"].as<uint8_t>();
  if (pdo.pdo_index < kMinPdoNumber || pdo.pdo_index > kMaxPdoNumber) {
    config_fields::throw_out_of_range(
      key + ".pdo_index", kMinPdoNumber, kMaxPdoNumber, path, node["pdo_index"].Scalar());
  }
  pdo.direction = node["direction"].as<std::string>();
  pdo.period_ms = node["period_ms"].as<int>();
  pdo.transmission_type = node["transmission_type"].as<uint8_t>();
  if (has(node, "event_timer_ms")) {
    // Written to the 16-bit event timer of the communication parameter.
    pdo.event_timer_ms = read_int_in_range(
      node["event_timer_ms"], key + ".event_timer_ms", 0, UINT16_MAX, path);
  }
  pdo.retransmit_period_ms =
    has(node, "retransmit_period_ms") ? node["retransmit_period_ms"].as<int>() : 0;
  const YAML::Node mappings = node["mappings"];
  if (mappings.IsDefined() && mappings.IsSequence() && mappings.size() > kMaxPdoMappings) {
    config_fields::throw_out_of_range(
      key + ".mappings", 0, kMaxPdoMappings, path, std::to_string(mappings.size()));
  }
  int total_bits = 0;
  size_t mapping_position = 0;
  for (const auto & element : mappings) {
    const std::string mapping_key =
      key + ".mappings[" + std::to_string(mapping_position++) + "]";
    pdo.mappings.push_back(read_pdo_mapping(element, mapping_key, path));
    total_bits += pdo.mappings.back().size_bits;
    if (total_bits > kMaxPdoBits) {
      config_fields::throw_out_of_range(
        key + ".mappings total size_bits", 0, kMaxPdoBits, path, std::to_string(total_bits));
    }
  }
  return pdo;
}

DeviceOdEntry read_device_entry(
  const YAML::Node & node, const std::string & key, const std::string & path)
{
  DeviceOdEntry entry;
  entry.device_type = node["device_type"].as<std::string>();
  entry.od_base = read_od_index(node["od_base"], key + ".od_base", path);
  if (has(node, "motor_mode")) {
    entry.motor_mode = node["motor_mode"].as<std::string>();
  }
  if (has(node, "homing_record")) {
    entry.homing_record = read_od_index(node["homing_record"], key + ".homing_record", path);
  }
  return entry;
}

/// The optional keys of one operation, in file order.
void read_operation_parameters(
  const YAML::Node & node, const std::string & key, const std::string & path,
  OperationConfig & op)
{
  if (has(node, "resource_key")) {
    op.resource_key = node["resource_key"].as<std::string>();
  }
  if (has(node, "allow_in_emergency")) {
    op.allow_in_emergency = node["allow_in_emergency"].as<bool>();
  }
  if (has(node, "transport")) {
    op.transport = node["transport"].as<std::string>();
  }
  if (has(node, "od_index")) {
    op.od_index = read_od_index(node["od_index"], key + ".od_index", path);
  }
  if (has(node, "sub_index")) {
    op.sub_index = read_sub_index(node["sub_index"], key + ".sub_index", path);
  }
  if (has(node, "sub_from_payload")) {
    op.sub_from_payload = node["sub_from_payload"].as<bool>();
  }
  if (has(node, "subs")) {
    op.subs = read_byte_list(node["subs"], key + ".subs", path);
  }
  if (has(node, "value")) {
    op.value = read_byte_list(node["value"], key + ".value", path);
  }
  if (has(node, "default_value")) {
    op.default_value = read_byte_list(node["default_value"], key + ".default_value", path);
  }
  if (has(node, "codec")) {
    op.codec = node["codec"].as<std::string>();
  }
  if (has(node, "rpdo_field")) {
    op.rpdo_field = node["rpdo_field"].as<std::string>();
  }
  if (has(node, "pdo_index")) {
    op.pdo_index = static_cast<uint8_t>(
      read_int_in_range(node["pdo_index"], key + ".pdo_index", 0, UINT8_MAX, path));
  }
  if (has(node, "sync_before")) {
    op.sync_before = node["sync_before"].as<bool>();
  }
  if (has(node, "fields")) {
    op.fields = read_string_list(node["fields"]);
  }
  if (has(node, "bit_index")) {
    const int bit = node["bit_index"].as<int>();
    if (static_cast<unsigned>(bit) > 7u) {
      throw std::runtime_error(
              "ConfigLoader: bit_index out of range (0-7) for " + key + " in " + path);
    }
    op.bit_index = static_cast<uint8_t>(bit);
    op.has_bit_index = true;
  }
  if (has(node, "od_offset")) {
    op.od_offset = read_od_index(node["od_offset"], key + ".od_offset", path);
  }
  if (has(node, "action")) {
    op.action = node["action"].as<std::string>();
  }
  if (has(node, "led_operation")) {
    op.led_operation = node["led_operation"].as<std::string>();
  }
  if (has(node, "rpdo_pdo_index")) {
    op.rpdo_pdo_index = static_cast<uint8_t>(
      read_int_in_range(node["rpdo_pdo_index"], key + ".rpdo_pdo_index", 0, UINT8_MAX, path));
  }
  if (has(node, "rpdo_channels")) {
    op.rpdo_channels = read_byte_list(node["rpdo_channels"], key + ".rpdo_channels", path);
  }
  if (has(node, "sdo_channels")) {
    op.sdo_channels = read_byte_list(node["sdo_channels"], key + ".sdo_channels", path);
  }
}

OperationConfig read_operation(
  const YAML::Node & node, const std::string & key, const std::string & path)
{
  if (!node.IsMap() || !has(node, "kind")) {
    throw std::runtime_error("ConfigLoader: " + key + " must be a map with kind in " + path);
  }
  OperationConfig op;
  op.kind = node["kind"].as<std::string>();
  if (known_kinds().count(op.kind) == 0) {
    throw std::runtime_error(
            "ConfigLoader: unknown operation kind '" + op.kind + "' for " + key + " in " + path);
  }
  if (has(node, "class")) {
    op.operation_class = node["class"].as<std::string>();
    if (known_classes().count(op.operation_class) == 0) {
      throw std::runtime_error(
              "ConfigLoader: unknown operation class '" + op.operation_class + "' for " + key +
              " in " + path);
    }
  } else {
    op.operation_class = infer_operation_class(op.kind);
    if (op.operation_class.empty()) {
      throw std::runtime_error(
              "ConfigLoader: " + key + " requires explicit class for kind '" + op.kind +
              "' in " + path);
    }
  }
  read_operation_parameters(node, key, path, op);
  return op;
}

void read_operations(const YAML::Node & node, const std::string & path, BoardConfig & board)
{
  if (!node.IsMap()) {
    throw std::runtime_error("ConfigLoader: operations must be a map in " + path);
  }
  for (const auto & device : node) {
    const std::string device_name = device.first.as<std::string>();
    const std::string device_key = "operations." + device_name;
    if (!device.second.IsMap()) {
      throw std::runtime_error("ConfigLoader: " + device_key + " must be a map in " + path);
    }
    auto & device_ops = board.operations[device_name];
    for (const auto & operation : device.second) {
      const std::string operation_name = operation.first.as<std::string>();
      OperationConfig op =
        read_operation(operation.second, device_key + "." + operation_name, path);
      device_ops[operation_name] = std::move(op);
    }
  }
}

std::string hex_text(uint32_t value)
{
  std::ostringstream out;
  out << std::hex << std::uppercase << value;
  return out.str();
}

}  // namespace

void ConfigLoader::load_board_config_file(const std::string & path)
{
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::Exception & e) {
    throw std::runtime_error(
            "ConfigLoader: failed to load board config " + path + ": " + e.what());
  }
  const YAML::Node & doc = root;

  BoardConfig board;
  board.board_name = config_fields::normalize_identity_string(doc["board_name"].as<std::string>());
  board.hw_version = config_fields::normalize_identity_string(doc["hw_version"].as<std::string>());
  if (has(doc, "device_type")) {
    board.device_type = read_device_type(doc["device_type"]);
  }
  if (has(doc, "skip_pdo_config")) {
    board.skip_pdo_config = doc["skip_pdo_config"].as<bool>();
  }
  if (has(doc, "ota")) {
    board.ota = read_ota(doc["ota"], path);
  }
  size_t position = 0;
  for (const auto & element : doc["pdo_configs"]) {
    board.pdo_configs.push_back(read_pdo_config(element, position++, path));
  }
  for (const auto & device : doc["device_od_map"]) {
    const std::string key = "device_od_map." + device.first.Scalar();
    DeviceOdEntry entry = read_device_entry(device.second, key, path);
    board.device_od_map[device.first.as<std::string>()] = std::move(entry);
  }
  // Built before any operation is read, whether or not the file has one.
  known_kinds();
  known_classes();
  if (has(doc, "operations")) {
    read_operations(doc["operations"], path, board);
  }

  if (board.device_type != 0 && board_configs_by_device_type.count(board.device_type) != 0) {
    throw std::runtime_error(
            "ConfigLoader: duplicate device_type 0x" + hex_text(board.device_type) + " in " +
            path);
  }
  const std::string key = board_config_key(board.board_name, board.hw_version);
  if (board_configs.count(key) != 0) {
    throw std::runtime_error(
            "ConfigLoader: duplicate board config key '" + key + "' in " + path);
  }
  const uint32_t device_type = board.device_type;
  const auto inserted = board_configs.emplace(key, std::move(board)).first;
  if (device_type != 0) {
    board_configs_by_device_type[device_type] = &inserted->second;
  }
}

}  // namespace velmarin_can_bridge
