// A signed span of time in nanoseconds.
#ifndef RCLCPP__DURATION_HPP_
#define RCLCPP__DURATION_HPP_

#include <chrono>
#include <cstdint>

#include "builtin_interfaces/msg/duration.hpp"
#include "rcl/time.h"

namespace rclcpp
{

// Keeps one signed nanosecond count, ns_; the six comparison operators below compare that count
// directly.
class Duration
{
public:
  Duration(int32_t seconds, uint32_t nanoseconds);
  explicit Duration(std::chrono::nanoseconds nanoseconds);
  // Implicit, so any std::chrono duration converts; e.g. std::chrono::milliseconds(3) becomes
  // 3000000 ns.
  template<class Rep, class Period>
  Duration(const std::chrono::duration<Rep, Period> & duration)  // NOLINT: implicit like rclcpp
  : Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(duration)) {}
  Duration(const builtin_interfaces::msg::Duration & duration_msg);  // NOLINT
  Duration(const Duration & rhs) = default;
  Duration & operator=(const Duration & rhs) = default;

  operator builtin_interfaces::msg::Duration() const;

  bool operator==(const Duration & rhs) const {return ns_ == rhs.ns_;}
  bool operator!=(const Duration & rhs) const {return ns_ != rhs.ns_;}
  bool operator<(const Duration & rhs) const {return ns_ < rhs.ns_;}
  bool operator<=(const Duration & rhs) const {return ns_ <= rhs.ns_;}
  bool operator>=(const Duration & rhs) const {return ns_ >= rhs.ns_;}
  bool operator>(const Duration & rhs) const {return ns_ > rhs.ns_;}
  Duration operator+(const Duration & rhs) const;
  Duration & operator+=(const Duration & rhs);
  Duration operator-(const Duration & rhs) const;
  Duration & operator-=(const Duration & rhs);
  Duration operator*(double scale) const;
  Duration & operator*=(double scale);

  static Duration max();
  static Duration from_seconds(double seconds);
  static Duration from_nanoseconds(rcl_duration_value_t nanoseconds);

  rcl_duration_value_t nanoseconds() const {return ns_;}
  // Multiplies by 1e-9, so 1500000000 ns gives 1.5; above 2^53 ns a double cannot hold every
  // nanosecond.
  double seconds() const {return static_cast<double>(ns_) * 1e-9;}

  template<class DurationT>
  DurationT to_chrono() const
  {
    // duration_cast to an integer unit truncates toward zero: 1999999 ns gives 1 ms and -1999999
    // ns gives -1 ms.
    return std::chrono::duration_cast<DurationT>(std::chrono::nanoseconds(ns_));
  }

private:
  // Private, so code outside the class cannot default-construct a Duration.
  Duration() = default;
  // Signed nanoseconds; both accessors and every comparison read only this field.
  rcl_duration_value_t ns_ = 0;
};

}  // namespace rclcpp

#endif  // RCLCPP__DURATION_HPP_
