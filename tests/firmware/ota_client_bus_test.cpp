#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "firmware_images.hpp"
#include "support/shipped_config.hpp"
#include "velmarin_can_bridge/service/lely_cia3023_ota_client.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"
#include "velmarin_sim/sim_board.hpp"
#include "velmarin_sim/sim_bus.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

constexpr uint8_t kTools = 0x12;
constexpr uint8_t kOtaMaster = 126;

std::string unique_bus_name()
{
  static int serial = 0;
  return "sim_ota_" +
         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
         std::to_string(++serial);
}

class OtaClientBusTest : public ::testing::Test
{
protected:
  OtaClientBusTest()
  : bus_name(unique_bus_name()), bus(bus_name), tap(bus), boards(bus_name)
  {
    sim::BoardSetup setup;
    setup.node_id = kTools;
    setup.layout = sim::IdentityLayout::from(test_support::shipped_config());
    setup.heartbeat_ms = 100;
    tools = std::make_unique<sim::SimBoard>(test_support::shipped_board("tools_board"), setup);
    boards.add(tools->node());
    boards.start();
  }
  ~OtaClientBusTest() override {boards.stop();}

  Cia3023OtaRequest request(const std::vector<uint8_t> & image, uint32_t image_id)
  {
    Cia3023OtaRequest r;
    r.can_interface = bus_name;
    r.master_eds_path = std::string(VELMARIN_SOURCE_DIR) + "/config/ota_master.eds";
    r.target_node_id = kTools;
    r.master_node_id = kOtaMaster;
    r.configuration_date = 15341;
    r.configuration_time = 43200000;
    r.assignment = 0x65;
    r.sdo_timeout_ms = 200ms;
    r.timeout_s = 2s;
    r.image = &image;
    r.image_id = image_id;
    return r;
  }

  std::string bus_name;
  vcan::VirtualBus bus;
  vcan::Tap tap;
  sim::SimBus boards;
  std::unique_ptr<sim::SimBoard> tools;
  LelyCia3023OtaClient client;
};

TEST_F(OtaClientBusTest, DownloadsTheImageAndTheTargetRunsIt)
{
  const auto image = firmware_image(0xAB, 4000);
  const Cia3023OtaResult result = client.run(request(image, 0xAB));
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Lely OnBoot node=18 state=127 es=0");
  EXPECT_EQ(tools->node()->program_image(), image);
  EXPECT_EQ(tools->node()->read_uint(0x1F56, 1), 0xABU);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
