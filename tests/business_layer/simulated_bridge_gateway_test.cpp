/*
 * Checks SimulatedBridgeGateway. Its operate answers with the success flag given at construction,
 * echoes the payload and builds the message from the three names. It reports 2 as the state of
 * every board name, and it serves device reads and waits from the SensorStateCache it was given.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmarin_can_bridge/business_layer/simulated_bridge_gateway.hpp"

namespace velmarin_can_bridge::business_layer
{
namespace
{

using namespace std::chrono_literals;

// Holds one operate call's inputs and expected answer. operate_success is also the flag passed to
// the gateway's constructor.
struct SimulatedOperateCase
{
  bool operate_success;
  std::string board, device, operation;
  std::vector<uint8_t> payload;
  std::string message;
};

TEST(SimulatedBridgeGatewayTest, OperateAnswersWithoutTouchingTheCache)
{
  // Empty names still produce the two slashes of board/device/operation.
  const SimulatedOperateCase cases[] = {
    {true, "tools_board", "servo", "write", {0x09, 0x00, 0x00, 0x32, 0x00},
      "simulated operate accepted: tools_board/servo/write"},
    {false, "power_board", "relay", "set", {0xFF},
      "simulated operate rejected: power_board/relay/set"},
    {true, "", "", "", {}, "simulated operate accepted: //"},
    {false, "", "", "", {}, "simulated operate rejected: //"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.message);
    SensorStateCache cache;
    // Called through an IBridgeGateway pointer, as callers that hold only the interface would call
    // it.
    std::shared_ptr<IBridgeGateway> gateway =
      std::make_shared<SimulatedBridgeGateway>(cache, c.operate_success);
    const OperateResult result = gateway->operate(c.board, c.device, c.operation, c.payload);
    EXPECT_EQ(result.success, c.operate_success);
    EXPECT_EQ(result.data, c.payload);
    EXPECT_EQ(result.message, c.message);
    // A fresh cache for each case shows that operate stores nothing, even when it succeeds.
    EXPECT_FALSE(cache.get(c.board, c.device).has_value());
  }
}

TEST(SimulatedBridgeGatewayTest, EveryBoardIsWorking)
{
  SensorStateCache cache;
  SimulatedBridgeGateway gateway(cache, true);
  for (const char * name : {"", "power_board", "no such board"}) {
    // The same value comes back for an empty name and an unknown name.
    EXPECT_EQ(gateway.get_board_state(name), 2) << name;
  }
}

TEST(SimulatedBridgeGatewayTest, DeviceDataComesFromTheCache)
{
  SensorStateCache cache;
  // Built with operate rejected, which has no effect on reads or waits.
  SimulatedBridgeGateway gateway(cache, false);
  EXPECT_FALSE(gateway.get_device_data("b", "d").has_value());
  EXPECT_FALSE(gateway.wait_for_device_data("b", "d",
    [](const DeviceData &) {return true;}, 0ms));

  DeviceData data;
  data.board_name = "b";
  data.device_name = "d";
  data.fields["a"] = int64_t{4};
  cache.update(data);
  ASSERT_TRUE(gateway.get_device_data("b", "d").has_value());
  EXPECT_EQ(gateway.get_device_data("b", "d")->fields.at("a"), DeviceFieldValue(int64_t{4}));
  EXPECT_TRUE(gateway.wait_for_device_data("b", "d",
    [](const DeviceData & d) {return d.fields.count("a") == 1;}, 0ms));
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer
