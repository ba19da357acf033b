// CiA 402 drive model of a simulated board: one axis whose objects sit at fixed
// offsets from its controlword index `base` (0x6040 for the standard first axis).
//
// Objects (index for base 0x6040): 0x603F error code, 0x6040 controlword,
// 0x6041 statusword, 0x605A quick stop option code, 0x6060/0x6061 modes of
// operation and display, 0x6064 position actual, 0x606C velocity actual,
// 0x6071 target torque, 0x6077 torque actual, 0x607A target position, 0x607C home
// offset, 0x6081 profile velocity, 0x6083/0x6084 profile acceleration and
// deceleration, 0x6085 quick stop deceleration, 0x6098 homing method, 0x6099
// homing speeds, 0x609A homing acceleration, 0x60FF target velocity, 0x6502
// supported drive modes.
//
// State machine (controlword bits 0-3 and the rising edge of bit 7) with the
// standard statusword patterns: Not ready to switch on (0x0000, left on the first
// time step), Switch on disabled (0x0040), Ready to switch on (0x0021), Switched
// on (0x0023), Operation enabled (0x0027), Quick stop active (0x0007), Fault
// reaction active (0x000F), Fault (0x0008). Bit 4 (voltage enabled) is set from
// Ready to switch on to Quick stop active, bit 9 (remote) always. "Enable
// operation" from Ready to switch on passes through Switched on at once, as drives
// do. Quick stop ends in Switch on disabled for option codes 0-4 and stays in
// Quick stop active for 5-8 (then "enable operation" resumes).
//
// Modes: profile position (1: a rising edge of controlword bit 4 takes 0x607A,
// relative when bit 6; bit 12 acknowledges the set-point), profile velocity (3:
// ramps to 0x60FF at 0x6083, bit 12 = speed zero), profile torque (4), homing (6:
// a rising edge of bit 4 moves to the home offset at homing speed 0x6099:1, bit 12
// homing attained). Bit 10 (target reached) is set when the move is done; bit 8
// (halt) stops motion. Motion is time-step driven: constant velocity moves (a
// velocity of 0 means "arrive within one step"), so tests stay quick and
// deterministic. While the node is held in emergency stop the axis stands still.
//
// Knobs for drives that behave unlike the standard: one that starts a profile
// position move as soon as its target position is written (no set-point edge
// needed), and one whose statusword never shows target reached. And one for a
// drive that runs its application in cycles, as real drives do: a target
// written is read only at its next cycle, its TPDOs wait for that cycle and go
// out at its start, before it reads the target, so the master gets one status
// from before the target after its write is done.
//
// Faults: inject_fault() enters Fault reaction active, sets 0x603F and raises the
// EMCY code; the next step enters Fault. A rising edge of controlword bit 7 resets
// it (EMCY error reset) unless the fault persists.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "velmarin_sim/device_model.hpp"

namespace velmarin_can_bridge::sim
{

enum class DriveState : uint8_t
{
  NotReadyToSwitchOn,
  SwitchOnDisabled,
  ReadyToSwitchOn,
  SwitchedOn,
  OperationEnabled,
  QuickStopActive,
  FaultReactionActive,
  Fault,
};

const char * to_string(DriveState state);

/// Modes of operation handled by the model.
namespace drive_mode
{
constexpr int8_t kNone = 0;
constexpr int8_t kProfilePosition = 1;
constexpr int8_t kProfileVelocity = 3;
constexpr int8_t kProfileTorque = 4;
constexpr int8_t kHoming = 6;
}  // namespace drive_mode

/// Statusword bits beyond the state pattern.
namespace statusword
{
constexpr uint16_t kVoltageEnabled = 0x0010;
constexpr uint16_t kRemote = 0x0200;
constexpr uint16_t kTargetReached = 0x0400;
constexpr uint16_t kOperationModeSpecific = 0x1000;  ///< set-point ack / speed 0 / homing attained
constexpr uint16_t kHomingError = 0x2000;
}  // namespace statusword

/// Object offsets from the controlword index.
namespace drive_offset
{
constexpr uint16_t kControlword = 0x00;
constexpr uint16_t kStatusword = 0x01;
constexpr uint16_t kQuickStopOption = 0x1A;
constexpr uint16_t kModesOfOperation = 0x20;
constexpr uint16_t kModesDisplay = 0x21;
constexpr uint16_t kPositionActual = 0x24;
constexpr uint16_t kVelocityActual = 0x2C;
constexpr uint16_t kTargetTorque = 0x31;
constexpr uint16_t kTorqueActual = 0x37;
constexpr uint16_t kTargetPosition = 0x3A;
constexpr uint16_t kHomeOffset = 0x3C;
constexpr uint16_t kProfileVelocity = 0x41;
constexpr uint16_t kProfileAcceleration = 0x43;
constexpr uint16_t kProfileDeceleration = 0x44;
constexpr uint16_t kQuickStopDeceleration = 0x45;
constexpr uint16_t kHomingMethod = 0x58;
constexpr uint16_t kHomingSpeeds = 0x59;
constexpr uint16_t kHomingAcceleration = 0x5A;
constexpr uint16_t kTargetVelocity = 0xBF;
constexpr uint16_t kSupportedModes = 0x4C2;
}  // namespace drive_offset

/// Departures from the standard behaviour, for tests of masters that rely on
/// them or must survive them.
struct DriveKnobs
{
  /// In profile position and operation enabled, a write of the target position
  /// (0x607A) starts the move to it at once.
  bool start_on_target_write = false;
  /// Bit 10 (target reached) of the statusword stays clear whatever happens.
  bool never_target_reached = false;
  /// Above 0: a target written (position, velocity or torque, by PDO or SDO)
  /// is read this long later, at the drive's next cycle; the node's TPDOs
  /// wait for that cycle, which first sends them with the status the drive
  /// had. 0: read as it is written.
  std::chrono::milliseconds target_read_cycle{0};
};

class Cia402Drive : public DeviceModel
{
public:
  using Knobs = DriveKnobs;

