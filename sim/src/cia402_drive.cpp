/*
 * Simulates a CiA 402 drive on top of an object dictionary: objects() declares the drive's
 * entries, attach() hooks a validator and observers onto the controlword, mode and target entries,
 * and step() advances the power state machine and the motion for the elapsed time. Controlword
 * writes go through on_controlword, mode writes through on_mode, and target writes either start a
 * position move at once or, with a target read cycle set, are latched and read only when that
 * cycle elapses. After each change publish() writes statusword, mode display, position, velocity
 * and torque back into the dictionary, and next_step() tells the caller when step() must run
 * again. step(), the target getters and the controlword handling read od_ unchecked, so attach()
 * must come before them.
 */
#include "velmarin_sim/cia402_drive.hpp"

#include <algorithm>
#include <cmath>

#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{

namespace
{

constexpr uint16_t kCwSwitchOn = 0x0001;
constexpr uint16_t kCwEnableVoltage = 0x0002;
constexpr uint16_t kCwQuickStop = 0x0004;  // active low
constexpr uint16_t kCwEnableOperation = 0x0008;
constexpr uint16_t kCwNewSetPoint = 0x0010;  // homing: start
constexpr uint16_t kCwRelative = 0x0040;
constexpr uint16_t kCwFaultReset = 0x0080;
constexpr uint16_t kCwHalt = 0x0100;
constexpr uint16_t kErrorCodeOffset = 0xFFFF;  // 0x603F sits just below the controlword

/// Supported modes as the bits of 0x6502 (bit n-1 for mode n).
constexpr uint32_t kSupportedModeBits = 0x01 | 0x04 | 0x08 | 0x20;

// Used by the mode validator, so a write of any other mode is refused with a value-range SDO abort
// before the observer ever sees it.
bool supported_mode(int64_t mode)
{
  return mode == drive_mode::kNone || mode == drive_mode::kProfilePosition ||
         mode == drive_mode::kProfileVelocity || mode == drive_mode::kProfileTorque ||
         mode == drive_mode::kHoming;
}

}  // namespace

// Any value outside the enumeration, such as one produced by a cast, falls through to "?".
const char * to_string(DriveState state)
{
  switch (state) {
    case DriveState::NotReadyToSwitchOn: return "Not ready to switch on";
    case DriveState::SwitchOnDisabled: return "Switch on disabled";
    case DriveState::ReadyToSwitchOn: return "Ready to switch on";
    case DriveState::SwitchedOn: return "Switched on";
    case DriveState::OperationEnabled: return "Operation enabled";
    case DriveState::QuickStopActive: return "Quick stop active";
    case DriveState::FaultReactionActive: return "Fault reaction active";
    case DriveState::Fault: return "Fault";
  }
  return "?";
}

Cia402Drive::Cia402Drive(Options options)
: options_(std::move(options))
{
}

// Gives only the state-identifying bits; statusword() ORs the remote, voltage, target-reached and
// mode-specific flags on top.
uint16_t Cia402Drive::state_pattern(DriveState state)
{
  switch (state) {
    case DriveState::NotReadyToSwitchOn: return 0x0000;
    case DriveState::SwitchOnDisabled: return 0x0040;
    case DriveState::ReadyToSwitchOn: return 0x0021;
    case DriveState::SwitchedOn: return 0x0023;
    case DriveState::OperationEnabled: return 0x0027;
    case DriveState::QuickStopActive: return 0x0007;
    case DriveState::FaultReactionActive: return 0x000F;
    case DriveState::Fault: return 0x0008;
  }
  return 0;
}

