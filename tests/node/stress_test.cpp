// Everything at once, for the thread sanitizer: a 1 kHz TPDO stream that
// toggles the emergency input, software stops and recovers, a board leaving
// and returning, operations, registry changes and state queries; then the
// node goes while a power-button press waits for the board.
#include <gtest/gtest.h>

#include "bridge_node_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

class BridgeNodeStressTest : public BridgeNodeTest {};

can_msg power_inputs(uint8_t di_ch1)
{
  can_msg msg = CAN_MSG_INIT;
  msg.id = 0x180u + kPowerId;
  msg.len = 4;
  msg.data[0] = di_ch1;
  return msg;
}

TEST_F(BridgeNodeStressTest, ConcurrentTrafficEndsConsistentAndTheNodeGoesCleanly)
{
  add_boards();
  start_node();
  start_executor();
  // The stream below only reaches subscribers through the power board's
  // controller; on a loaded machine its onboarding may still be under way.
  ASSERT_TRUE(eventually([&] {
      const std::vector<std::string> boards = node->controller_boards();
      return std::find(boards.begin(), boards.end(), "power_board") != boards.end();
    }, 10000ms));
  std::atomic<bool> running{true};
  std::atomic<int> records{0};
  std::vector<std::thread> threads;

  threads.emplace_back([&] {  // TPDO stream, emergency input toggling every 20 frames
      for (int i = 0; running; ++i) {
        bus.inject(power_inputs((i / 20) % 2 == 0 ? kPowerAtRest : 0x80));
        std::this_thread::sleep_for(1ms);
      }
    });
  threads.emplace_back([&] {  // software stops and recovers
      for (int i = 0; running; ++i) {
        if (i % 2 == 0) {
          node->request_software_emergency_stop();
        } else {
          int count = 0;
          node->request_software_emergency_recover(count);
        }
        std::this_thread::sleep_for(7ms);
      }
    });
  threads.emplace_back([&] {  // a board leaving and returning
      auto tools = sim_node("tools_board");
      while (running) {
        tools->drop_out();
        std::this_thread::sleep_for(150ms);
        tools->come_back();
        std::this_thread::sleep_for(150ms);
      }
    });
  threads.emplace_back([&] {  // operations and state queries
      while (running) {
        node->route_operate("power_board", "digital_in", "read_inputs", {});
        node->route_operate("tools_board", "motor", "enable", {});
        node->node_state("tools_board");
        node->node_state("power_board");
      }
    });
  threads.emplace_back([&] {  // registry changes
      for (int i = 0; running; ++i) {
        const std::string name = "subscriber_" + std::to_string(i % 3);
        node->add_device_data_callback(name, [&records](const DeviceData &) {++records;});
        if (i % 5 == 0) {
          node->remove_device_data_callback(name);
        }
        std::this_thread::sleep_for(1ms);
      }
    });

  // At least this long under concurrent traffic, and until records have
  // come through: a loaded machine may hold the stream back for a while.
  const auto traffic_end = std::chrono::steady_clock::now() + 1500ms;
  eventually([&] {return records.load() > 0;}, 10000ms);
  std::this_thread::sleep_until(traffic_end);
  running = false;
  for (std::thread & t : threads) {
    t.join();
  }
  EXPECT_GT(records.load(), 0);

  // The bus runs exactly when no stop is in force: the last broadcast tells.
  bus.inject(power_inputs(kPowerAtRest));
  int count = 0;
  const bool recovered = eventually([&] {
        return node->request_software_emergency_recover(count);
      });
  ASSERT_TRUE(recovered);
  EXPECT_EQ(broadcasts().back(), 0x11);
  node->request_software_emergency_stop();
  EXPECT_EQ(broadcasts().back(), 0x10);

  // A press waiting for a silent board when the node goes.
  stop_executor();
  auto power = sim_node("power_board");
  power->set_silent(true);
  capture.clear();
  bus.inject(power_inputs(kPowerAtRest & ~0x80));
  ASSERT_TRUE(wait_event("power_button_pressed"));
  node.reset();
  EXPECT_TRUE(eventually([&] {return !recorder.commands().empty();}));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
