// Lets the owner of callbacks installed elsewhere (on the CANopen master, for
// instance) retire them and wait until none of them is still running.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmarin_can_bridge
{

/// Wrap every callback that refers to the owner with `wrap` before installing
/// it. `close` (also run by the destructor) makes every wrapped callback a
/// no-op from then on and waits until no call of one is in progress, except
/// calls on the closing thread itself (a callback that destroys its owner must
/// not wait for itself). After `close` the owner may be destroyed even though
/// the wrapped functions are still installed.
class CallbackGuard
{
public:
  CallbackGuard() : state_(std::make_shared<State>()) {}
  CallbackGuard(const CallbackGuard &) = delete;
  CallbackGuard & operator=(const CallbackGuard &) = delete;
  ~CallbackGuard() {close();}

  /// A function that calls `function` with its arguments unless the guard has
  /// been closed.
  template<typename Function>
  auto wrap(Function function) const
  {
    return [state = state_, function = std::move(function)](auto &&... args) {
             Admission admission(*state);
             if (admission.admitted) {
               function(std::forward<decltype(args)>(args)...);
             }
           };
  }

  /// Refuses every later call and waits for calls in progress on other threads.
  void close()
  {
    State & state = *state_;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.closed = true;
    state.idle.wait(lock, [&] {
        return std::all_of(state.active.begin(), state.active.end(),
        [&](std::thread::id id) {return id == self;});
      });
  }

  /// True after close.
  bool closed() const
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->closed;
  }

private:
  struct State
  {
    std::mutex mutex;
    std::condition_variable idle;
    bool closed = false;
    std::vector<std::thread::id> active;  ///< one entry per call in progress
  };

  struct Admission
  {
    explicit Admission(State & state) : state(state)
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      admitted = !state.closed;
      if (admitted) {
        state.active.push_back(std::this_thread::get_id());
      }
    }
    ~Admission()
    {
      if (!admitted) {
        return;
      }
      std::lock_guard<std::mutex> lock(state.mutex);
      auto it = std::find(state.active.begin(), state.active.end(), std::this_thread::get_id());
      state.active.erase(it);
      state.idle.notify_all();
    }
    Admission(const Admission &) = delete;
    Admission & operator=(const Admission &) = delete;

    State & state;
    bool admitted = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace velmarin_can_bridge
