// A simulated board built from the board configuration that the bridge loads:
// the board's identity, its PDO layout and the objects its devices and
// operations address, on a SlaveNode, with CiA 402 drives and claws where the
// configuration has them.
//
// What is built from a BoardConfig:
//  - 0x1000 = device_type; the identity entries of the discovery layout (board
//    name, hardware and firmware version as VISIBLE_STRINGs, program mode, device
//    count and one device name per sub-index);
//  - the PDO layout as the power-on PDO parameters (valid, mapped, transmission
//    type, event timer), so a board whose configuration is skipped still talks;
//  - every mapped object (UNSIGNEDn of the mapped size, rw) and its read-back
//    source (mirroring the mapped object, as a board reports its outputs);
//  - a Cia402Drive for every device with a motor mode, a "cia402" device type or
//    CiA 402/claw operations, at its od_base; a Claw at its homing_record;
//  - the register block of every device of type "servo" (servo_registers.hpp);
//  - the objects of SDO operations (sdo_read, sdo_write, read_multi, auto_write,
//    pump_duty SDO channels), sized by codec or fixed value (DOMAIN otherwise);
//  - record objects get their sub-index 0 (highest sub-index);
//  - for a board with OTA settings, the program download objects (0x1F50-0x1F57)
//    with the identity's program mode entry following boot loader / application;
//  - finally BoardSetup::extra_objects, which add to or replace any of the above
//    (write-only or zero-length objects, od_io registers, initial values).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmarin_can_bridge/common/types.hpp"
#include "velmarin_sim/cia402_drive.hpp"
#include "velmarin_sim/claw.hpp"
#include "velmarin_sim/slave_node.hpp"

namespace velmarin_can_bridge
{
class ConfigLoader;
}

namespace velmarin_can_bridge::sim
{

/// Where a board publishes its identity (the six entries of the discovery file).
struct IdentityLayout
{
  OdEntry board_name{0x1008, 0};
  OdEntry hw_version{0x1009, 0};
  OdEntry fw_version{0x100A, 0};
  OdEntry program_mode{0x2F00, 1};
  OdEntry device_count{0x2F00, 2};
  OdEntry device_list_base{0x2F01, 1};

  /// The layout a loader read from its discovery file.
  static IdentityLayout from(const ConfigLoader & loader);
};

/// What a board reports about itself beyond its configuration.
struct BoardIdentity
{
  /// Override the configured name / hardware version (identity mismatch tests).
  std::optional<std::string> board_name;
  std::optional<std::string> hw_version;
  std::string fw_version = "1.0.0";
  uint8_t program_mode = 2;  ///< 1 boot loader, 2 application
  /// Device names; the configuration's device names in name order when empty.
  std::optional<std::vector<std::string>> device_names;
  uint32_t vendor_id = 0;
  uint32_t product_code = 0;
  uint32_t revision_number = 0x00010000;
  uint32_t serial_number = 1;
  /// Publish the manufacturer identity entries (false: only 0x1000/0x1018).
  bool manufacturer_entries = true;
};

struct BoardSetup
{
  uint8_t node_id = 1;
  IdentityLayout layout;
  BoardIdentity identity;
  /// Power-on 0x1017: the robot's boards send heartbeats from power-on, so a
  /// master that starts later still finds them.
  uint16_t heartbeat_ms = 1000;
  /// Added last; replace objects built from the configuration.
  ObjectTable extra_objects;
  std::optional<uint16_t> emergency_stop_emcy;
  std::chrono::milliseconds claw_travel_time{100};
  /// Given to every drive of the board.
  DriveKnobs drive_knobs;
  std::chrono::milliseconds sdo_segment_timeout{1000};
  /// Least time between two change-triggered sends of one TPDO (a moving axis
  /// changes its position every step).
  std::chrono::milliseconds tpdo_change_interval{10};
  /// Offer program download when the board has OTA settings.
  bool program_download = true;
  uint32_t software_id = 1;  ///< power-on 0x1F56:1
  /// Flash time, flash error and the like (see ProgramDownloadOptions).
  std::function<void(ProgramDownloadOptions &)> program_download_knobs;
  ClockFunction clock;
};

/// A board built from its configuration: the node plus handles on its models.
class SimBoard
{
public:
  SimBoard(const BoardConfig & config, const BoardSetup & setup);

  const std::shared_ptr<SlaveNode> & node() const { return node_; }
  const std::string & board_name() const { return board_name_; }
  /// Device names of the drives and of the claws (by their drive's device name).
  std::vector<std::string> drive_names() const;
  bool has_claw(const std::string & device) const { return claws_.count(device) != 0; }

  /// Thread-safe views of a drive; throw std::out_of_range for an unknown device.
  DriveState drive_state(const std::string & device) const;
  void inject_drive_fault(const std::string & device, uint16_t error_code,
    bool persistent = false);
  void clear_drive_fault(const std::string & device);

private:
  std::shared_ptr<Cia402Drive> drive(const std::string & device) const;

  std::string board_name_;
  std::shared_ptr<SlaveNode> node_;
  std::map<std::string, std::shared_ptr<Cia402Drive>> drives_;
  std::map<std::string, std::shared_ptr<Claw>> claws_;
};

/// The objects a configuration describes (without communication objects, drives
/// and claws); exposed for tests and tools.
ObjectTable board_objects(const BoardConfig & config, const BoardSetup & setup);

/// The "node_id" a board file gives for the simulator, if any.
std::optional<uint8_t> board_file_node_id(const std::string & path);

}  // namespace velmarin_can_bridge::sim
