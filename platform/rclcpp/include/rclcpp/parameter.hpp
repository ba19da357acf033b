// A named parameter value.
#ifndef RCLCPP__PARAMETER_HPP_
#define RCLCPP__PARAMETER_HPP_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp
{

class Parameter
{
public:
  /// An unnamed parameter of type PARAMETER_NOT_SET.
  Parameter();
  /// A named parameter of type PARAMETER_NOT_SET.
  explicit Parameter(const std::string & name);
  Parameter(const std::string & name, const ParameterValue & value);

  template<typename ValueTypeT>
  Parameter(const std::string & name, ValueTypeT value)
  : Parameter(name, ParameterValue(value))
  {}

  bool operator==(const Parameter & rhs) const;
  bool operator!=(const Parameter & rhs) const;

  ParameterType get_type() const;
  std::string get_type_name() const;
  const std::string & get_name() const;
  ParameterValue get_parameter_value() const;

  /// The value as the given parameter type; throws ParameterTypeException.
  template<ParameterType ParamT>
  decltype(auto) get_value() const {return value_.get<ParamT>();}

  /// The value as the given C++ type; throws ParameterTypeException.
  template<typename T>
  decltype(auto) get_value() const;

  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;
  const std::string & as_string() const;
  const std::vector<uint8_t> & as_byte_array() const;
  const std::vector<bool> & as_bool_array() const;
  const std::vector<int64_t> & as_integer_array() const;
  const std::vector<double> & as_double_array() const;
  const std::vector<std::string> & as_string_array() const;

  std::string value_to_string() const;

private:
  std::string name_;
  ParameterValue value_;
};

template<typename T>
decltype(auto) Parameter::get_value() const
{
  // Reading a Parameter as a Parameter yields itself, as in rclcpp.
  if constexpr (std::is_same<T, Parameter>::value) {
    return static_cast<const Parameter &>(*this);
  } else {
    return value_.get<T>();
  }
}

/// "{\"name\": {\"type\": \"integer\", \"value\": \"42\"}}"-style text of a parameter.
std::string to_string(const Parameter & param);
std::string to_string(const std::vector<Parameter> & parameters);
std::ostream & operator<<(std::ostream & os, const Parameter & pv);
std::ostream & operator<<(std::ostream & os, const std::vector<Parameter> & parameters);

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_HPP_
