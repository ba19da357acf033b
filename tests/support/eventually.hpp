// Waiting for a condition that nothing announces, with a bounded time-out.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmarin_can_bridge::testing
{

/// How long a test waits for what must come. A loaded machine may take
/// seconds for a step (a board that missed the discovery window is found by
/// the rescan, an answer comes late); a passing test never waits it out.
constexpr std::chrono::milliseconds kPatience{15000};

/// Waits until `condition` holds or `timeout` passes. Between two checks it
/// runs `between` (an executor's callbacks, say), or sleeps a millisecond.
inline bool eventually(const std::function<bool()> & condition,
  std::chrono::milliseconds timeout = kPatience, const std::function<void()> & between = {})
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    if (between) {
      between();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

}  // namespace velmarin_can_bridge::testing
