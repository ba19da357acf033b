// The router with the real master, node manager and controllers against the
// shipped boards, simulated on a virtual bus.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <rclcpp/testing/log_capture.hpp>

#include "bridge_rig.hpp"
#include "support/sdo_frames.hpp"
#include "velmarin_can_bridge/service/request_router.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

// Board names as the rig keys them: each is the stem of its "config/boards/<name>.yaml" file, so
// rig.ids and rig.controllers can be indexed with them.
constexpr char kPower[] = "power_board";
constexpr char kSelfClean[] = "selfclean_board";
constexpr char kTools[] = "tools_board";

// Each test gets a fresh rig whose three simulated boards have all been discovered and brought to
// Working, plus a router that holds controllers for only two of them.
class RouterOnBusTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    rig.start();
    // start() asserts inside a void method, so a failed assertion only returns from it; this check
    // stops SetUp before controllers.at would throw for a board that never came up.
    if (HasFatalFailure()) {
      return;
    }
    // The node manager serves status commands and broadcasts, while registered controllers serve
    // route_operate; a router can have either without the other.
    router.set_node_manager(rig.manager.get());
    // The self-clean board is known to the manager, not to the router.
    router.register_board(kPower, rig.controllers.at(kPower));
    router.register_board(kTools, rig.controllers.at(kTools));
  }

  OperateResult read_temperature()
  {
    return router.route_operate(kTools, "system", "read_temperature", {});
  }

  std::pair<bool, std::string> status(const std::string & board, const std::string & command)
  {
    std::string message;
    // The router reports its text through the out-parameter; pairing it with the flag lets one
    // EXPECT_EQ compare both.
    const bool ok = router.route_status_control(board, command, message);
    return {ok, message};
  }

  // std::map::at throws for a name the rig does not simulate, so this is only called with the
  // three board constants.
  uint8_t id(const std::string & board) {return rig.ids.at(board);}

  rclcpp::testing::LogCapture log;
  // Declared before the router, so the router, which holds a raw pointer to rig.manager, is
  // destroyed first; the log capture is declared first so it records from the rig's start onward.
  BridgeRig rig{rig_bus_name(), {
      "config/boards/power_board.yaml", "config/boards/selfclean_board.yaml",
      "config/boards/tools_board.yaml"}};
  RequestRouter router;
};

TEST_F(RouterOnBusTest, RefusalsAndStatusCommands)
{
  struct Case
  {
    const char * name;
    std::function<std::pair<bool, std::string>()> run;
    bool ok;
    std::string message;
    std::vector<std::vector<uint8_t>> nmt;  // NMT frames the request sends
    // Defaults to zero, so a case that leaves it out expects no SDO traffic to the tools board;
    // the routed read expects exactly one request.
    std::size_t sdo_to_tools = 0;           // SDO requests to the tools board
  };
  const std::vector<Case> cases = {
    {"unknown board", [this] {
        const OperateResult r = router.route_operate("ghost", "system", "read_temperature", {});
        return std::make_pair(r.success, r.message);
      }, false, "Board not found in router: ghost", {}},
    {"routed operation", [this] {
        const OperateResult r = read_temperature();
        // Success alone is not enough: a reply without data fails the case.
        return std::make_pair(r.success && !r.data.empty(), r.message);
      }, true, "OK", {}, 1},
    {"status of a board the router does not hold", [this] {return status(kSelfClean,
        "estop_recover");}, true, "Emergency recovered", {{0x11, id(kSelfClean)}}},
    {"estop_recover", [this] {return status(kTools, "estop_recover");}, true,
      "Emergency recovered", {{0x11, id(kTools)}}},
    {"letter case", [this] {return status(kTools, "Estop_recover");}, false,
      "Unknown command: Estop_recover", {}},
    {"unknown command", [this] {return status(kTools, "reboot");}, false,
      "Unknown command: reboot", {}},
    {"board the manager does not know", [this] {return status("ghost", "estop_recover");},
      false, "Board not found: ghost", {}},
    {"no node manager", [] {
        RequestRouter bare;
        std::string message;
        const bool ok = bare.route_status_control(kTools, "estop_recover", message);
        return std::make_pair(ok, message);
      }, false, "NodeManager not set in router", {}},
  };
  // Clearing the tap first makes the NMT and SDO counts cover only the frames this one case put on
  // the bus.
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    rig.tap.clear();
    const auto [ok, message] = c.run();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(rig.nmt_frames(), c.nmt);
    EXPECT_EQ(rig.sdo_requests(id(kTools)), c.sdo_to_tools);
  }
  // The estop_recover sent to the self-clean board, which the router does not hold, leaves that
  // board Working.
  EXPECT_EQ(rig.state_of(id(kSelfClean)), NodeState::Working);
}

