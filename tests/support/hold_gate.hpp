// Holds the threads that pass it until released, and tells when one is held.
// Copies share one state, so a held thread may still be leaving after its owner is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmarin_can_bridge::test_support
{

class HoldGate
{
public:
  /// Blocks the calling thread until release(); returns at once after it.
  void pass() const
  {
    // Its own share: the gate that let it in may go while it waits.
    const std::shared_ptr<State> state = state_;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->held = true;
    state->changed.notify_all();
    state->changed.wait(lock, [&state] {return state->released;});
  }

  /// Whether a thread has been held within `timeout`.
  bool wait_held(std::chrono::milliseconds timeout) const
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [this] {return state_->held;});
  }

  void release() const
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

private:
  struct State
  {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmarin_can_bridge::test_support
