#include "velmarin_sim/heartbeat_consumer.hpp"

#include <algorithm>

namespace velmarin_can_bridge::sim
{

void HeartbeatConsumer::on_heartbeat(const Frame & frame, TimePoint now)
{
  const uint32_t producer = frame.id - cob::kHeartbeat;
  if (frame.rtr || frame.len != 1 || producer == 0 || producer > 127) {
    return;
  }
  watches_[producer].armed = true;
  watches_[producer].last = now;
}

std::vector<uint8_t> HeartbeatConsumer::poll(TimePoint now)
{
  std::vector<uint8_t> lost;
  for (uint8_t sub = 1; sub <= kHeartbeatConsumerEntries; ++sub) {
    if (!od_.contains(kHeartbeatConsumerIndex, sub)) {
      continue;
    }
    const auto entry = static_cast<uint32_t>(od_.get_uint(kHeartbeatConsumerIndex, sub));
    const auto producer = static_cast<uint8_t>((entry >> 16) & 0x7F);
    const std::chrono::milliseconds time(entry & 0xFFFF);
    if (producer == 0 || time.count() == 0) {
      continue;
    }
    Watch & watch = watches_[producer];
    if (watch.armed && now - watch.last > time) {
      watch.armed = false;
      lost.push_back(producer);
    }
  }
  return lost;
}

std::optional<TimePoint> HeartbeatConsumer::next_deadline() const
{
  std::optional<TimePoint> next;
  for (uint8_t sub = 1; sub <= kHeartbeatConsumerEntries; ++sub) {
    if (!od_.contains(kHeartbeatConsumerIndex, sub)) {
      continue;
    }
    const auto entry = static_cast<uint32_t>(od_.get_uint(kHeartbeatConsumerIndex, sub));
    const auto producer = static_cast<uint8_t>((entry >> 16) & 0x7F);
    const std::chrono::milliseconds time(entry & 0xFFFF);
    if (producer == 0 || time.count() == 0 || !watches_[producer].armed) {
      continue;
    }
    const TimePoint due = watches_[producer].last + time + std::chrono::nanoseconds(1);
    next = next ? std::min(*next, due) : due;
  }
  return next;
}

void HeartbeatConsumer::reset()
{
  watches_ = {};
}

}  // namespace velmarin_can_bridge::sim
