// The robot's stop against the decisions that would let a board run: the
// resend of 0x11 and a node's state after its start are decided under the
// stop's gate, so that a stop that comes meanwhile is the last word.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node_manager_fixture.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Nmt = std::vector<std::pair<NmtCommand, uint8_t>>;

const std::pair<NmtCommand, uint8_t> kStopBroadcast{NmtCommand::EmergencyStop, 0};

bool has_stop_broadcast(const Nmt & nmt)
{
  return std::find(nmt.begin(), nmt.end(), kStopBroadcast) != nmt.end();
}

class StopGateTest : public NodeManagerTest
{
};

TEST_F(StopGateTest, AStopComingWhileThe0x11ResendIsDecidedGoesOutAfterIt)
{
  NodeHandlePtr started = ready_node(5);
  manager().emergency_stop_all();
  publish_board(6, "selfclean_board",
    config.get_board_config_by_name("selfclean_board")->device_type);
  NodeHandlePtr held = manager().init_single_node(6);   // held since it joined
  ASSERT_NE(held, nullptr);
  manager().emergency_recover_all();
  advance_ms(2001);
  master.clear_logs();

  // The decision logs the resend while it decides: a stop starts there on
  // another thread, and a short wait shows whether its 0x10 gets out before
  // the decision is sent.
  std::thread stopper;
  bool stop_started = false;
  bool stop_sent_meanwhile = false;
  log.set_line_hook([&](const rclcpp::testing::LogLine & line) {
      if (line.message.find("event=node_estop_recovery_retry ") == std::string::npos ||
      std::exchange(stop_started, true))
      {
        return;
      }
      stopper = std::thread([this] {manager().emergency_stop_all();});
      stop_sent_meanwhile = eventually([this] {return has_stop_broadcast(master.nmt());},
          std::chrono::milliseconds(200));
    });
  manager().check_emergency_recovery_timeouts();
  log.set_line_hook(nullptr);
  ASSERT_TRUE(stop_started);
  stopper.join();

  EXPECT_FALSE(stop_sent_meanwhile) << "the stop went out while the resend was decided";
  EXPECT_EQ(master.nmt(), (Nmt{{NmtCommand::EmergencyRecover, 0}, {NmtCommand::Start, 6},
      kStopBroadcast})) << "the stop is the last word";
  EXPECT_TRUE(manager().robot_stop_in_force());
  EXPECT_EQ(state_of(*started), NodeState::Emergency);
  EXPECT_EQ(state_of(*held), NodeState::Emergency);
  // The stop ended the recovery: nothing is resent any more.
  master.clear_logs();
  advance_ms(5000);
  manager().check_emergency_recovery_timeouts();
  EXPECT_TRUE(master.nmt().empty());
  master.heartbeat(5, 0x05);
  EXPECT_EQ(state_of(*started), NodeState::Emergency);
}

// error_recover answers true only for a node that ends Working; a stop (and
// the robot's recover) after the node's start leaves it to the stop.
TEST_F(StopGateTest, ErrorRecoverAnswersTrueOnlyForANodeThatEndsWorking)
{
  struct Case
  {
    const char * name;
    std::function<void()> after_start;
    bool answer;
    NodeState state;
    Nmt nmt;
  };
  const Case cases[] = {
    {"nothing after the start", [] {}, true, NodeState::Working, {{NmtCommand::Start, 5}}},
    {"a stop after the start", [this] {manager().emergency_stop_all();}, false,
      NodeState::Emergency, {{NmtCommand::Start, 5}, kStopBroadcast}},
    {"a stop and the robot's recover after the start", [this] {
        manager().emergency_stop_all();
        manager().emergency_recover_all();
      }, false, NodeState::Emergency,
      {{NmtCommand::Start, 5}, kStopBroadcast, {NmtCommand::EmergencyRecover, 0}}},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    restart_manager();
    NodeHandlePtr node = ready_node(5);
    manager().set_node_state(*node, NodeState::Error);
    master.clear_logs();
    std::function<void()> interleave = c.after_start;
    before_start_settled = [&](uint8_t) {
        if (auto run = std::exchange(interleave, nullptr)) {
          run();
        }
      };
    EXPECT_EQ(manager().error_recover(5), c.answer);
    before_start_settled = nullptr;
    EXPECT_FALSE(interleave) << "the start was never settled";
    EXPECT_EQ(state_of(*node), c.state);
    EXPECT_EQ(master.nmt(), c.nmt);
    EXPECT_EQ(node->board_name(), "power_board");
    if (c.state == NodeState::Emergency) {
      // Started before the stop: the robot's recover and its Operational
      // heartbeat bring it back, without a further start.
      master.clear_logs();
      if (manager().robot_stop_in_force()) {
        manager().emergency_recover_all();
      }
      master.heartbeat(5, 0x05);
      EXPECT_EQ(state_of(*node), NodeState::Working);
      const Nmt after = master.nmt();
      EXPECT_EQ(std::count(after.begin(), after.end(),
        std::make_pair(NmtCommand::Start, uint8_t{5})), 0);
    }
  }
}

// A node started on one thread while another stops the robot: whichever
// comes first, once both are done the stop is in force and the node is held,
// never Ready or Working; no start follows the stop's 0x10.
TEST_F(StopGateTest, AStopRacingANodesStartLeavesTheNodeHeld)
{
  struct Path
  {
    const char * name;
    std::function<void()> start;
  };
  const Path paths[] = {
    {"error_recover", [this] {manager().error_recover(5);}},
    {"configure_node", [this] {manager().configure_node(*manager().get_node(5));}},
    {"discovery of a node not yet listed", [this] {
        manager().remove_node(5);
        manager().init_single_node(5);
      }},
  };
  ready_node(5);
  // The node's state is decided a few microseconds after its start frame,
  // so that the stop lands in that gap often.
  const auto spin = [](std::chrono::microseconds delay) {
      const auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until) {
      }
    };
  before_start_settled = [&](uint8_t) {spin(std::chrono::microseconds(20));};
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delay_us(0, 40);
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const Path & path = paths[round % 3];
    SCOPED_TRACE(std::string(path.name) + ", round " + std::to_string(round));
    // The stop is let go at the node's heartbeat producer, its last write
    // before the start, and waits a random few microseconds more.
    std::atomic<bool> go{false};
    master.on_write = [&](const SdoWrite & write) {
        if (write.node == 5 && write.index == 0x1017) {
          go = true;
        }
      };
    const auto delay = std::chrono::microseconds(delay_us(random));
    std::thread stopper([&] {
        if (!eventually([&] {return go.load();}, kPatience, [] {})) {
          ADD_FAILURE() << "the node's heartbeat producer was never written";
        }
        spin(delay);
        manager().emergency_stop_all();
      });
    path.start();
    stopper.join();
    master.on_write = nullptr;

    NodeHandlePtr node = manager().get_node(5);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(manager().robot_stop_in_force());
    ASSERT_EQ(state_of(*node), NodeState::Emergency);
    const Nmt nmt = master.nmt();
    const auto stop = std::find(nmt.begin(), nmt.end(), kStopBroadcast);
    ASSERT_NE(stop, nmt.end());
    ASSERT_EQ(std::find(stop, nmt.end(), std::make_pair(NmtCommand::Start, uint8_t{5})),
      nmt.end()) << "a start after the stop";

    // Back to work for the next round.
    manager().emergency_recover_all();
    master.heartbeat(5, 0x05);
    ASSERT_EQ(state_of(*node), NodeState::Working);
    master.clear_logs();
    take_events();
    log.clear();
  }
  before_start_settled = nullptr;
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
