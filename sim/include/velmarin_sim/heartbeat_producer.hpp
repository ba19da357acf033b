// Heartbeat producer and boot-up message of a simulated slave (CiA 301).
//
// The producer time is object 0x1017 (UNSIGNED16, milliseconds; 0 disables). The
// heartbeat is COB-ID 0x700+id with one byte, the NMT state (0x06 while held in
// emergency stop); the boot-up message is the same COB-ID with the byte 0x00.
// A change of the producer time restarts the period; the owner also sends a
// heartbeat at once on every NMT state change, so a master sees the change
// without waiting for a full period.
//
// Not thread-safe: the owning SlaveNode serialises all access.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "velmarin_sim/frame.hpp"
#include "velmarin_sim/nmt_slave.hpp"

namespace velmarin_can_bridge::sim
{

class HeartbeatProducer
{
public:
  explicit HeartbeatProducer(uint8_t node_id) : node_id_(node_id) {}

  /// Sets the producer time; the next heartbeat is due one period after `now`.
  void set_period(std::chrono::milliseconds period, TimePoint now);
  std::chrono::milliseconds period() const { return period_; }
  /// Restarts the period at `now` (after a boot-up or an immediate heartbeat).
  void restart(TimePoint now) { next_due_ = now + period_; }

  /// The heartbeat when one is due at `now`; the next one is scheduled.
  std::optional<Frame> poll(NmtState state, TimePoint now);
  /// When poll() next has a heartbeat; nothing while the producer is off.
  std::optional<TimePoint> next_due() const
  {
    return period_.count() > 0 ? std::optional<TimePoint>(next_due_) : std::nullopt;
  }
  /// The heartbeat of `state`, sent now when the producer is enabled.
  std::optional<Frame> send_now(NmtState state, TimePoint now);

  Frame heartbeat(NmtState state) const;
  Frame boot_up() const;

private:
  uint8_t node_id_;
  std::chrono::milliseconds period_{0};
  TimePoint next_due_{};
};

}  // namespace velmarin_can_bridge::sim
