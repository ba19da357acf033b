#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <velmarin_sim/device_model.hpp>

namespace velmarin_can_bridge::board_sim {

/// Outputs a board applies and reports back: every write of a commanded
/// object (from an RPDO, SDO or the board itself) is copied to its read-back
/// object.
class AppliedOutputs : public sim::DeviceModel {
 public:
  struct Link {
    std::uint16_t command_index = 0;
    std::uint8_t command_sub = 0;
    std::uint16_t applied_index = 0;
    std::uint8_t applied_sub = 0;
  };

  explicit AppliedOutputs(std::vector<Link> links) : links_(std::move(links)) {}

  const std::string& name() const override { return name_; }
  sim::ObjectTable objects() const override { return {}; }
  void attach(sim::ObjectDictionary& od, sim::EmcySink emcy) override;
  void reset(sim::TimePoint /*now*/) override {}
  void step(sim::TimePoint /*now*/, bool /*held*/) override {}

 private:
  std::string name_ = "applied outputs";
  std::vector<Link> links_;
};

}  // namespace velmarin_can_bridge::board_sim
