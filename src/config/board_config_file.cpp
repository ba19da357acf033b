// Reading of one board configuration file into a BoardConfig.
#include "config_fields.hpp"
#include "config_map.hpp"

#include <velmarin_can_bridge/config/config_loader.hpp>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

using config_fields::ConfigMap;
using config_fields::list_elements;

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

// The keys of a board file's top level; any other is a mistake (a
// misspelt "pdo_configs" would silently drop every PDO). "node_id" is the
// board simulator's, which reads the same files; the bridge finds boards by
// identity and ignores it.
constexpr const char * kTopLevelKeys[] = {
  "board_name", "hw_version", "device_type", "skip_pdo_config", "ota", "pdo_configs",
  "device_od_map", "operations", "node_id"};

// A PDO carries at most 8 data bytes.
constexpr int kMaxPdoBits = 64;
// Mapping sub-indices 1..64 of a PDO mapping parameter (sub-index 0 holds the count).
constexpr int kMaxPdoMappings = 64;

// A PDO number of a master's COB-ID tables.
constexpr int kMinPdoNumber = 1;
constexpr int kMaxPdoNumber = 4;

// The bridge node re-sends RPDOs from a 10 ms timer: a shorter period cannot
// be kept.
constexpr int kMinRetransmitPeriodMs = 10;

// ROS takes a full topic or service name of at most 255 characters less 8
// kept for the middleware's prefixes ("rt/", "rq/" ...). The longest name a
// board makes is its service "/<board>/status_control" (beside
// "/<board>/report" and "/<board>/operate").
constexpr std::size_t kMaxRosNameLength = 255 - 8;
constexpr std::size_t kMaxBoardNameLength =
  kMaxRosNameLength - std::char_traits<char>::length("//status_control");

/// A token of a ROS name: letters, digits and underscores, not beginning
/// with a digit, and not empty.
bool ros_name_token(const std::string & name)
{
  const auto letter = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
  const auto digit = [](char c) {return c >= '0' && c <= '9';};
  return !name.empty() && letter(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) {return letter(c) || digit(c);});
}

/// The line (from 1) of the key `name` of `map`, which has it.
int line_of_key(const YAML::Node & map, const char * name)
{
  for (const auto & entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == name) {
      return entry.first.Mark().line + 1;
    }
  }
  return 0;
}

std::string indexed(const std::string & key, size_t position)
{
  return key + "[" + std::to_string(position) + "]";
}

void refuse_unknown_top_level_keys(const YAML::Node & root, const std::string & path)
{
  for (const auto & entry : root) {
    const std::string name = entry.first.Scalar();
    const auto known = std::find_if(
      std::begin(kTopLevelKeys), std::end(kTopLevelKeys),
      [&name](const char * key) {return name == key;});
    if (known == std::end(kTopLevelKeys)) {
      std::string keys;
      for (const char * key : kTopLevelKeys) {
        keys += (keys.empty() ? "" : ", ") + std::string(key);
      }
      config_fields::fail(
        "unknown key '" + config_fields::shown(name) + "' in " +
        config_fields::where(path, entry.first) + "; a board file's keys are " + keys);
    }
  }
}

/// Byte list: each element an int in -128..255, stored as its low 8 bits. A
/// scalar or null gives no bytes.
std::vector<uint8_t> read_byte_list(const ConfigMap & map, const char * name)
{
  const std::string key = map.key_of(name);
  std::vector<uint8_t> out;
  for (const YAML::Node & element : list_elements(map.value(name), key, map.place_of(name))) {
    out.push_back(static_cast<uint8_t>(config_fields::read_int_in_range(
        element, indexed(key, out.size()), INT8_MIN, UINT8_MAX,
        config_fields::where(map.path(), element))));
  }
  return out;
}

// Reads of a bounded number into a field of type T, for read_if_given.
template<typename T>
auto unsigned_up_to(uint32_t max)
{
  return [max](const ConfigMap & map, const char * name) {
           return static_cast<T>(map.unsigned_value(name, max));
         };
}

template<typename T>
auto integer_in(int64_t lo, int64_t hi)
{
  return [lo, hi](const ConfigMap & map, const char * name) {
           return static_cast<T>(map.integer(name, lo, hi));
         };
}

