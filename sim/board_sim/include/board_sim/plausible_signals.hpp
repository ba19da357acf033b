#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <velmarin_sim/device_model.hpp>
#include <velmarin_sim/pdo_mapping.hpp>

namespace velmarin_can_bridge::board_sim {

/// A value a board sends in its TPDOs, named as in the board file.
struct Signal {
  sim::MappedObject object;
  std::string field_name;
};

/// The value a simulated board reports for `field_name` at `seconds` after
/// power-on: slow waves around typical values for voltages, currents, charge,
/// temperatures, levels and positions, the idle level for inputs (the power
/// board's di_ch1 with its active-low emergency input and the power button
/// released), 0 for everything else. Clipped to `bits`.
std::int64_t plausible_value(const std::string& field_name, unsigned bits, double seconds);

/// Keeps the board's TPDO values moving as plausible_value says; values that
/// stay constant are left alone (give them as power-on values), so a test or
/// a fault knob may set them without being overwritten. A moving value that
/// something else has written stays as written until the next reset.
class PlausibleSignals : public sim::DeviceModel {
 public:
  explicit PlausibleSignals(std::vector<Signal> signals,
                            std::chrono::milliseconds period = std::chrono::milliseconds(100));

  const std::string& name() const override { return name_; }
  sim::ObjectTable objects() const override;
  void attach(sim::ObjectDictionary& od, sim::EmcySink emcy) override;
  void reset(sim::TimePoint now) override;
  void step(sim::TimePoint now, bool held) override;

  /// Whether the field's value changes over time.
  static bool varies(const std::string& field_name);

 private:
  std::string name_ = "signals";
  std::vector<Signal> signals_;
  std::chrono::milliseconds period_;
  sim::ObjectDictionary* od_ = nullptr;
  sim::TimePoint start_{};
  sim::TimePoint next_{};
  std::vector<std::optional<std::int64_t>> written_;  ///< last value set, per signal
  std::vector<bool> pinned_;                          ///< written by someone else
};

}  // namespace velmarin_can_bridge::board_sim