// Each entry sits at the drive's base index plus an offset. Quick stop option, profile velocity
// and both homing speeds take their defaults from the options, and supported modes is a read-only
// constant.
ObjectTable Cia402Drive::objects() const
{
  using A = Access;
  using T = DataType;
  const auto at = [this](uint16_t offset) {return index(offset);};
  return {
    ObjectSpec::integer(at(kErrorCodeOffset), 0, T::Unsigned16, A::ReadOnly, 0, "error code"),
    ObjectSpec::integer(at(drive_offset::kControlword), 0, T::Unsigned16, A::ReadWrite, 0,
      "controlword"),
    ObjectSpec::integer(at(drive_offset::kStatusword), 0, T::Unsigned16, A::ReadOnly, 0,
      "statusword"),
    ObjectSpec::integer(at(drive_offset::kQuickStopOption), 0, T::Integer16, A::ReadWrite,
      options_.quick_stop_option, "quick stop option code"),
    ObjectSpec::integer(at(drive_offset::kModesOfOperation), 0, T::Integer8, A::ReadWrite, 0,
      "modes of operation"),
    ObjectSpec::integer(at(drive_offset::kModesDisplay), 0, T::Integer8, A::ReadOnly, 0,
      "modes of operation display"),
    ObjectSpec::integer(at(drive_offset::kPositionActual), 0, T::Integer32, A::ReadOnly, 0,
      "position actual value"),
    ObjectSpec::integer(at(drive_offset::kVelocityActual), 0, T::Integer32, A::ReadOnly, 0,
      "velocity actual value"),
    ObjectSpec::integer(at(drive_offset::kTargetTorque), 0, T::Integer16, A::ReadWrite, 0,
      "target torque"),
    ObjectSpec::integer(at(drive_offset::kTorqueActual), 0, T::Integer16, A::ReadOnly, 0,
      "torque actual value"),
    ObjectSpec::integer(at(drive_offset::kTargetPosition), 0, T::Integer32, A::ReadWrite, 0,
      "target position"),
    ObjectSpec::integer(at(drive_offset::kHomeOffset), 0, T::Integer32, A::ReadWrite, 0,
      "home offset"),
    ObjectSpec::integer(at(drive_offset::kProfileVelocity), 0, T::Unsigned32, A::ReadWrite,
      options_.profile_velocity, "profile velocity"),
    ObjectSpec::integer(at(drive_offset::kProfileAcceleration), 0, T::Unsigned32, A::ReadWrite,
      0, "profile acceleration"),
    ObjectSpec::integer(at(drive_offset::kProfileDeceleration), 0, T::Unsigned32, A::ReadWrite,
      0, "profile deceleration"),
    ObjectSpec::integer(at(drive_offset::kQuickStopDeceleration), 0, T::Unsigned32,
      A::ReadWrite, 0, "quick stop deceleration"),
    ObjectSpec::integer(at(drive_offset::kHomingMethod), 0, T::Integer8, A::ReadWrite, 0,
      "homing method"),
    ObjectSpec::integer(at(drive_offset::kHomingSpeeds), 0, T::Unsigned8, A::Const, 2,
      "highest sub-index"),
    ObjectSpec::integer(at(drive_offset::kHomingSpeeds), 1, T::Unsigned32, A::ReadWrite,
      options_.homing_speed, "speed during search for switch"),
    ObjectSpec::integer(at(drive_offset::kHomingSpeeds), 2, T::Unsigned32, A::ReadWrite,
      options_.homing_speed, "speed during search for zero"),
    ObjectSpec::integer(at(drive_offset::kHomingAcceleration), 0, T::Unsigned32, A::ReadWrite,
      0, "homing acceleration"),
    ObjectSpec::integer(at(drive_offset::kTargetVelocity), 0, T::Integer32, A::ReadWrite, 0,
      "target velocity"),
    ObjectSpec::integer(at(drive_offset::kSupportedModes), 0, T::Unsigned32, A::ReadOnly,
      kSupportedModeBits, "supported drive modes"),
  };
}

