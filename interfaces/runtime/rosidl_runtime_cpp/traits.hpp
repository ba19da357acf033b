// Compile-time facts about generated interface types. Every generated header
// specialises these for its types.
#pragma once

#include <type_traits>

namespace rosidl_generator_traits
{

// C++ name of the type, e.g. "std_msgs::msg::Bool".
template<typename T>
inline const char * data_type();

// ROS name of the type, e.g. "std_msgs/msg/Bool".
template<typename T>
inline const char * name();

// Every serialisation of the type has the same size (no strings, no sequences).
template<typename T>
struct has_fixed_size : std::false_type {};

// Every serialisation of the type has an upper bound.
template<typename T>
struct has_bounded_size : std::false_type {};

template<typename T>
struct is_message : std::false_type {};

template<typename T>
struct is_service : std::false_type {};

template<typename T>
struct is_service_request : std::false_type {};

template<typename T>
struct is_service_response : std::false_type {};

}  // namespace rosidl_generator_traits
