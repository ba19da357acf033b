// Writes again a stop frame that could not be written: at once, then every
// interval until it is written or no longer owed, whatever the CAN stack
// judges of the bus (a single refused write never makes the bus "down").
//
// A thread of its own does the writing: whoever owes the frame (a stop's
// path, or the stack's bus-status thread, which holds the write lock) only
// hands it the work and never waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace velmarin_can_bridge
{

class StopFrameResender
{
public:
  /// Writes the owed frame, if it is still owed; true once nothing is owed
  /// any more (written, or no longer wanted), false to be tried again.
  using Resend = std::function<bool()>;
  /// Steady-clock time in nanoseconds.
  using Clock = std::function<int64_t()>;

  /// Starts the thread. `clock`: steady_now_ns when empty.
  StopFrameResender(Resend resend, std::chrono::nanoseconds interval, Clock clock = Clock());
  /// stop().
  ~StopFrameResender();

  StopFrameResender(const StopFrameResender &) = delete;
  StopFrameResender & operator=(const StopFrameResender &) = delete;

  /// A frame is owed: resend runs at once on the thread, then every
  /// interval until it returns true. Any thread; never waits for the bus.
  void owe();
  /// Ends and joins the thread; nothing runs after it returns. Idempotent.
  void stop();

private:
  void run();
  int64_t now() const;

  const Resend resend_;
  const int64_t interval_ns_;
  const Clock clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  /// Attempts go on until resend says nothing is owed.
  bool owed_ = false;
  /// Owed since the last attempt began: the next one runs at once.
  bool fresh_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmarin_can_bridge
