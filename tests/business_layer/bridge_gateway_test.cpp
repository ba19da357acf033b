// The live gateway over a bridge node with simulated boards on a virtual bus.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "node/bridge_node_fixture.hpp"
#include "velmarin_can_bridge/business_layer/arm_tools/payload_encoders.hpp"
#include "velmarin_can_bridge/business_layer/bridge_gateway.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using business_layer::BridgeGateway;
using business_layer::SensorStateCache;

class BridgeGatewayTest : public BridgeNodeTest
{
protected:
  int32_t state_of(const std::string & board)
  {
    return gateway->get_board_state(board);
  }

  void start_with_tools_board()
  {
    add_boards({"tools_board"});
    start_node();
    gateway = std::make_unique<BridgeGateway>(*node, cache);
    ASSERT_TRUE(eventually([this] {return state_of("tools_board") == 2;}, 5000ms));
  }

  SensorStateCache cache;
  std::unique_ptr<BridgeGateway> gateway;
};

TEST_F(BridgeGatewayTest, OperateReachesTheBoardAndRefusalsPassThrough)
{
  start_with_tools_board();
  // Servo register 9 (object 0x6109, the torque limit) set to 50.
  sim_node("tools_board")->insert_object(sim::ObjectSpec::integer(
      0x6109, 0, sim::DataType::Unsigned16, sim::Access::ReadWrite, 0));
  const OperateResult written = gateway->operate("tools_board", "servo", "write",
      business_layer::arm_tools::encode_servo_write(
        9, 0, business_layer::arm_tools::encode_u16_le(50)));
  EXPECT_TRUE(written.success) << written.message;
  EXPECT_EQ(sim_node("tools_board")->read(0x6109, 0), (std::vector<uint8_t>{0x32, 0x00}));

  const OperateResult unknown = gateway->operate("x", "servo", "write", {});
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.message, "Board not found in router: x");

  // A loaded machine can hold the board's heartbeat past its limit for a
  // moment; the board is Working again on its next ones.
  EXPECT_TRUE(eventually([this] {return state_of("tools_board") == 2;}, 5000ms))
    << state_of("tools_board");
  EXPECT_EQ(state_of("power_board"), 0);
  EXPECT_EQ(state_of(""), 0);
}

TEST_F(BridgeGatewayTest, DeviceDataComesFromTheCacheNotTheBus)
{
  start_with_tools_board();
  EXPECT_FALSE(gateway->get_device_data("tools_board", "servo").has_value());
  DeviceData data;
  data.board_name = "tools_board";
  data.device_name = "servo";
  data.fields["servo0_position"] = int64_t{512};
  cache.update(data);
  const auto stored = gateway->get_device_data("tools_board", "servo");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->fields.at("servo0_position"), DeviceFieldValue(int64_t{512}));
  EXPECT_TRUE(gateway->wait_for_device_data("tools_board", "servo",
    [](const DeviceData & d) {return d.fields.count("servo0_position") == 1;}, 0ms));
}

// Run under ThreadSanitizer too: the state is read while the board's record
// is being removed.
TEST_F(BridgeGatewayTest, StateReadsWhileTheBoardIsRemoved)
{
  start_with_tools_board();
  start_executor();  // the rescan timer offboards the silent board
  // The master supervises a board's heartbeat from its first heartbeat after
  // the configuration; one that falls silent before it is never missed.
  const int64_t working_ns = steady_now_ns();
  ASSERT_TRUE(eventually([&] {
      const auto id = node->node_manager->find_node_id_by_board("tools_board");
      const auto handle = id ? node->node_manager->get_node(*id) : nullptr;
      return handle && handle->last_heartbeat_ns.load() > working_ns;
    }));

  std::atomic<bool> stop{false};
  std::set<int32_t> seen;
  std::thread reader([&] {
      while (!stop.load()) {
        seen.insert(state_of("tools_board"));
      }
    });
  sim_node("tools_board")->drop_out();
  const bool removed = eventually([&] {
        return !node->node_manager->find_node_id_by_board("tools_board").has_value();
      }, 10000ms);
  stop.store(true);
  reader.join();

  EXPECT_TRUE(removed);
  EXPECT_EQ(state_of("tools_board"), 0);
  for (const int32_t state : seen) {
    EXPECT_GE(state, 0);
    EXPECT_LE(state, 4);
  }
  EXPECT_TRUE(seen.count(2));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