std::vector<std::string> read_string_list(const ConfigMap & map, const char * name)
{
  const std::string key = map.key_of(name);
  std::vector<std::string> out;
  for (const YAML::Node & element : list_elements(map.value(name), key, map.place_of(name))) {
    out.push_back(config_fields::read_text(
        element, indexed(key, out.size()), config_fields::where(map.path(), element)));
  }
  return out;
}

/// Whether `text`, after its leading white space, begins with a minus sign.
bool negative_number_text(const std::string & text)
{
  const size_t first = text.find_first_not_of(" \t\n\v\f\r");
  return first != std::string::npos && text[first] == '-';
}

/// "device_type": uint32, or else the leading number of its text with
/// automatic base, cut to 32 bits (so "1e3" is 1). A negative number is
/// refused: the text -1 would otherwise stand for the type 0xFFFFFFFF.
uint32_t read_device_type(const ConfigMap & root)
{
  const YAML::Node node = root.value("device_type");
  try {
    return node.as<uint32_t>();
  } catch (const YAML::Exception &) {
  }
  const std::string place = root.place_of("device_type");
  if (node.IsScalar() && negative_number_text(node.Scalar())) {
    config_fields::fail("device_type must not be negative in " + place + ": " +
      config_fields::value_text(node));
  }
  if (node.IsScalar()) {
    try {
      return static_cast<uint32_t>(std::stoul(node.Scalar(), nullptr, 0));
    } catch (const std::invalid_argument &) {
    } catch (const std::out_of_range &) {
      config_fields::fail("device_type does not fit 64 bits in " + place + ": " +
        config_fields::value_text(node));
    }
  }
  config_fields::fail("device_type is not a number in " + place + ": " +
    config_fields::value_text(node));
}

OtaConfig read_ota(const YAML::Node & node, const std::string & path, const std::string & place)
{
  if (!node.IsMap()) {
    config_fields::fail("ota config must be a map in " + place);
  }
  const ConfigMap map(node, "ota", path);
  OtaConfig ota;
  ota.firmware_directory = map.text("firmware_directory");
  ota.version_manifest = map.text("version_manifest");
  map.read_if_given("verify_md5", ota.verify_md5, &ConfigMap::boolean);
  map.read_if_given("application_slot_size", ota.application_slot_size,
    unsigned_up_to<uint32_t>(UINT32_MAX));
  map.read_if_given("configuration_date", ota.configuration_date,
    unsigned_up_to<uint32_t>(UINT32_MAX));
  map.read_if_given("configuration_time", ota.configuration_time,
    unsigned_up_to<uint32_t>(UINT32_MAX));
  map.read_if_given("assignment", ota.assignment, unsigned_up_to<uint32_t>(UINT32_MAX));
  if (ota.firmware_directory.empty() || ota.version_manifest.empty()) {
    config_fields::fail(
      "ota firmware_directory and version_manifest must not be empty in " + map.where());
  }
  return ota;
}

PdoMapping read_pdo_mapping(
  const YAML::Node & node, const std::string & key, const std::string & path)
{
  const ConfigMap map(node, key, path);
  PdoMapping mapping;
  mapping.od_index = map.od_index("od_index");
  mapping.sub_index = static_cast<uint8_t>(map.unsigned_value("sub_index", UINT8_MAX));
  // The process data is cut into whole bytes (size_bits / 8 each): an entry
  // of no bits or of a part of a byte would shift every later field.
  mapping.size_bits = static_cast<uint8_t>(map.unsigned_value("size_bits", UINT8_MAX));
  if (mapping.size_bits == 0 || mapping.size_bits > kMaxPdoBits || mapping.size_bits % 8 != 0) {
    config_fields::fail(
      map.key_of("size_bits") + " must be 8, 16, 24, 32, 40, 48, 56 or 64 in " +
      map.place_of("size_bits") + ": " +
      config_fields::value_text(map.value("size_bits")));
  }
  map.read_if_given("field_name", mapping.field_name, &ConfigMap::text);
  map.read_if_given("sync_source", mapping.sync_source, &ConfigMap::od_index);
  map.read_if_given("sync_source_sub_index", mapping.sync_source_sub_index,
    unsigned_up_to<uint8_t>(UINT8_MAX));
  return mapping;
}

