// A small board and a controller over a scripted master, shared by the
// controller tests.
//
// Board "testboard", node 0x21:
//   devices  motor (0x6040, CiA 402), led (0x2000), pump (0x2100), io (0x3000)
//   RPDO1    controlword 0x6040:0 (16) | mode 0x6060:0 (8) | target_velocity 0x60FF:0 (32)
//            retransmit every 100 ms
//   RPDO2    led_r 0x2000:1 | led_g 0x2000:2 | led_b 0x2000:3 | led_mode 0x2000:4 (8 each)
//            | led_period 0x2000:5 (16) | flags 0x2001:0 (8)
//   RPDO3    pump_1 0x2100:1 (16) | pump_2 0x2100:2 (16)
//   TPDO1    buttons 0x3000:1 (8) | speed 0x6044:0 (16)
#pragma once

#include <gtest/gtest.h>
#include <rclcpp/logger.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_can_open_stack.hpp"
#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"

namespace velmarin_can_bridge::testing
{

inline PdoMapping mapping(uint16_t index, uint8_t sub, uint8_t bits, std::string name = {})
{
  PdoMapping m;
  m.od_index = index;
  m.sub_index = sub;
  m.size_bits = bits;
  m.field_name = std::move(name);
  return m;
}

inline PdoConfig pdo(
  const char * direction, uint8_t number, std::vector<PdoMapping> mappings,
  int32_t retransmit_ms = 0)
{
  PdoConfig p;
  p.direction = direction;
  p.pdo_index = number;
  p.mappings = std::move(mappings);
  p.retransmit_period_ms = retransmit_ms;
  return p;
}

inline DeviceOdEntry device(std::string type, uint16_t od_base, uint16_t homing_record = 0)
{
  DeviceOdEntry e;
  e.device_type = std::move(type);
  e.od_base = od_base;
  e.homing_record = homing_record;
  return e;
}

inline OperationConfig op_of(std::string kind)
{
  OperationConfig op;
  op.kind = std::move(kind);
  return op;
}

inline BoardConfig make_test_board()
{
  BoardConfig b;
  b.board_name = "testboard";
  b.hw_version = "1.0.0";
  b.device_od_map["motor"] = device("motor", 0x6040, 0x2300);
  b.device_od_map["led"] = device("led", 0x2000);
  b.device_od_map["pump"] = device("pump", 0x2100);
  b.device_od_map["io"] = device("io", 0x3000);
  b.pdo_configs.push_back(pdo("RPDO", 1, {
    mapping(0x6040, 0, 16, "controlword"), mapping(0x6060, 0, 8, "mode"),
    mapping(0x60FF, 0, 32, "target_velocity")}, 100));
  b.pdo_configs.push_back(pdo("RPDO", 2, {
    mapping(0x2000, 1, 8, "led_r"), mapping(0x2000, 2, 8, "led_g"),
    mapping(0x2000, 3, 8, "led_b"), mapping(0x2000, 4, 8, "led_mode"),
    mapping(0x2000, 5, 16, "led_period"), mapping(0x2001, 0, 8, "flags")}));
  b.pdo_configs.push_back(pdo("RPDO", 3, {
    mapping(0x2100, 1, 16, "pump_1"), mapping(0x2100, 2, 16, "pump_2")}));
  b.pdo_configs.push_back(pdo("TPDO", 1, {
    mapping(0x3000, 1, 8, "buttons"), mapping(0x6044, 0, 16, "speed")}));
  return b;
}

inline constexpr uint8_t kNodeId = 0x21;

/// The SDO write the controller is expected to make to the test board.
inline StackCall write(uint16_t index, uint8_t sub, std::vector<uint8_t> data)
{
  return sdo_write_call(kNodeId, index, sub, std::move(data));
}

/// Fills every RPDO entry of the test board in the fake master, so that
/// strict refills succeed.
inline void fill_rpdo_entries(FakeCanOpenStack & stack, const BoardConfig & board)
{
  for (const PdoConfig & p : board.pdo_configs) {
    if (p.direction != "RPDO") {
      continue;
    }
    for (const PdoMapping & m : p.mappings) {
      stack.set_entry(m.od_index, m.sub_index, std::vector<uint8_t>(m.size_bits / 8, 0));
    }
  }
}

/// Success texts of the operation kinds.
inline bool is_success_text(const std::string & m)
{
  const auto starts = [&m](const char * prefix) {return m.rfind(prefix, 0) == 0;};
  return m == "OK" || m == "Pump duty set" || m == "Motor enabled" || m == "Motor disabled" ||
         m == "Quick stop sent" || m == "Claw extend command sent" ||
         m == "Claw home command sent" || starts("Mode set to ") || starts("Ramp set to ") ||
         starts("Target set via ");
}

/// One operation run through operate() on a fresh controller.
struct Case
{
  const char * name;
  const char * device;
  std::function<void(OperationConfig &)> shape;
  std::vector<uint8_t> payload;
  std::string message;              ///< expected result message
  std::vector<StackCall> effects;   ///< expected writes and RPDO sends, in order
  std::function<void(FakeCanOpenStack &)> script = nullptr;
  std::vector<uint8_t> data = {};   ///< expected result data
  std::function<void(CanOpenNodeController &)> prepare = nullptr;
};

class ControllerTest : public ::testing::Test
{
protected:
  void SetUp() override {reset();}

  /// A fresh board, node state, master and controller (for table rows).
  void reset()
  {
    controller_.reset();
    stack.reset();
    board = make_test_board();
    node = std::make_shared<NodeHandle>(kNodeId);
    set_state(NodeState::Working);
    fill_rpdo_entries(stack, board);
  }

  /// The controller, built on first use (after the test shaped the board).
  CanOpenNodeController & controller()
  {
    if (!controller_) {
      controller_ = std::make_unique<CanOpenNodeController>(
        node, stack, board, rclcpp::get_logger("node_controller_test"), true);
    }
    return *controller_;
  }

  void set_state(NodeState state)
  {
    std::lock_guard<std::mutex> lock(node->state_mutex);
    node->state = state;
  }

  /// Registers the operation as device/name and runs it through operate().
  OperateResult run(
    const std::string & device_name, const OperationConfig & op,
    const std::vector<uint8_t> & payload, const std::string & name = "op")
  {
    board.operations[device_name][name] = op;
    return controller().operate(device_name, name, payload);
  }

  void run_cases(const std::vector<Case> & cases)
  {
    for (const Case & c : cases) {
      reset();
      if (c.script) {
        c.script(stack);
      }
      if (c.prepare) {
        c.prepare(controller());
        stack.clear_calls();
      }
      OperationConfig op;
      c.shape(op);
      const OperateResult result = run(c.device, op, c.payload);
      EXPECT_EQ(result.message, c.message) << c.name;
      EXPECT_EQ(result.success, is_success_text(c.message)) << c.name;
      EXPECT_EQ(result.data, c.data) << c.name;
      EXPECT_EQ(stack.effects(), c.effects) << c.name;
    }
  }

  std::vector<uint8_t> shadow(uint8_t n, std::size_t count)
  {
    const auto state = controller().rpdo_shadow_state(n);
    return std::vector<uint8_t>(state.bytes.begin(), state.bytes.begin() + count);
  }

  BoardConfig board;
  std::shared_ptr<NodeHandle> node;
  FakeCanOpenStack stack;
  std::unique_ptr<CanOpenNodeController> controller_;
};

}  // namespace velmarin_can_bridge::testing
