// A second power board with the power board's identity joins the bus while
// the robot runs: the bridge does not onboard it, reports it, and holds the
// robot until one of the two is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge_node_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

constexpr uint8_t kSecondId = 37;
constexpr uint32_t kDuplicateIdentityCode = 0x8150;

class DuplicateIdentityBridgeTest : public BridgeNodeTest
{
protected:
  // Every board Working and both sources released; /error_report collected.
  void start_running_robot()
  {
    add_boards();
    start_node();
    start_executor();
    errors = client_node->create_subscription<CanBridgeNode::ErrorReport>(
      "/error_report", rclcpp::QoS(10).reliable(),
      [this](const CanBridgeNode::ErrorReport & report) {
        std::lock_guard<std::mutex> lock(errors_mutex);
        error_reports.push_back(report);
      });
    ASSERT_TRUE(eventually([&] {
        return node->node_state("power_board") == NodeState::Working &&
        node->node_state("tools_board") == NodeState::Working &&
        node->sources_released() && !node->sources_offline_locked();
      }, 5000ms));
  }

  // A copy of the power board at kSecondId, joining the running bus.
  std::shared_ptr<sim::SlaveNode> second_power_board() {return second_board("power_board");}

  // A copy of the board `name` at kSecondId, joining the running bus.
  std::shared_ptr<sim::SlaveNode> second_board(const std::string & name)
  {
    sim::BoardSetup setup;
    setup.node_id = kSecondId;
    setup.layout = sim::IdentityLayout::from(test_support::shipped_config());
    setup.heartbeat_ms = 100;
    auto board = std::make_unique<sim::SimBoard>(test_support::shipped_board(name), setup);
    if (name == "power_board") {
      board->node()->set_power_on_value(0x2000, 1, {kPowerAtRest});
    }
    auto second = board->node();
    sims[name + "_copy"] = std::move(board);
    boards.add(second);
    return second;
  }

  bool line_holds(const std::string & text) const
  {
    const auto lines = capture.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const rclcpp::testing::LogLine & line) {
               return line.message.find("lang=zh") != std::string::npos &&
               line.message.find(text) != std::string::npos;
             });
  }
  bool wait_line(const std::string & text) const
  {
    return eventually([&] {return line_holds(text);});
  }

  bool error_reported(uint8_t severity)
  {
    return eventually([&] {
               std::lock_guard<std::mutex> lock(errors_mutex);
               return std::any_of(error_reports.begin(), error_reports.end(),
               [&](const CanBridgeNode::ErrorReport & report) {
                 return report.source == "power_board" && report.node_id == kSecondId &&
                 report.code == kDuplicateIdentityCode && report.severity == severity;
               });
             });
  }

  std::string recover_answer()
  {
    auto request = std::make_shared<CanBridgeNode::EmergencyControl::Request>();
    request->stop = false;
    const auto response = call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
    return response ? (response->success ? "success: " : "failure: ") + response->message : "";
  }

  std::size_t starts_of(uint8_t id) const
  {
    const auto frames = tap.frames();
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(),
           [id](const can_msg & msg) {
             return msg.id == 0 && msg.len == 2 && msg.data[0] == 0x01 && msg.data[1] == id;
           }));
  }

  std::mutex errors_mutex;
  std::vector<CanBridgeNode::ErrorReport> error_reports;
  rclcpp::Subscription<CanBridgeNode::ErrorReport>::SharedPtr errors;
};

