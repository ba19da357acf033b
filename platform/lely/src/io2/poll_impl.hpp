// The implementation of a poll instance.
#ifndef LELY_SRC_IO2_POLL_IMPL_HPP_
#define LELY_SRC_IO2_POLL_IMPL_HPP_

#include <lely/io2/posix/poll.hpp>

#include "io2/timer_service.hpp"

// An empty base, so that an io_poll_t can be handed out as the ev_poll_t an ev::Poll wraps.
struct ev_poll_t {};

struct io_poll_t final : ev_poll_t {
  explicit io_poll_t(io_ctx_t* ctx_) : ctx(ctx_) {}

  io_ctx_t* const ctx;
  // Deadline thread of each SystemTimer created on this poll instance.
  lely::io::detail::TimerService timers;
};

#endif  // LELY_SRC_IO2_POLL_IMPL_HPP_
