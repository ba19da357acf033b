// Discovery file, board directory walk, lookups and the CANopen settings.
#include "config_fields.hpp"
#include "config_map.hpp"

#include <velmarin_can_bridge/config/config_loader.hpp>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

namespace fs = std::filesystem;

using config_fields::normalize_identity_string;

/// A configured path and where it was looked for.
struct ResolvedPath
{
  // Empty when the configured path was empty; the loaders then refuse it.
  std::string path;  // the path to open
  /// Empty when the path was found or needed no search; otherwise every
  /// place looked at, and why the share directory was not, for the error.
  std::string search_note;
};

/// Path to open for a configured path: empty and absolute paths unchanged;
/// a relative path through the working directory, the package share directory
/// and its "config" folder, first existing wins; else unchanged.
ResolvedPath resolve_config_path(const std::string & configured)
{
  // An empty setting is passed on empty so the loader reports "path is empty" instead of a search.
  if (configured.empty()) {
    return {};
  }
  const fs::path path(configured);
  if (path.has_root_directory()) {
    return {configured, {}};
  }
  // Working directory first, so a file there is taken over the installed copy.
  std::vector<fs::path> candidates{fs::current_path() / path};
  std::string share_missing;
  try {
    const fs::path share = ament_index_cpp::get_package_share_directory("velmarin_can_bridge");
    candidates.push_back(share / path);
    candidates.push_back(share / "config" / path);
  } catch (const std::exception & error) {
    // Package not installed: only the working directory is searched.
    share_missing = std::string("; not in the package's share directory: ") + error.what() +
      "; AMENT_PREFIX_PATH must include the prefix it is installed in";
  }
  std::string looked_at;
  for (const auto & candidate : candidates) {
    // exists accepts folders as well as files, which the board directory needs; the first existing
    // entry wins whatever its kind.
    if (fs::exists(candidate)) {
      return {candidate.string(), {}};
    }
    looked_at += (looked_at.empty() ? "" : ", ") + candidate.string();
  }
  // Not found: the configured text is kept so the loader's own error names it, and the note lists
  // the candidates in search order.
  return {configured, " (looked at " + looked_at + share_missing + ")"};
}

/// Runs `load` on a resolved path; when the path was not found, its error
/// also says where it was looked for.
template<typename Load>
void load_resolved(const ResolvedPath & resolved, Load load)
{
  // Only std::runtime_error gets the note; other exceptions pass unchanged.
  try {
    load(resolved.path);
  } catch (const std::runtime_error & error) {
    if (resolved.search_note.empty()) {
      throw;
    }
    // The note follows the loader's message, e.g. "...board_config_dir not found: cfg (looked at
    // /w/cfg, ...)".
    throw std::runtime_error(error.what() + resolved.search_note);
  }
}

/// One entry of "od_discovery": its "index" and "sub_index".
OdEntry read_discovery_entry(const config_fields::ConfigMap & discovery, const char * name)
{
  // Child map over the required value, carrying the parent's key, path and place for that name so
  // errors inside point at it.
  const config_fields::ConfigMap entry(
    discovery.required(name), discovery.key_of(name), discovery.path(), discovery.place_of(name));
  OdEntry out;
  // Index is read as a 16-bit field and sub_index as an 8-bit one, so -1 gives 0xFFFF and 0xFF.
  out.index = entry.od_index("index");
  out.sub_index = entry.sub_index("sub_index");
  return out;
}

/// A key of "device_type_map": a number with automatic base, cut to 32 bits.
uint32_t read_type_map_key(const YAML::Node & key, const std::string & path)
{
  // The place is the key's own line, since the errors concern the key text.
  const std::string place = config_fields::where(path, key);
  const std::string text = config_fields::read_text(key, "device_type_map", place);
  const std::string problem = " in " + place + ": " + config_fields::shown(text);
  try {
    // Base 0 takes "0x" hex, leading-0 octal and decimal; stoul also takes leading spaces, a sign
    // and ignores trailing text, and the cast keeps the low 32 bits, so 0x100000001 becomes 1
    // where unsigned long has 64 bits.
    return static_cast<uint32_t>(std::stoul(text, nullptr, 0));
  } catch (const std::invalid_argument &) {
    config_fields::fail("device_type_map key is not a number" + problem);
  } catch (const std::out_of_range &) {
    config_fields::fail("device_type_map key does not fit 64 bits" + problem);
  }
}

}  // namespace

void ConfigLoader::load(rclcpp::Node & node)
{
  // Node parameters come first, as they set both paths; a throw from discovery stops the board
  // directory from loading.
  load_node_params(node);
  load_resolved(
    resolve_config_path(od_discovery_config),
    [this](const std::string & path) {load_od_discovery_file(path);});
  load_resolved(
    resolve_config_path(board_config_dir),
    [this](const std::string & dir) {load_board_config_dir(dir);});
}

void ConfigLoader::load_board_configs(rclcpp::Node & node)
{
  // The same board steps as `load`, without the discovery file.
  load_node_params(node);
  load_resolved(
    resolve_config_path(board_config_dir),
    [this](const std::string & dir) {load_board_config_dir(dir);});
}

