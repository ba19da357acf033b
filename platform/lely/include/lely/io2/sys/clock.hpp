// The system clocks.
#ifndef LELY_IO2_SYS_CLOCK_HPP_
#define LELY_IO2_SYS_CLOCK_HPP_

#include <lely/io2/clock.hpp>

/// The POSIX realtime clock (CLOCK_REALTIME).
extern io_clock_t io_clock_realtime;
/// The POSIX monotonic clock (CLOCK_MONOTONIC).
extern io_clock_t io_clock_monotonic;

/// The `io_clock_t` pointer of the POSIX realtime clock.
#define IO_CLOCK_REALTIME (&io_clock_realtime)
/// The `io_clock_t` pointer of the POSIX monotonic clock.
#define IO_CLOCK_MONOTONIC (&io_clock_monotonic)

namespace lely {
namespace io {

/// The POSIX realtime clock.
constexpr Clock clock_realtime{IO_CLOCK_REALTIME};

/// The POSIX monotonic clock.
constexpr Clock clock_monotonic{IO_CLOCK_MONOTONIC};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_SYS_CLOCK_HPP_
