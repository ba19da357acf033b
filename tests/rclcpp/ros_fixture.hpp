// Initialises the client library for one test and shuts it down afterwards.
#ifndef TESTS_RCLCPP_ROS_FIXTURE_HPP_
#define TESTS_RCLCPP_ROS_FIXTURE_HPP_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "support/eventually.hpp"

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

  // Spins until the condition holds; false after the time-out.
  static bool spin_until(
    rclcpp::Executor & executor, const std::function<bool()> & condition,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
  {
    return velmarin_can_bridge::testing::eventually(condition, timeout,
             [&executor] {executor.spin_once(std::chrono::milliseconds(10));});
  }
};

#endif  // TESTS_RCLCPP_ROS_FIXTURE_HPP_
