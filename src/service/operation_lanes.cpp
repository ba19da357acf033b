/*
 * Runs queued work on named lanes, so work posted to one lane runs in posting order while
 * different lanes run side by side. post adds work under the shared mutex and starts a thread only
 * for a lane that is not busy; that thread drains the lane and clears busy once it is empty. stop
 * closes posting, waits on idle until no lane is busy, then joins every thread. The destructor
 * calls stop.
 */
#include "velmarin_can_bridge/service/operation_lanes.hpp"

#include <utility>

namespace velmarin_can_bridge
{

OperationLanes::OperationLanes(std::size_t lane_capacity)
: capacity(lane_capacity)
{
}

OperationLanes::~OperationLanes()
{
  stop();
}

bool OperationLanes::post(const std::string & lane_name, Work work)
{
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(mutex);
    Lane & lane = lanes[lane_name];
    // The running work stays at the front of the queue until it returns, so it counts toward the
    // capacity: with capacity 2, one running item and one waiting item make a third post fail.
    if (closed || lane.queue.size() >= capacity) {
      return false;
    }
    lane.queue.push_back(std::move(work));
    if (lane.busy) {
      return true;
    }
    lane.busy = true;
    // The lane's last thread has left its loop (it cleared `busy`): joined
    // below, outside the lock, it ends at once.
    std::thread & slot = threads[lane_name];
    ended = std::move(slot);
    slot = std::thread([this, lane_name] {run(lane_name);});
  }
  if (ended.joinable()) {
    ended.join();
  }
  return true;
}

void OperationLanes::run(const std::string & name)
{
  std::unique_lock<std::mutex> lock(mutex);
  Lane & lane = lanes[name];
  while (!lane.queue.empty()) {
    Work & work = lane.queue.front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // The work answers its request itself; the lane goes on.
    }
    lock.lock();
    lane.queue.pop_front();
  }
  lane.busy = false;
  idle.notify_all();
}

void OperationLanes::stop()
{
  std::map<std::string, std::thread> joined;
  {
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    idle.wait(lock, [this] {
        for (const auto & lane : lanes) {
          if (lane.second.busy) {
            return false;
          }
        }
        return true;
      });
    joined.swap(threads);
  }
  for (auto & entry : joined) {
    if (entry.second.joinable()) {
      entry.second.join();
    }
  }
}

}  // namespace velmarin_can_bridge

namespace velmarin_can_bridge
{

bool OperationLanes::is_stopped()
{
  std::lock_guard<std::mutex> lock(mutex);
  return closed;
}

std::string OperationLanes::full_refusal(const std::string & lane)
{
  return "Too many requests waiting for " + lane + "; ask again later";
}

}  // namespace velmarin_can_bridge
