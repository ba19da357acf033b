// Plain records passed around the CANopen side of the bridge: board, PDO and
// operation configurations built by the configuration loader, the CANopen
// master settings, and one decoded reading of a device.
//
// All records are plain structures with public members and the defaults given
// here; they are copied, moved and destroyed member by member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velmarin_can_bridge
{

/// Firmware package settings of a board (present only when its file has "ota").
struct OtaConfig
{
  std::string firmware_directory;  ///< package directory; never empty once loaded
  std::string version_manifest;    ///< manifest file name inside the directory
  bool verify_md5 = true;          ///< check the image against its ".md5" file
  uint64_t application_slot_size = 0;  ///< 0: not configured
  uint32_t configuration_date = 0;     ///< 0: not configured
  uint32_t configuration_time = 0;     ///< 0: not configured
  uint32_t assignment = 0;             ///< 0: not configured
};

/// One object mapped into a PDO, in PDO byte order.
struct PdoMapping
{
  uint16_t od_index = 0;
  uint8_t sub_index = 0;
  uint8_t size_bits = 0;
  /// Key of the value in DeviceData::fields (TPDO) or of the RPDO field;
  /// empty: TPDO values are keyed "od_<decimal index>".
  std::string field_name;
  /// Object read by SDO to learn the RPDO field's current value; 0 means the
  /// mapped object itself.
  uint16_t sync_source = 0;
  uint8_t sync_source_sub_index = 0;
};

/// One PDO of a board.
struct PdoConfig
{
  uint8_t pdo_index = 1;         ///< PDO number 1..4
  std::string direction;         ///< "TPDO" (node transmits) or "RPDO" (node receives)
  int32_t period_ms = 10;        ///< nominal period, carried for the layers above
  uint8_t transmission_type = 255;
  int32_t event_timer_ms = 0;
  int32_t retransmit_period_ms = 0;  ///< RPDO: cyclic re-send of the shadow; 0 = none
  std::vector<PdoMapping> mappings;
};

/// Object-dictionary entry of one device on a board.
struct DeviceOdEntry
{
  std::string device_type;   ///< copied into DeviceData::device_type
  uint16_t od_base = 0;      ///< CiA 402 controlword index, or base of the I/O objects
  std::string motor_mode;    ///< stored for the layers above
  uint16_t homing_record = 0;  ///< object index of the homing record (claw_action)
};

/// One configured operation of a device. Every member has the YAML key of the
/// same name, except operation_class, whose key is "class".
struct OperationConfig
{
  std::string kind;
  std::string operation_class;  ///< "motion", "light", "query", "admin", "emergency"
  std::string resource_key;     ///< replaces the kind's key when not empty
  bool allow_in_emergency = false;
  std::string transport;        ///< "sdo": auto_write writes by SDO even if an RPDO maps it
  uint16_t od_index = 0;
  uint8_t sub_index = 0;
  bool sub_from_payload = false;
  std::vector<uint8_t> subs;
  std::vector<uint8_t> value;
  std::vector<uint8_t> default_value;
  std::string codec = "raw";    ///< "raw", "u8", "s8", "u16", "s16", "u32", "s32"
  std::string rpdo_field;
  uint8_t pdo_index = 0;        ///< RPDO number; 0: not given
  bool sync_before = false;
  uint8_t bit_index = 0;        ///< meaningful only when has_bit_index
  bool has_bit_index = false;
  std::vector<std::string> fields;
  uint16_t od_offset = 0;
  std::string action;           ///< claw_action: "extend", "home" or "query"
  std::string led_operation;    ///< led_write: "set_led", "set_color", "set_mode"
  uint8_t rpdo_pdo_index = 0;   ///< pump_duty RPDO number; 0: not given
  std::vector<uint8_t> rpdo_channels;
  std::vector<uint8_t> sdo_channels;
};

/// One board type (name and hardware version) as configured.
struct BoardConfig
{
  std::string board_name;  ///< stored without trailing NUL, TAB, LF, CR, SPACE
  std::string hw_version;  ///< stored the same way
  uint32_t device_type = 0;  ///< CiA 301 object 0x1000; 0: none, never indexed
  bool skip_pdo_config = false;
  std::optional<OtaConfig> ota;
  std::vector<PdoConfig> pdo_configs;
  std::unordered_map<std::string, DeviceOdEntry> device_od_map;
  /// device name -> operation name -> operation
  std::unordered_map<std::string, std::unordered_map<std::string, OperationConfig>> operations;
};

/// An object-dictionary address.
struct OdEntry
{
  uint16_t index = 0;
  uint8_t sub_index = 0;
};

/// Settings of the CAN frame capture.
struct FrameCaptureConfig
{
  bool enabled = false;
  std::string dir;  ///< empty: the capture's default directory
  int32_t ttl_days = 2;
  int64_t max_file_bytes = 52428800;
};

/// Settings the CANopen master is constructed from.
struct CanOpenConfig
{
  int32_t sdo_timeout_ms = 0;
  int32_t sdo_retry_count = 0;
  int32_t heartbeat_period_ms = 0;
  uint8_t master_node_id = 0;
  std::string master_eds;
  bool nmt_lifecycle_enabled = false;
  std::vector<uint8_t> nmt_slave_nodes;  ///< node ids 1..127
  FrameCaptureConfig frame_capture;
};

/// One value of a device reading: integer (index 0), double (1) or string (2).
using DeviceFieldValue = std::variant<int64_t, double, std::string>;

/// One reading of one device.
struct DeviceData
{
  std::string board_name;
  std::string device_name;  ///< key of BoardConfig::device_od_map; may be empty
  std::string device_type;
  int64_t timestamp_ns = 0;
  std::unordered_map<std::string, DeviceFieldValue> fields;
};

/// Default class of an operation kind: "query", "light", "motion", or empty
/// when the kind has none (the file must then name the class).
inline std::string infer_operation_class(const std::string & kind)
{
  static const char * const kQueryKinds[] = {"sdo_read", "read_multi", "od_io_read"};
  static const char * const kMotionKinds[] = {
    "ci402_enable", "ci402_disable", "ci402_quick_stop", "ci402_set_mode",
    "ci402_set_target", "ci402_ramp", "claw_action", "pump_duty", "bit_patch",
    "pdo_bit_patch"};
  for (const char * k : kQueryKinds) {
    if (kind == k) {
      return "query";
    }
  }
  if (kind == "led_write") {
    return "light";
  }
  for (const char * k : kMotionKinds) {
    if (kind == k) {
      return "motion";
    }
  }
  return {};
}

}  // namespace velmarin_can_bridge
