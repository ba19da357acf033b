// Initialises the client library for one test and shuts it down afterwards.
#ifndef TESTS_RCLCPP_ROS_FIXTURE_HPP_
#define TESTS_RCLCPP_ROS_FIXTURE_HPP_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

class RosTest : public ::testing::Test
{
protected:
  void SetUp() override {init({});}
  void TearDown() override {rclcpp::shutdown();}

  // Re-initialises with a command line (argv[0] is added).
  void init(std::vector<std::string> args)
  {
    rclcpp::shutdown();
    args.insert(args.begin(), "test_rclcpp");
    std::vector<const char *> argv;
    for (const auto & arg : args) {
      argv.push_back(arg.c_str());
    }
    rclcpp::init(static_cast<int>(argv.size()), argv.data());
  }
};

#endif  // TESTS_RCLCPP_ROS_FIXTURE_HPP_