TEST_F(RouterOnBusTest, ALeasedNodeIsRefusedOnBothPathsUntilReleased)
{
  // While the returned lease lives, the tools node is reserved, and both the operate path and the
  // status path must refuse it.
  auto lease = rig.manager->acquire_ota_session(id(kTools));
  ASSERT_TRUE(lease.has_value());
  rig.tap.clear();
  const OperateResult refused = read_temperature();
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(refused.data.empty());
  EXPECT_EQ(refused.message, "Node is reserved for firmware OTA");
  EXPECT_EQ(status(kTools, "estop_recover"),
    std::make_pair(false, std::string("Node is reserved for firmware OTA")));
  EXPECT_EQ(status(kTools, "error_recover"),
    std::make_pair(false, std::string("Node is reserved for firmware OTA")));
  // The refusals happen before anything is sent: no SDO and no NMT frame reached the bus.
  EXPECT_EQ(rig.sdo_requests(id(kTools)), 0u);
  EXPECT_TRUE(rig.nmt_frames().empty());
  // Other boards are not held up by the lease.
  EXPECT_TRUE(router.route_operate(kPower, "system", "read_error_register", {}).success);

  // The end of a reservation leaves the board to be configured again, as
  // the end of an update does.
  lease->reset();
  // Releasing the reservation alone does not bring the board back; it stays unusable until
  // configure_after_download has run.
  EXPECT_FALSE(read_temperature().success);
  EXPECT_EQ(rig.manager->configure_after_download(id(kTools)),
    CanOpenNodeManager::StartOutcome::Started);
  EXPECT_TRUE(read_temperature().success);
  EXPECT_EQ(status(kTools, "estop_recover"),
    std::make_pair(true, std::string("Emergency recovered")));
}

TEST_F(RouterOnBusTest, ErrorRecoverConfiguresTheNodeAgain)
{
  // The tap has not been cleared since start, so these are the configuration writes made at
  // discovery, which error_recover must repeat exactly.
  const std::vector<SdoWrite> at_discovery = sdo_writes(rig.tap.frames(), id(kTools));
  ASSERT_FALSE(at_discovery.empty());
  rig.tap.clear();
  EXPECT_EQ(status(kTools, "error_recover"), std::make_pair(true, std::string("Error recovered")));
  EXPECT_EQ(sdo_writes(rig.tap.frames(), id(kTools)), at_discovery);
  EXPECT_EQ(rig.state_of(id(kTools)), NodeState::Working);
  EXPECT_TRUE(read_temperature().success);

  // A board that refuses its configuration ends in Error.
  rig.sims.at(kTools)->node()->force_sdo_abort(0x1017, 0, 0x06010002);
  // With the simulated board aborting writes to that object, reconfiguration fails, and the node
  // is left in Error.
  EXPECT_EQ(status(kTools, "error_recover"),
    std::make_pair(false, std::string("Error recovery failed")));
  EXPECT_EQ(rig.state_of(id(kTools)), NodeState::Error);
}

