// The polling interface through which an event loop waits for I/O.
#ifndef LELY_EV_POLL_HPP_
#define LELY_EV_POLL_HPP_

/// The polling part of an I/O poll instance (see lely::io::Poll::get_poll()).
struct ev_poll_t;

namespace lely {
namespace ev {

/// A reference to a polling interface (a wrapper around `ev_poll_t*`).
class Poll {
 public:
  explicit Poll(ev_poll_t* poll) noexcept : poll_(poll) {}

  operator ev_poll_t*() const noexcept { return poll_; }

 private:
  ev_poll_t* poll_{nullptr};
};

}  // namespace ev
}  // namespace lely

#endif  // LELY_EV_POLL_HPP_
