/*
 * Keeps the latest DeviceData for each board and device name under one mutex, and lets callers
 * block until an entry satisfies a predicate. update merges a record into its entry and wakes
 * every waiter. get returns a copy. wait_for re-tests the predicate under the lock after each
 * wake-up until it holds or the deadline passes.
 */
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"

#include <utility>

namespace velmarin_can_bridge::business_layer
{

namespace
{

using Clock = std::chrono::steady_clock;

// now + timeout, saturating at the clock's maximum so that a very long
// time-out waits instead of overflowing into a deadline in the past.
Clock::time_point deadline_after(std::chrono::milliseconds timeout)
{
  const Clock::time_point now = Clock::now();
  // A zero or negative timeout gives a deadline of now, so wait_for tests the predicate once and
  // returns.
  if (timeout <= std::chrono::milliseconds::zero()) {
    return now;
  }
  // This is the room left before the clock's maximum. For example, a timeout of
  // milliseconds::max() exceeds it and maps to time_point::max().
  const auto headroom =
    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeout >= headroom) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

}  // namespace

std::string SensorStateCache::make_key(const std::string & board, const std::string & device)
{
  // Board "a" and device "b" give the key "a\nb". The separator keeps "ab"/"c" and "a"/"bc" apart
  // unless a name itself contains a newline.
  std::string key;
  key.reserve(board.size() + 1 + device.size());
  key.append(board).push_back('\n');
  key.append(device);
  return key;
}

void SensorStateCache::update(const DeviceData & data)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceData & entry = entries_[make_key(data.board_name, data.device_name)];
    // An empty board name marks an entry that operator[] has just inserted; such an entry is
    // replaced whole. Otherwise fields absent from data keep their old values and only the named
    // ones are overwritten.
    if (!entry.board_name.empty()) {
      // Merged in place: this runs for every process-data record.
      entry.board_name = data.board_name;
      entry.device_name = data.device_name;
      entry.device_type = data.device_type;
      entry.timestamp_ns = data.timestamp_ns;
      for (const auto & [name, value] : data.fields) {
        entry.fields.insert_or_assign(name, value);
      }
    } else {
      entry = data;
    }
  }
  // Waiters are notified after the lock is released, so they do not wake only to block on the
  // mutex again.
  condition_.notify_all();
}

std::optional<DeviceData> SensorStateCache::get(
  const std::string & board, const std::string & device) const
{
  const std::string key = make_key(board, device);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool SensorStateCache::wait_for(
  const std::string & board, const std::string & device, Predicate predicate,
  std::chrono::milliseconds timeout) const
{
  const std::string key = make_key(board, device);
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point deadline = deadline_after(timeout);
  for (;;) {
    const auto it = entries_.find(key);
    // The entry is looked up again on every pass because an update may have created it since the
    // last wake-up. A spurious wake-up simply loops.
    if (it != entries_.end() && predicate(it->second)) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    // wait_until returns at the latest at the deadline; the next pass then reports false unless
    // the predicate now holds.
    condition_.wait_until(lock, deadline);
  }
}

}  // namespace velmarin_can_bridge::business_layer
