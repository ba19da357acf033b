/*
 * Lets a thread sleep for a set time but wake early when the rclcpp context shuts down or stop is
 * called. The mutex, condition variable and flag live in a State held by shared_ptr. The
 * on-shutdown callback keeps its own copy, so it never reaches freed state, and the destructor
 * unregisters it. wait_ms returns true when its time fully elapsed and false when stopping ended
 * it early.
 */
#include "velmarin_can_bridge/business_layer/shutdown_wait.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bottom_compat/saturating_time.hpp"

namespace velmarin_can_bridge::business_layer
{

namespace saturating = bottom_compat::detail;

struct ShutdownWait::State
{
  mutable std::mutex mutex;
  mutable std::condition_variable stopped;
  bool stopping = false;

  void stop()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    stopped.notify_all();
  }
};

ShutdownWait::ShutdownWait(rclcpp::Context::SharedPtr context_in)
: state(std::make_shared<State>()),
  context(std::move(context_in))
{
  if (!context) {
    return;
  }
  // The callback captures its own shared_ptr to the state, not this object.
  on_shutdown = context->add_on_shutdown_callback([shared = state] {shared->stop();});
  // A shut-down context runs no callback any more.
  if (!context->is_valid()) {
    state->stop();
  }
}

ShutdownWait::~ShutdownWait()
{
  if (context && on_shutdown) {
    context->remove_on_shutdown_callback(*on_shutdown);
  }
}

bool ShutdownWait::wait_ms(int64_t ms) const
{
  // A zero or negative wait returns true at once, even when stopping is already set.
  if (ms <= 0) {
    return true;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  // Nanoseconds on the steady clock, saturated: a huge setting waits for
  // practically ever, never a wrapped, past deadline.
  const int64_t deadline = saturating::saturating_add(saturating::steady_now_ns(), saturating::ms_to_ns(ms));
  // Each wait is capped at one hour. After a capped or spurious wake the loop recomputes the time
  // left, so a saturated deadline just becomes many one-hour steps.
  constexpr int64_t kLongestStep = int64_t{3600} * 1000000000;
  while (!state->stopping) {
    // The time left is computed as deadline minus now, with saturation, so it cannot wrap into a
    // positive value.
    const int64_t left = saturating::saturating_add(deadline, -saturating::steady_now_ns());
    if (left <= 0) {
      return true;
    }
    state->stopped.wait_for(lock, std::chrono::nanoseconds(std::min(left, kLongestStep)));
  }
  // This is reached only when stopping was set before the time ran out.
  return false;
}

void ShutdownWait::stop()
{
  state->stop();
}

bool ShutdownWait::stopping() const
{
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->stopping;
}

}  // namespace velmarin_can_bridge::business_layer
