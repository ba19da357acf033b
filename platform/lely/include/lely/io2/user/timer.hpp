// The user-defined timer: a passive timer whose clock advances only when the
// user sets it.
#ifndef LELY_IO2_USER_TIMER_HPP_
#define LELY_IO2_USER_TIMER_HPP_

#include <lely/io2/ctx.hpp>
#include <lely/io2/timer.hpp>

#include <ctime>

/**
 * The type of the function a user-defined timer calls when its next
 * expiration time changes: when the timer is armed, disarmed or expires (a
 * periodic timer then reports its next expiration, a one-shot timer zero). It
 * is called on the thread that caused the change, with no lock of the timer
 * held, and must not destroy the timer.
 *
 * @param tp  the next expiration time on the timer's clock ({0, 0}: none).
 * @param arg the value given to the timer's constructor.
 */
typedef void io_user_timer_setnext_t(const struct timespec* tp, void* arg);

namespace lely {
namespace io {

/**
 * A user-defined timer. It watches no system clock: its clock (get_clock())
 * starts at 0 and shows the time last set with Clock::settime(). Setting that
 * time lets the timer expire when its expiration time is not later: the waits
 * pending at that moment complete, on their executors, with the overrun count
 * (a periodic timer skips the periods that passed; a one-shot timer is
 * disarmed). An expiration that finds no wait pending is not remembered. A
 * relative settime() counts from the clock's current time.
 *
 * Destroying the timer cancels its pending waits; it must be destroyed before
 * its I/O context.
 */
class UserTimer : public TimerBase {
 public:
  /**
   * Creates a disarmed timer whose clock reads 0. `func`, if not null, is
   * called with `arg` whenever the next expiration time changes.
   *
   * @throws std::system_error ("UserTimer: ...") on failure.
   */
  UserTimer(io_ctx_t* ctx, ev_exec_t* exec, io_user_timer_setnext_t* func = nullptr,
            void* arg = nullptr);

  UserTimer(const UserTimer&) = delete;
  UserTimer& operator=(const UserTimer&) = delete;
  UserTimer(UserTimer&& other) noexcept;
  UserTimer& operator=(UserTimer&& other) noexcept;

  ~UserTimer();
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_USER_TIMER_HPP_
