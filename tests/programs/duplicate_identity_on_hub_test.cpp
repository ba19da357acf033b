// Two power boards with one identity on the bus: the second (node 37, a copy
// of the board in a board_sim of its own) is not onboarded, is reported, and
// stops the robot until it is gone; then the power board is configured again,
// read released, and the robot released with no recover. The bus hub,
// board_sim with the shipped boards, bridgehub and infofaker run as
// processes; this process is a DDS client and records every frame on the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <velmarin_protocol/msg/error_report.hpp>

#include "programs/emergency_system.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing::duplicate_identity_on_hub
{
namespace
{

using namespace std::chrono_literals;
using namespace emergency_system;
using velmarin_protocol::msg::ErrorReport;

constexpr uint8_t kSecondNode = 37;
constexpr uint32_t kDuplicateIdentityCode = 0x8150;

// A client of /error_report.
class ErrorReports : public SystemClient
{
public:
  ErrorReports()
  : SystemClient("duplicate_identity_errors")
  {
    subscription_ = node_->create_subscription<ErrorReport>(
      "/error_report", rclcpp::QoS(10), [this](ErrorReport::SharedPtr m) {
        store([&] {reports_.push_back(*m);});
      });
    spin();
  }
  ~ErrorReports() override {stop_spinning();}

  bool reported(const std::string & source, uint8_t node, uint8_t severity)
  {
    return wait_until([&] {
               for (const ErrorReport & report : reports_) {
                 if (report.source == source && report.node_id == node &&
                   report.code == kDuplicateIdentityCode && report.severity == severity)
                 {
                   return true;
                 }
               }
               return false;
             });
  }

private:
  std::vector<ErrorReport> reports_;
  rclcpp::Subscription<ErrorReport>::SharedPtr subscription_;
};

class DuplicateIdentityOnHub : public WorkingSystem
{
protected:
  DuplicateIdentityOnHub()
  : WorkingSystem("duplicate_identity_client",
      {"rescan_period_ms:=1000", "absence_timeout_ms:=2000"})
  {
  }

  void SetUp() override
  {
    WorkingSystem::SetUp();
    if (HasFatalFailure()) {return;}
    errors_ = std::make_unique<ErrorReports>();
  }
  void TearDown() override
  {
    errors_.reset();
    if (second_) {second_->send_signal(SIGTERM);}
    WorkingSystem::TearDown();
  }

  // A second power board at kSecondNode, in a board_sim of its own.
  void start_second_power_board()
  {
    second_ = std::make_unique<ChildProcess>(
      merged_output_command(board_sim_program(),
      {"--bus", kBus, "--boards", kPowerBoard.name, "--node-id",
        std::string(kPowerBoard.name) + "=" + std::to_string(kSecondNode)}),
      environment());
    Outcome out;
    ASSERT_TRUE(read_until(*second_, out, "board_sim: running", std::chrono::seconds(15)))
      << out.all();
  }

  std::size_t power_boards_listed()
  {
    const std::string status = client_->describe_status();
    std::size_t count = 0;
    for (std::size_t at = status.find("power_board="); at != std::string::npos;
      at = status.find("power_board=", at + 1))
    {
      ++count;
    }
    return count;
  }

  std::unique_ptr<ErrorReports> errors_;
  std::unique_ptr<ChildProcess> second_;
};

TEST_F(DuplicateIdentityOnHub, ASecondPowerBoardStopsTheRobotUntilItIsGone)
{
  const std::size_t from_line = bridge_->line_count();
  const std::size_t from_frame = observer_->size();
  ASSERT_NO_FATAL_FAILURE(start_second_power_board());

  // Found, reported, not onboarded; the power board's loss stops the robot.
  const auto found = bridge_logs(node_event("node_duplicate_identity", kSecondNode), from_line);
  ASSERT_TRUE(found) << bridge_->all();
  EXPECT_NE(bridge_->lines()[*found].text.find("live_node_id=16 board=power_board"),
    std::string::npos) << bridge_->lines()[*found].text;
  EXPECT_TRUE(bridge_logs(source_lost(kPowerBoard) + "duplicate_identity", from_line))
    << bridge_->all();
  EXPECT_TRUE(errors_->reported(kPowerBoard.name, kSecondNode, 3));
  EXPECT_TRUE(observer_->wait_matching_from(
      [](const std::string & frame) {return is_nmt(frame, 0x10);}, from_frame, kPatience))
    << frames_since(from_frame);
  // The second node is listed by its id alone, with no board.
  for (const Board & board : kBoards) {
    ASSERT_TRUE(client_->board_reaches(board.name, "Emergency")) << client_->describe_status();
  }
  EXPECT_EQ(power_boards_listed(), 1u) << client_->describe_status();
  EXPECT_EQ(bridge_lines_holding("interfaces_reused", from_line), 0u) << bridge_->all();
  EXPECT_EQ(bridge_lines_holding(node_event("node_onboarded", kSecondNode), from_line), 0u);
  EXPECT_EQ(frames_matching([](const std::string & frame) {return starts(frame, kSecondNode);},
    from_frame), 0u);

  // Nothing releases it while both are on the bus: not the power board's
  // process data, nor the robot's recover.
  const Outcome refused = robot_call({"emergency", "recover"});
  EXPECT_NE(refused.status, 0) << refused.all();
  EXPECT_NE(refused.all().find("duplicate_identity"), std::string::npos) << refused.all();

  // The second board leaves the bus: the power board is configured again,
  // reads released, and the robot is released by itself.
  const std::size_t gone_line = bridge_->line_count();
  const std::size_t gone_frame = observer_->size();
  second_->send_signal(SIGTERM);
  ASSERT_TRUE(second_->wait(kPatience).has_value());
  second_.reset();
  ASSERT_TRUE(bridge_logs(node_event("node_duplicate_identity_gone", kSecondNode), gone_line,
    kPatience + 5s)) << bridge_->all();
  EXPECT_TRUE(errors_->reported(kPowerBoard.name, kSecondNode, 0));
  EXPECT_TRUE(configured_again(kPowerBoard, gone_line, gone_frame));
  EXPECT_TRUE(observer_->wait_matching_from(
      [](const std::string & frame) {return is_nmt(frame, 0x11);}, gone_frame, kPatience))
    << frames_since(gone_frame) << bridge_->all();
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status() << bridge_->all();
  EXPECT_EQ(bridge_lines_holding("interfaces_reused", from_line), 0u);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing::duplicate_identity_on_hub
