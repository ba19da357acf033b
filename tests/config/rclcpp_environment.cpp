// rclcpp is initialised once for the whole test program, as a ROS 2 process
// does before it creates nodes.
#include <rclcpp/rclcpp.hpp>

#include <gtest/gtest.h>

namespace
{

class RclcppEnvironment : public ::testing::Environment
{
public:
  void SetUp() override {rclcpp::init(0, nullptr);}
  void TearDown() override {rclcpp::shutdown();}
};

[[maybe_unused]] ::testing::Environment * const kEnvironment =
  ::testing::AddGlobalTestEnvironment(new RclcppEnvironment);

}  // namespace
