// The actuator move submitted to the worker pool and run against a simulated
// drive, wired as the bridge wires it: TPDOs to the board's controller, its
// "bls" data callback and the node manager's events to the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "bridge_rig.hpp"
#include "service_fixture.hpp"
#include "velmarin_can_bridge/service/actuator_move_op.hpp"
#include "velmarin_can_bridge/service/request_router.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

constexpr char kBoard[] = "move_board";
constexpr uint16_t kShutdown = 0x0006;
// A drive that reads a new target only at its next cycle, this long after
// the write, and sends its status first: long enough that the move waits
// for data by then.
constexpr auto kDriveCycle = 30ms;

sim::BoardSetup with_knobs(sim::DriveKnobs knobs)
{
  sim::BoardSetup setup;
  setup.drive_knobs = knobs;
  return setup;
}

class ActuatorMoveOnBusTest : public ::testing::Test
{
protected:
  void start(sim::DriveKnobs knobs)
  {
    rig = std::make_unique<BridgeRig>(rig_bus_name(),
        std::vector<std::string>{"tests/service/boards/move_board.yaml"}, with_knobs(knobs));
    rig->set_event_handler([this](uint8_t node, NodeEvent event, NodeState state) {
        if (event != NodeEvent::Emcy) {
          service.on_node_state_changed(node, state);
        }
      });
    rig->start();
    ASSERT_FALSE(HasFatalFailure());
    controller = rig->controllers.at(kBoard);
    controller->add_data_callback("bls", [](const DeviceData & d) {
        BusinessLogicService::instance().on_device_data(d);
      });
    controller->add_data_callback("probe", [this](const DeviceData &) {++records;});
    router.set_node_manager(rig->manager.get());
    router.register_board(kBoard, controller);
    service.init(2);
    service.register_board(kBoard, controller);
    service.register_operation(std::make_unique<ActuatorMoveOp>());
    ASSERT_TRUE(router.route_operate(kBoard, "axis", "set_mode", {1}).success);
  }

  void TearDown() override
  {
    service.shutdown();
    router.unregister_board(kBoard);
    controller.reset();
    rig.reset();
  }

  std::future<ActionResult> move(int32_t target, int64_t timeout_ms)
  {
    OperationRequest r;
    r.operation = "actuator_move";
    r.board_name = kBoard;
    r.device_name = "axis";
    const auto bits = static_cast<uint32_t>(target);
    r.payload = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
      static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
    r.timeout_ms = timeout_ms;
    return service.submit(r);
  }

  sim::SlaveNode & drive_node() {return *rig->sims.at(kBoard)->node();}

  BusinessLogicService & service = BusinessLogicService::instance();
  std::unique_ptr<BridgeRig> rig;
  std::shared_ptr<CanOpenNodeController> controller;
  RequestRouter router;
  std::atomic<int> records{0};
};

TEST_F(ActuatorMoveOnBusTest, MovesToTheTargetAndDisablesTheDrive)
{
  start({true, false});
  auto moved = move(-1000, 5000);  // 100 ms at the drive's profile velocity
  const ActionResult result = result_of(moved, 8000ms);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Actuator move complete");
  EXPECT_TRUE(result.data.empty());
  EXPECT_EQ(drive_node().read_int(0x6060, 0), 1);       // enable wrote the mode
  EXPECT_EQ(drive_node().read_int(0x607A, 0), -1000);   // the target, as given
  EXPECT_EQ(drive_node().read_int(0x6064, 0), -1000);   // reached before the disable
  EXPECT_EQ(drive_node().read_uint(0x6040, 0), kShutdown);
}

// The status of the drive's cycle goes out after the target's write was
// answered, before the drive reads the target: it still shows bit 10 for
// where the drive stood. The move ends only once the drive got there.
TEST_F(ActuatorMoveOnBusTest, AStatusFromBeforeTheTargetDoesNotCompleteTheMove)
{
  start({true, false, kDriveCycle});
  auto moved = move(-1000, 5000);  // 100 ms at the drive's profile velocity
  const ActionResult result = result_of(moved, 8000ms);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Actuator move complete");
  EXPECT_EQ(drive_node().read_int(0x6064, 0), -1000);  // reached before the disable
  EXPECT_EQ(drive_node().read_uint(0x6040, 0), kShutdown);
}

// A move to where the drive stands: bit 10 never clears, and a status after
// the drive read the target completes it.
TEST_F(ActuatorMoveOnBusTest, AMoveToWhereTheDriveStandsCompletes)
{
  start({true, false, kDriveCycle});
  ASSERT_EQ(drive_node().read_int(0x6064, 0), 0);
  auto moved = move(0, 5000);
  const ActionResult result = result_of(moved, 8000ms);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Actuator move complete");
  EXPECT_EQ(drive_node().read_int(0x6064, 0), 0);
  EXPECT_EQ(drive_node().read_uint(0x6040, 0), kShutdown);
}

TEST_F(ActuatorMoveOnBusTest, ADriveThatNeverReportsTheTargetTimesOutAndIsDisabled)
{
  start({true, true});
  auto moved = move(500, 300);
  const ActionResult result = result_of(moved, 5000ms);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Timeout waiting for target reached");
  EXPECT_EQ(drive_node().read_int(0x607A, 0), 500);
  EXPECT_EQ(drive_node().read_uint(0x6040, 0), kShutdown);
}

TEST_F(ActuatorMoveOnBusTest, AnEmergencyBroadcastEndsTheWait)
{
  start({true, false});
  drive_node().write_int(0x6081, 0, 10);  // 10 units per second: a move of minutes
  auto moved = move(5000, 60000);
  ASSERT_TRUE(eventually([this] {return drive_node().read_int(0x607A, 0) == 5000;}, 5000ms));
  const int seen = records;
  ASSERT_TRUE(eventually([&] {return records > seen + 1;}, 3000ms));
  EXPECT_EQ(router.broadcast_emergency(), 1u);
  const ActionResult result = result_of(moved, 5000ms);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Timeout waiting for target reached");
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