void ConfigLoader::load_od_discovery_file(const std::string & path)
{
  // Reached when the parameter was empty, since resolve_config_path passes an empty path
  // unchanged.
  if (path.empty()) {
    throw std::runtime_error("ConfigLoader: od_discovery_config path is empty");
  }
  const YAML::Node root = config_fields::load_yaml_file(path, "failed to load");
  const config_fields::ConfigMap doc(root, "", path);

  // Read everything before storing anything, so a refused file leaves the
  // loader as it was.
  const config_fields::ConfigMap discovery(
    doc.required("od_discovery"), "od_discovery", path, doc.place_of("od_discovery"));
  const OdEntry board_name = read_discovery_entry(discovery, "board_name");
  const OdEntry hw_version = read_discovery_entry(discovery, "hw_version");
  const OdEntry fw_version = read_discovery_entry(discovery, "fw_version");
  const OdEntry program_mode = read_discovery_entry(discovery, "program_mode");
  const OdEntry device_count = read_discovery_entry(discovery, "device_count");
  const OdEntry device_list_base = read_discovery_entry(discovery, "device_list_base");

  std::vector<std::pair<uint32_t, std::string>> types;
  // A missing, null or scalar value adds no types; only a list is refused.
  const YAML::Node type_map = doc.value("device_type_map");
  if (type_map.IsDefined() && type_map.IsSequence()) {
    config_fields::fail("device_type_map must be a map in " + doc.place_of("device_type_map"));
  }
  if (type_map.IsDefined() && type_map.IsMap()) {
    for (const auto & entry : type_map) {
      // Keys are read in file order; two keys with the same number both reach `types`, and the
      // later one wins when stored below.
      const uint32_t type = read_type_map_key(entry.first, path);
      types.emplace_back(
        type, config_fields::read_text(
          entry.second, "device_type_map." + config_fields::shown(entry.first.Scalar()),
          config_fields::where(path, entry.first)));
    }
  }

  // Members change only here, after every read above succeeded.
  od_board_name = board_name;
  od_hw_version = hw_version;
  od_fw_version = fw_version;
  od_program_mode = program_mode;
  od_device_count = device_count;
  od_device_list_base = device_list_base;
  // Merges into the existing map: earlier types this file does not name stay, and a number given
  // again gets the new name.
  for (auto & [type, name] : types) {
    device_type_map[type] = std::move(name);
  }
}

void ConfigLoader::load_board_config_dir(const std::string & dir)
{
  if (dir.empty()) {
    throw std::runtime_error("ConfigLoader: board_config_dir path is empty");
  }
  if (!fs::is_directory(dir)) {
    throw std::runtime_error("ConfigLoader: board_config_dir not found: " + dir);
  }
  // Not recursive, and the extension must be exactly ".yaml", so ".yml" is skipped; files load in
  // the iterator's order, which the filesystem decides.
  for (const auto & entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".yaml") {
      load_board_config_file(entry.path().string());
    }
  }
}

const BoardConfig * ConfigLoader::get_board_config(
  const std::string & board_name, const std::string & hw_version) const
{
  // Both parts are normalized before the key is built, so trailing padding in the queried strings
  // does not stop a match.
  const auto it = board_configs.find(
    board_config_key(normalize_identity_string(board_name), normalize_identity_string(hw_version)));
  return it == board_configs.end() ? nullptr : &it->second;
}

const BoardConfig * ConfigLoader::get_board_config_by_name(const std::string & board_name) const
{
  const std::string name = normalize_identity_string(board_name);
  // Linear scan; when several versions share a name, whichever entry the container's iteration
  // reaches first is returned.
  for (const auto & [key, board] : board_configs) {
    if (board.board_name == name) {
      return &board;
    }
  }
  return nullptr;
}

const BoardConfig * ConfigLoader::get_board_config_by_device_type(uint32_t device_type) const
{
  // Type 0 is never looked up and always yields null.
  if (device_type == 0) {
    return nullptr;
  }
  const auto it = board_configs_by_device_type.find(device_type);
  return it == board_configs_by_device_type.end() ? nullptr : it->second;
}

CanOpenConfig ConfigLoader::get_canopen_config() const
{
  CanOpenConfig cfg;
  cfg.sdo_timeout_ms = sdo_timeout_ms;
  cfg.sdo_retry_count = sdo_retry_count;
  cfg.heartbeat_period_ms = heartbeat_period_ms;
  cfg.master_node_id = static_cast<uint8_t>(canopen_master_node_id);
  cfg.master_eds = canopen_master_eds;
  cfg.nmt_lifecycle_enabled = nmt_lifecycle_enabled;
  cfg.nmt_slave_nodes.reserve(nmt_slave_nodes.size());
  for (const int64_t id : nmt_slave_nodes) {
    // Ids outside the CANopen node-id range 1..127 are dropped without an error; order and
    // duplicates are kept.
    if (id >= 1 && id <= 127) {
      cfg.nmt_slave_nodes.push_back(static_cast<uint8_t>(id));
    }
  }
  cfg.frame_capture.enabled = can_frame_capture_enabled;
  cfg.frame_capture.dir = can_frame_capture_dir;
  cfg.frame_capture.ttl_days = can_frame_capture_ttl_days;
  cfg.frame_capture.max_file_bytes = can_frame_capture_max_file_bytes;
  return cfg;
}

std::string ConfigLoader::board_config_key(
  const std::string & board_name, const std::string & hw_version)
{
  // Joins name and version with three underscores: "io" and "2" give "io___2".
  return board_name + "___" + hw_version;
}

}  // namespace velmarin_can_bridge
