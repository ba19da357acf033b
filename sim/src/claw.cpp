/*
 * Simulates a claw exposed as one record of sub-entries. A non-application write of 1 to the
 * extend command queues an extension, which step() completes after travel_time while the shared
 * drive stays enabled. step() also watches the drive's homing start counter to report homing and
 * its outcome. Action and position states are cached and mirrored into the record by set_states.
 */
#include "velmarin_sim/claw.hpp"

namespace velmarin_can_bridge::sim
{

namespace
{
constexpr uint8_t kActionSub = 1;
constexpr uint8_t kPositionSub = 2;
constexpr uint8_t kExtendSub = 9;
}  // namespace

Claw::Claw(Options options, std::shared_ptr<Cia402Drive> drive)
: options_(std::move(options)), drive_(std::move(drive))
{
}

ObjectTable Claw::objects() const
{
  using A = Access;
  using T = DataType;
  const uint16_t i = options_.record_index;
  return {
    ObjectSpec::integer(i, 0, T::Unsigned8, A::Const, kExtendSub, "highest sub-index"),
    ObjectSpec::integer(i, kActionSub, T::Unsigned8, A::ReadOnly, 0, "action state"),
    ObjectSpec::integer(i, kPositionSub, T::Unsigned8, A::ReadOnly, 0, "position state"),
    ObjectSpec::integer(i, kExtendSub, T::Unsigned8, A::ReadWrite, 0, "extend command"),
  };
}

void Claw::attach(ObjectDictionary & od, EmcySink)
{
  od_ = &od;
  od.add_observer(options_.record_index, [this](uint16_t index, uint8_t sub, Origin origin) {
      // Writes made with Origin::Application are ignored, and only the value 1 requests an
      // extension.
      if (sub == kExtendSub && origin != Origin::Application && od_->get_uint(index, sub) == 1) {
        extend_requested_ = true;
      }
    });
}

void Claw::reset(TimePoint)
{
  extend_requested_ = false;
  // Sets a baseline so a homing start counted before the reset is not reported as new.
  homing_starts_seen_ = drive_->homing_starts();
  set_states(claw_state::kIdle, claw_state::kPositionUnknown);
}

void Claw::step(TimePoint now, bool held)
{
  const bool enabled = drive_->state() == DriveState::OperationEnabled;
  if (extend_requested_) {
    extend_requested_ = false;
    // A request made while the drive is not enabled or is held fails at once and leaves the
    // position state as it was.
    if (enabled && !held) {
      extend_done_ = now + options_.travel_time;
      set_states(claw_state::kExtending, position_);
    } else {
      set_states(claw_state::kFailed, position_);
    }
  }
  // Losing the enabled state aborts the extension. A hold only delays completion; the deadline
  // itself is not moved.
  if (action_ == claw_state::kExtending) {
    if (!enabled) {
      set_states(claw_state::kAborted, claw_state::kPositionUnknown);
    } else if (!held && now >= extend_done_) {
      set_states(claw_state::kExtended, claw_state::kPositionExtended);
    }
  }
  // A new homing start overrides any extension in progress.
  if (drive_->homing_starts() != homing_starts_seen_) {
    homing_starts_seen_ = drive_->homing_starts();
    set_states(claw_state::kHoming, claw_state::kPositionUnknown);
  }
  if (action_ == claw_state::kHoming && !drive_->homing_active()) {
    // Once the drive stops homing, its mode-specific statusword bit tells an attained home apart
    // from an interrupted one.
    const bool attained = (drive_->statusword() & statusword::kOperationModeSpecific) != 0;
    set_states(attained ? claw_state::kHomed : claw_state::kFailed,
      attained ? claw_state::kPositionHome : claw_state::kPositionUnknown);
  }
}

std::optional<TimePoint> Claw::next_step(TimePoint now) const
{
  const bool active = extend_requested_ || action_ == claw_state::kExtending ||
    action_ == claw_state::kHoming || drive_->homing_starts() != homing_starts_seen_;
  return active ? std::optional<TimePoint>(now) : std::nullopt;
}

void Claw::set_states(uint8_t action, uint8_t position)
{
  action_ = action;
  position_ = position;
  if (od_ != nullptr) {
    od_->set(options_.record_index, kActionSub, {action});
    od_->set(options_.record_index, kPositionSub, {position});
  }
}

}  // namespace velmarin_can_bridge::sim
