// The system timer.
#ifndef LELY_IO2_SYS_TIMER_HPP_
#define LELY_IO2_SYS_TIMER_HPP_

#include <lely/io2/posix/poll.hpp>
#include <lely/io2/timer.hpp>

#include <ctime>

namespace lely {
namespace io {

/**
 * A timer on a system clock. Its completions are posted to `exec` (or to the
 * executor of each wait). It must be destroyed before its poll instance;
 * destroying it cancels its pending waits.
 */
class Timer : public TimerBase {
 public:
  /**
   * Creates a disarmed timer on the clock `clockid` (CLOCK_MONOTONIC or
   * CLOCK_REALTIME). Pass the clock explicitly in code that must also build
   * against the real library, which has no default.
   *
   * @throws std::system_error ("Timer: ...") on failure, e.g. another clock.
   */
  Timer(io_poll_t* poll, ev_exec_t* exec, clockid_t clockid = CLOCK_MONOTONIC);

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;

  ~Timer();
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_SYS_TIMER_HPP_
