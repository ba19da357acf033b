#include <iostream>

#include <rclcpp/rclcpp.hpp>

// Entry point of busbridge. The subsystems it assembles are not built yet; until
// they are, the program initialises ROS 2, says so and exits cleanly.
int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::All);
  std::cerr << "busbridge: not assembled yet; nothing to run" << std::endl;
  rclcpp::shutdown();
  return 0;
}
