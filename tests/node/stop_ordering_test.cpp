// A stop is never behind a recover: "/emergency_control" serves a stop while
// a recover waits for the answers of its reads, a recover that a stop
// overtook is refused and says so, one recover runs at a time, and a source
// board whose start failed is handed to the node manager, not configured on
// the recover's thread.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "bridge_node_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using EmergencyControl = CanBridgeNode::EmergencyControl;

/// How late the power board answers while a recover reads it: the stop asked
/// meanwhile is served long before.
constexpr std::chrono::milliseconds kSlowAnswer{1500};

constexpr char kOvertaken[] = "Recovery failed: overtaken by an emergency stop asked meanwhile";

class StopOrderingTest : public BridgeNodeTest
{
protected:
  /// The three boards join held, as after a restart under a recorded stop:
  /// every recover reads both source boards by SDO first.
  void start_held()
  {
    std::string error;
    ASSERT_TRUE(SoftwareEstopStateFile(estop_state_path).write(true, error)) << error;
    add_boards();
    // Answers this late are still in time.
    start_node({"sdo_timeout_ms:=" + std::to_string(kSlowAnswer.count() * 4)});
    start_executor();
    // A board that beats 0x06 is Emergency before it is even identified:
    // the recover needs both source boards joined, read and held, and every
    // board onboarded.
    ASSERT_TRUE(eventually([&] {
        return node->source_state(EmergencySources::Source::Power).phase ==
               EmergencySources::Phase::Held &&
               node->source_state(EmergencySources::Source::SelfClean).phase ==
               EmergencySources::Phase::Held && node->controller_boards().size() == 3;
      }, kPatience));
    for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
      ASSERT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Emergency;}))
        << board;
    }
    client = client_node->create_client<EmergencyControl>("/emergency_control");
    ASSERT_TRUE(client->wait_for_service(kPatience));
  }

  std::shared_future<EmergencyControl::Response::SharedPtr> ask(bool stop)
  {
    auto request = std::make_shared<EmergencyControl::Request>();
    request->stop = stop;
    return client->async_send_request(request).share();
  }

  static EmergencyControl::Response::SharedPtr answer(
    const std::shared_future<EmergencyControl::Response::SharedPtr> & pending)
  {
    if (pending.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from /emergency_control";
      return nullptr;
    }
    return pending.get();
  }

  /// A recover whose read of the power board is under way: the board
  /// answers each SDO request kSlowAnswer late.
  std::shared_future<EmergencyControl::Response::SharedPtr> recover_reading_slowly()
  {
    sim_node("power_board")->set_sdo_delay(kSlowAnswer);
    tap.clear();
    auto recovering = ask(false);
    const bool reading = tap.wait_for([](const std::vector<can_msg> & frames) {
          return std::any_of(frames.begin(), frames.end(), [](const can_msg & m) {
            return m.id == 0x600u + kPowerId;
          });
        }, kPatience);
    EXPECT_TRUE(reading) << "the recover reads the held power board";
    return recovering;
  }

  std::size_t count_of(uint8_t command) const
  {
    const std::vector<uint8_t> sent = broadcasts();
    return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), command));
  }

  rclcpp::Client<EmergencyControl>::SharedPtr client;
};

TEST_F(StopOrderingTest, AStopIsServedWhileARecoverWaitsForItsReadsAndOvertakesIt)
{
  start_held();
  auto recovering = recover_reading_slowly();
  auto stopped = answer(ask(true));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success) << stopped->message;
  EXPECT_EQ(broadcasts(), (std::vector<uint8_t>{0x10}));
  EXPECT_EQ(recovering.wait_for(0ms), std::future_status::timeout)
    << "the stop was answered while the recover still waited for the board";

  auto refused = answer(recovering);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->message, kOvertaken);
  EXPECT_EQ(count_of(0x11), 0U) << "nothing of the recover reached the bus";
  EXPECT_TRUE(node->software_stop_active());

  // Asked again, with no stop meanwhile, it releases every board.
  sim_node("power_board")->set_sdo_delay(0ms);
  auto recovered = answer(ask(false));
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Working;}))
      << board;
  }
}

TEST_F(StopOrderingTest, ASecondRecoverWhileOneRunsIsRefusedAtOnce)
{
  start_held();
  auto first = recover_reading_slowly();
  auto second = answer(ask(false));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->success);
  EXPECT_EQ(second->message,
    "Recovery failed: another recover is in progress; recover again once it has answered");
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  auto recovered = answer(first);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success) << recovered->message;
}

// A rebooted source board stops the robot, and the stop's log says why. The
// recover only asks for the configuration of a source board whose start
// failed and says so: it writes nothing to the board itself. The rescan,
// run here by the test alone, configures it, and once it reads released the
// stop its failure caused releases by itself.
TEST_F(StopOrderingTest, ARecoverHandsAFailedSourceToTheRescanAndSaysItIsBeingConfigured)
{
  add_boards();
  start_node({"rescan_period_ms:=600000"});
  start_executor();
  ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast"));
  client = client_node->create_client<EmergencyControl>("/emergency_control");
  ASSERT_TRUE(client->wait_for_service(kPatience));
  auto power = sim_node("power_board");
  power->force_sdo_abort(0x1A00, 0, 0x08000000);
  power->reboot();
  const auto start_failed = [&] {
      for (const std::string & line : event_lines("estop_source_lost")) {
        if (line.find("cause=start_failed") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
  ASSERT_TRUE(eventually([&] {
      node->on_rescan_timer();
      return start_failed();
    }, kPatience, [] {std::this_thread::sleep_for(50ms);}));

  // The stop's log names the lost source and why.
  const std::vector<std::string> stops = event_lines("physical_estop_triggered");
  ASSERT_FALSE(stops.empty());
  EXPECT_NE(stops.front().find("cause=\"power_board: board lost (unexpected_boot)\""),
    std::string::npos) << stops.front();

  tap.clear();
  auto refused = answer(ask(false));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  // Asked for again, or already under way at the rescan's own retry; or
  // that retry has failed already, and the answer names the step.
  EXPECT_TRUE(refused->message.find("(power_board: being configured") != std::string::npos ||
    refused->message.find("(power_board: its configuration failed again at PDO 0x1800 step 2 "
    "(clear count))") != std::string::npos) << refused->message;
  // No rescan ran meanwhile: a frame to the board would be the recover's own.
  for (const can_msg & m : tap.frames()) {
    EXPECT_FALSE(m.id == 0x600u + kPowerId && (m.data[0] & 0xE0) != 0x40)
      << "the recover wrote to the power board: SDO " << std::hex << int{m.data[0]};
    EXPECT_FALSE(m.id == 0 && m.len == 2 && m.data[1] == kPowerId)
      << "the recover sent NMT 0x" << std::hex << int{m.data[0]} << " to the power board";
  }

  power->clear_sdo_aborts();
  EXPECT_TRUE(eventually([&] {
      node->on_rescan_timer();
      return node->node_state("power_board") == NodeState::Working;
    }, kPatience, [] {std::this_thread::sleep_for(50ms);}));
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Working;}))
      << board;
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