PdoConfig read_pdo_config(
  const YAML::Node & node, const std::string & key, const std::string & path)
{
  const ConfigMap map(node, key, path);
  PdoConfig pdo;
  pdo.pdo_index = static_cast<uint8_t>(map.unsigned_value("pdo_index", UINT8_MAX));
  if (pdo.pdo_index < kMinPdoNumber || pdo.pdo_index > kMaxPdoNumber) {
    config_fields::throw_out_of_range(map.key_of("pdo_index"), kMinPdoNumber, kMaxPdoNumber,
      map.place_of("pdo_index"), map.value("pdo_index").Scalar());
  }
  pdo.direction = map.text("direction");
  // A period the layers above derive ages from; a negative one means nothing.
  pdo.period_ms = static_cast<int32_t>(map.integer("period_ms", 0, INT32_MAX));
  pdo.transmission_type = static_cast<uint8_t>(map.unsigned_value("transmission_type", UINT8_MAX));
  // Written to the 16-bit event timer of the communication parameter.
  map.read_if_given("event_timer_ms", pdo.event_timer_ms, integer_in<int32_t>(0, UINT16_MAX));
  if (map.has("retransmit_period_ms")) {
    const YAML::Node period = map.value("retransmit_period_ms");
    pdo.retransmit_period_ms =
      static_cast<int32_t>(map.integer("retransmit_period_ms", 0, INT32_MAX));
    if (pdo.retransmit_period_ms > 0 && pdo.retransmit_period_ms < kMinRetransmitPeriodMs) {
      config_fields::fail(
        map.key_of("retransmit_period_ms") + " must be 0 (no re-send) or at least " +
        std::to_string(kMinRetransmitPeriodMs) + " (RPDOs are re-sent from a " +
        std::to_string(kMinRetransmitPeriodMs) + " ms timer) in " +
        map.place_of("retransmit_period_ms") + ": " + config_fields::value_text(period));
    }
  }
  const std::string mappings_key = map.key_of("mappings");
  const std::vector<YAML::Node> mappings =
    list_elements(map.value("mappings"), mappings_key, map.place_of("mappings"));
  if (mappings.size() > kMaxPdoMappings) {
    config_fields::throw_out_of_range(mappings_key, 0, kMaxPdoMappings,
      map.place_of("mappings"), std::to_string(mappings.size()));
  }
  int total_bits = 0;
  // A field is stored and addressed by its name: a name given twice would
  // make one of the two fields (an emergency input, say) vanish in silence.
  std::unordered_map<std::string, int> named_at;
  for (const YAML::Node & element : mappings) {
    const std::string mapping_key = indexed(mappings_key, pdo.mappings.size());
    pdo.mappings.push_back(read_pdo_mapping(element, mapping_key, path));
    total_bits += pdo.mappings.back().size_bits;
    if (total_bits > kMaxPdoBits) {
      config_fields::throw_out_of_range(mappings_key + " total size_bits", 0, kMaxPdoBits,
        config_fields::where(path, element), std::to_string(total_bits));
    }
    const std::string & name = pdo.mappings.back().field_name;
    if (name.empty()) {
      continue;
    }
    const int line = line_of_key(element, "field_name");
    const auto [first, added] = named_at.emplace(name, line);
    if (!added) {
      config_fields::fail(config_fields::join_key(mapping_key, "field_name") + " '" +
        config_fields::shown(name) + "' given twice in one PDO in " + path + ":" +
        std::to_string(line) + " (first at line " + std::to_string(first->second) + ")");
    }
  }
  return pdo;
}

DeviceOdEntry read_device_entry(
  const YAML::Node & node, const std::string & key, const std::string & path,
  const std::string & place)
{
  const ConfigMap map(node, key, path, place);
  DeviceOdEntry entry;
  entry.device_type = map.text("device_type");
  entry.od_base = map.od_index("od_base");
  map.read_if_given("motor_mode", entry.motor_mode, &ConfigMap::text);
  map.read_if_given("homing_record", entry.homing_record, &ConfigMap::od_index);
  return entry;
}