// Observers capture this, so the drive must outlive the dictionary's use of them.
void Cia402Drive::attach(ObjectDictionary & od, EmcySink emcy)
{
  od_ = &od;
  emcy_ = std::move(emcy);
  od.add_validator(index(drive_offset::kModesOfOperation),
    [](uint16_t, uint8_t, const std::vector<uint8_t> & data) {
      // An empty payload counts as mode 0, and the byte is read as signed, so 0xFF becomes -1 and
      // is refused.
      const auto mode = static_cast<int8_t>(data.empty() ? 0 : data[0]);
      return supported_mode(mode) ? sdo_abort::kNone : sdo_abort::kValueRange;
    });
  od.add_observer(index(drive_offset::kControlword), [this](uint16_t i, uint8_t s, Origin) {
      on_controlword(static_cast<uint16_t>(od_->get_uint(i, s)));
    });
  od.add_observer(index(drive_offset::kModesOfOperation), [this](uint16_t i, uint8_t s, Origin) {
      on_mode(static_cast<int8_t>(od_->get_int(i, s)));
    });
  // A positive read cycle means targets are latched on write and read later by
  // read_written_targets instead of live from the dictionary.
  const bool cycles = options_.knobs.target_read_cycle.count() > 0;
  // Only with this knob does writing the target position start a move without a new-setpoint edge
  // on the controlword.
  if (options_.knobs.start_on_target_write) {
    od.add_observer(index(drive_offset::kTargetPosition), [this, cycles](uint16_t, uint8_t, Origin) {
        if (cycles) {
          on_target_written(true);
        } else {
          on_target_position();
        }
      });
  }
  // Velocity and torque writes only need watching in cycle mode; otherwise the getters read the
  // dictionary directly.
  if (cycles) {
    for (uint16_t offset : {drive_offset::kTargetVelocity, drive_offset::kTargetTorque}) {
      od.add_observer(index(offset), [this](uint16_t, uint8_t, Origin) {
          on_target_written(false);
        });
    }
  }
}

// The position flag is sticky until the next read, so a later velocity or torque write cannot drop
// a pending position move.
void Cia402Drive::on_target_written(bool position)
{
  target_written_ = true;
  position_written_ = position_written_ || position;
}

// The cycle starts at the first step after a write, not at the write itself. With a 10 ms cycle
// and a step at t=0, next_read_ becomes 10 ms, steps before that return early, and the step at or
// after 10 ms reads the targets.
void Cia402Drive::read_written_targets(TimePoint now)
{
  if (!target_written_) {
    return;
  }
  if (!next_read_) {
    next_read_ = now + options_.knobs.target_read_cycle;
  }
  if (now < *next_read_) {
    return;
  }
  target_written_ = false;  // lets the node send again
  next_read_.reset();
  if (send_process_data_) {
    send_process_data_();  // the cycle's status, from before the target is read
  }
  // Velocity and torque are both snapshotted, whichever of them was written.
  velocity_read_ = static_cast<double>(od_->get_int(index(drive_offset::kTargetVelocity), 0));
  torque_read_ = static_cast<int16_t>(od_->get_int(index(drive_offset::kTargetTorque), 0));
  // The move starts only after the snapshot, and on_target_position reads the target position from
  // the dictionary at this moment.
  if (position_written_) {
    position_written_ = false;
    on_target_position();
  }
}

// In cycle mode this is the last snapshot; otherwise it is the live dictionary value.
double Cia402Drive::velocity_target() const
{
  return options_.knobs.target_read_cycle.count() > 0 ? velocity_read_ :
         static_cast<double>(od_->get_int(index(drive_offset::kTargetVelocity), 0));
}

int16_t Cia402Drive::torque_target() const
{
  return options_.knobs.target_read_cycle.count() > 0 ? torque_read_ :
         static_cast<int16_t>(od_->get_int(index(drive_offset::kTargetTorque), 0));
}

// move_target_ and homing_starts_ keep their values; Claw::reset re-reads the counter instead of
// expecting zero. With stepped_ cleared, the next step uses dt = 0.
void Cia402Drive::reset(TimePoint now)
{
  state_ = DriveState::NotReadyToSwitchOn;
  controlword_ = 0;
  mode_ = drive_mode::kNone;
  position_ = 0;
  velocity_ = 0;
  torque_ = 0;
  moving_ = false;
  // Starting as reached means the statusword shows target reached until a move begins.
  target_reached_ = true;
  setpoint_acknowledged_ = false;
  homing_active_ = false;
  homing_attained_ = false;
  fault_persists_ = false;
  velocity_read_ = 0;
  torque_read_ = 0;
  target_written_ = false;
  position_written_ = false;
  next_read_.reset();
  last_step_ = now;
  stepped_ = false;
  publish();
}

