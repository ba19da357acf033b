// The deadline thread of a poll instance.
#include "io2/timer_service.hpp"

namespace lely {
namespace io {
namespace detail {

// stopping_ is set under the lock, so the thread sees it either before it sleeps or through the
// notify; join then also waits for an expire() under way.
TimerService::~TimerService() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void TimerService::schedule(Expirable& item, SteadyTime deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  unschedule_locked(item);
  item.entry_ = deadlines_.emplace(deadline, &item);
  item.scheduled_ = true;
  // The thread starts on the first schedule().
  if (!thread_.joinable()) thread_ = std::thread(&TimerService::run, this);
  // Only a new earliest deadline wakes the sleeper; a later one is seen when it wakes anyway.
  if (item.entry_ == deadlines_.begin()) cv_.notify_all();
}

void TimerService::unschedule(Expirable& item) {
  std::lock_guard<std::mutex> lock(mutex_);
  unschedule_locked(item);
}

void TimerService::unschedule_and_wait(Expirable& item) {
  std::unique_lock<std::mutex> lock(mutex_);
  unschedule_locked(item);
  // On the service thread (an expire() destroying its own item) waiting would never end, since
  // expiring_ stays that item until expire() returns.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  idle_cv_.wait(lock, [&] { return expiring_ != &item; });
}

void TimerService::unschedule_locked(Expirable& item) {
  if (!item.scheduled_) return;
  deadlines_.erase(item.entry_);
  item.scheduled_ = false;
}

void TimerService::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (deadlines_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = deadlines_.begin();
    auto now = std::chrono::steady_clock::now();
    if (first->first > now) {
      SteadyTime due = first->first;
      // Woken early by a new earliest deadline, a destructor or spuriously, the loop looks at the
      // map again.
      cv_.wait_until(lock, due);
      continue;
    }
    Expirable* item = first->second;
    deadlines_.erase(first);
    // Removed and marked before unlocking, so expire() may schedule the item again; expiring_
    // tells unschedule_and_wait() the call is under way.
    item->scheduled_ = false;
    expiring_ = item;
    lock.unlock();
    item->expire(now);
    lock.lock();
    expiring_ = nullptr;
    idle_cv_.notify_all();
  }
}

}  // namespace detail
}  // namespace io
}  // namespace lely
