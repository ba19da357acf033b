// A private Lely master per download: its boot process of the target does the
// CiA 302-3 program download; the boot handler and a watchdog race to end the
// loop, decided by one atomic exchange.
#include "velmarin_can_bridge/service/lely_cia3023_ota_client.hpp"

#include <lely/coapp/master.hpp>
#include <lely/ev/loop.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>
#include <lely/io2/sys/timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace velmarin_can_bridge
{
namespace
{

constexpr uint16_t kConfigurationDate = 0x1F26;
constexpr uint16_t kConfigurationTime = 0x1F27;
constexpr uint16_t kExpectedSoftwareId = 0x1F55;
constexpr uint16_t kProgramImage = 0x1F58;
constexpr uint16_t kSlaveAssignment = 0x1F81;

// Slave (0x01), boot (0x04), software check (0x20), no keep-alive (0x10):
// only such an assignment makes the boot process download the program.
constexpr uint32_t kDownloadAssignmentMask = 0x35;
constexpr uint32_t kDownloadAssignment = 0x25;

constexpr size_t kTxQueueLength = 10;
constexpr auto kWatchdogPoll = std::chrono::milliseconds(100);

/// What the boot handler, the watchdog and the final step share.
struct RunState
{
  std::atomic<bool> done{false};
  std::atomic<bool> success{false};
  /// Results reported before the target's boot was asked for are not its.
  std::atomic<bool> boot_requested{false};
  std::string message;  ///< written by the winner of `done`, read after the join
  std::mutex wake_mutex;
  std::condition_variable wake;
};

std::string validate(const Cia3023OtaRequest & request)
{
  if (request.can_interface.empty()) {
    return "CAN interface is empty";
  }
  if (request.master_eds_path.empty()) {
    return "Master EDS path is empty";
  }
  if (static_cast<int8_t>(request.target_node_id) < 1) {
    return "Invalid target CANopen node ID";
  }
  if (static_cast<int8_t>(request.master_node_id) < 1) {
    return "Invalid OTA master CANopen node ID";
  }
  if (request.master_node_id == request.target_node_id) {
    return "OTA master CANopen node ID must differ from target node ID";
  }
  if (request.image == nullptr || request.image->empty()) {
    return "Firmware image is empty";
  }
  if (request.image_id == 0) {
    return "OTA image ID is zero";
  }
  if ((request.assignment & kDownloadAssignmentMask) != kDownloadAssignment) {
    char text[96];
    std::snprintf(text, sizeof(text),
      "OTA assignment does not request a program download: 0x%08X", request.assignment);
    return text;
  }
  return {};
}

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

/// Ends the run as the watchdog: after `limit`, or at once when the boot
/// handler has ended it, or when the loop failed.
void watch(RunState & state, lely::io::ContextBase context, std::chrono::seconds limit)
{
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lock(state.wake_mutex);
    while (!state.done.load() && std::chrono::steady_clock::now() - start < limit) {
      state.wake.wait_for(lock, kWatchdogPoll);
    }
  }
  if (!state.done.exchange(true)) {
    state.message = "CiA 302-3 OTA timed out after " + std::to_string(limit.count()) +
      " seconds";
    context.shutdown();
  }
}

void wake_watchdog(RunState & state)
{
  std::lock_guard<std::mutex> lock(state.wake_mutex);
  state.wake.notify_all();
}

/// Setting up, booting and running; throws what Lely throws.
void download(const Cia3023OtaRequest & request, RunState & state)
{
  // Declared in creation order: destroyed master first, context last.
  lely::io::IoGuard io_guard;
  lely::io::Context context;
  lely::io::Poll poll(context, 0);
  lely::ev::Loop loop(poll.get_poll());
  auto exec = loop.get_executor();
  lely::io::CanController controller(request.can_interface.c_str(), kTxQueueLength);
  lely::io::CanChannel channel(poll, exec);
  channel.open(controller);
  lely::io::Timer timer(poll, exec, CLOCK_MONOTONIC);
  lely::canopen::AsyncMaster master(timer, channel, request.master_eds_path, "",
    request.master_node_id);
  master.SetTimeout(request.sdo_timeout_ms);

  const uint8_t target = request.target_node_id;
  lely::io::ContextBase context_ref = context;
  // Runs on Lely's noexcept path (also inside Reset()): must not throw.
  master.OnBoot(
    [&state, target, context_ref](uint8_t id, lely::canopen::NmtState nmt_state, char es,
    const std::string & what) mutable noexcept {
      if (id != target || !state.boot_requested.load() || state.done.exchange(true)) {
        return;
      }
      try {
        state.message = boot_message(id, nmt_state, es, what);
      } catch (...) {
        state.message.clear();
      }
      state.success = es == 0 || es == 'L';
      context_ref.shutdown();
      wake_watchdog(state);
    });

  // Reset restores the whole communication area, so the target's entries are
  // written after it.
  master.Reset();
  master.Write(kConfigurationDate, target, request.configuration_date);
  master.Write(kConfigurationTime, target, request.configuration_time);
  master.Write(kExpectedSoftwareId, target, request.image_id);
  master.Write(kProgramImage, target, static_cast<const void *>(request.image->data()),
    request.image->size());
  master.Write(kSlaveAssignment, target, request.assignment);

  state.boot_requested = true;
  if (!master.Boot(target)) {
    state.done = true;
    state.message = "Lely rejected the CiA 302-3 Boot request";
    return;
  }

  std::thread watchdog(watch, std::ref(state), context_ref, request.timeout_s);
  try {
    loop.run();
  } catch (...) {
    // The watchdog must not outlive the loop it would shut down.
    state.done = true;
    wake_watchdog(state);
    watchdog.join();
    throw;
  }
  watchdog.join();
}

}  // namespace

Cia3023OtaResult LelyCia3023OtaClient::run(const Cia3023OtaRequest & request)
{
  Cia3023OtaResult result;
  result.message = validate(request);
  if (!result.message.empty()) {
    return result;
  }
  RunState state;
  try {
    download(request, state);
  } catch (const std::exception & e) {
    result.message = std::string("Lely OTA setup failed: ") + e.what();
    return result;
  }
  result.success = state.success.load();
  result.message = state.message;
  if (!result.success && result.message.empty()) {
    result.message = "CiA 302-3 OTA failed";
  }
  return result;
}

}  // namespace velmarin_can_bridge
