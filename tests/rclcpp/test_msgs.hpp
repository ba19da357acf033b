// Small message and service types for the tests, shaped like generated ones.
#ifndef TESTS_RCLCPP_TEST_MSGS_HPP_
#define TESTS_RCLCPP_TEST_MSGS_HPP_

#include <cstdint>
#include <memory>
#include <string>

namespace test_msgs
{
namespace msg
{

struct Num
{
  using SharedPtr = std::shared_ptr<Num>;
  using ConstSharedPtr = std::shared_ptr<const Num>;
  using UniquePtr = std::unique_ptr<Num>;
  int64_t data = 0;
};

struct Text
{
  using SharedPtr = std::shared_ptr<Text>;
  using ConstSharedPtr = std::shared_ptr<const Text>;
  std::string data;
};

}  // namespace msg

namespace srv
{

struct AddTwoInts
{
  struct Request
  {
    using SharedPtr = std::shared_ptr<Request>;
    int64_t a = 0;
    int64_t b = 0;
  };
  struct Response
  {
    using SharedPtr = std::shared_ptr<Response>;
    int64_t sum = 0;
  };
};

}  // namespace srv
}  // namespace test_msgs

#endif  // TESTS_RCLCPP_TEST_MSGS_HPP_
