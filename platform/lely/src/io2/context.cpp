// The I/O context and the library guard.
#include <lely/io2/ctx.hpp>
#include <lely/io2/dev.hpp>
#include <lely/io2/sys/io.hpp>

#include "io2/device.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

namespace {

// The library keeps no process-wide state of its own on a POSIX system, so
// initialising it is counting the nesting.
std::mutex init_mutex;
unsigned init_count = 0;

}  // namespace

int io_init(void) {
  std::lock_guard<std::mutex> lock(init_mutex);
  ++init_count;
  return 0;
}

void io_fini(void) {
  std::lock_guard<std::mutex> lock(init_mutex);
  if (init_count > 0) --init_count;
}

bool io_ctx_t::insert(io_dev_t* dev) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back(dev);
  return !shut_down_;
}

void io_ctx_t::remove(io_dev_t* dev) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), dev), devices_.end());
}

void io_ctx_t::shutdown() noexcept {
  // Held throughout, so that no device is destroyed while it shuts down.
  std::lock_guard<std::mutex> lock(mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  for (io_dev_t* dev : devices_) dev->shutdown();
}

namespace lely {
namespace io {

IoGuard::IoGuard() {
  if (io_init() == -1) util::throw_errc("IoGuard", EAGAIN);
}

IoGuard::~IoGuard() { io_fini(); }

void ContextBase::shutdown() noexcept { ctx->shutdown(); }

Context::Context() : ContextBase(nullptr) {
  try {
    ctx = new io_ctx_t;
  } catch (const std::bad_alloc&) {
    util::throw_errc("Context", ENOMEM);
  }
}

Context::Context(Context&& other) noexcept : ContextBase(std::exchange(other.ctx, nullptr)) {}

Context& Context::operator=(Context&& other) noexcept {
  std::swap(ctx, other.ctx);
  return *this;
}

Context::~Context() { delete ctx; }

ContextBase Device::get_ctx() const noexcept { return ContextBase(dev->get_ctx()); }

ev::Executor Device::get_executor() const noexcept { return ev::Executor(dev->get_exec()); }

bool Device::cancel(ev_task& task) noexcept { return dev->cancel(&task) != 0; }

std::size_t Device::cancel_all() noexcept { return dev->cancel(nullptr); }

bool Device::abort(ev_task& task) noexcept { return dev->abort(&task) != 0; }

std::size_t Device::abort_all() noexcept { return dev->abort(nullptr); }

}  // namespace io
}  // namespace lely
