// How one program download ends: the private master's boot handler and the
// watchdog race to end the run; one atomic exchange decides which of them
// writes the message and stops the event loop.
#pragma once

#include <lely/coapp/node.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "velmarin_can_bridge/service/cia3023_ota_client.hpp"

namespace velmarin_can_bridge
{

class OtaBootOutcome
{
public:
  /// Steady-clock time in nanoseconds.
  using SteadyClock = std::function<int64_t()>;
  /// Blocks the watchdog (holding `lock` for `wake`) until `wake` is notified
  /// or its clock shows `until_ns`; it may return sooner.
  using WaitUntil = std::function<void (std::condition_variable & wake,
      std::unique_lock<std::mutex> & lock, int64_t until_ns)>;

  /// The watchdog's time: what it reads, and how it waits between two looks.
  /// An empty `now` is the steady clock; an empty `wait_until` waits on the
  /// condition variable for the time left on `now`.
  struct WatchdogClock
  {
    SteadyClock now;
    WaitUntil wait_until;
  };

  /// How often the watchdog looks at its clock: a run ends at most this long
  /// after its limit has passed.
  static constexpr std::chrono::milliseconds kWatchdogPoll{100};

  /// `stop` ends the event loop (it shuts the I/O context down); it is
  /// called at most once, by whichever side ends the run, and must not throw.
  /// `clock` is the watchdog's.
  OtaBootOutcome(uint8_t target, std::function<void()> stop, WatchdogClock clock = {});

  OtaBootOutcome(const OtaBootOutcome &) = delete;
  OtaBootOutcome & operator=(const OtaBootOutcome &) = delete;

  /// From now on a boot report for the target ends the run. Reports before
  /// (the master's reset boots its keep-alive slaves without a frame) are not
  /// about the download.
  void arm() noexcept;

  /// The master's boot handler. Lely calls it on a noexcept path, also from
  /// inside Reset(), so nothing leaves it.
  void on_boot(uint8_t id, lely::canopen::NmtState state, char es,
    const std::string & what) noexcept;

  /// The watchdog: returns once the run has ended, `limit` has passed since
  /// the call or `cancelled` (asked at every look, may be empty) says so; in
  /// the latter two cases the run ends with the time-out or the cancellation.
  void watch(std::chrono::seconds limit, const std::function<bool()> & cancelled = {});

  /// Ends the run with `message` unless it has ended already; wakes the
  /// watchdog. The loop is not stopped (it is not running).
  void fail(const std::string & message);

  bool done() const noexcept {return done_.load();}

  /// The verdict; read once the loop has returned and the watchdog is joined.
  Cia3023OtaResult result() const;

private:
  void wake_watchdog() noexcept;

  const uint8_t target_;
  const std::function<void()> stop_;
  const WatchdogClock clock_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> success_{false};
  std::string message_;  ///< written only by the side that set `done_`
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

}  // namespace velmarin_can_bridge
