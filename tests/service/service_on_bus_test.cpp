// Complex operations on the real master against the shipped tools board,
// simulated on a virtual bus: TPDO data reaches the waits through the
// controller's data callback, as in the bridge.
#include <gtest/gtest.h>

#include "canopen/stack_fixture.hpp"
#include "service_fixture.hpp"
#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "support/shipped_config.hpp"
#include "velmarin_sim/sim_board.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

// Node id of the simulated tools board; the TPDO hook below forwards only this node's frames.
constexpr uint8_t kToolsId = 0x12;
constexpr char kToolsBoard[] = "tools_board";

using test_support::shipped_config;

// Returns INT64_MIN when velocity_actual is absent, a value no wait here asks for, so such records
// never match.
int64_t velocity(const DeviceData & d)
{
  const auto it = d.fields.find("velocity_actual");
  return it != d.fields.end() ? std::get<int64_t>(it->second) : INT64_MIN;
}

// Turns a board operation's result into an ActionResult, copying success and message but not data.
ActionResult from(const OperateResult & r)
{
  ActionResult out;
  out.success = r.success;
  out.message = r.message;
  return out;
}

class ServiceOnBusTest : public StackTest
{
protected:
  void SetUp() override
  {
    // Dereferences the lookup directly, so the shipped config must contain tools_board.
    const BoardConfig & board = *shipped_config().get_board_config_by_name(kToolsBoard);
    sim::BoardSetup setup;
    setup.node_id = kToolsId;
    setup.layout = sim::IdentityLayout::from(shipped_config());
    sim_board = std::make_unique<sim::SimBoard>(board, setup);
    boards.add(sim_board->node());
    // The operations need every answer: a loop that takes one late must not
    // abort the transfer.
    config.sdo_timeout_ms = kPatientSdoTimeoutMs;
    // The board must answer SDO, receive NMT Start and report Operational before the controller is
    // built.
    start_stack();
    ASSERT_TRUE(wait_sdo_ready(kToolsId));
    ASSERT_TRUE(stack->send_nmt(NmtCommand::Start, kToolsId));
    ASSERT_TRUE(sim_board->node()->wait_for_state(sim::NmtState::Operational, kPatience));

    node = std::make_shared<NodeHandle>(kToolsId);
    // Marked Working by hand, since no node manager runs in this fixture.
    node->state = NodeState::Working;
    controller = std::make_shared<CanOpenNodeController>(
      node, *stack, board, rclcpp::get_logger("service_on_bus"), false);
    // Data path: master TPDO, then on_tpdo filtered by node id, then on_tpdo_received, then the
    // "bls" data callback, then the service's on_device_data, which feeds wait_for_data.
    controller->add_data_callback("bls", [](const DeviceData & d) {
        BusinessLogicService::instance().on_device_data(d);
      });
    stack->on_tpdo = [this](uint8_t id, uint8_t pdo, const CanFrame & frame) {
        if (id == kToolsId) {
          controller->on_tpdo_received(pdo, frame);
        }
      };

    // Two workers, so a watch and a spin-up can run side by side.
    service.init(2);
    service.register_board(kToolsBoard, controller);
    add("spin_up", [](OperationContext & context, const OperationRequest & r) {
        // Runs set_mode with byte 3, then enable, then set_target with the request payload, and
        // stops at the first step that fails.
        for (const auto & [operation, payload] :
          std::vector<std::pair<std::string, std::vector<uint8_t>>>{
            {"set_mode", {3}}, {"enable", {}}, {"set_target", r.payload}})
        {
          const OperateResult step = context.operate(r.board_name, r.device_name, operation,
          payload);
          if (!step.success) {
            return from(step);
          }
        }
        // Reads the first two payload bytes as little-endian: {0xF4, 0x01} gives 0xF4 | 0x01 << 8
        // = 244 + 256 = 500. The payload needs at least two bytes.
        const int64_t target = r.payload[0] | (r.payload[1] << 8);
        const bool reached = context.wait_for_data(r.board_name, r.device_name,
        [target](const DeviceData & d) {return velocity(d) == target;},
        std::chrono::milliseconds(r.timeout_ms));
        return reached ? ok("speed reached") : from({false, {}, "speed not reached"});
      });
    // Waits for a speed nobody asks for, counting the records it looks at.
    add("watch", [this](OperationContext & context, const OperationRequest & r) {
        // watched counts the records this predicate sees. It shows data flowed while a wait ran
        // out, or that a refused wait looked at none.
        const bool met = context.wait_for_data(kToolsBoard, "motor", [this](const DeviceData & d) {
          ++watched;
          return velocity(d) == 777;
        }, std::chrono::milliseconds(r.timeout_ms));
        return met ? ok("met") : from({false, {}, "ended"});
      });
  }

