// Clock types of the ROS client library.
#ifndef RCL__TIME_H_
#define RCL__TIME_H_

#include <cstdint>

typedef int64_t rcl_time_point_value_t;
typedef int64_t rcl_duration_value_t;

enum rcl_clock_type_t
{
  RCL_CLOCK_UNINITIALIZED = 0,
  RCL_ROS_TIME,
  RCL_SYSTEM_TIME,
  RCL_STEADY_TIME
};

#endif  // RCL__TIME_H_
