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

}  // namespace

OtaBootOutcome::OtaBootOutcome(uint8_t target, std::function<void()> stop, SteadyClock clock)
: target_(target), stop_(std::move(stop)),
  clock_(clock ? std::move(clock) : SteadyClock(steady_now_ns))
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
  success_ = es == 0 || es == 'L';
  stop_();
  wake_watchdog();
}

void OtaBootOutcome::watch(std::chrono::seconds limit)
{
  const int64_t start = clock_();
  const int64_t limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  {
    std::unique_lock<std::mutex> lock(wake_mutex_);
    while (!done_.load() && clock_() - start < limit_ns) {
      wake_.wait_for(lock, kWatchdogPoll);
    }
  }
  if (!done_.exchange(true)) {
    message_ = "CiA 302-3 OTA timed out after " + std::to_string(limit.count()) + " seconds";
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