// Pattern plus flags. For example, OperationEnabled in profile velocity mode at rest gives 0x0027
// with remote, voltage enabled, target reached (unless the knob suppresses it) and the
// mode-specific bit.
uint16_t Cia402Drive::statusword() const
{
  uint16_t word = state_pattern(state_) | statusword::kRemote;
  const bool powered = state_ == DriveState::ReadyToSwitchOn ||
    state_ == DriveState::SwitchedOn || state_ == DriveState::OperationEnabled ||
    state_ == DriveState::QuickStopActive;
  if (powered) {
    word |= statusword::kVoltageEnabled;
  }
  if (target_reached_ && !options_.knobs.never_target_reached) {
    word |= statusword::kTargetReached;
  }
  bool mode_bit = false;
  switch (mode_) {
    // The mode-specific bit means setpoint acknowledged in position mode, zero speed in velocity
    // mode and homing attained in homing mode; in any other mode it stays clear.
    case drive_mode::kProfilePosition: mode_bit = setpoint_acknowledged_; break;
    case drive_mode::kProfileVelocity: mode_bit = velocity_ == 0.0; break;
    case drive_mode::kHoming: mode_bit = homing_attained_; break;
    default: break;
  }
  if (mode_bit) {
    word |= statusword::kOperationModeSpecific;
  }
  return word;
}

// Quick stop keeps the current motion state here, and step() zeroes it in that state. enter does
// not publish, so each caller publishes itself.
void Cia402Drive::enter(DriveState state)
{
  if (state != DriveState::OperationEnabled && state != DriveState::QuickStopActive) {
    stop_motion();
  }
  state_ = state;
}

void Cia402Drive::stop_motion()
{
  velocity_ = 0;
  moving_ = false;
  homing_active_ = false;
}

// Edges compare against the previous controlword. Commands are decoded in priority order: disable
// voltage, quick stop, shutdown, switch on or disable operation, enable operation. For example,
// from SwitchOnDisabled, 0x0006 gives ReadyToSwitchOn, then 0x0007 gives SwitchedOn, then 0x000F
// gives OperationEnabled; 0x000F sent straight from SwitchOnDisabled changes nothing.
void Cia402Drive::on_controlword(uint16_t cw)
{
  const uint16_t previous = controlword_;
  controlword_ = cw;
  const bool fault_reset_edge = (cw & kCwFaultReset) && !(previous & kCwFaultReset);
  const bool setpoint_edge = (cw & kCwNewSetPoint) && !(previous & kCwNewSetPoint);
  const bool setpoint_fall = !(cw & kCwNewSetPoint) && (previous & kCwNewSetPoint);

  switch (state_) {
    case DriveState::Fault:
      // Only a rising edge of fault reset leaves Fault, and only when the fault is not persistent.
      // The error code is cleared, and an EMCY with code 0 reports the reset.
      if (fault_reset_edge && !fault_persists_) {
        od_->set_int(index(kErrorCodeOffset), 0, 0);
        enter(DriveState::SwitchOnDisabled);
        if (emcy_) {
          emcy_(0, {});
        }
      }
      break;
    case DriveState::NotReadyToSwitchOn:
    case DriveState::FaultReactionActive:
      break;
    default: {
      const bool voltage = cw & kCwEnableVoltage;
      const bool quick_stop = !(cw & kCwQuickStop);
      const bool switch_on = cw & kCwSwitchOn;
      const bool enable = cw & kCwEnableOperation;
      if (!voltage) {  // disable voltage
        enter(DriveState::SwitchOnDisabled);
      } else if (quick_stop) {
        if (state_ == DriveState::OperationEnabled) {
          enter(DriveState::QuickStopActive);
        } else if (state_ != DriveState::QuickStopActive) {
          enter(DriveState::SwitchOnDisabled);
        }
      } else if (!switch_on) {  // shutdown
        // Shutdown is ignored during quick stop.
        if (state_ != DriveState::QuickStopActive) {
          enter(DriveState::ReadyToSwitchOn);
        }
      } else if (!enable) {  // switch on / disable operation
        // From SwitchedOn this command leaves the state unchanged.
        if (state_ == DriveState::ReadyToSwitchOn || state_ == DriveState::OperationEnabled) {
          enter(DriveState::SwitchedOn);
        }
      } else {  // enable operation
        // The option is read at the time of the write. Leaving quick stop for OperationEnabled is
        // allowed only for options 5 to 8, which keep the drive in QuickStopActive.
        const auto option = od_->get_int(index(drive_offset::kQuickStopOption), 0);
        if (state_ == DriveState::ReadyToSwitchOn || state_ == DriveState::SwitchedOn ||
          (state_ == DriveState::QuickStopActive && option >= 5 && option <= 8))
        {
          enter(DriveState::OperationEnabled);
        }
      }
      break;
    }
  }

  // Runs after the transition, so one write that both enables operation and raises new setpoint
  // starts the move.
  if (state_ == DriveState::OperationEnabled) {
    if (mode_ == drive_mode::kProfilePosition && setpoint_edge) {
      const double target = static_cast<double>(
        od_->get_int(index(drive_offset::kTargetPosition), 0));
      // A relative move adds to the last move target, not to the actual position: a move target of
      // 1000 plus a target of 500 gives 1500.
      move_target_ = (cw & kCwRelative) ? move_target_ + target : target;
      moving_ = true;
      target_reached_ = false;
      setpoint_acknowledged_ = true;
    } else if (mode_ == drive_mode::kHoming && setpoint_edge) {
      homing_active_ = true;
      homing_attained_ = false;
      target_reached_ = false;
      ++homing_starts_;
    } else if (mode_ == drive_mode::kHoming && setpoint_fall && homing_active_) {
      homing_active_ = false;  // homing interrupted
      target_reached_ = true;
    }
  }
  // The acknowledge drops whenever the new-setpoint bit is clear, in any state.
  if (!(cw & kCwNewSetPoint)) {
    setpoint_acknowledged_ = false;
  }
  publish();
}

