// The user-defined CAN channel: a passive channel that reads the frames the
// user puts in and hands the frames it writes to a user function.
#ifndef LELY_IO2_USER_CAN_HPP_
#define LELY_IO2_USER_CAN_HPP_

#include <lely/io2/can.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/util/errnum.h>

#include <chrono>
#include <cstddef>
#include <system_error>

/**
 * The type of the function a user-defined CAN channel calls to write a frame.
 * It is called on the writing thread.
 *
 * @param msg     the frame to write.
 * @param timeout the longest time (ms) the function should block; negative:
 *                no limit.
 * @param arg     the value given to the channel's constructor.
 *
 * @returns 0 on success, -1 on failure after set_errc() with the error number.
 */
typedef int io_user_can_chan_write_t(const struct can_msg* msg, int timeout, void* arg);

namespace lely {
namespace io {

/**
 * A user-defined CAN channel. It is open from its creation on (there is no
 * bus behind it): reads take the frames and error indications that the user
 * puts in with on_read(), in order, through a receive queue; writes call the
 * user's write function.
 *
 * A read completes with 1 for a frame, 0 for an error indication (also for a
 * read without an error buffer) and -1 with ECANCELED when it is canceled,
 * the channel destroyed or its context shut down. The channel must be
 * destroyed before its I/O context.
 */
class UserCanChannel : public CanChannelBase {
 public:
  /**
   * Creates a channel. `flags` are its bus flags (CanBusFlag::ERR: it takes
   * error indications). `rxlen` is the length of its receive queue (0: 1024
   * frames). `txtime` is the time-out (ms) passed to `func` by
   * submit_write() and async_write() (0: 10 ms; negative: no limit). `func`,
   * if not null, writes the frames (without it every write fails with
   * ENOSYS), called with `arg`.
   *
   * @throws std::system_error ("UserCanChannel: ...") on failure, EINVAL for
   * unknown flags.
   */
  UserCanChannel(io_ctx_t* ctx, ev_exec_t* exec, CanBusFlag flags = CanBusFlag::NONE,
                 std::size_t rxlen = 0, int txtime = 0,
                 io_user_can_chan_write_t* func = nullptr, void* arg = nullptr);

  UserCanChannel(const UserCanChannel&) = delete;
  UserCanChannel& operator=(const UserCanChannel&) = delete;
  UserCanChannel(UserCanChannel&& other) noexcept;
  UserCanChannel& operator=(UserCanChannel&& other) noexcept;

  ~UserCanChannel();

  /**
   * Puts in a received frame, with `d` as its reception time (none: zero),
   * and completes the first pending read with it. While the receive queue is
   * full it waits up to `timeout` ms (negative: no limit) for a read to make
   * room, and fails with EAGAIN after that.
   *
   * @throws std::system_error ("on_read: ...") on failure.
   */
  void on_read(const can_msg* msg, const std::chrono::nanoseconds& d, int timeout,
               std::error_code& ec) noexcept;
  void on_read(const can_msg* msg, const std::chrono::nanoseconds& d, int timeout = -1);
  void on_read(const can_msg* msg, int timeout, std::error_code& ec) noexcept;
  void on_read(const can_msg* msg, int timeout = -1);

  /**
   * Puts in an error indication, as on_read() does a frame. Fails with EINVAL
   * unless the channel was created with CanBusFlag::ERR.
   *
   * @throws std::system_error ("on_read: ...") on failure.
   */
  void on_read(const can_err* err, const std::chrono::nanoseconds& d, int timeout,
               std::error_code& ec) noexcept;
  void on_read(const can_err* err, const std::chrono::nanoseconds& d, int timeout = -1);
  void on_read(const can_err* err, int timeout, std::error_code& ec) noexcept;
  void on_read(const can_err* err, int timeout = -1);
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_USER_CAN_HPP_
