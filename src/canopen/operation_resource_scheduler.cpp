#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"

#include <algorithm>

namespace velmarin_can_bridge
{

OperationResourceScheduler & OperationResourceScheduler::instance()
{
  static OperationResourceScheduler scheduler;
  return scheduler;
}

std::shared_ptr<std::recursive_mutex> OperationResourceScheduler::mutex_for(
  const std::string & key)
{
  std::lock_guard<std::mutex> guard(mutex);
  auto & entry = resource_mutexes[key];
  if (!entry) {
    entry = std::make_shared<std::recursive_mutex>();
  }
  return entry;
}

std::vector<OperationResourceScheduler::Lock> OperationResourceScheduler::lock_resources(
  std::vector<std::string> keys)
{
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned, and a prefix sorts first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<Lock> locks;
  locks.reserve(keys.size());
  for (const std::string & key : keys) {
    Lock lock;
    lock.mutex = mutex_for(key);
    lock.lock = std::unique_lock<std::recursive_mutex>(*lock.mutex);
    locks.push_back(std::move(lock));
  }
  return locks;
}

}  // namespace velmarin_can_bridge
