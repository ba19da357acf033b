// Heartbeat consumer of a simulated slave (CiA 301, object 0x1016): watches the
// heartbeats of other nodes (typically the master) and reports their loss.
//
// 0x1016 sub 1..n: (producer node id << 16) | consumer time in ms; an entry with
// node id 0 or time 0 is unused. Supervision of a producer starts with its first
// heartbeat; a producer silent for longer than its time is reported once, and
// supervised again from its next heartbeat. The owner decides the reaction (EMCY,
// emergency stop hold).
//
// Not thread-safe: the owning SlaveNode serialises all access.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <vector>

#include "velmarin_sim/frame.hpp"
#include "velmarin_sim/object_dictionary.hpp"

namespace velmarin_can_bridge::sim
{

constexpr uint16_t kHeartbeatConsumerIndex = 0x1016;
constexpr uint8_t kHeartbeatConsumerEntries = 4;

class HeartbeatConsumer
{
public:
  explicit HeartbeatConsumer(const ObjectDictionary & od) : od_(od) {}

  /// A heartbeat or boot-up frame (0x701..0x77F) was received.
  void on_heartbeat(const Frame & frame, TimePoint now);
  /// Producers whose heartbeat is overdue at `now`, each reported once per loss.
  std::vector<uint8_t> poll(TimePoint now);
  /// When poll() next could report a loss; nothing while no watch is armed.
  std::optional<TimePoint> next_deadline() const;
  /// Forgets every producer (reset communication).
  void reset();

private:
  struct Watch
  {
    bool armed = false;
    TimePoint last{};
  };

  std::array<Watch, 128> watches_{};
  const ObjectDictionary & od_;
};

}  // namespace velmarin_can_bridge::sim
