// Typed value of a parameter.
#ifndef RCLCPP__PARAMETER_VALUE_HPP_
#define RCLCPP__PARAMETER_VALUE_HPP_

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "rcl_interfaces/msg/parameter_type.hpp"

namespace rclcpp
{

// Each enumerator takes its value from the matching rcl_interfaces::msg::ParameterType constant,
// so a ParameterType can be stored into or compared with the type field of parameter messages
// without a lookup table.
enum ParameterType : uint8_t
{
  PARAMETER_NOT_SET = rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET,
  PARAMETER_BOOL = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL,
  PARAMETER_INTEGER = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER,
  PARAMETER_DOUBLE = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE,
  PARAMETER_STRING = rcl_interfaces::msg::ParameterType::PARAMETER_STRING,
  PARAMETER_BYTE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BYTE_ARRAY,
  PARAMETER_BOOL_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL_ARRAY,
  PARAMETER_INTEGER_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER_ARRAY,
  PARAMETER_DOUBLE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE_ARRAY,
  PARAMETER_STRING_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY,
};

/// Name of a parameter type: "not set", "bool", "integer", ..., "string_array".
std::string to_string(ParameterType type);

std::ostream & operator<<(std::ostream & os, ParameterType type);

/// Thrown when a value is read as another type than the one it holds.
class ParameterTypeException : public std::runtime_error
{
public:
  // The message is built from the to_string names, so reading an integer value as a bool throws
  // with "expected [bool] got [integer]".
  ParameterTypeException(ParameterType expected, ParameterType actual)
  : std::runtime_error("expected [" + to_string(expected) + "] got [" + to_string(actual) + "]")
  {}
};

/// The type and value of a parameter.
class ParameterValue
{
public:
  /// A value of type PARAMETER_NOT_SET.
  ParameterValue();
  explicit ParameterValue(const bool bool_value);
  // The value fields hold only int64_t and double, so int and float arguments (and their vectors)
  // can only be read back through the integer and double accessors, as int64_t and double.
  explicit ParameterValue(const int int_value);
  explicit ParameterValue(const int64_t int_value);
  explicit ParameterValue(const float double_value);
  explicit ParameterValue(const double double_value);
  explicit ParameterValue(const std::string & string_value);
  explicit ParameterValue(const char * string_value);
  explicit ParameterValue(const std::vector<uint8_t> & byte_array_value);
  explicit ParameterValue(const std::vector<bool> & bool_array_value);
  explicit ParameterValue(const std::vector<int> & int_array_value);
  explicit ParameterValue(const std::vector<int64_t> & int_array_value);
  explicit ParameterValue(const std::vector<float> & double_array_value);
  explicit ParameterValue(const std::vector<double> & double_array_value);
  explicit ParameterValue(const std::vector<std::string> & string_array_value);

  // The tag decides which single field below carries the value; the accessors compare against it,
  // not against the field contents.
  ParameterType get_type() const {return type_;}

  bool operator==(const ParameterValue & rhs) const;
  bool operator!=(const ParameterValue & rhs) const;

  // Access by parameter type; throws ParameterTypeException on a mismatch.
  template<ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_BOOL, const bool &>::type
  get() const {check(type); return bool_value_;}

  // Each typed accessor returns a reference into this object, valid only while the ParameterValue
  // lives and is not assigned over.
  template<ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_INTEGER, const int64_t &>::type
  get() const {check(type); return integer_value_;}

  template<ParameterType type>
  constexpr typename std::enable_if<type == ParameterType::PARAMETER_DOUBLE, const double &>::type
  get() const {check(type); return double_value_;}

  template<ParameterType type>
  constexpr
  typename std::enable_if<type == ParameterType::PARAMETER_STRING, const std::string &>::type
  get() const {check(type); return string_value_;}

  template<ParameterType type>
  constexpr typename std::enable_if<
    type == ParameterType::PARAMETER_BYTE_ARRAY, const std::vector<uint8_t> &>::type
  get() const {check(type); return byte_array_value_;}

  template<ParameterType type>
  constexpr typename std::enable_if<
    type == ParameterType::PARAMETER_BOOL_ARRAY, const std::vector<bool> &>::type
  get() const {check(type); return bool_array_value_;}

  template<ParameterType type>
  constexpr typename std::enable_if<
    type == ParameterType::PARAMETER_INTEGER_ARRAY, const std::vector<int64_t> &>::type
  get() const {check(type); return integer_array_value_;}

  template<ParameterType type>
  constexpr typename std::enable_if<
    type == ParameterType::PARAMETER_DOUBLE_ARRAY, const std::vector<double> &>::type
  get() const {check(type); return double_array_value_;}

  template<ParameterType type>
  constexpr typename std::enable_if<
    type == ParameterType::PARAMETER_STRING_ARRAY, const std::vector<std::string> &>::type
  get() const {check(type); return string_array_value_;}

