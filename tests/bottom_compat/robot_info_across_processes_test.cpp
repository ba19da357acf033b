// A robot-info report crossing to a server in another process over DDS: the
// binary payload (it holds NUL bytes) arrives byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "dds/helper_process.hpp"
#include "interfaces_fixture.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{
namespace
{

using namespace std::chrono_literals;
using testing::record;
using velmarin_test::HelperProcess;

std::string file_text(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Restores an environment variable when the test ends, so that the other
/// tests of this binary, run in one process, stay in process.
class SavedVariable
{
public:
  explicit SavedVariable(const char * name)
  : name_(name)
  {
    if (const char * value = std::getenv(name)) {
      value_ = value;
    }
  }
  ~SavedVariable()
  {
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  SavedVariable(const SavedVariable &) = delete;
  SavedVariable & operator=(const SavedVariable &) = delete;

private:
  const char * name_;
  std::optional<std::string> value_;
};

class RobotInfoAcrossProcesses : public testing::InterfacesTest
{
protected:
  void SetUp() override
  {
    velmarin_test::isolate_dds();
    InterfacesTest::SetUp();
  }

  SavedVariable dds_{"VELMARIN_DDS"};
  SavedVariable domain_{"ROS_DOMAIN_ID"};
  SavedVariable uri_{"CYCLONEDDS_URI"};
};

TEST_F(RobotInfoAcrossProcesses, BinaryPayloadReachesAServerInAnotherProcessIntact)
{
  const std::string received = "/tmp/velmarin_robot_info_" + std::to_string(::getpid());
  std::remove(received.c_str());
  // A service name of this process's own: other whole-system runs may share
  // the domain.
  const std::string service = velmarin_test::unique_name("robot_info_update");
  HelperProcess server("RobotInfoServer",
    {{"ROBOT_INFO_RECEIVED", received}, {"ROBOT_INFO_SERVICE", service}});
  ASSERT_TRUE(server.wait_ready(10s));

  // No age limit: finding the server may take longer than the battery's.
  auto access = make({rclcpp::Parameter("robot_info_update_service_name", service),
      rclcpp::Parameter("bottom_compat_battery_max_age_ms", int64_t{0})});
  interfaces->on_device_data(record("power_board", "bms_tpdo", {{"bms_soc", int64_t{3}}}));
  // Ticks until the service is found and the report has crossed.
  EXPECT_TRUE(velmarin_test::wait_until([&] {
      access.tick();
      return !access.last_payload().empty() && file_text(received) == access.last_payload();
    }, 10s)) << "received " << file_text(received).size() << " bytes";
  const std::string payload = file_text(received);
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ(payload.substr(0, 2), std::string("\x0a\x00", 2));
  robot::RobotInfo info;
  ASSERT_TRUE(info.ParseFromString(payload));
  EXPECT_EQ(info.sensor_data().battery().remain_ratio(), 3);

  EXPECT_EQ(server.finish(), 0);
  std::remove(received.c_str());
}

// Serves the robot-info update service until the parent lets it go, and
// keeps the newest payload received in the file ROBOT_INFO_RECEIVED; the
// service is named by ROBOT_INFO_SERVICE.
TEST(DdsHelper, DISABLED_RobotInfoServer)
{
  const std::string path = velmarin_test::env_or("ROBOT_INFO_RECEIVED", "");
  ASSERT_FALSE(path.empty());
  rclcpp::init(0, nullptr);
  {
    testing::RobotInfoServer server(velmarin_test::env_or("ROBOT_INFO_SERVICE", ""));
    velmarin_test::signal_ready();
    std::size_t written = 0;
    velmarin_test::wait_for_parent(20s, [&] {
        const auto payloads = server.received();
        if (payloads.size() == written) {
          return;
        }
        written = payloads.size();
        // Renamed into place, so the parent never reads half a payload.
        const std::string partial = path + ".partial";
        std::ofstream(partial, std::ios::binary | std::ios::trunc) << payloads.back();
        std::rename(partial.c_str(), path.c_str());
      });
  }
  rclcpp::shutdown();
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::bottom_compat
