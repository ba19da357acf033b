// Runs requests off the thread that takes them, in lanes: the requests of one
// lane run one after another in the order they came, each lane on a thread of
// its own while it has work; lanes never wait on each other.
//
// A lane is named after what its requests would wait for anyway (one
// resource key of a board, say), so a request that must wait holds only its
// own lane's thread. There is one thread per busy lane at most and a bounded
// queue per lane, so many requests cost neither threads nor unbounded memory:
// the names of lanes come from the configuration, and a full lane refuses.
//
// Threads: post() from any thread; stop() once, from the owner's thread. A
// lane's thread ends when its lane is empty; stop() joins them all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmarin_can_bridge
{

class OperationLanes
{
public:
  using Work = std::function<void()>;

  /// A lane takes at most `lane_capacity` requests waiting and running.
  explicit OperationLanes(std::size_t lane_capacity);
  /// stop()
  ~OperationLanes();
  OperationLanes(const OperationLanes &) = delete;
  OperationLanes & operator=(const OperationLanes &) = delete;

  /// Queues `work` at the end of the lane; false, with nothing queued, when
  /// the lane is full or the lanes have stopped (the caller answers then).
  /// Whatever `work` throws is dropped.
  bool post(const std::string & lane, Work work);

  /// Refuses new work, lets every lane run what it has, joins the threads.
  void stop();
  /// stop() has begun.
  bool is_stopped();

  /// The answer to a request that `lane`, being full, refused.
  static std::string full_refusal(const std::string & lane);

private:
  struct Lane
  {
    std::deque<Work> queue;  ///< the front one runs while `busy`
    bool busy = false;
  };

  void run(const std::string & name);

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable idle;
  std::map<std::string, Lane> lanes;
  /// Threads of lanes, running or ended; joined by stop() or on reuse.
  std::map<std::string, std::thread> threads;
  bool closed = false;
};

}  // namespace velmarin_can_bridge