  struct Options
  {
    std::string name = "drive";
    uint16_t base = 0x6040;
    uint32_t profile_velocity = 10000;  ///< power-on 0x6081, units per second
    uint32_t homing_speed = 10000;      ///< power-on 0x6099:1
    int16_t quick_stop_option = 2;      ///< power-on 0x605A
    Knobs knobs;
  };

  explicit Cia402Drive(Options options);

  const std::string & name() const override { return options_.name; }
  uint16_t base() const { return options_.base; }
  ObjectTable objects() const override;
  void attach(ObjectDictionary & od, EmcySink emcy) override;
  void bind_process_data(ProcessDataSender send) override { send_process_data_ = std::move(send); }
  /// While a written target waits for the next cycle.
  bool holds_process_data() const override { return target_written_; }
  void reset(TimePoint now) override;
  void step(TimePoint now, bool held) override;
  /// Now while a state passes on its own or the axis moves, ramps or homes.
  std::optional<TimePoint> next_step(TimePoint now) const override;

  // Call with the node locked (SlaveNode::run_locked), like every model member.
  DriveState state() const { return state_; }
  uint16_t statusword() const;
  /// Enters Fault reaction active with `error_code` (0x603F and the EMCY code).
  /// A persistent fault survives fault resets until clear_fault().
  void inject_fault(uint16_t error_code, bool persistent = false);
  void clear_fault() { fault_persists_ = false; }
  bool homing_active() const { return homing_active_; }
  /// Counts the homing runs started since construction, so that a run that
  /// starts and ends between two looks is still seen.
  uint32_t homing_starts() const { return homing_starts_; }

  /// The statusword pattern of a state (bits 0-3, 5, 6).
  static uint16_t state_pattern(DriveState state);

private:
  uint16_t index(uint16_t offset) const { return static_cast<uint16_t>(options_.base + offset); }
  void on_controlword(uint16_t controlword);
  void on_mode(int8_t mode);
  void on_target_position();
  /// A target object was written (target_read_cycle): it is read at the next cycle.
  void on_target_written(bool position);
  /// At the cycle after a target was written: the status goes out, then the
  /// targets are read.
  void read_written_targets(TimePoint now);
  /// The targets the motion follows: the objects themselves, or what the
  /// last cycle read of them (target_read_cycle).
  double velocity_target() const;
  /// next_step() of the motion alone.
  std::optional<TimePoint> next_motion_step(TimePoint now) const;
  int16_t torque_target() const;
  void enter(DriveState state);
  void stop_motion();
  void move_towards(double target, double speed, double dt);
  void publish();

  Options options_;
  ObjectDictionary * od_ = nullptr;
  EmcySink emcy_;
  ProcessDataSender send_process_data_;

  DriveState state_ = DriveState::NotReadyToSwitchOn;
  uint16_t controlword_ = 0;
  int8_t mode_ = drive_mode::kNone;
  double position_ = 0;
  double velocity_ = 0;
  int16_t torque_ = 0;
  double move_target_ = 0;
  // target_read_cycle: what the last cycle read, and what waits for the next.
  double velocity_read_ = 0;
  int16_t torque_read_ = 0;
  bool target_written_ = false;
  bool position_written_ = false;
  std::optional<TimePoint> next_read_;
  bool moving_ = false;
  bool target_reached_ = true;
  bool setpoint_acknowledged_ = false;
  bool homing_active_ = false;
  bool homing_attained_ = false;
  uint32_t homing_starts_ = 0;
  bool fault_persists_ = false;
  TimePoint last_step_{};
  bool stepped_ = false;
};

}  // namespace velmarin_can_bridge::sim
