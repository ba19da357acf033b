/*
 * Tracks heartbeat deadlines per node. configure sets a node's period, where 0 or less disables
 * it, and on_heartbeat pushes the deadline one period past the frame's time. on_timeout reports an
 * expiry once, and the next heartbeat is then reported as resolving it. suspend and reset clear
 * pending deadlines but keep the configured periods.
 */
#include <lely/co/heartbeat_consumer.hpp>

namespace lely {
namespace co {

void HeartbeatConsumer::configure(uint8_t id,
                                  std::chrono::milliseconds time) noexcept {
  if (!valid(id)) return;
  Entry& e = entries_[id];
  e.time = time;
  e.deadline.reset();
  e.expired = false;
  e.state.reset();
}

std::chrono::milliseconds HeartbeatConsumer::time(uint8_t id) const noexcept {
  return valid(id) ? entries_[id].time : std::chrono::milliseconds(0);
}

bool HeartbeatConsumer::on_heartbeat(uint8_t id, Time now) noexcept {
  if (!valid(id)) return false;
  Entry& e = entries_[id];
  // Unmonitored or suspended nodes get no deadline, so on_timeout never fires for them.
  if (e.time.count() <= 0 || e.suspended) return false;
  e.deadline = now + e.time;
  const bool resolved = e.expired;
  e.expired = false;
  return resolved;
}

bool HeartbeatConsumer::on_state(uint8_t id, uint8_t state) noexcept {
  if (!valid(id)) return false;
  Entry& e = entries_[id];
  // State is recorded even when unmonitored, but a change is reported only for monitored nodes.
  const bool changed = e.time.count() > 0 && e.state != state;
  e.state = state;
  return changed;
}

bool HeartbeatConsumer::on_timeout(uint8_t id, Time now) noexcept {
  if (!valid(id)) return false;
  Entry& e = entries_[id];
  if (!e.deadline || now < *e.deadline) return false;
  // Clearing the deadline means one missed heartbeat is reported only once.
  e.deadline.reset();
  if (e.suspended || e.expired) return false;
  e.expired = true;
  return true;
}

std::optional<HeartbeatConsumer::Time> HeartbeatConsumer::deadline(
    uint8_t id) const noexcept {
  return valid(id) ? entries_[id].deadline : std::nullopt;
}

void HeartbeatConsumer::suspend(uint8_t id, bool suspended) noexcept {
  if (!valid(id)) return;
  Entry& e = entries_[id];
  e.suspended = suspended;
  e.deadline.reset();
  e.expired = false;
}

void HeartbeatConsumer::reset() noexcept {
  for (auto& e : entries_) {
    e.deadline.reset();
    e.expired = false;
    e.suspended = false;
  }
}

}  // namespace co
}  // namespace lely
