/*
 * Adapts a Lely BasicDriver for one node so the bridge can see its boot reports and run its
 * configuration step. OnConfig wraps the library's completion in OnceCompletion before passing it
 * to config_handler, so the library hears at most one result even if the handler both calls back
 * and throws. Every callback is noexcept: exceptions from the bridge's callbacks are swallowed.
 */
#include "velmarin_can_bridge/canopen/nmt_lifecycle_driver.hpp"

#include <cerrno>
#include <mutex>
#include <utility>

namespace velmarin_can_bridge
{
namespace
{

// Holds the library's completion of one configuration step and calls it at
// most once, whoever asks first.
class OnceCompletion
{
public:
  explicit OnceCompletion(NmtLifecycleDriver::Completion completion)
  : completion_(std::move(completion)) {}

  void complete(std::error_code ec)
  {
    NmtLifecycleDriver::Completion completion;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Moving out and clearing under the lock makes a second caller find nothing; the call itself
      // runs outside the lock, so the completion may call back in.
      completion = std::move(completion_);
      completion_ = nullptr;
    }
    if (completion) {
      completion(ec);
    }
  }

private:
  std::mutex mutex_;
  NmtLifecycleDriver::Completion completion_;
};

void complete_quietly(
  const NmtLifecycleDriver::Completion & completion, std::error_code ec) noexcept
{
  try {
    completion(ec);
  } catch (...) {
  }
}

}  // namespace

NmtLifecycleDriver::NmtLifecycleDriver(
  lely::canopen::BasicMaster & master, uint8_t node, BootReport on_boot)
: lely::canopen::BasicDriver(nullptr, master, node), on_boot(std::move(on_boot))
{
}

NmtLifecycleDriver::~NmtLifecycleDriver()
{
  invalidate();
}

void NmtLifecycleDriver::OnBoot(
  lely::canopen::NmtState state, char error_status, const std::string & description) noexcept
{
  if (!on_boot) {
    return;
  }
  try {
    on_boot(state, error_status, description);
  } catch (...) {
  }
}

void NmtLifecycleDriver::OnConfig(Completion completion) noexcept
{
  if (!completion) {
    return;
  }
  if (!config_handler) {
    // With no handler, configuration succeeds at once.
    complete_quietly(completion, std::error_code(0, std::system_category()));
    return;
  }
  std::shared_ptr<OnceCompletion> once;
  try {
    once = std::make_shared<OnceCompletion>(std::move(completion));
  } catch (...) {
    // Out of memory before the handler could take the step over.
    if (completion) {
      complete_quietly(completion, std::error_code(EIO, std::generic_category()));
    }
    return;
  }
  try {
    config_handler([once](std::error_code ec) {once->complete(ec);});
  } catch (...) {
    try {
      // The handler threw: EIO is reported unless the handler had already completed the step.
      once->complete(std::error_code(EIO, std::generic_category()));
    } catch (...) {
    }
  }
}

void NmtLifecycleDriver::OnDeconfig(Completion completion) noexcept
{
  // Deconfiguration needs no work and always succeeds at once.
  if (completion) {
    complete_quietly(completion, std::error_code(0, std::system_category()));
  }
}

void NmtLifecycleDriver::invalidate()
{
  if (alive) {
    alive->store(false);
  }
}

}  // namespace velmarin_can_bridge
