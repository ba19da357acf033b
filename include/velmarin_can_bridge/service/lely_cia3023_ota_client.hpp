// The program download client on Lely: every run builds a private CANopen
// master on the request's CAN interface (beside whatever else uses the bus),
// fills its dictionary with the target's expected values and the image, asks
// its boot process to boot the target, and runs its event loop on the calling
// thread until the boot of the target has been reported or the time-out of
// the request has passed (a watchdog thread, looking every 100 ms).
//
// Nothing survives a run; runs for different targets may overlap on
// different threads.
#pragma once

#include "velmarin_can_bridge/service/cia3023_ota_client.hpp"
#include "velmarin_can_bridge/service/ota_boot_outcome.hpp"

namespace velmarin_can_bridge
{

class LelyCia3023OtaClient : public ICia3023OtaClient
{
public:
  LelyCia3023OtaClient() = default;
  /// `watchdog_clock` times each run's limit.
  explicit LelyCia3023OtaClient(OtaBootOutcome::WatchdogClock watchdog_clock);
  ~LelyCia3023OtaClient() override = default;

  Cia3023OtaResult run(const Cia3023OtaRequest & request) override;

private:
  OtaBootOutcome::WatchdogClock watchdog_clock_;
};

}  // namespace velmarin_can_bridge
