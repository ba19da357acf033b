// Configuration of the CANopen side of the bridge: the node's parameters, the
// object-dictionary discovery file and the directory of board files.
#pragma once

#include <velmarin_can_bridge/common/types.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace rclcpp
{
class Node;
}  // namespace rclcpp

namespace velmarin_can_bridge
{

/// Loads the configuration once, then answers lookups.
///
/// Call `load` (or `load_board_configs`) once on the initialising thread; after
/// that the object is only read, so it may be shared between threads without a
/// lock. Pointers returned by the lookups point into the loader and live as
/// long as it does. Every problem the loader detects is a std::runtime_error
/// whose text starts with "ConfigLoader: " and, for a problem in a file,
/// names the file, the key and the line ("<path>:<line>"); only errors of
/// the file system while looking for or listing a folder pass through.
///
/// Not copyable: `board_configs_by_device_type` points into `board_configs`.
/// Moving keeps those pointers valid (the map's nodes move with it).
class ConfigLoader
{
public:
  ConfigLoader() = default;
  ConfigLoader(const ConfigLoader &) = delete;
  ConfigLoader & operator=(const ConfigLoader &) = delete;
  ConfigLoader(ConfigLoader &&) = default;
  ConfigLoader & operator=(ConfigLoader &&) = default;
  ~ConfigLoader() = default;

  /// Parameters, then the discovery file, then the board directory.
  void load(rclcpp::Node & node);
  /// Parameters, then the board directory (no discovery file).
  void load_board_configs(rclcpp::Node & node);

  /// Board whose name and hardware version (both normalised) match, or null.
  const BoardConfig * get_board_config(
    const std::string & board_name, const std::string & hw_version) const;
  /// First stored board with that (normalised) name, or null.
  const BoardConfig * get_board_config_by_name(const std::string & board_name) const;
  /// Board with that device type, or null; 0 always gives null.
  const BoardConfig * get_board_config_by_device_type(uint32_t device_type) const;
  /// The CANopen master settings built from the parameters.
  CanOpenConfig get_canopen_config() const;

  /// board_name + "___" + hw_version, not normalised.
  static std::string board_config_key(
    const std::string & board_name, const std::string & hw_version);

  /// Declares the parameters the node does not have yet, then reads them all.
  void load_node_params(rclcpp::Node & node);
  /// Reads the object-dictionary discovery file.
  void load_od_discovery_file(const std::string & path);
  /// Loads every ".yaml" file of the directory (not recursive).
  void load_board_config_dir(const std::string & dir);
  /// Parses, validates and stores one board file; stores nothing on failure.
  /// Refuses a top-level key it does not know and a key given twice in one
  /// map, besides values that do not convert or cannot work.
  void load_board_config_file(const std::string & path);

  std::string can_device = "can0";
  int32_t baud_rate = 1000000;
  int32_t sdo_timeout_ms = 50;
  int32_t sdo_retry_count = 3;
  int32_t heartbeat_period_ms = 1000;
  int32_t heartbeat_recovery_count = 3;
  int32_t discovery_window_ms = 1000;
  int32_t complex_op_thread_pool_size = 4;
  int32_t absence_timeout_ms = 5000;
  int32_t rescan_period_ms = 3000;
  std::string od_discovery_config;
  std::string board_config_dir;
  int32_t ota_master_node_id = 0;
  std::string ota_master_eds;
  int32_t canopen_master_node_id = 127;
  std::string canopen_master_eds = "canopen/master_general.eds";
  bool nmt_lifecycle_enabled = false;
  std::vector<int64_t> nmt_slave_nodes;
  std::vector<int64_t> ignored_node_ids;
  bool can_frame_capture_enabled = false;
  std::string can_frame_capture_dir;
  int32_t can_frame_capture_ttl_days = 2;
  int64_t can_frame_capture_max_file_bytes = 52428800;

  OdEntry od_board_name;
  OdEntry od_hw_version;
  OdEntry od_fw_version;
  OdEntry od_program_mode;
  OdEntry od_device_count;
  OdEntry od_device_list_base;
  /// Device type as a node reports it during identification -> board name.
  std::unordered_map<uint32_t, std::string> device_type_map;

  /// Key: board_config_key of the normalised board name and hardware version.
  std::unordered_map<std::string, BoardConfig> board_configs;
  /// Index of board_configs by non-zero device type.
  std::unordered_map<uint32_t, const BoardConfig *> board_configs_by_device_type;
};

}  // namespace velmarin_can_bridge
