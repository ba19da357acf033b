// A steady clock (nanoseconds) that moves only when the test sets it, and
// counts how often the code under test has read it: a test knows that a
// waiting thread has seen a time once it has read the clock since then.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing
{

class SteppedClock
{
public:
  /// The clock to hand to the code under test; it may outlive this object.
  std::function<int64_t()> function() const
  {
    return [state = state_] {
             state->reads.fetch_add(1);
             return state->now.load();
           };
  }

  void set(int64_t now_ns) {state_->now.store(now_ns);}
  int64_t now() const {return state_->now.load();}
  uint64_t reads() const {return state_->reads.load();}

  /// Waits until the clock has been read `times` more times from now on.
  bool wait_reads(uint64_t times = 2, std::chrono::milliseconds timeout = kPatience) const
  {
    const uint64_t from = reads();
    return eventually([&] {return reads() >= from + times;}, timeout);
  }

private:
  struct State
  {
    std::atomic<int64_t> now{0};
    std::atomic<uint64_t> reads{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmarin_can_bridge::testing