/// The optional keys of one operation, in file order.
void read_operation_parameters(const ConfigMap & map, OperationConfig & op)
{
  map.read_if_given("resource_key", op.resource_key, &ConfigMap::text);
  map.read_if_given("allow_in_emergency", op.allow_in_emergency, &ConfigMap::boolean);
  map.read_if_given("transport", op.transport, &ConfigMap::text);
  map.read_if_given("od_index", op.od_index, &ConfigMap::od_index);
  map.read_if_given("sub_index", op.sub_index, &ConfigMap::sub_index);
  map.read_if_given("sub_from_payload", op.sub_from_payload, &ConfigMap::boolean);
  map.read_if_given("subs", op.subs, read_byte_list);
  map.read_if_given("value", op.value, read_byte_list);
  map.read_if_given("default_value", op.default_value, read_byte_list);
  map.read_if_given("codec", op.codec, &ConfigMap::text);
  map.read_if_given("rpdo_field", op.rpdo_field, &ConfigMap::text);
  map.read_if_given("pdo_index", op.pdo_index, integer_in<uint8_t>(0, UINT8_MAX));
  map.read_if_given("sync_before", op.sync_before, &ConfigMap::boolean);
  map.read_if_given("fields", op.fields, read_string_list);
  if (map.has("bit_index")) {
    const YAML::Node bit = map.value("bit_index");
    const int64_t value = map.integer("bit_index", INT32_MIN, INT32_MAX);
    if (value < 0 || value > 7) {
      config_fields::fail("bit_index out of range (0-7) for " + map.key() + " in " +
        map.place_of("bit_index") + ": " + config_fields::value_text(bit));
    }
    op.bit_index = static_cast<uint8_t>(value);
    op.has_bit_index = true;
  }
  map.read_if_given("od_offset", op.od_offset, &ConfigMap::od_index);
  map.read_if_given("action", op.action, &ConfigMap::text);
  map.read_if_given("led_operation", op.led_operation, &ConfigMap::text);
  map.read_if_given("rpdo_pdo_index", op.rpdo_pdo_index, integer_in<uint8_t>(0, UINT8_MAX));
  map.read_if_given("rpdo_channels", op.rpdo_channels, read_byte_list);
  map.read_if_given("sdo_channels", op.sdo_channels, read_byte_list);
}

OperationConfig read_operation(
  const YAML::Node & node, const std::string & key, const std::string & path,
  const std::string & place)
{
  if (!node.IsMap() || !node["kind"].IsDefined()) {
    config_fields::fail(key + " must be a map with kind in " + place);
  }
  const ConfigMap map(node, key, path);
  OperationConfig op;
  op.kind = map.text("kind");
  if (known_kinds().count(op.kind) == 0) {
    config_fields::fail("unknown operation kind '" + config_fields::shown(op.kind) + "' for " +
      key + " in " + map.place_of("kind"));
  }
  if (map.has("class")) {
    op.operation_class = map.text("class");
    if (known_classes().count(op.operation_class) == 0) {
      config_fields::fail("unknown operation class '" +
        config_fields::shown(op.operation_class) + "' for " + key + " in " +
        map.place_of("class"));
    }
  } else {
    op.operation_class = infer_operation_class(op.kind);
    if (op.operation_class.empty()) {
      config_fields::fail(key + " requires explicit class for kind '" + op.kind + "' in " +
        map.where());
    }
  }
  read_operation_parameters(map, op);
  return op;
}

void read_operations(
  const YAML::Node & node, const std::string & path, const std::string & place,
  BoardConfig & board)
{
  if (!node.IsMap()) {
    config_fields::fail("operations must be a map in " + place);
  }
  // A device or an operation named twice is no mistake: the device's
  // operations add up, and the later operation of a name wins.
  for (const auto & device : node) {
    const std::string device_place = config_fields::where(path, device.first);
    const std::string device_name =
      config_fields::read_text(device.first, "operations", device_place);
    const std::string device_key = "operations." + config_fields::shown(device_name);
    if (!device.second.IsMap()) {
      config_fields::fail(device_key + " must be a map in " + device_place);
    }
    auto & device_ops = board.operations[device_name];
    for (const auto & operation : device.second) {
      const std::string operation_place = config_fields::where(path, operation.first);
      const std::string operation_name =
        config_fields::read_text(operation.first, device_key, operation_place);
      OperationConfig op = read_operation(
        operation.second, device_key + "." + config_fields::shown(operation_name), path,
        operation_place);
      device_ops[operation_name] = std::move(op);
    }
  }
}

