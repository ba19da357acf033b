// Process-wide locks over named operation resources.
//
// Operations name the resources they use by keys (a board name, a slash and a
// resource such as "pdo:4", "sdo:8193", "admin" or "__board__"); the scheduler
// treats a key as an opaque byte string. One call takes all its keys in
// ascending byte order, so two callers that hold nothing else cannot deadlock
// against each other. Keys are recursive: a thread that holds a key may take it
// again (a complex operation calling its board's own operations), each nested
// lock releasing one level. There is no time-out.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmarin_can_bridge
{

class OperationResourceScheduler
{
public:
  /// One held level of one key; releases it on destruction.
  struct Lock
  {
    std::shared_ptr<std::recursive_mutex> mutex;  ///< keeps the key's mutex alive
    std::unique_lock<std::recursive_mutex> lock;  ///< released before `mutex` is dropped
  };

  /// The scheduler of the process, created on first use.
  static OperationResourceScheduler & instance();

  /// Locks every distinct key, in ascending byte order, and returns one lock per
  /// key in that order. Blocks until the calling thread holds all of them.
  /// The resources stay locked until the returned vector is destroyed.
  /// Throws std::system_error or std::bad_alloc; locks taken by this call are
  /// released on the way out.
  std::vector<Lock> lock_resources(std::vector<std::string> keys);

  OperationResourceScheduler() = default;
  OperationResourceScheduler(const OperationResourceScheduler &) = delete;
  OperationResourceScheduler & operator=(const OperationResourceScheduler &) = delete;

private:
  std::shared_ptr<std::recursive_mutex> mutex_for(const std::string & key);

  /// One mutex per key ever requested; entries are never removed.
  std::unordered_map<std::string, std::shared_ptr<std::recursive_mutex>> resource_mutexes;
  /// Guards `resource_mutexes` only; never held while waiting for a key.
  std::mutex mutex;
};

}  // namespace velmarin_can_bridge