// Writing the current mode again does nothing. A real change stops motion and sets the move target
// to the present position, so a relative move afterwards starts from there.
void Cia402Drive::on_mode(int8_t mode)
{
  if (mode == mode_) {
    return;
  }
  mode_ = mode;
  stop_motion();
  target_reached_ = true;
  homing_attained_ = false;
  setpoint_acknowledged_ = false;
  move_target_ = position_;
  publish();
}

// Starts the move without setting setpoint acknowledge; outside OperationEnabled in position mode
// the write is ignored.
void Cia402Drive::on_target_position()
{
  if (state_ != DriveState::OperationEnabled || mode_ != drive_mode::kProfilePosition) {
    return;
  }
  move_target_ = static_cast<double>(od_->get_int(index(drive_offset::kTargetPosition), 0));
  moving_ = true;
  target_reached_ = false;
  publish();
}

// The persistence flag is updated even when already faulted, so a second call can make an existing
// fault clearable or persistent. The drive passes through FaultReactionActive and reaches Fault on
// the next step.
void Cia402Drive::inject_fault(uint16_t error_code, bool persistent)
{
  fault_persists_ = persistent;
  if (state_ == DriveState::Fault || state_ == DriveState::FaultReactionActive) {
    return;
  }
  enter(DriveState::FaultReactionActive);
  od_->set_int(index(kErrorCodeOffset), 0, error_code);
  if (emcy_) {
    emcy_(error_code, {});
  }
  publish();
}

void Cia402Drive::move_towards(double target, double speed, double dt)
{
  const double remaining = target - position_;
  const double step = speed > 0 ? speed * dt : std::abs(remaining);
  if (std::abs(remaining) <= step) {
    position_ = target;
    velocity_ = 0;
  } else {
    position_ += remaining > 0 ? step : -step;
    velocity_ = remaining > 0 ? speed : -speed;
  }
}

