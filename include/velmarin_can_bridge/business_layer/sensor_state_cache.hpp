// Latest device data of the process, merged field by field per board and
// device, with waits for a condition on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "velmarin_can_bridge/common/types.hpp"

namespace velmarin_can_bridge::business_layer
{

/// Thread-safe. Updates come from the CANopen event loop and from executor
/// threads; every update wakes every waiter after the lock is released.
/// Entries are never removed.
class SensorStateCache
{
public:
  using Predicate = std::function<bool (const DeviceData &)>;

  /// Key of a pair: board, a newline, device.
  static std::string make_key(const std::string & board, const std::string & device);

  /// Stores a record. An entry filled before by a record with a board name
  /// takes the record's names, type and time stamp and each of its fields,
  /// keeping the fields the record lacks; otherwise the record replaces the
  /// entry whole.
  void update(const DeviceData & data);

  /// A copy of the pair's entry, or nothing when the pair was never stored.
  std::optional<DeviceData> get(const std::string & board, const std::string & device) const;

  /// True as soon as the pair has an entry on which `predicate` holds, false
  /// once `timeout` has passed without one. The predicate runs under the
  /// cache's lock (it must not call the cache) and only on an existing entry;
  /// its exceptions end the wait. A time-out of zero or less checks once.
  bool wait_for(
    const std::string & board, const std::string & device, Predicate predicate,
    std::chrono::milliseconds timeout) const;

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable condition_;
  std::unordered_map<std::string, DeviceData> entries_;
};

}  // namespace velmarin_can_bridge::business_layer
