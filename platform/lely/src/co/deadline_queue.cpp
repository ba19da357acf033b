/*
 * Keeps at most one deadline per key, indexed both by key and by (time, key). This lets a key's
 * deadline be replaced or removed by key, while the earliest ones are taken in time order. set()
 * without a time removes the key; take_due() removes and returns every key that is due.
 */
#include <lely/co/deadline_queue.hpp>

namespace lely {
namespace co {

void DeadlineQueue::set(uint32_t key, std::optional<Time> time) {
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    // Setting the same time again leaves both indexes untouched.
    if (time && it->second == *time) return;
    by_time_.erase({it->second, key});
    by_key_.erase(it);
  }
  if (!time) return;
  by_key_.emplace(key, *time);
  by_time_.emplace(*time, key);
}

std::optional<DeadlineQueue::Time> DeadlineQueue::next() const {
  if (by_time_.empty()) return std::nullopt;
  return by_time_.begin()->first;
}

std::vector<uint32_t> DeadlineQueue::take_due(Time now) {
  std::vector<uint32_t> due;
  // Keys with a time equal to now count as due; the loop stops at the first later one.
  while (!by_time_.empty() && by_time_.begin()->first <= now) {
    const uint32_t key = by_time_.begin()->second;
    by_time_.erase(by_time_.begin());
    by_key_.erase(key);
    due.push_back(key);
  }
  return due;
}

void DeadlineQueue::clear() noexcept {
  by_key_.clear();
  by_time_.clear();
}

}  // namespace co
}  // namespace lely
