// Time, Duration, Clock, Rate and the smart pointer macros.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <builtin_interfaces/msg/time.hpp>
#include <rclcpp/rclcpp.hpp>

using namespace std::chrono_literals;

namespace
{

TEST(TimeTest, ArithmeticAndMessageConversion)
{
  // Five seconds and 250000000 ns make 5250000000 ns, which is 5.25 s.
  const rclcpp::Time t(5, 250000000, RCL_ROS_TIME);
  EXPECT_EQ(t.nanoseconds(), 5250000000);
  EXPECT_DOUBLE_EQ(t.seconds(), 5.25);
  // Adding 1.9 s gives 7.15 s, and the conversion to the message splits that into sec 7 and
  // nanosec 150000000.
  const builtin_interfaces::msg::Time msg = t + rclcpp::Duration(1, 900000000);
  EXPECT_EQ(msg.sec, 7);
  EXPECT_EQ(msg.nanosec, 150000000u);
  // A Time built from a message is ROS time, so it may be subtracted from t, which is also ROS
  // time; the difference gives the 1.9 s back.
  const rclcpp::Time back(msg);
  EXPECT_EQ(back.get_clock_type(), RCL_ROS_TIME);
  EXPECT_EQ((back - t).nanoseconds(), 1900000000);
  EXPECT_EQ(rclcpp::Duration(1500ms).seconds(), 1.5);
  EXPECT_EQ(rclcpp::Duration::from_seconds(0.5).to_chrono<std::chrono::milliseconds>(), 500ms);
  // A negative duration keeps its nanosec part non-negative by flooring the seconds: -1.5 s
  // becomes sec -2 plus 0.5 s.
  const builtin_interfaces::msg::Duration negative = rclcpp::Duration(-1500ms);
  EXPECT_EQ(negative.sec, -2);
  EXPECT_EQ(negative.nanosec, 500000000u);
  EXPECT_THROW(rclcpp::Time(-1), std::runtime_error);
}

TEST(TimeTest, DifferentClockTypesDoNotMix)
{
  const rclcpp::Time ros(1, 0, RCL_ROS_TIME);
  const rclcpp::Time steady(1, 0, RCL_STEADY_TIME);
  // Across clock types, ordering, subtraction and even equality all throw instead of giving an
  // answer; the void casts use the expressions only for their throw.
  EXPECT_THROW((void)(ros < steady), std::runtime_error);
  EXPECT_THROW((void)(ros - steady), std::runtime_error);
  EXPECT_THROW((void)(ros == steady), std::runtime_error);
}

TEST(TimeTest, ClocksReportTheirTypeAndAdvance)
{
  // A Clock made with no argument reports system time, as the check below expects.
  rclcpp::Clock system;
  rclcpp::Clock steady(RCL_STEADY_TIME);
  EXPECT_EQ(system.now().get_clock_type(), RCL_SYSTEM_TIME);
  const auto a = steady.now();
  const auto b = steady.now();
  EXPECT_LE(a, b);
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_NEAR(
    system.now().seconds(), std::chrono::duration<double>(wall).count(), 1.0);

  const char * argv[] = {"prog"};
  // SignalHandlerOptions::None keeps rclcpp from installing signal handlers in the test process.
  rclcpp::init(1, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  auto node = std::make_shared<rclcpp::Node>("clocked");
  EXPECT_EQ(node->now().get_clock_type(), RCL_ROS_TIME);
  EXPECT_EQ(node->get_clock()->get_clock_type(), RCL_ROS_TIME);
  // The sleep succeeds while the context is valid; after the shutdown below, the same call returns
  // false.
  EXPECT_TRUE(steady.sleep_for(rclcpp::Duration(1ms)));
  rclcpp::shutdown();
  EXPECT_FALSE(steady.sleep_for(rclcpp::Duration(1ms)));
}

TEST(RateTest, SleepsToKeepThePeriod)
{
  // The rate counts its periods from its construction: a start taken after
  // it would let a stall in between shorten the four periods measured.
  const auto start = std::chrono::steady_clock::now();
  // At 200 Hz the period is 5 ms, so four sleeps span about 20 ms; the check allows 19 ms.
  rclcpp::WallRate rate(200.0);
  EXPECT_EQ(rate.period(), 5ms);
  for (int i = 0; i < 4; ++i) {
    rate.sleep();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);
  EXPECT_THROW(rclcpp::WallRate(0.0), std::invalid_argument);
}

class Widget
{
public:
  // The macro provides the SharedPtr, WeakPtr and UniquePtr aliases and the make_shared factory
  // used below.
  RCLCPP_SMART_PTR_DEFINITIONS(Widget)
  explicit Widget(int v) : value(v) {}
  int value;
};

TEST(MacrosTest, SmartPointerDefinitions)
{
  Widget::SharedPtr shared = Widget::make_shared(3);
  Widget::WeakPtr weak = shared;
  Widget::UniquePtr unique = std::make_unique<Widget>(4);
  EXPECT_EQ(shared->value + unique->value, 7);
  // The weak pointer stays unexpired because shared still holds the object.
  EXPECT_FALSE(weak.expired());
}

}  // namespace