  void TearDown() override
  {
    // The service stops before the TPDO hook, which captures the fixture, is cleared and the stack
    // is stopped.
    service.shutdown();
    stack->on_tpdo = nullptr;
    stack->stop();
  }

  void add(const std::string & name, FnOperation::Execute execute)
  {
    service.register_operation(std::make_unique<FnOperation>(name, std::move(execute)));
  }

  std::future<ActionResult> spin_up(std::vector<uint8_t> target)
  {
    OperationRequest r;
    r.operation = "spin_up";
    r.board_name = kToolsBoard;
    r.device_name = "motor";
    r.payload = std::move(target);
    r.timeout_ms = kPatience.count();
    // The resource key is held for the whole operation and is taken again by the nested
    // set_target.
    r.resource_keys = {"tools_board/pdo:2"};  // the motor's RPDO, re-entered by set_target
    return service.submit(r);
  }

  std::future<ActionResult> watch(int64_t timeout_ms)
  {
    OperationRequest r;
    r.operation = "watch";
    r.board_name = kToolsBoard;
    r.timeout_ms = timeout_ms;
    return service.submit(r);
  }

  BusinessLogicService & service = BusinessLogicService::instance();
  std::atomic<int> watched{0};
  std::unique_ptr<sim::SimBoard> sim_board;
  std::shared_ptr<NodeHandle> node;
  std::shared_ptr<CanOpenNodeController> controller;
};

TEST_F(ServiceOnBusTest, OperatesTheMotorAndWaitsForItsReportedSpeed)
{
  auto spun = spin_up({0xF4, 0x01});  // 500
  const ActionResult result = result_of(spun);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "speed reached");
  EXPECT_EQ(sim_board->drive_state("motor"), sim::DriveState::OperationEnabled);

  // A speed the drive never reports: the wait runs out although data flows.
  auto never = watch(300);
  EXPECT_EQ(result_of(never).message, "ended");
  // A positive count shows records arrived during the 300 ms, so the wait ended on time and not
  // for lack of data.
  EXPECT_GT(watched, 0);
}

TEST_F(ServiceOnBusTest, WaitsEndWhenTheMachineOrTheNodeFails)
{
  // Each case fails the machine or the node, then checks three things: a running wait ends, a new
  // wait is refused before its predicate runs, and after recovery a full spin-up works again.
  struct Case
  {
    const char * name;
    std::function<void()> fail;
    std::function<void()> recover;
  };
  const std::vector<Case> cases = {
    {"emergency stop",
      [this] {
        ASSERT_TRUE(stack->send_nmt_emergency_stop());
        // The bus-wide stop is reported to the service on node 0, not on the tools board's id, and
        // it must still end the wait.
        service.on_node_state_changed(0, NodeState::Emergency);
      },
      [this] {
        ASSERT_TRUE(stack->send_nmt_emergency_recover());
        service.on_node_state_changed(0, NodeState::Working);
      }},
    {"node error",
      [this] {
        // Silencing the simulated node stops its answers and data; the Error is reported on the
        // board's own node id.
        sim_board->node()->set_silent(true);
        service.on_node_state_changed(kToolsId, NodeState::Error);
      },
      [this] {
        sim_board->node()->set_silent(false);
        service.on_node_state_changed(kToolsId, NodeState::Working);
      }},
  };
  for (const Case & c : cases) {
    watched = 0;
    // The 10 s timeout far outlasts the checks, so an "ended" result can only come from the
    // failure.
    auto watching = watch(10000);
    // The failure must hit a wait that has already seen data.
    ASSERT_TRUE(eventually([this] {return watched > 0;})) << c.name;
    c.fail();
    EXPECT_EQ(result_of(watching).message, "ended") << c.name;
    // New waits are refused at once until the failure is over.
    const int looked_at = watched;
    auto refused = watch(10000);
    EXPECT_EQ(result_of(refused).message, "ended") << c.name;
    EXPECT_EQ(watched, looked_at) << c.name;
    c.recover();
    // {0x64, 0x00} gives 0x64 = 100. Reaching it shows waits are accepted again and the node's
    // data flows.
    auto again = spin_up({0x64, 0x00});  // 100
    EXPECT_EQ(result_of(again).message, "speed reached") << c.name;
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
