// The loader's node parameters: declared when absent, then read back.
#include "config_fields.hpp"

#include <velmarin_can_bridge/config/config_loader.hpp>

#include <rclcpp/rclcpp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velmarin_can_bridge
{
namespace
{

constexpr const char * kParametersSource = "node parameters";
constexpr int64_t kMaxComplexOpThreads = 256;

template<typename T>
void declare_if_absent(rclcpp::Node & node, const char * name, const T & default_value)
{
  if (!node.has_parameter(name)) {
    node.declare_parameter(name, rclcpp::ParameterValue(default_value));
  }
}

/// Integer parameter kept in 32 bits: a value outside [lo, hi] is refused
/// rather than cut to its low bits.
int32_t read_int32(
  rclcpp::Node & node, const char * name, int64_t lo = INT32_MIN, int64_t hi = INT32_MAX)
{
  const int64_t value = node.get_parameter(name).as_int();
  if (value < lo || value > hi) {
    config_fields::throw_out_of_range(name, lo, hi, kParametersSource, std::to_string(value));
  }
  return static_cast<int32_t>(value);
}

std::string read_string(rclcpp::Node & node, const char * name)
{
  return node.get_parameter(name).as_string();
}

}  // namespace

void ConfigLoader::load_node_params(rclcpp::Node & node)
{
  // Declared with the member defaults, which are the parameters' defaults.
  const ConfigLoader defaults;
  declare_if_absent(node, "can_device", defaults.can_device);
  declare_if_absent<int64_t>(node, "baud_rate", defaults.baud_rate);
  declare_if_absent<int64_t>(node, "sdo_timeout_ms", defaults.sdo_timeout_ms);
  declare_if_absent<int64_t>(node, "sdo_retry_count", defaults.sdo_retry_count);
  declare_if_absent<int64_t>(node, "heartbeat_period_ms", defaults.heartbeat_period_ms);
  declare_if_absent<int64_t>(node, "heartbeat_recovery_count", defaults.heartbeat_recovery_count);
  declare_if_absent<int64_t>(node, "discovery_window_ms", defaults.discovery_window_ms);
  declare_if_absent<int64_t>(
    node, "complex_op_thread_pool_size", defaults.complex_op_thread_pool_size);
  declare_if_absent<int64_t>(node, "absence_timeout_ms", defaults.absence_timeout_ms);
  declare_if_absent<int64_t>(node, "rescan_period_ms", defaults.rescan_period_ms);
  declare_if_absent(node, "od_discovery_config", defaults.od_discovery_config);
  declare_if_absent(node, "board_config_dir", defaults.board_config_dir);
  declare_if_absent<int64_t>(node, "ota_master_node_id", defaults.ota_master_node_id);
  declare_if_absent(node, "ota_master_eds", defaults.ota_master_eds);
  declare_if_absent<int64_t>(node, "canopen_master_node_id", defaults.canopen_master_node_id);
  declare_if_absent(node, "canopen_master_eds", defaults.canopen_master_eds);
  declare_if_absent(node, "nmt_lifecycle_enabled", defaults.nmt_lifecycle_enabled);
  declare_if_absent(node, "nmt_slave_nodes", defaults.nmt_slave_nodes);
  declare_if_absent(node, "ignored_node_ids", defaults.ignored_node_ids);
  declare_if_absent(node, "can_frame_capture_enabled", defaults.can_frame_capture_enabled);
  declare_if_absent(node, "can_frame_capture_dir", defaults.can_frame_capture_dir);
  declare_if_absent<int64_t>(
    node, "can_frame_capture_ttl_days", defaults.can_frame_capture_ttl_days);
  declare_if_absent(
    node, "can_frame_capture_max_file_bytes", defaults.can_frame_capture_max_file_bytes);

  can_device = read_string(node, "can_device");
  baud_rate = read_int32(node, "baud_rate");
  // A transfer needs a time-out and at least one attempt: with none, every
  // identity read fails and no board ever comes up.
  sdo_timeout_ms = read_int32(node, "sdo_timeout_ms", 1);
  sdo_retry_count = read_int32(node, "sdo_retry_count", 1);
  // Written to the nodes' 16-bit producer heartbeat time (0x1017); the
  // supervision timer runs at half of it, which must stay a whole millisecond.
  heartbeat_period_ms = read_int32(node, "heartbeat_period_ms", 2, UINT16_MAX);
  heartbeat_recovery_count = read_int32(node, "heartbeat_recovery_count");
  discovery_window_ms = read_int32(node, "discovery_window_ms");
  // Threads are a machine-wide resource: a pool beyond this starves every
  // other process; without workers every complex operation waits for ever.
  complex_op_thread_pool_size =
    read_int32(node, "complex_op_thread_pool_size", 1, kMaxComplexOpThreads);
  absence_timeout_ms = read_int32(node, "absence_timeout_ms");
  // A timer period: 0 would spin a core.
  rescan_period_ms = read_int32(node, "rescan_period_ms", 1);
  od_discovery_config = read_string(node, "od_discovery_config");
  board_config_dir = read_string(node, "board_config_dir");
  ota_master_node_id = read_int32(node, "ota_master_node_id");
  ota_master_eds = read_string(node, "ota_master_eds");
  // A CANopen node id: 1..127.
  canopen_master_node_id = read_int32(node, "canopen_master_node_id", 1, 127);
  canopen_master_eds = read_string(node, "canopen_master_eds");
  nmt_lifecycle_enabled = node.get_parameter("nmt_lifecycle_enabled").as_bool();
  nmt_slave_nodes = node.get_parameter("nmt_slave_nodes").as_integer_array();
  ignored_node_ids = node.get_parameter("ignored_node_ids").as_integer_array();
  can_frame_capture_enabled = node.get_parameter("can_frame_capture_enabled").as_bool();
  can_frame_capture_dir = read_string(node, "can_frame_capture_dir");
  can_frame_capture_ttl_days = read_int32(node, "can_frame_capture_ttl_days");
  can_frame_capture_max_file_bytes =
    node.get_parameter("can_frame_capture_max_file_bytes").as_int();
}

}  // namespace velmarin_can_bridge
