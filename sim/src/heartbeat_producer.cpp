/*
 * Builds this node's heartbeat frame, which carries the NMT state, and the boot-up frame, which
 * carries a zero byte; a period of zero or less suppresses both periodic and immediate heartbeats.
 */
#include "velmarin_sim/heartbeat_producer.hpp"

namespace velmarin_can_bridge::sim
{

void HeartbeatProducer::set_period(std::chrono::milliseconds period, TimePoint now)
{
  period_ = period;
  restart(now);
}

std::optional<Frame> HeartbeatProducer::poll(NmtState state, TimePoint now)
{
  if (period_.count() <= 0 || now < next_due_) {
    return std::nullopt;
  }
  // Catch up without bursts when the caller was late by several periods.
  next_due_ += period_;
  // E.g. with a 100 ms period due at 1000 and polled at 1350, next_due_ becomes 1100, which is
  // still past, so it is reset to 1450 and only one frame is sent.
  if (next_due_ <= now) {
    next_due_ = now + period_;
  }
  return heartbeat(state);
}

std::optional<Frame> HeartbeatProducer::send_now(NmtState state, TimePoint now)
{
  if (period_.count() <= 0) {
    return std::nullopt;
  }
  restart(now);
  return heartbeat(state);
}

Frame HeartbeatProducer::heartbeat(NmtState state) const
{
  return Frame(cob::kHeartbeat + node_id_, {static_cast<uint8_t>(state)});
}

Frame HeartbeatProducer::boot_up() const
{
  return Frame(cob::kHeartbeat + node_id_, {0x00});
}

}  // namespace velmarin_can_bridge::sim
