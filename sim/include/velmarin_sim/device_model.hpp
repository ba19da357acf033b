// Interface of an application model that lives on a simulated slave (a CiA 402
// drive, a claw...): it owns some objects of the node's dictionary, reacts to
// their writes through validators and observers, and advances in time steps.
// All calls are made with the node's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "velmarin_sim/emcy_producer.hpp"
#include "velmarin_sim/frame.hpp"
#include "velmarin_sim/object_dictionary.hpp"

namespace velmarin_can_bridge::sim
{

/// Raises an EMCY on the model's node.
using EmcySink = std::function<void(uint16_t code, const ManufacturerBytes & mef)>;
/// Sends the node's TPDOs now, with what its dictionary holds.
using ProcessDataSender = std::function<void()>;

class DeviceModel
{
public:
  virtual ~DeviceModel() = default;

  virtual const std::string & name() const = 0;
  /// Objects the model needs in the dictionary, with their power-on values.
  virtual ObjectTable objects() const = 0;
  /// Binds the model to its node's dictionary (once, after the objects exist).
  virtual void attach(ObjectDictionary & od, EmcySink emcy) = 0;
  /// Hands the model its node's TPDOs, for a model that sends its process
  /// data at a point of its own cycle (once, after attach). Ignored by default.
  virtual void bind_process_data(ProcessDataSender send) { (void)send; }
  /// True while the model's process data wait for its next cycle: the node
  /// sends no event-driven TPDO meanwhile (the model's cycle sends them).
  virtual bool holds_process_data() const { return false; }
  /// Power-on or reset node: the dictionary already holds its defaults again.
  virtual void reset(TimePoint now) = 0;
  /// Advances the model to `now`; `held` while the node is in emergency stop.
  virtual void step(TimePoint now, bool held) = 0;
  /// When the model next needs a step: `now` while it changes with time (it
  /// is stepped again soon), a later time for a step at that time, nothing
  /// while it rests (frames and writes that wake it are followed by a step).
  virtual std::optional<TimePoint> next_step(TimePoint now) const { return now; }
};

}  // namespace velmarin_can_bridge::sim