TEST_F(RouterOnBusTest, BroadcastEmergencyStopsEveryNodeAndCountsTheBoards)
{
  rig.tap.clear();
  // The count is the boards the router holds (two), while the single NMT frame, addressed to node
  // 0, reaches all three boards, as the loop checks.
  EXPECT_EQ(router.broadcast_emergency(), 2u);
  EXPECT_EQ(rig.nmt_frames(), (std::vector<std::vector<uint8_t>>{{0x10, 0}}));
  for (const auto & [name, node] : rig.ids) {
    EXPECT_EQ(rig.state_of(node), NodeState::Emergency) << name;
  }

  // No boards: the stop still goes out.
  RequestRouter empty;
  empty.set_node_manager(rig.manager.get());
  rig.tap.clear();
  EXPECT_EQ(empty.broadcast_emergency(), 0u);
  EXPECT_EQ(rig.nmt_frames(), (std::vector<std::vector<uint8_t>>{{0x10, 0}}));

  // No node manager: nothing goes out, the boards are still counted.
  RequestRouter bare;
  bare.register_board(kTools, rig.controllers.at(kTools));
  rig.tap.clear();
  EXPECT_EQ(bare.broadcast_emergency(), 1u);
  EXPECT_TRUE(rig.nmt_frames().empty());
}

TEST_F(RouterOnBusTest, PerBoardRecoveryIsRefusedWhileTheRobotIsStopped)
{
  bool sent = false;
  // The optional out-parameter reports whether the stop frame went out.
  router.broadcast_emergency(&sent);
  EXPECT_TRUE(sent);
  // Waiting for the simulated board to enter EmergencyStop makes the refusals below happen while
  // the stop really holds on the bus.
  ASSERT_TRUE(rig.sims.at(kTools)->node()->wait_for_state(sim::NmtState::EmergencyStop, 2000ms));
  const std::string refusal = "Robot emergency stop in force; recover the robot first";
  const char * const commands[] = {"estop_recover", "error_recover"};
  for (const char * command : commands) {
    for (const char * board : {kTools, kSelfClean}) {
      SCOPED_TRACE(std::string(command) + " " + board);
      rig.tap.clear();
      EXPECT_EQ(status(board, command), std::make_pair(false, refusal));
      EXPECT_TRUE(rig.nmt_frames().empty());
      EXPECT_EQ(rig.sdo_requests(id(board)), 0u);
      EXPECT_EQ(rig.state_of(id(board)), NodeState::Emergency);
      // Each refusal also leaves one structured log line naming its board and command.
      EXPECT_TRUE(log.contains(std::string("event=status_command_refused_estop board=") +
        board + " command=" + command));
    }
  }
  // Other refusals keep their own text.
  EXPECT_EQ(status(kTools, "reboot"), std::make_pair(false, std::string("Unknown command: reboot")));
  // Neither the refusals nor the unknown command moved the simulated board out of its stop.
  EXPECT_EQ(rig.sims.at(kTools)->node()->nmt_state(), sim::NmtState::EmergencyStop);

  // After the robot's recover the commands work again.
  rig.manager->emergency_recover_all();
  // Once every node has been recovered through the manager, per-board commands succeed again.
  EXPECT_EQ(status(kTools, "error_recover"), std::make_pair(true, std::string("Error recovered")));
}

TEST_F(RouterOnBusTest, ABoardAnsweringLateDoesNotDelayAnother)
{
  // The power board answers each SDO a second late, which leaves room to show that another board
  // is not held up.
  rig.sims.at(kPower)->node()->set_sdo_delay(1000ms);
  rig.tap.clear();
  auto slow = std::async(std::launch::async, [this] {
        return router.route_operate(kPower, "system", "read_error_register", {});
      });
  // Waiting until the power board's request is on the bus makes sure the tools read overlaps the
  // pending slow transfer.
  ASSERT_TRUE(rig.tap.wait_for_count(0x600u + id(kPower), 1, 2s));
  EXPECT_TRUE(read_temperature().success);
  // The tools board answered while the power board's answer was still due.
  EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
  // get() blocks until the delayed answer arrives, which still succeeds.
  EXPECT_TRUE(slow.get().success);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
