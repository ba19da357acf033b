// A point in time of a given clock type, in nanoseconds.
#ifndef RCLCPP__TIME_HPP_
#define RCLCPP__TIME_HPP_

#include <cstdint>

#include "builtin_interfaces/msg/time.hpp"
#include "rcl/time.h"
#include "rclcpp/duration.hpp"

namespace rclcpp
{

class Time
{
public:
  Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  // Explicit, so a bare integer does not silently convert to a Time.
  explicit Time(int64_t nanoseconds = 0, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  Time(const Time & rhs) = default;
  // Left implicit so that a message stamp converts on assignment. The default clock here is
  // RCL_ROS_TIME, while the numeric constructors default to RCL_SYSTEM_TIME.
  Time(const builtin_interfaces::msg::Time & time_msg,  // NOLINT: implicit like rclcpp
    rcl_clock_type_t clock_type = RCL_ROS_TIME);
  Time & operator=(const Time & rhs) = default;
  Time & operator=(const builtin_interfaces::msg::Time & time_msg);

  operator builtin_interfaces::msg::Time() const;

  /// Comparisons and differences throw std::runtime_error across clock types.
  bool operator==(const Time & rhs) const;
  bool operator!=(const Time & rhs) const;
  bool operator<(const Time & rhs) const;
  bool operator<=(const Time & rhs) const;
  bool operator>=(const Time & rhs) const;
  bool operator>(const Time & rhs) const;
  Time operator+(const rclcpp::Duration & rhs) const;
  Duration operator-(const rclcpp::Time & rhs) const;
  Time operator-(const rclcpp::Duration & rhs) const;
  Time & operator+=(const rclcpp::Duration & rhs);
  Time & operator-=(const rclcpp::Duration & rhs);

  rcl_time_point_value_t nanoseconds() const {return ns_;}
  // Converts through double: 1500000000 ns gives 1.5. Counts above 2^53 ns, about 104 days, cannot
  // all be held exactly.
  double seconds() const {return static_cast<double>(ns_) * 1e-9;}
  rcl_clock_type_t get_clock_type() const {return clock_type_;}

  static Time max();

private:
  // A default-constructed Time is zero on the system clock.
  rcl_time_point_value_t ns_ = 0;
  rcl_clock_type_t clock_type_ = RCL_SYSTEM_TIME;
};

// Lets a Duration be added on the left, as in d + t.
Time operator+(const rclcpp::Duration & lhs, const rclcpp::Time & rhs);

}  // namespace rclcpp

#endif  // RCLCPP__TIME_HPP_