TEST_F(DuplicateIdentityBridgeTest, ASecondPowerBoardHoldsTheRobotUntilItIsGone)
{
  start_running_robot();
  capture.clear();
  const auto second = second_power_board();

  ASSERT_TRUE(wait_line("event=node_duplicate_identity node_id=37 live_node_id=16 "
    "board=power_board"));
  EXPECT_TRUE(wait_line("event=estop_source_lost board=power_board cause=duplicate_identity"));
  EXPECT_TRUE(error_reported(3));
  EXPECT_TRUE(sim_node("tools_board")->wait_for_state(sim::NmtState::EmergencyStop, 5000ms));
  EXPECT_TRUE(second->wait_for_state(sim::NmtState::EmergencyStop, 5000ms));
  const auto boards_now = node->controller_boards();
  EXPECT_EQ(std::count(boards_now.begin(), boards_now.end(), "power_board"), 1);
  EXPECT_FALSE(line_holds("interfaces_reused"));
  EXPECT_EQ(starts_of(kSecondId), 0u);

  // Nothing releases it while both are on the bus.
  const std::string refused = recover_answer();
  EXPECT_NE(refused.find("failure: "), std::string::npos) << refused;
  EXPECT_NE(refused.find("power_board: board lost (duplicate_identity)"), std::string::npos)
    << refused;

  // Gone: the power board is configured again, read released, and the robot
  // released with no recover.
  second->drop_out();
  EXPECT_TRUE(wait_line("event=node_duplicate_identity_gone node_id=37"));
  EXPECT_TRUE(error_reported(0));
  EXPECT_TRUE(wait_line("event=node_reconfigure_after_duplicate node_id=16"));
  EXPECT_TRUE(wait_event("physical_estop_released"));
  EXPECT_TRUE(eventually([&] {
      return node->node_state("power_board") == NodeState::Working &&
      node->node_state("tools_board") == NodeState::Working;
    }));
  EXPECT_TRUE(event_lines("software_estop_recovered").empty());
  EXPECT_EQ(starts_of(kSecondId), 0u);
}

TEST_F(DuplicateIdentityBridgeTest, OnceThePowerBoardIsGoneTheSecondIsOnboardedAsTheBoardThatMoved)
{
  start_running_robot();
  const auto second = second_power_board();
  ASSERT_TRUE(wait_line("event=node_duplicate_identity node_id=37 "));
  capture.clear();

  sim_node("power_board")->drop_out();
  ASSERT_TRUE(wait_event("node_onboarded"));
  EXPECT_TRUE(line_holds("event=node_onboarded node_id=37 board=power_board"));
  EXPECT_TRUE(line_holds("event=interfaces_reused board=power_board"));
  EXPECT_FALSE(line_holds("event=node_duplicate_identity_gone"));
  // Its input read released, the stop its old node's removal caused ends.
  EXPECT_TRUE(wait_event("physical_estop_released"));
  EXPECT_TRUE(eventually([&] {return node->node_state("power_board") == NodeState::Working;}));
  EXPECT_GE(starts_of(kSecondId), 1u);
}

// A node held back for the tools board's identity is listed in /boards_status
// under the board it claims, marked as a duplicate with the node that is that
// board; the board's own node keeps its plain name. Gone, it leaves the list.
TEST_F(DuplicateIdentityBridgeTest, TheHeldBackNodeIsListedAsADuplicateOfTheBoardItClaims)
{
  start_running_robot();
  std::mutex listed_mutex;
  std::map<int, std::string> listed;
  auto status = client_node->create_subscription<CanBridgeNode::BoardsStatus>(
    "/boards_status", rclcpp::QoS(10).reliable(),
    [&](const CanBridgeNode::BoardsStatus & message) {
      std::map<int, std::string> names;
      for (const auto & board : message.boards) {
        names[board.node_id] = board.board_name;
      }
      std::lock_guard<std::mutex> lock(listed_mutex);
      listed = std::move(names);
    });
  const auto name_of = [&](int id) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(listed_mutex);
      const auto it = listed.find(id);
      return it == listed.end() ? std::nullopt : std::optional<std::string>(it->second);
    };

  const auto second = second_board("tools_board");
  ASSERT_TRUE(wait_line("event=node_duplicate_identity node_id=37 live_node_id=18 "
    "board=tools_board"));
  EXPECT_TRUE(eventually([&] {
      return name_of(kSecondId) == std::optional<std::string>("tools_board (duplicate of node 18)");
    })) << name_of(kSecondId).value_or("(not listed)");
  EXPECT_EQ(name_of(kToolsId), std::optional<std::string>("tools_board"));
  EXPECT_EQ(node->node_state("tools_board"), NodeState::Working);

  second->drop_out();
  EXPECT_TRUE(wait_line("event=node_duplicate_identity_gone node_id=37"));
  EXPECT_TRUE(eventually([&] {return !name_of(kSecondId).has_value();}));
  EXPECT_EQ(name_of(kToolsId), std::optional<std::string>("tools_board"));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
