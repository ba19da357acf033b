// A private Lely master per download: its boot process of the target does the
// CiA 302-3 program download; the boot handler and a watchdog race to end the
// loop (OtaBootOutcome).
#include "velmarin_can_bridge/service/lely_cia3023_ota_client.hpp"

#include <lely/coapp/master.hpp>
#include <lely/ev/loop.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>
#include <lely/io2/sys/timer.hpp>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "velmarin_can_bridge/service/ota_boot_outcome.hpp"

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

/// Setting up, booting and running; throws what Lely throws.
Cia3023OtaResult download(const Cia3023OtaRequest & request,
  const OtaBootOutcome::WatchdogClock & watchdog_clock)
{
  // Declared in creation order: destroyed master first, context last.
  lely::io::IoGuard io_guard;
  lely::io::Context context;
  OtaBootOutcome outcome(request.target_node_id,
    [context_ref = lely::io::ContextBase(context)]() mutable {context_ref.shutdown();},
    watchdog_clock);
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
  master.OnBoot(
    [&outcome](uint8_t id, lely::canopen::NmtState state, char es, const std::string & what) {
      outcome.on_boot(id, state, es, what);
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

  // A stop asked for during the set-up begins no download.
  if (request.cancelled && request.cancelled()) {
    outcome.fail("CiA 302-3 OTA cancelled");
    return outcome.result();
  }
  outcome.arm();
  if (!master.Boot(target)) {
    outcome.fail("Lely rejected the CiA 302-3 Boot request");
    return outcome.result();
  }

  std::thread watchdog([&outcome, &request] {outcome.watch(request.timeout_s, request.cancelled);});
  try {
    loop.run();
  } catch (...) {
    // The watchdog must not outlive the loop it would stop.
    outcome.fail({});
    watchdog.join();
    throw;
  }
  watchdog.join();
  return outcome.result();
}

}  // namespace

LelyCia3023OtaClient::LelyCia3023OtaClient(OtaBootOutcome::WatchdogClock watchdog_clock)
: watchdog_clock_(std::move(watchdog_clock))
{
}

Cia3023OtaResult LelyCia3023OtaClient::run(const Cia3023OtaRequest & request)
{
  Cia3023OtaResult result;
  result.message = validate(request);
  if (!result.message.empty()) {
    return result;
  }
  try {
    return download(request, watchdog_clock_);
  } catch (const std::exception & e) {
    result.message = std::string("Lely OTA setup failed: ") + e.what();
    return result;
  }
}

}  // namespace velmarin_can_bridge
