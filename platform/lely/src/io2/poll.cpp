// The I/O poll instance.
#include <lely/io2/posix/poll.hpp>

#include "io2/poll_impl.hpp"

#include <csignal>
#include <new>
#include <utility>

namespace lely {
namespace io {

Poll::Poll(io_ctx_t* ctx, int signo) {
  // A null context or a signal number outside [0, NSIG) is refused with EINVAL before anything is
  // allocated.
  if (!ctx || signo < 0 || signo >= NSIG) util::throw_errc("Poll", EINVAL);
  try {
    poll_ = new io_poll_t(ctx);
  } catch (const std::bad_alloc&) {
    util::throw_errc("Poll", ENOMEM);
  }
}

// The moved-from Poll holds null, so its destructor deletes nothing.
Poll::Poll(Poll&& other) noexcept : poll_(std::exchange(other.poll_, nullptr)) {}

Poll& Poll::operator=(Poll&& other) noexcept {
  std::swap(poll_, other.poll_);
  return *this;
}

Poll::~Poll() { delete poll_; }

ContextBase Poll::get_ctx() const noexcept { return ContextBase(poll_->ctx); }

ev::Poll Poll::get_poll() const noexcept { return ev::Poll(poll_); }

}  // namespace io
}  // namespace lely
