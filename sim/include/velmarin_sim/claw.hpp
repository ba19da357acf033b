// Gripper claw of a simulated board: a record at `record_index` on top of a CiA 402
// drive.
//
// Record: sub 1 action state (UNSIGNED8, ro: 0 idle, 1 extending, 2 retracting,
// 3 extend succeeded, 4 retract succeeded, 5 failed, 6 aborted), sub 2 position
// state (UNSIGNED8, ro: 0 not reached, 1 home, 2 extended), sub 9 extend command
// (UNSIGNED8, rw: writing 1 starts an extension).
// An extension needs the drive in Operation enabled (it fails otherwise) and takes
// `travel_time`; a drive leaving Operation enabled meanwhile aborts it. Homing the
// drive (mode 6, controlword bit 4) drives the claw home and ends when the drive
// reports homing attained, also when the drive is already home and the run ends
// within the step that starts it. A finished move keeps its success state until
// the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "velmarin_sim/cia402_drive.hpp"
#include "velmarin_sim/device_model.hpp"

namespace velmarin_can_bridge::sim
{

namespace claw_state
{
constexpr uint8_t kIdle = 0;
constexpr uint8_t kExtending = 1;
constexpr uint8_t kHoming = 2;
constexpr uint8_t kExtended = 3;
constexpr uint8_t kHomed = 4;
constexpr uint8_t kFailed = 5;
constexpr uint8_t kAborted = 6;
constexpr uint8_t kPositionUnknown = 0;
constexpr uint8_t kPositionHome = 1;
constexpr uint8_t kPositionExtended = 2;
}  // namespace claw_state

class Claw : public DeviceModel
{
public:
  struct Options
  {
    std::string name = "claw";
    uint16_t record_index = 0;
    std::chrono::milliseconds travel_time{100};
  };

  Claw(Options options, std::shared_ptr<Cia402Drive> drive);

  const std::string & name() const override { return options_.name; }
  ObjectTable objects() const override;
  void attach(ObjectDictionary & od, EmcySink emcy) override;
  void reset(TimePoint now) override;
  void step(TimePoint now, bool held) override;
  /// Now while an extension or homing is under way.
  std::optional<TimePoint> next_step(TimePoint now) const override;

private:
  void set_states(uint8_t action, uint8_t position);

  Options options_;
  std::shared_ptr<Cia402Drive> drive_;
  ObjectDictionary * od_ = nullptr;
  uint8_t action_ = claw_state::kIdle;
  uint8_t position_ = claw_state::kPositionUnknown;
  bool extend_requested_ = false;
  uint32_t homing_starts_seen_ = 0;
  TimePoint extend_done_{};
};

}  // namespace velmarin_can_bridge::sim