void read_device_od_map(
  const YAML::Node & node, const std::string & path, const std::string & place,
  BoardConfig & board)
{
  if (!node.IsDefined() || !(node.IsMap() || node.IsSequence())) {
    return;
  }
  if (node.IsSequence()) {
    config_fields::fail("device_od_map must be a map in " + place);
  }
  // A device named twice would keep one of its entries in silence.
  config_fields::refuse_repeated_keys(node, "device_od_map", path);
  for (const auto & device : node) {
    const std::string device_place = config_fields::where(path, device.first);
    const std::string name = config_fields::read_text(device.first, "device_od_map", device_place);
    board.device_od_map[name] = read_device_entry(
      device.second, "device_od_map." + config_fields::shown(name), path, device_place);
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
  const YAML::Node root = config_fields::load_yaml_file(path, "failed to load board config");
  if (root.IsNull()) {
    config_fields::fail("board_name is missing in " + path + " (the file is empty)");
  }
  const ConfigMap doc(root, "", path);
  refuse_unknown_top_level_keys(root, path);

  BoardConfig board;
  board.board_name = config_fields::normalize_identity_string(doc.text("board_name"));
  // An empty value reads as the text "null", which is no board's name either.
  if (doc.value("board_name").IsNull() || !ros_name_token(board.board_name)) {
    config_fields::fail("board_name must be letters, digits and underscores, not beginning "
      "with a digit (it names the board's topics, services and resource keys), in " +
      doc.place_of("board_name") + ": '" + config_fields::shown(board.board_name) + "'");
  }
  if (board.board_name.size() > kMaxBoardNameLength) {
    config_fields::fail("board_name must be at most " + std::to_string(kMaxBoardNameLength) +
      " characters (its service /<board_name>/status_control may have " +
      std::to_string(kMaxRosNameLength) + ", the longest topic or service name ROS takes), in " +
      doc.place_of("board_name") + ": " + std::to_string(board.board_name.size()) +
      " characters");
  }
  board.hw_version = config_fields::normalize_identity_string(doc.text("hw_version"));
  if (doc.has("device_type")) {
    board.device_type = read_device_type(doc);
  }
  if (doc.has("skip_pdo_config")) {
    board.skip_pdo_config = doc.boolean("skip_pdo_config");
  }
  if (doc.has("ota")) {
    board.ota = read_ota(doc.value("ota"), path, doc.place_of("ota"));
  }
  const std::vector<YAML::Node> pdos =
    list_elements(doc.value("pdo_configs"), "pdo_configs", doc.place_of("pdo_configs"));
  for (const YAML::Node & element : pdos) {
    board.pdo_configs.push_back(
      read_pdo_config(element, indexed("pdo_configs", board.pdo_configs.size()), path));
  }
  read_device_od_map(doc.value("device_od_map"), path, doc.place_of("device_od_map"), board);
  // Built before any operation is read, whether or not the file has one.
  known_kinds();
  known_classes();
  if (doc.has("operations")) {
    read_operations(doc.value("operations"), path, doc.place_of("operations"), board);
  }

  if (board.device_type != 0 && board_configs_by_device_type.count(board.device_type) != 0) {
    config_fields::fail("duplicate device_type 0x" + hex_text(board.device_type) + " in " +
      doc.place_of("device_type"));
  }
  const std::string key = board_config_key(board.board_name, board.hw_version);
  if (board_configs.count(key) != 0) {
    config_fields::fail("duplicate board config key '" + key + "' in " +
      doc.place_of("board_name"));
  }
  const uint32_t device_type = board.device_type;
  const auto inserted = board_configs.emplace(key, std::move(board)).first;
  if (device_type != 0) {
    board_configs_by_device_type[device_type] = &inserted->second;
  }
}

}  // namespace velmarin_can_bridge