  // Access by C++ type; throws ParameterTypeException on a mismatch.
  template<typename type>
  constexpr typename std::enable_if<std::is_same<type, bool>::value, const bool &>::type
  get() const {return get<ParameterType::PARAMETER_BOOL>();}

  // Any integral type except bool, such as get<int> or get<uint8_t>, resolves here and yields
  // const int64_t &, not the requested type, so no narrowing happens in this call. Excluding bool
  // keeps get<bool> from matching both this and the bool overload.
  template<typename type>
  constexpr typename std::enable_if<
    std::is_integral<type>::value && !std::is_same<type, bool>::value, const int64_t &>::type
  get() const {return get<ParameterType::PARAMETER_INTEGER>();}

  // get<float> and get<double> both land here and return the stored double.
  template<typename type>
  constexpr typename std::enable_if<std::is_floating_point<type>::value, const double &>::type
  get() const {return get<ParameterType::PARAMETER_DOUBLE>();}

  // The test is convertibility to std::string, so get<const char *> also selects PARAMETER_STRING
  // and returns a const std::string &.
  template<typename type>
  constexpr typename std::enable_if<std::is_convertible<type, std::string>::value,
    const std::string &>::type
  get() const {return get<ParameterType::PARAMETER_STRING>();}

  template<typename type>
  constexpr typename std::enable_if<
    std::is_convertible<type, const std::vector<uint8_t> &>::value,
    const std::vector<uint8_t> &>::type
  get() const {return get<ParameterType::PARAMETER_BYTE_ARRAY>();}

  template<typename type>
  constexpr typename std::enable_if<
    std::is_convertible<type, const std::vector<bool> &>::value,
    const std::vector<bool> &>::type
  get() const {return get<ParameterType::PARAMETER_BOOL_ARRAY>();}

  // get<std::vector<int>> passes the first test and returns the stored const std::vector<int64_t>
  // &. std::vector<int> does not convert to std::vector<int64_t>, so both alternatives are needed.
  template<typename type>
  constexpr typename std::enable_if<
    std::is_convertible<type, const std::vector<int> &>::value ||
    std::is_convertible<type, const std::vector<int64_t> &>::value,
    const std::vector<int64_t> &>::type
  get() const {return get<ParameterType::PARAMETER_INTEGER_ARRAY>();}

  // Likewise get<std::vector<float>> returns the stored std::vector<double>.
  template<typename type>
  constexpr typename std::enable_if<
    std::is_convertible<type, const std::vector<float> &>::value ||
    std::is_convertible<type, const std::vector<double> &>::value,
    const std::vector<double> &>::type
  get() const {return get<ParameterType::PARAMETER_DOUBLE_ARRAY>();}

  template<typename type>
  constexpr typename std::enable_if<
    std::is_convertible<type, const std::vector<std::string> &>::value,
    const std::vector<std::string> &>::type
  get() const {return get<ParameterType::PARAMETER_STRING_ARRAY>();}

  // Reading a value as ParameterValue skips check, so it never throws, even for PARAMETER_NOT_SET.
  template<typename type>
  constexpr typename std::enable_if<std::is_same<type, ParameterValue>::value,
    const ParameterValue &>::type
  get() const {return *this;}

private:
  // Every typed get runs this before returning its field. That is what makes a mismatched read
  // throw instead of silently returning a default such as 0 or an empty vector.
  void check(ParameterType expected) const
  {
    if (type_ != expected) {
      // For example, a value tagged PARAMETER_DOUBLE read with get<int> has expected
      // PARAMETER_INTEGER and actual PARAMETER_DOUBLE, so it throws. No accessor exists for
      // PARAMETER_NOT_SET, so a default-constructed value throws on every typed read.
      throw ParameterTypeException(expected, type_);
    }
  }

  // Every field is initialised here, so a default-constructed value compares and prints from known
  // contents. Only the field named by type_ is meaningful; the others keep these defaults.
  ParameterType type_ = PARAMETER_NOT_SET;
  bool bool_value_ = false;
  int64_t integer_value_ = 0;
  double double_value_ = 0.0;
  std::string string_value_;
  std::vector<uint8_t> byte_array_value_;
  // std::vector<bool> is the packed specialisation, so get<PARAMETER_BOOL_ARRAY> hands out a
  // reference to the container; the elements are proxies rather than bool references.
  std::vector<bool> bool_array_value_;
  std::vector<int64_t> integer_array_value_;
  std::vector<double> double_array_value_;
  std::vector<std::string> string_array_value_;
};

/// The value as text: "true", "42", "1.500000", "text", "[1, 2, 3]".
std::string to_string(const ParameterValue & value);

}  // namespace rclcpp

#endif  // RCLCPP__PARAMETER_VALUE_HPP_
