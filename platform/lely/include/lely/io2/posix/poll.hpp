// The I/O poll instance: the link between I/O devices and an event loop.
#ifndef LELY_IO2_POSIX_POLL_HPP_
#define LELY_IO2_POSIX_POLL_HPP_

#include <lely/ev/poll.hpp>
#include <lely/io2/ctx.hpp>

/// The implementation of an I/O poll instance.
struct io_poll_t;

namespace lely {
namespace io {

/**
 * An I/O poll instance. Devices (CAN channels, timers) are created on it; an
 * event loop is created on get_poll(). It must outlive both.
 */
class Poll {
 public:
  /**
   * Creates a poll instance of `ctx`. `signo` is accepted for compatibility
   * (this implementation wakes threads without signals); it must be 0 or a
   * valid signal number.
   *
   * @throws std::system_error ("Poll: ...") on failure.
   */
  explicit Poll(io_ctx_t* ctx, int signo = 0);

  Poll(const Poll&) = delete;
  Poll& operator=(const Poll&) = delete;
  Poll(Poll&& other) noexcept;
  Poll& operator=(Poll&& other) noexcept;

  ~Poll();

  operator io_poll_t*() const noexcept { return poll_; }

  /// The context given to the constructor.
  ContextBase get_ctx() const noexcept;

  /// The polling interface, for lely::ev::Loop.
  ev::Poll get_poll() const noexcept;

 private:
  io_poll_t* poll_{nullptr};
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_POSIX_POLL_HPP_