// The first step after reset uses dt = 0. Targets are read before the state switch, so motion in
// this step already uses freshly read targets.
void Cia402Drive::step(TimePoint now, bool held)
{
  const double dt = stepped_ ?
    std::chrono::duration<double>(now - last_step_).count() : 0.0;
  last_step_ = now;
  stepped_ = true;
  read_written_targets(now);

  switch (state_) {
    // NotReadyToSwitchOn lasts exactly one step.
    case DriveState::NotReadyToSwitchOn:
      enter(DriveState::SwitchOnDisabled);
      break;
    case DriveState::FaultReactionActive:
      enter(DriveState::Fault);
      break;
    case DriveState::QuickStopActive: {
      velocity_ = 0;
      moving_ = false;
      homing_active_ = false;
      target_reached_ = true;
      // Options outside 5 to 8 leave quick stop for SwitchOnDisabled after one step; options 5 to
      // 8 stay until the controlword enables operation again.
      const auto option = od_->get_int(index(drive_offset::kQuickStopOption), 0);
      if (option < 5 || option > 8) {
        enter(DriveState::SwitchOnDisabled);
      }
      break;
    }
    case DriveState::OperationEnabled:
      // Halt or an external hold zeroes only velocity; moving_ and homing_active_ survive, so the
      // motion resumes once released.
      if (held || (controlword_ & kCwHalt)) {
        velocity_ = 0;
        break;
      }
      if (mode_ == drive_mode::kProfilePosition && moving_) {
        move_towards(move_target_,
          static_cast<double>(od_->get_uint(index(drive_offset::kProfileVelocity), 0)), dt);
        if (position_ == move_target_) {
          moving_ = false;
          target_reached_ = true;
        }
      } else if (mode_ == drive_mode::kProfileVelocity) {
        const double target = velocity_target();
        const double accel =
          static_cast<double>(od_->get_uint(index(drive_offset::kProfileAcceleration), 0));
        const double delta = target - velocity_;
        const double change = accel > 0 ? accel * dt : std::abs(delta);
        velocity_ = std::abs(delta) <= change ? target : velocity_ + (delta > 0 ? change : -change);
        position_ += velocity_ * dt;
        target_reached_ = velocity_ == target;
      } else if (mode_ == drive_mode::kProfileTorque) {
        torque_ = torque_target();
        target_reached_ = true;
      } else if (mode_ == drive_mode::kHoming && homing_active_) {
        const double home = static_cast<double>(od_->get_int(index(drive_offset::kHomeOffset), 0));
        move_towards(home,
          static_cast<double>(od_->get_uint(index(drive_offset::kHomingSpeeds), 1)), dt);
        if (position_ == home) {
          homing_active_ = false;
          homing_attained_ = true;
          target_reached_ = true;
        }
      }
      break;
    default:
      velocity_ = 0;
      break;
  }
  publish();
}

// If a target was written but the read timer is not yet armed, this returns now so a step can arm
// it.
std::optional<TimePoint> Cia402Drive::next_step(TimePoint now) const
{
  const std::optional<TimePoint> motion = next_motion_step(now);
  if (!target_written_) {
    return motion;
  }
  const TimePoint read = next_read_ ? *next_read_ : now;
  return motion ? std::min(*motion, read) : read;
}

std::optional<TimePoint> Cia402Drive::next_motion_step(TimePoint now) const
{
  // Transient states need a step at once to move on; the disabled states need none.
  switch (state_) {
    case DriveState::NotReadyToSwitchOn:
    case DriveState::FaultReactionActive:
    case DriveState::QuickStopActive:
      return now;
    case DriveState::OperationEnabled:
      break;
    default:
      return std::nullopt;
  }
  bool active = velocity_ != 0.0;
  switch (mode_) {
    case drive_mode::kProfilePosition: active = active || moving_; break;
    case drive_mode::kProfileVelocity:
      active = active || velocity_target() != 0.0;
      break;
    case drive_mode::kProfileTorque:
      // Torque mode stays active until torque_ has taken up the current target.
      active = active || torque_target() != torque_;
      break;
    case drive_mode::kHoming: active = active || homing_active_; break;
    default: break;
  }
  return active ? std::optional<TimePoint>(now) : std::nullopt;
}

// Does nothing before attach. Position and velocity are rounded to the nearest integer, halves
// away from zero, so 20.5 is published as 21.
void Cia402Drive::publish()
{
  if (od_ == nullptr) {
    return;
  }
  od_->set_int(index(drive_offset::kStatusword), 0, statusword());
  od_->set_int(index(drive_offset::kModesDisplay), 0, mode_);
  od_->set_int(index(drive_offset::kPositionActual), 0, std::llround(position_));
  od_->set_int(index(drive_offset::kVelocityActual), 0, std::llround(velocity_));
  od_->set_int(index(drive_offset::kTorqueActual), 0, torque_);
}

}  // namespace velmarin_can_bridge::sim
