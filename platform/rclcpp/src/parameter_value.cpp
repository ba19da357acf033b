/*
 * Holds one parameter value tagged by type: each constructor sets type_ and fills only the
 * matching member, and equality and to_string switch on type_ so they read only that member.
 * Narrow inputs widen when built: int becomes a 64-bit integer, float a double, a C string a
 * std::string, and int or float vectors are copied element by element into 64-bit or double
 * vectors. to_string also names each ParameterType and renders values as text, with arrays
 * bracketed and comma separated.
 */
#include "rclcpp/parameter_value.hpp"

#include <sstream>

namespace rclcpp
{

std::string to_string(ParameterType type)
{
  switch (type) {
    case PARAMETER_NOT_SET: return "not set";
    case PARAMETER_BOOL: return "bool";
    case PARAMETER_INTEGER: return "integer";
    case PARAMETER_DOUBLE: return "double";
    case PARAMETER_STRING: return "string";
    case PARAMETER_BYTE_ARRAY: return "byte_array";
    case PARAMETER_BOOL_ARRAY: return "bool_array";
    case PARAMETER_INTEGER_ARRAY: return "integer_array";
    case PARAMETER_DOUBLE_ARRAY: return "double_array";
    case PARAMETER_STRING_ARRAY: return "string_array";
  }
  // Reached only when type holds a value outside the listed enumerators, such as one cast from an
  // integer.
  return "unknown type";
}

std::ostream & operator<<(std::ostream & os, ParameterType type)
{
  return os << to_string(type);
}

ParameterValue::ParameterValue() = default;

ParameterValue::ParameterValue(const bool v)
: type_(PARAMETER_BOOL), bool_value_(v) {}

// Both int and int64_t give PARAMETER_INTEGER, so ParameterValue(5) and ParameterValue(int64_t{5})
// compare equal.
ParameterValue::ParameterValue(const int v)
: type_(PARAMETER_INTEGER), integer_value_(v) {}

ParameterValue::ParameterValue(const int64_t v)
: type_(PARAMETER_INTEGER), integer_value_(v) {}

// The float is widened, not rounded to a decimal: 0.1f becomes 0.100000001490116..., so it does
// not equal ParameterValue(0.1).
ParameterValue::ParameterValue(const float v)
: type_(PARAMETER_DOUBLE), double_value_(static_cast<double>(v)) {}

ParameterValue::ParameterValue(const double v)
: type_(PARAMETER_DOUBLE), double_value_(v) {}

ParameterValue::ParameterValue(const std::string & v)
: type_(PARAMETER_STRING), string_value_(v) {}

// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a standard conversion and std::string a user-defined one.
ParameterValue::ParameterValue(const char * v)
: ParameterValue(std::string(v)) {}

ParameterValue::ParameterValue(const std::vector<uint8_t> & v)
: type_(PARAMETER_BYTE_ARRAY), byte_array_value_(v) {}

ParameterValue::ParameterValue(const std::vector<bool> & v)
: type_(PARAMETER_BOOL_ARRAY), bool_array_value_(v) {}

ParameterValue::ParameterValue(const std::vector<int> & v)
: type_(PARAMETER_INTEGER_ARRAY), integer_array_value_(v.begin(), v.end()) {}

ParameterValue::ParameterValue(const std::vector<int64_t> & v)
: type_(PARAMETER_INTEGER_ARRAY), integer_array_value_(v) {}

ParameterValue::ParameterValue(const std::vector<float> & v)
: type_(PARAMETER_DOUBLE_ARRAY), double_array_value_(v.begin(), v.end()) {}

ParameterValue::ParameterValue(const std::vector<double> & v)
: type_(PARAMETER_DOUBLE_ARRAY), double_array_value_(v) {}

ParameterValue::ParameterValue(const std::vector<std::string> & v)
: type_(PARAMETER_STRING_ARRAY), string_array_value_(v) {}

bool ParameterValue::operator==(const ParameterValue & rhs) const
{
  // Values of different types never compare equal, so integer 1 and double 1.0 differ.
  if (type_ != rhs.type_) {
    return false;
  }
  switch (type_) {
    case PARAMETER_NOT_SET: return true;
    case PARAMETER_BOOL: return bool_value_ == rhs.bool_value_;
    case PARAMETER_INTEGER: return integer_value_ == rhs.integer_value_;
    // Plain double comparison, so a NaN value never equals itself.
    case PARAMETER_DOUBLE: return double_value_ == rhs.double_value_;
    case PARAMETER_STRING: return string_value_ == rhs.string_value_;
    case PARAMETER_BYTE_ARRAY: return byte_array_value_ == rhs.byte_array_value_;
    case PARAMETER_BOOL_ARRAY: return bool_array_value_ == rhs.bool_array_value_;
    case PARAMETER_INTEGER_ARRAY: return integer_array_value_ == rhs.integer_array_value_;
    case PARAMETER_DOUBLE_ARRAY: return double_array_value_ == rhs.double_array_value_;
    case PARAMETER_STRING_ARRAY: return string_array_value_ == rhs.string_array_value_;
  }
  return false;
}

bool ParameterValue::operator!=(const ParameterValue & rhs) const
{
  return !(*this == rhs);
}

namespace
{

// Print writes one element and ", " goes between elements, so {1, 2, 3} becomes "[1, 2, 3]" and an
// empty vector "[]".
template<typename T, typename Print>
std::string array_to_string(const std::vector<T> & values, Print print)
{
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) {
      out << ", ";
    }
    print(out, values[i]);
  }
  out << "]";
  return out.str();
}

}  // namespace

std::string to_string(const ParameterValue & value)
{
  switch (value.get_type()) {
    case PARAMETER_NOT_SET:
      return "not set";
    case PARAMETER_BOOL:
      return value.get<bool>() ? "true" : "false";
    case PARAMETER_INTEGER:
      return std::to_string(value.get<int64_t>());
    case PARAMETER_DOUBLE:
      // std::to_string prints six fixed decimals, so 0.5 gives "0.500000", while double array
      // elements go through operator<< and print "0.5".
      return std::to_string(value.get<double>());
    case PARAMETER_STRING:
      // Strings are returned bare, without quotes, so the string "true" prints the same as the
      // bool true.
      return value.get<std::string>();
    case PARAMETER_BYTE_ARRAY:
      return array_to_string(
        value.get<std::vector<uint8_t>>(), [](std::ostream & o, uint8_t b) {
          // A byte of 255 prints as "0xff"; std::dec sets the stream back to decimal after each
          // byte.
          o << "0x" << std::hex << static_cast<int>(b) << std::dec;
        });
    case PARAMETER_BOOL_ARRAY:
      return array_to_string(
        value.get<std::vector<bool>>(), [](std::ostream & o, bool b) {
          o << (b ? "true" : "false");
        });
    case PARAMETER_INTEGER_ARRAY:
      return array_to_string(
        value.get<std::vector<int64_t>>(), [](std::ostream & o, int64_t v) {o << v;});
    case PARAMETER_DOUBLE_ARRAY:
      return array_to_string(
        value.get<std::vector<double>>(), [](std::ostream & o, double v) {o << v;});
    case PARAMETER_STRING_ARRAY:
      return array_to_string(
        value.get<std::vector<std::string>>(),
        [](std::ostream & o, const std::string & v) {o << v;});
  }
  return "unknown type";
}

}  // namespace rclcpp
