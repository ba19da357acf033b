// The master layer wired as the bridge wires it, on an in-process virtual bus
// with simulated boards: configuration, CANopen stack, node manager, one
// shared controller per discovered board; TPDOs go to the board's controller
// and node events to a handler the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rclcpp/logger.hpp>

#include "canopen/stack_fixture.hpp"
#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"
#include "velmarin_can_bridge/canopen/can_open_stack.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"
#include "velmarin_sim/sim_board.hpp"
#include "velmarin_sim/sim_bus.hpp"

namespace velmarin_can_bridge::testing
{

class BridgeRig
{
public:
  using EventHandler = std::function<void (uint8_t, NodeEvent, NodeState)>;

  /// Board files relative to the source tree; they are simulated with
  /// `setup` (node id and identity layout filled in per board).
  BridgeRig(const std::string & bus_name, const std::vector<std::string> & board_files,
    sim::BoardSetup setup = {})
  : bus(bus_name), tap(bus), boards(bus_name)
  {
    const std::string root = VELMARIN_SOURCE_DIR;
    config.load_od_discovery_file(root + "/config/od_discovery.yaml");
    for (const std::string & file : board_files) {
      config.load_board_config_file(root + "/" + file);
    }
    config.canopen_master_node_id = 127;
    config.canopen_master_eds = root + "/canopen/master_general.eds";
    config.sdo_timeout_ms = kPatientSdoTimeoutMs;
    config.sdo_retry_count = 2;
    config.heartbeat_period_ms = 1000;
    config.discovery_window_ms = 200;
    for (const std::string & file : board_files) {
      sim::BoardSetup board_setup = setup;
      board_setup.node_id = *sim::board_file_node_id(root + "/" + file);
      board_setup.layout = sim::IdentityLayout::from(config);
      const std::string name = file.substr(file.rfind('/') + 1, file.rfind('.') - file.rfind('/') - 1);
      const BoardConfig * board = config.get_board_config_by_name(name);
      sims[name] = std::make_unique<sim::SimBoard>(*board, board_setup);
      ids[name] = board_setup.node_id;
      boards.add(sims[name]->node());
    }
  }

  ~BridgeRig()
  {
    if (stack) {
      stack->on_tpdo = nullptr;
    }
    manager.reset();
    stack.reset();
    boards.stop();
  }

  /// Boards, master and manager up; every board discovered and given its
  /// controller. Fails the test when a board does not come up Working.
  void start()
  {
    boards.start();
    stack = std::make_unique<CanOpenStack>(config.get_canopen_config());
    manager = std::make_unique<CanOpenNodeManager>(*stack, config,
        [this](uint8_t node, NodeEvent event, NodeState state, const EmcyEvent &) {
          EventHandler handler;
          {
            std::lock_guard<std::mutex> lock(handler_mutex);
            handler = on_event;
          }
          if (handler) {
            handler(node, event, state);
          }
        },
        rclcpp::get_logger("bridge_rig"), false);
    stack->on_tpdo = [this](uint8_t node, uint8_t pdo, const CanFrame & frame) {
        std::shared_ptr<CanOpenNodeController> controller;
        {
          std::lock_guard<std::mutex> lock(controllers_mutex);
          const auto it = by_node.find(node);
          if (it != by_node.end()) {
            controller = it->second;
          }
        }
        if (controller) {
          controller->on_tpdo_received(pdo, frame);
        }
      };
    stack->start(bus.name());
    // Discovery takes the boards heard within its window; on a loaded
    // machine their boot-ups may come later than that, so the rig waits for
    // them first.
    for (const auto & [name, id] : ids) {
      ASSERT_TRUE(eventually([&, id = id] {return manager->get_node(id) != nullptr;}))
        << name << " never heard on the bus";
    }
    for (const NodeHandlePtr & node : manager->discover_and_init()) {
      auto controller = std::make_shared<CanOpenNodeController>(
        node, *stack, *node->board_config(), rclcpp::get_logger("bridge_rig"), false);
      std::lock_guard<std::mutex> lock(controllers_mutex);
      controllers[node->board_name()] = controller;
      by_node[node->node_id] = controller;
    }
    for (const auto & [name, id] : ids) {
      ASSERT_EQ(controllers.count(name), 1u) << name << " not discovered";
      ASSERT_TRUE(eventually([&, id = id] {return state_of(id) == NodeState::Working;}))
        << name;
    }
  }

  void set_event_handler(EventHandler handler)
  {
    std::lock_guard<std::mutex> lock(handler_mutex);
    on_event = std::move(handler);
  }

  NodeState state_of(uint8_t node)
  {
    const NodeHandlePtr handle = manager->get_node(node);
    if (!handle) {
      return NodeState::PowerOn;
    }
    std::lock_guard<std::mutex> lock(handle->state_mutex);
    return handle->state;
  }

  /// The NMT frames {command, node} on the bus since the tap was cleared.
  std::vector<std::vector<uint8_t>> nmt_frames() const
  {
    std::vector<std::vector<uint8_t>> out;
    for (const can_msg & msg : tap.frames()) {
      if (msg.id == 0 && msg.len == 2) {
        out.push_back({msg.data[0], msg.data[1]});
      }
    }
    return out;
  }

  /// Requests (client to server) of SDO transfers to `node` since the tap
  /// was cleared.
  std::size_t sdo_requests(uint8_t node) const {return tap.count(0x600u + node);}

  vcan::VirtualBus bus;
  vcan::Tap tap;
  sim::SimBus boards;
  ConfigLoader config;
  std::map<std::string, std::unique_ptr<sim::SimBoard>> sims;
  std::map<std::string, uint8_t> ids;
  std::unique_ptr<CanOpenStack> stack;
  std::unique_ptr<CanOpenNodeManager> manager;
  std::map<std::string, std::shared_ptr<CanOpenNodeController>> controllers;

private:
  std::mutex controllers_mutex;
  std::map<uint8_t, std::shared_ptr<CanOpenNodeController>> by_node;
  std::mutex handler_mutex;
  EventHandler on_event;
};

/// A bus name of its own for each test.
inline std::string rig_bus_name()
{
  static int serial = 0;
  return "sim_rig_" + std::string(
    ::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
         std::to_string(++serial);
}

}  // namespace velmarin_can_bridge::testing
