// The deadline thread of a poll instance: it sleeps until the earliest armed
// timer is due and then lets that timer expire.
#ifndef LELY_SRC_IO2_TIMER_SERVICE_HPP_
#define LELY_SRC_IO2_TIMER_SERVICE_HPP_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace lely {
namespace io {
namespace detail {

using SteadyTime = std::chrono::steady_clock::time_point;

/// What the timer service calls when a deadline is due.
class Expirable {
 public:
  /// Called on the service thread, without the service lock held.
  virtual void expire(SteadyTime now) noexcept = 0;

 protected:
  ~Expirable() = default;

 private:
  friend class TimerService;
  std::multimap<SteadyTime, Expirable*>::iterator entry_;
  bool scheduled_{false};
};

class TimerService {
 public:
  TimerService() = default;
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;
  ~TimerService();

  /// (Re)schedules `item` to expire at `deadline`.
  void schedule(Expirable& item, SteadyTime deadline);

  /// Unschedules `item`; an expiration already under way may still run.
  void unschedule(Expirable& item);

  /// Unschedules `item` and waits until no expiration of it is under way
  /// (unless called from the service thread). For the item's destructor.
  void unschedule_and_wait(Expirable& item);

 private:
  void run();
  void unschedule_locked(Expirable& item);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::multimap<SteadyTime, Expirable*> deadlines_;
  Expirable* expiring_{nullptr};
  bool stopping_{false};
  std::thread thread_;
};

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_IO2_TIMER_SERVICE_HPP_
