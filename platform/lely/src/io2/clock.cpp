// The clock wrapper and the system clocks.
#include <lely/io2/sys/clock.hpp>

#include "io2/clock_impl.hpp"

#include <lely/util/chrono.hpp>

#include <cerrno>

// Defined as io_clock_t itself, so that their addresses are constant
// expressions (lely::io::clock_realtime is constexpr).
io_clock_t io_clock_realtime{CLOCK_REALTIME};
// Both system clocks are plain io_clock_t objects, so every call on them runs the default
// operations below against the stored clockid.
io_clock_t io_clock_monotonic{CLOCK_MONOTONIC};

namespace {

// Called right after the failing clock call, before anything else can overwrite errno.
std::error_code last_error() noexcept { return std::error_code(errno, std::system_category()); }

}  // namespace

io_clock_t::duration io_clock_t::getres(std::error_code& ec) const noexcept {
  timespec ts{};
  // On failure ec holds errno and the result is a zero duration; on success ec is cleared, so an
  // error the caller left in it never survives.
  if (clock_getres(clockid, &ts) == -1) {
    ec = last_error();
    return {};
  }
  ec.clear();
  // Seconds and nanoseconds become one nanosecond count, e.g. {1, 500000000} gives 1500000000 ns.
  return lely::util::from_timespec(ts);
}

io_clock_t::duration io_clock_t::gettime(std::error_code& ec) const noexcept {
  timespec ts{};
  if (clock_gettime(clockid, &ts) == -1) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return lely::util::from_timespec(ts);
}

void io_clock_t::settime(duration t, std::error_code& ec) noexcept {
  // The duration is split back into a timespec, e.g. 1500000000 ns gives {1, 500000000}.
  const timespec ts = lely::util::to_timespec(t);
  if (clock_settime(clockid, &ts) == -1)
    ec = last_error();
  else
    ec.clear();
}

namespace lely {
namespace io {

Clock::duration Clock::getres(std::error_code& ec) const noexcept { return clock_->getres(ec); }

// Each throwing form calls its error_code form and throws std::system_error named after the
// operation.
Clock::duration Clock::getres() const {
  std::error_code ec;
  auto res = getres(ec);
  if (ec) throw std::system_error(ec, "getres");
  return res;
}

Clock::time_point Clock::gettime(std::error_code& ec) const noexcept {
  // On error the duration is zero, so the returned time_point is the clock's epoch.
  return time_point(clock_->gettime(ec));
}

Clock::time_point Clock::gettime() const {
  std::error_code ec;
  auto t = gettime(ec);
  if (ec) throw std::system_error(ec, "gettime");
  return t;
}

void Clock::settime(const time_point& t, std::error_code& ec) noexcept {
  clock_->settime(t.time_since_epoch(), ec);
}

void Clock::settime(const time_point& t) {
  std::error_code ec;
  settime(t, ec);
  if (ec) throw std::system_error(ec, "settime");
}

}  // namespace io
}  // namespace lely
