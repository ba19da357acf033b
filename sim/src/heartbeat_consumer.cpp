/*
 * Watches heartbeat frames from other nodes and reports producers whose heartbeats stop arriving.
 * Which producers are watched, and their timeouts, come from the consumer entries in the object
 * dictionary and are read afresh on each call, while the armed flag and last-seen time per
 * producer live in watches_. on_heartbeat arms a producer, poll disarms and reports it once its
 * timeout has passed, and next_deadline tells the caller when polling next matters.
 */
#include "velmarin_sim/heartbeat_consumer.hpp"

#include <algorithm>

namespace velmarin_can_bridge::sim
{
namespace
{

struct WatchedProducer
{
  uint8_t producer;
  std::chrono::milliseconds time;
};

/// What consumer entry `sub` watches, if it exists and watches a producer.
std::optional<WatchedProducer> watched_producer(const ObjectDictionary & od, uint8_t sub)
{
  if (!od.contains(kHeartbeatConsumerIndex, sub)) {
    return std::nullopt;
  }
  const auto entry = static_cast<uint32_t>(od.get_uint(kHeartbeatConsumerIndex, sub));
  // Bits 16 to 22 hold the producer node and the low 16 bits the timeout in ms; e.g. 0x00050064
  // watches node 5 with a 100 ms timeout.
  const auto producer = static_cast<uint8_t>((entry >> 16) & 0x7F);
  const std::chrono::milliseconds time(entry & 0xFFFF);
  // A zero node or a zero time marks the entry as unused.
  if (producer == 0 || time.count() == 0) {
    return std::nullopt;
  }
  return WatchedProducer{producer, time};
}

}  // namespace

void HeartbeatConsumer::on_heartbeat(const Frame & frame, TimePoint now)
{
  const uint32_t producer = frame.id - cob::kHeartbeat;
  // The subtraction is unsigned, so an identifier below the heartbeat base wraps to a large value
  // and is rejected along with node 0 and nodes above 127.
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
    const std::optional<WatchedProducer> watched = watched_producer(od_, sub);
    if (!watched) {
      continue;
    }
    Watch & watch = watches_[watched->producer];
    // The comparison is strict, so a heartbeat exactly one timeout old is still in time; disarming
    // means each loss is reported once until the next heartbeat re-arms the producer.
    if (watch.armed && now - watch.last > watched->time) {
      watch.armed = false;
      lost.push_back(watched->producer);
    }
  }
  return lost;
}

std::optional<TimePoint> HeartbeatConsumer::next_deadline() const
{
  std::optional<TimePoint> next;
  for (uint8_t sub = 1; sub <= kHeartbeatConsumerEntries; ++sub) {
    const std::optional<WatchedProducer> watched = watched_producer(od_, sub);
    if (!watched || !watches_[watched->producer].armed) {
      continue;
    }
    // One nanosecond past the timeout, so that polling at this time passes poll's strict
    // comparison and reports the loss.
    const TimePoint due =
      watches_[watched->producer].last + watched->time + std::chrono::nanoseconds(1);
    next = next ? std::min(*next, due) : due;
  }
  return next;
}

void HeartbeatConsumer::reset()
{
  watches_ = {};
}

}  // namespace velmarin_can_bridge::sim
