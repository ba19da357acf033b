#include "velmarin_can_bridge/node_manager/stop_frame_resender.hpp"

#include <algorithm>
#include <utility>

#include "velmarin_can_bridge/node_manager/node_handle.hpp"

namespace velmarin_can_bridge
{

StopFrameResender::StopFrameResender(
  Resend resend, std::chrono::nanoseconds interval, Clock clock)
: resend_(std::move(resend)), interval_ns_(std::max<int64_t>(interval.count(), 1)),
  clock_(std::move(clock))
{
  thread_ = std::thread([this] {run();});
}

StopFrameResender::~StopFrameResender()
{
  stop();
}

void StopFrameResender::owe()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    owed_ = true;
    fresh_ = true;
  }
  wake_.notify_all();
}

void StopFrameResender::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

int64_t StopFrameResender::now() const
{
  return clock_ ? clock_() : steady_now_ns();
}

void StopFrameResender::run()
{
  std::unique_lock<std::mutex> lock(mutex_);
  int64_t due_ns = 0;
  for (;;) {
    wake_.wait(lock, [this] {return stopping_ || owed_;});
    if (stopping_) {
      return;
    }
    if (!fresh_) {
      const int64_t left_ns = due_ns - now();
      if (left_ns > 0) {
        // Read again after at most one interval: a clock that tests move
        // is seen moved without a wake-up.
        wake_.wait_for(lock, std::chrono::nanoseconds(std::min(left_ns, interval_ns_)));
        continue;
      }
    }
    fresh_ = false;
    lock.unlock();
    bool done = false;
    try {
      done = resend_();
    } catch (...) {
      // Tried again at the next interval.
    }
    const int64_t attempted_ns = now();
    lock.lock();
    // Owed again during the attempt: that one is tried at once.
    if (done && !fresh_) {
      owed_ = false;
    }
    due_ns = attempted_ns + interval_ns_;
  }
}

}  // namespace velmarin_can_bridge
