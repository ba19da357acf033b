// The driver through which the CANopen master boots one lifecycle node.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <lely/coapp/driver.hpp>

namespace velmarin_can_bridge
{

/// Takes part in the master library's NMT boot-slave process of one node: it
/// reports the end of the boot to `on_boot`, hands the configuration step to
/// `config_handler` (which completes it later, on the event loop) and lets the
/// deconfiguration succeed at once. The library calls the three hooks on the
/// event-loop thread. `alive` is the cancel flag of this boot, shared with the
/// configuration threads; it turns false for good when the driver is
/// invalidated or destroyed. The driver is registered with the master for its
/// whole lifetime.
class NmtLifecycleDriver : public lely::canopen::BasicDriver
{
public:
  using Completion = std::function<void(std::error_code)>;
  using BootReport = std::function<void(lely::canopen::NmtState, char, const std::string &)>;

  /// Registers the driver for `node` with `master`, on the master's executor.
  /// @throws std::out_of_range if the node id is invalid or already has a driver.
  NmtLifecycleDriver(lely::canopen::BasicMaster & master, uint8_t node, BootReport on_boot);
  ~NmtLifecycleDriver() override;

  /// End of the boot: passes the report to `on_boot`; its exceptions are dropped.
  void OnBoot(lely::canopen::NmtState state, char error_status,
    const std::string & description) noexcept override;
  /// Configuration step: handed to `config_handler`, or completed with success
  /// when there is none. The step completes exactly once: the handler gets a
  /// forwarder, and a handler that throws completes it with EIO unless it had
  /// already completed it.
  void OnConfig(Completion completion) noexcept override;
  /// Deconfiguration: completes with success at once.
  void OnDeconfig(Completion completion) noexcept override;

  /// Marks the boot as abandoned: `alive` becomes false.
  void invalidate();

  BootReport on_boot;
  std::function<void(Completion)> config_handler;
  std::shared_ptr<std::atomic<bool>> alive;
};

}  // namespace velmarin_can_bridge
