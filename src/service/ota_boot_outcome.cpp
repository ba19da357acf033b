/*
 * Decides the single outcome of one OTA boot. The boot callback, the watchdog and fail race for
 * it, and only the first to flip done_ writes the message. on_boot counts only for the target, and
 * only after arm(); on_boot, and the watchdog on timeout or cancel, call stop_ to end the loop.
 * watch runs on its own thread and sleeps in poll steps on wake_, which on_boot and fail signal so
 * that it leaves at once. result() then turns the state into a Cia3023OtaResult.
 */
#include "velmarin_can_bridge/service/ota_boot_outcome.hpp"

#include <utility>

#include "velmarin_can_bridge/node_manager/node_handle.hpp"

namespace velmarin_can_bridge
{
namespace
{

std::string boot_message(uint8_t id, lely::canopen::NmtState state, char es,
  const std::string & what)
{
  std::string message = "Lely OnBoot node=" + std::to_string(id) + " state=" +
    std::to_string(static_cast<int>(state)) + " es=" +
    (es == 0 ? std::string("0") : std::string(1, es));
  if (!what.empty()) {
    message += " detail=" + what;
  }
  return message;
}

OtaBootOutcome::WatchdogClock with_defaults(OtaBootOutcome::WatchdogClock clock)
{
  if (!clock.now) {
    clock.now = steady_now_ns;
  }
  if (!clock.wait_until) {
    // The default wait sleeps for the time left as measured by the clock's own now, so an injected
    // now still sets the deadline. A deadline already past returns at once.
    clock.wait_until = [now = clock.now](std::condition_variable & wake,
        std::unique_lock<std::mutex> & lock, int64_t until_ns) {
        const int64_t left_ns = until_ns - now();
        if (left_ns > 0) {
          wake.wait_for(lock, std::chrono::nanoseconds(left_ns));
        }
      };
  }
  return clock;
}

}  // namespace

OtaBootOutcome::OtaBootOutcome(uint8_t target, std::function<void()> stop, WatchdogClock clock)
: target_(target), stop_(std::move(stop)), clock_(with_defaults(std::move(clock)))
{
}

void OtaBootOutcome::arm() noexcept
{
  armed_ = true;
}

void OtaBootOutcome::on_boot(uint8_t id, lely::canopen::NmtState state, char es,
  const std::string & what) noexcept
{
  if (id != target_ || !armed_.load() || done_.exchange(true)) {
    return;
  }
  try {
    message_ = boot_message(id, state, es, what);
  } catch (...) {
    // Out of memory: the result falls back to the generic failure text.
    message_.clear();
  }
  // Only an error status of zero or 'L' counts as success, and success_ is set nowhere else.
  success_ = es == 0 || es == 'L';
  stop_();
  wake_watchdog();
}

void OtaBootOutcome::watch(std::chrono::seconds limit, const std::function<bool()> & cancelled)
{
  const auto cancel_asked = [&cancelled] {return cancelled && cancelled();};
  bool cancelling = false;
  const int64_t start = clock_.now();
  using std::chrono::nanoseconds;
  const int64_t limit_ns = std::chrono::duration_cast<nanoseconds>(limit).count();
  const int64_t poll_ns = std::chrono::duration_cast<nanoseconds>(kWatchdogPoll).count();
  {
    // The mutex is held between the done_ check and the wait, and wake_watchdog takes it too. With
    // the default wait, a wake therefore cannot fall between the check and the wait and be lost.
    std::unique_lock<std::mutex> lock(wake_mutex_);
    for (int64_t now = start; !done_.load() && now - start < limit_ns; now = clock_.now()) {
      if (cancel_asked()) {
        cancelling = true;
        break;
      }
      clock_.wait_until(wake_, lock, now + poll_ns);
    }
  }
  // Reached on timeout, on cancel, or after another party has already set done_; only the first
  // two write. A 30 s limit gives "CiA 302-3 OTA timed out after 30 seconds".
  if (!done_.exchange(true)) {
    // Stopping the loop ends the private master, and with it its transfers.
    message_ = cancelling ? std::string("CiA 302-3 OTA cancelled") :
      "CiA 302-3 OTA timed out after " + std::to_string(limit.count()) + " seconds";
    stop_();
  }
}

void OtaBootOutcome::fail(const std::string & message)
{
  if (!done_.exchange(true)) {
    message_ = message;
  }
  wake_watchdog();
}

Cia3023OtaResult OtaBootOutcome::result() const
{
  Cia3023OtaResult result;
  result.success = success_.load();
  result.message = message_;
  if (!result.success && result.message.empty()) {
    result.message = "CiA 302-3 OTA failed";
  }
  return result;
}

void OtaBootOutcome::wake_watchdog() noexcept
{
  std::lock_guard<std::mutex> lock(wake_mutex_);
  wake_.notify_all();
}

}  // namespace velmarin_can_bridge
