// Time, Duration and Clock.
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/time.hpp"

namespace rclcpp
{
namespace
{

// Nanoseconds per second, used to convert between one 64-bit nanosecond count and seconds plus
// nanoseconds.
constexpr int64_t kNsPerSecond = 1000000000;

// Throws std::runtime_error with the given message when the two times use different clock types.
void check_same_clock(const Time & lhs, const Time & rhs, const char * what)
{
  if (lhs.get_clock_type() != rhs.get_clock_type()) {
    throw std::runtime_error(what);
  }
}

}  // namespace

// ---------------------------------------------------------------- Duration

Duration::Duration(int32_t seconds, uint32_t nanoseconds)
: ns_(static_cast<int64_t>(seconds) * kNsPerSecond + static_cast<int64_t>(nanoseconds)) {}

Duration::Duration(std::chrono::nanoseconds nanoseconds)
: ns_(nanoseconds.count()) {}

Duration::Duration(const builtin_interfaces::msg::Duration & msg)
: Duration(msg.sec, msg.nanosec) {}

// Splits with floor semantics so nanosec is always in [0, 1e9): -1.5 s is -1500000000 ns, which
// division gives as -1 and -500000000, adjusted to sec -2 and nanosec 500000000.
Duration::operator builtin_interfaces::msg::Duration() const
{
  builtin_interfaces::msg::Duration msg;
  int64_t sec = ns_ / kNsPerSecond;
  int64_t nsec = ns_ % kNsPerSecond;
  if (nsec < 0) {
    sec -= 1;
    nsec += kNsPerSecond;
  }
  msg.sec = static_cast<int32_t>(sec);
  msg.nanosec = static_cast<uint32_t>(nsec);
  return msg;
}

Duration Duration::operator+(const Duration & rhs) const {return from_nanoseconds(ns_ + rhs.ns_);}
Duration & Duration::operator+=(const Duration & rhs) {ns_ += rhs.ns_; return *this;}
Duration Duration::operator-(const Duration & rhs) const {return from_nanoseconds(ns_ - rhs.ns_);}
Duration & Duration::operator-=(const Duration & rhs) {ns_ -= rhs.ns_; return *this;}

// Scales through double and truncates toward zero, so 3 ns times 0.5 gives 1 ns.
Duration Duration::operator*(double scale) const
{
  return from_nanoseconds(static_cast<int64_t>(static_cast<double>(ns_) * scale));
}

Duration & Duration::operator*=(double scale)
{
  ns_ = static_cast<int64_t>(static_cast<double>(ns_) * scale);
  return *this;
}

// The largest value the message form holds: INT32_MAX seconds plus 999999999 nanoseconds.
Duration Duration::max() {return Duration(std::numeric_limits<int32_t>::max(), 999999999);}

Duration Duration::from_seconds(double seconds)
{
  // Truncates toward zero, so 0.5 gives 500000000 ns.
  return from_nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

Duration Duration::from_nanoseconds(rcl_duration_value_t nanoseconds)
{
  Duration d;
  d.ns_ = nanoseconds;
  return d;
}

// ---------------------------------------------------------------- Time

Time::Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type)
: ns_(static_cast<int64_t>(seconds) * kNsPerSecond + nanoseconds), clock_type_(clock_type)
{
  // The nanosecond count is already computed, but any negative seconds value such as Time(-1, 0)
  // throws.
  if (seconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
}

Time::Time(int64_t nanoseconds, rcl_clock_type_t clock_type)
: ns_(nanoseconds), clock_type_(clock_type)
{
  if (nanoseconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
}

Time::Time(const builtin_interfaces::msg::Time & msg, rcl_clock_type_t clock_type)
: Time(msg.sec, msg.nanosec, clock_type) {}

// The result is built from the message alone, so the clock type is replaced by that constructor's
// default rather than kept.
Time & Time::operator=(const builtin_interfaces::msg::Time & msg)
{
  *this = Time(msg);
  return *this;
}

// Each constructor throws on a negative count, so ns_ is never negative and plain division and
// remainder already give nanosec in [0, 1e9).
Time::operator builtin_interfaces::msg::Time() const
{
  builtin_interfaces::msg::Time msg;
  msg.sec = static_cast<int32_t>(ns_ / kNsPerSecond);
  msg.nanosec = static_cast<uint32_t>(ns_ % kNsPerSecond);
  return msg;
}

// Each comparison throws std::runtime_error when the two times use different clock types.
bool Time::operator==(const Time & rhs) const
{
  check_same_clock(*this, rhs, "can't compare times with different time sources");
  return ns_ == rhs.ns_;
}

bool Time::operator!=(const Time & rhs) const {return !(*this == rhs);}

bool Time::operator<(const Time & rhs) const
{
  check_same_clock(*this, rhs, "can't compare times with different time sources");
  return ns_ < rhs.ns_;
}

bool Time::operator<=(const Time & rhs) const
{
  check_same_clock(*this, rhs, "can't compare times with different time sources");
  return ns_ <= rhs.ns_;
}

// Built from < and <=, so these throw on mismatched clock types as well.
bool Time::operator>=(const Time & rhs) const {return !(*this < rhs);}
bool Time::operator>(const Time & rhs) const {return !(*this <= rhs);}

// The result goes through the checking constructor, so Time(1, 0) minus a two-second Duration
// throws rather than going negative.
Time Time::operator+(const Duration & rhs) const
{
  return Time(ns_ + rhs.nanoseconds(), clock_type_);
}

Duration Time::operator-(const Time & rhs) const
{
  check_same_clock(*this, rhs, "can't subtract times with different time sources");
  return Duration::from_nanoseconds(ns_ - rhs.ns_);
}

Time Time::operator-(const Duration & rhs) const
{
  return Time(ns_ - rhs.nanoseconds(), clock_type_);
}

Time & Time::operator+=(const Duration & rhs) {*this = *this + rhs; return *this;}
Time & Time::operator-=(const Duration & rhs) {*this = *this - rhs; return *this;}

Time Time::max() {return Time(std::numeric_limits<int32_t>::max(), 999999999);}

Time operator+(const Duration & lhs, const Time & rhs) {return rhs + lhs;}

// ---------------------------------------------------------------- Clock

Clock::Clock(rcl_clock_type_t clock_type)
: clock_type_(clock_type)
{
  // Every other clock type is accepted.
  if (clock_type == RCL_CLOCK_UNINITIALIZED) {
    throw std::invalid_argument("clock type must be RCL_ROS_TIME, RCL_SYSTEM_TIME or RCL_STEADY_TIME");
  }
}

Time Clock::now() const
{
  int64_t ns = 0;
  // Steady time counts from the steady clock's own epoch; ROS and system time both read the system
  // clock.
  if (clock_type_ == RCL_STEADY_TIME) {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  } else {
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  }
  return Time(ns, clock_type_);
}

// A null context means the global default one. The loop recomputes the remaining time after each
// sleep, since the context's sleep may end early, and returns true once the target is reached or
// false once the context stops being valid. A clock-type mismatch throws before any sleep.
bool Clock::sleep_until(Time until, Context::SharedPtr context)
{
  if (!context) {
    context = contexts::get_global_default_context();
  }
  if (until.get_clock_type() != clock_type_) {
    throw std::runtime_error("until's clock type does not match this clock's type");
  }
  while (context->is_valid()) {
    const Duration remaining = until - now();
    if (remaining.nanoseconds() <= 0) {
      return true;
    }
    context->sleep_for(std::chrono::nanoseconds(remaining.nanoseconds()));
  }
  return false;
}

bool Clock::sleep_for(Duration rel_time, Context::SharedPtr context)
{
  // The target is fixed from the current time, so this waits until now plus rel_time under the
  // same rules as sleep_until.
  return sleep_until(now() + rel_time, context);
}

}  // namespace rclcpp
