// The emergency sources on the bus: a source board lost while the robot runs
// or stands still (silent or rebooted), and what it shows when it is back; the
// inputs read before any board starts, at a restart and at a hot-plug.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge_node_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

constexpr uint8_t kNmtStart = 0x01;
constexpr uint8_t kHeartbeatOperational = 0x05;

class EmergencySourcesTest : public BridgeNodeTest
{
protected:
  static uint8_t id_of(const std::string & board)
  {
    return board == "power_board" ? kPowerId : board == "selfclean_board" ? kSelfCleanId :
           kToolsId;
  }

  /// The emergency input of a source board, as its object dictionary holds it.
  static std::pair<uint16_t, std::vector<uint8_t>> input_value(
    const std::string & board, bool pressed)
  {
    if (board == "power_board") {
      return {0x2000, {static_cast<uint8_t>(pressed ? 0x80 : kPowerAtRest)}};
    }
    return {0x2500, {static_cast<uint8_t>(pressed ? 1 : 0)}};
  }

  void set_input(const std::string & board, bool pressed)
  {
    const auto value = input_value(board, pressed);
    sim_node(board)->write(value.first, 1, value.second);
  }

  /// What the board's input shows after its next boot.
  void set_input_at_boot(const std::string & board, bool pressed)
  {
    const auto value = input_value(board, pressed);
    sim_node(board)->set_power_on_value(value.first, 1, value.second);
  }

  std::size_t lines_with(const std::string & key, const std::string & text) const
  {
    const auto lines = event_lines(key);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
           [&](const std::string & line) {return line.find(text) != std::string::npos;}));
  }

  bool wait_line(const std::string & key, const std::string & text, std::size_t times = 1,
    std::chrono::milliseconds timeout = 10000ms) const
  {
    return eventually([&] {return lines_with(key, text) >= times;}, timeout);
  }

  bool all_boards(NodeState state, std::chrono::milliseconds timeout = 10000ms)
  {
    return eventually([&] {
               for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
                 if (node->node_state(board) != state) {
                   return false;
                 }
               }
               return true;
             }, timeout);
  }

  bool held_on_the_bus(const std::string & board)
  {
    return sim_node(board)->wait_for_state(sim::NmtState::EmergencyStop, 5000ms);
  }

  /// NMT frames {cs, id}, or {cs, 0} when `id` is not given, from position
  /// `from` of the tap on.
  std::size_t nmt_frames(
    uint8_t cs, std::optional<uint8_t> id, std::size_t from = 0) const
  {
    return count_nmt(tap.frames(), cs, id, from);
  }

  static std::size_t count_nmt(
    const std::vector<can_msg> & frames, uint8_t cs, std::optional<uint8_t> id, std::size_t from)
  {
    return static_cast<std::size_t>(std::count_if(
             frames.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames.size())),
             frames.end(), [&](const can_msg & m) {
               return m.id == 0 && m.len == 2 && m.data[0] == cs && m.data[1] == id.value_or(0);
             }));
  }

  /// NMT Start to any board, or to all, from position `from` on.
  std::size_t starts(std::size_t from = 0) const
  {
    std::size_t n = nmt_frames(kNmtStart, std::nullopt, from);
    for (const uint8_t id : {kPowerId, kSelfCleanId, kToolsId}) {
      n += nmt_frames(kNmtStart, id, from);
    }
    return n;
  }

  /// Operational heartbeats of any board from position `from` on.
  std::size_t operational_beats(std::size_t from = 0) const
  {
    const auto frames = tap.frames();
    return static_cast<std::size_t>(std::count_if(
             frames.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames.size())),
             frames.end(), [](const can_msg & m) {
               return m.id >= 0x700u + kPowerId && m.id <= 0x700u + kToolsId && m.len == 1 &&
               m.data[0] == kHeartbeatOperational;
             }));
  }

  /// Position of the master's NMT reset communication to all nodes in the tap.
  std::size_t reset_communication() const
  {
    const auto frames = tap.frames();
    const auto it = std::find_if(frames.begin(), frames.end(), [](const can_msg & m) {
        return m.id == 0 && m.len == 2 && m.data[0] == 0x82 && m.data[1] == 0;
      });
    return static_cast<std::size_t>(it - frames.begin());
  }

  /// Waits for `n` more heartbeats of the board: time enough for a frame
  /// that should not come to show.
  bool more_beats(uint8_t id, std::size_t n)
  {
    return tap.wait_for_count(0x700u + id, tap.count(0x700u + id) + n, kPatience);
  }

  /// Every board Working and both sources read released.
  void start_running_robot()
  {
    add_boards();
    start_node();
    ASSERT_TRUE(all_boards(NodeState::Working));
    ASSERT_TRUE(eventually([&] {
        return node->sources_released() && !node->sources_offline_locked();
      }, 5000ms));
  }
};

enum class Loss { Silence, Reboot };

struct LostSourceCase
{
  const char * name;
  const char * board;
  Loss loss;
  bool pressed_before;     ///< the input is pressed before the board is lost
  bool pressed_at_return;  ///< what it shows when the board is back
  bool software_stop;      ///< a software stop is in force all along
};

std::ostream & operator<<(std::ostream & out, const LostSourceCase & c) {return out << c.name;}

class LostSourceTest
  : public EmergencySourcesTest, public ::testing::WithParamInterface<LostSourceCase>
{
};

// Losing a source is a stop; a source board back with its input released
// releases the stop it caused unless something else holds the robot; back
// pressed it stays held, and the robot's recover starts it and lets its first
// reading decide.
TEST_P(LostSourceTest, ALostSourceStopsTheRobotUntilItIsBackAndReleased)
{
  const LostSourceCase & c = GetParam();
  const std::string board = c.board;
  const uint8_t id = id_of(board);
  start_running_robot();
  if (c.software_stop) {
    node->request_software_emergency_stop();
  }
  if (c.pressed_before) {
    set_input(board, true);
    ASSERT_TRUE(wait_event("physical_estop_triggered"));
  }
  if (c.pressed_before || c.software_stop) {
    ASSERT_TRUE(held_on_the_bus("tools_board"));
  }
  const std::size_t stops_before = event_lines("physical_estop_triggered").size();
  set_input_at_boot(board, c.pressed_at_return);

  if (c.loss == Loss::Silence) {
    sim_node(board)->drop_out();
  } else {
    sim_node(board)->reboot();
  }
  const std::string cause = c.loss == Loss::Silence ? "heartbeat_timeout" : "unexpected_boot";
  ASSERT_TRUE(wait_line("estop_source_lost", "board=" + board + " cause=" + cause));
  const std::size_t lost_at = tap.count();
  const std::size_t releases_before = event_lines("physical_estop_released").size();
  if (!c.pressed_before && !c.software_stop) {
    // Nothing else stopped the robot: the loss does, as a press would.
    EXPECT_TRUE(wait_line("physical_estop_triggered", "", stops_before + 1));
    EXPECT_TRUE(tap.wait_for([&](const std::vector<can_msg> & frames) {
        return count_nmt(frames, 0x10, std::nullopt, 0) >= 1;
      }, 5s));
  }
  EXPECT_TRUE(held_on_the_bus("tools_board"));
  EXPECT_EQ(node->node_state("tools_board"), NodeState::Emergency);
  if (c.loss == Loss::Silence) {
    sim_node(board)->come_back();
  }

  // Back on the bus: its input is read before it is started or held.
  ASSERT_TRUE(wait_line("estop_source_input_read", "board=" + board + " ", 2));
  const std::string input = c.pressed_at_return ? "pressed" : "released";
  EXPECT_NE(event_lines("estop_source_input_read").back().find(
      "board=" + board + " input=" + input), std::string::npos);
  if (!c.pressed_at_return && !c.software_stop) {
    EXPECT_TRUE(wait_line("physical_estop_released", "", releases_before + 1));
    EXPECT_TRUE(all_boards(NodeState::Working));
    return;
  }

  // Held, and nothing releases it on its own: neither what it said before it
  // went away nor its reading now.
  EXPECT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Emergency;}, 5000ms));
  EXPECT_TRUE(held_on_the_bus(board));
  EXPECT_TRUE(more_beats(id, 3));
  EXPECT_EQ(nmt_frames(0x11, std::nullopt, lost_at), 0u);
  EXPECT_EQ(starts(lost_at), 0u);
  EXPECT_EQ(event_lines("physical_estop_released").size(), releases_before);

  // The robot's recover is not refused, and starts the board after its 0x11.
  const std::size_t stops_at_recover = event_lines("physical_estop_triggered").size();
  int count = 0;
  ASSERT_TRUE(node->request_software_emergency_recover(count));
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(tap.wait_for([&](const std::vector<can_msg> & frames) {
      return count_nmt(frames, kNmtStart, id, lost_at) == 1;
    }, 5s));
  if (c.pressed_at_return) {
    // Its first reading shows the input pressed: stopped again at once.
    EXPECT_TRUE(wait_line("physical_estop_triggered", "", stops_at_recover + 1));
    EXPECT_TRUE(held_on_the_bus("tools_board"));
    set_input(board, false);
    EXPECT_TRUE(wait_line("physical_estop_released", "", releases_before + 1));
  }
  EXPECT_TRUE(all_boards(NodeState::Working));
}

INSTANTIATE_TEST_SUITE_P(
  Sources, LostSourceTest, ::testing::Values(
    LostSourceCase{"PowerSilentReleased", "power_board", Loss::Silence, false, false, false},
    LostSourceCase{"SelfCleanRebootedReleased", "selfclean_board", Loss::Reboot, false, false,
      false},
    LostSourceCase{"PowerRebootedPressed", "power_board", Loss::Reboot, true, true, false},
    LostSourceCase{"SelfCleanSilentPressed", "selfclean_board", Loss::Silence, true, true, false},
    LostSourceCase{"PowerSilentPressedReleasedWhileAwayUnderASoftwareStop", "power_board",
      Loss::Silence, true, false, true},
    LostSourceCase{"SelfCleanSilentPressedReleasedWhileAway", "selfclean_board", Loss::Silence,
      true, false, false},
    LostSourceCase{"SelfCleanRebootedPressedWhileAway", "selfclean_board", Loss::Reboot, false,
      true, false},
    LostSourceCase{"PowerRebootedUnderASoftwareStop", "power_board", Loss::Reboot, false, false,
      true}),
  [](const ::testing::TestParamInfo<LostSourceCase> & info) {return std::string(info.param.name);});

struct RestartCase
{
  const char * name;
  const char * board;
  bool unreadable;  ///< the input cannot be read (instead of being pressed)
  bool released_before_recover;
};

std::ostream & operator<<(std::ostream & out, const RestartCase & c) {return out << c.name;}

class PressedAtRestartTest
  : public EmergencySourcesTest, public ::testing::WithParamInterface<RestartCase>
{
};

// A restart while an input is pressed (or cannot be read) starts no board:
// no NMT Start and no operational heartbeat until the robot's recover.
TEST_P(PressedAtRestartTest, NoBoardStartsUntilTheRobotIsRecovered)
{
  const RestartCase & c = GetParam();
  const std::string board = c.board;
  start_running_robot();
  if (c.unreadable) {
    sim_node(board)->force_sdo_abort(input_value(board, false).first, 1, 0x08000000);
  } else {
    set_input(board, true);
    ASSERT_TRUE(wait_event("physical_estop_triggered"));
  }

  // The bridge goes, as a killed process would, and a new one starts.
  node.reset();
  tap.clear();
  capture.clear();
  start_node();
  const std::string input = c.unreadable ? "unreadable" : "pressed";
  EXPECT_EQ(lines_with("estop_source_input_read", "board=" + board + " input=" + input), 1u);
  EXPECT_GE(lines_with("physical_estop_triggered", ""), 1u);
  for (const char * each : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(held_on_the_bus(each)) << each;
    EXPECT_EQ(node->node_state(each), NodeState::Emergency) << each;
  }
  if (c.unreadable) {
    sim_node(board)->clear_sdo_aborts();
  } else if (c.released_before_recover) {
    set_input(board, false);
  }
  EXPECT_TRUE(more_beats(kToolsId, 3));
  // From the new bridge's reset of every board on.
  const std::size_t reset = reset_communication();
  ASSERT_LT(reset, tap.count());
  EXPECT_EQ(starts(reset), 0u) << "no board is started while the input counts as pressed";
  EXPECT_EQ(operational_beats(reset), 0u);

  const std::size_t recovered_at = tap.count();
  int count = 0;
  ASSERT_TRUE(node->request_software_emergency_recover(count));
  EXPECT_EQ(count, 3);
  for (const uint8_t id : {kPowerId, kSelfCleanId, kToolsId}) {
    EXPECT_TRUE(tap.wait_for([&](const std::vector<can_msg> & frames) {
        return count_nmt(frames, kNmtStart, id, recovered_at) == 1;
      }, 5s)) << int(id);
  }
  if (!c.unreadable && !c.released_before_recover) {
    // The started board shows its input: the robot stops again at once.
    EXPECT_TRUE(wait_line("physical_estop_triggered", "", 2));
    EXPECT_TRUE(held_on_the_bus("tools_board"));
    set_input(board, false);
  }
  EXPECT_TRUE(all_boards(NodeState::Working));
}

INSTANTIATE_TEST_SUITE_P(
  Sources, PressedAtRestartTest, ::testing::Values(
    RestartCase{"PowerPressed", "power_board", false, true},
    RestartCase{"SelfCleanPressed", "selfclean_board", false, true},
    RestartCase{"PowerUnreadable", "power_board", true, true},
    RestartCase{"SelfCleanStillPressedAtTheRecover", "selfclean_board", false, false}),
  [](const ::testing::TestParamInfo<RestartCase> & info) {return std::string(info.param.name);});

// A held source board that was not heard for a while, and beats held again
// without a reboot, is back: what it was blocks no recover.
TEST_F(EmergencySourcesTest, AHeldSourceBoardHeardAgainBlocksNoRecover)
{
  add_boards();
  set_input_at_boot("power_board", true);
  start_node();  // every board held, none started
  ASSERT_TRUE(held_on_the_bus("selfclean_board"));

  // Its heartbeat paused, and the silence reported as the master's consumer
  // reports it.
  sim_node("selfclean_board")->write(0x1017, 0, {0, 0});
  node->node_manager->on_heartbeat_timeout(kSelfCleanId, true);
  ASSERT_TRUE(wait_line("estop_source_lost", "board=selfclean_board cause=heartbeat_timeout"));
  set_input("power_board", false);
  int count = 0;
  EXPECT_FALSE(node->request_software_emergency_recover(count)) << "refused while it is silent";

  sim_node("selfclean_board")->write(0x1017, 0, {200, 0});
  EXPECT_TRUE(eventually([&] {
      return node->node_state("selfclean_board") == NodeState::Emergency;
    }, 5000ms));
  EXPECT_TRUE(node->request_software_emergency_recover(count));
  EXPECT_TRUE(all_boards(NodeState::Working));
}

// An absent source board holds nothing; when it joins with its input pressed
// the robot stops before it is started.
TEST_F(EmergencySourcesTest, ASourceBoardThatJoinsPressedIsHeldBeforeItStarts)
{
  add_boards({"selfclean_board", "tools_board"});
  start_node();
  EXPECT_TRUE(eventually([&] {
      return node->node_state("selfclean_board") == NodeState::Working &&
      node->node_state("tools_board") == NodeState::Working;
    }, 5000ms));
  EXPECT_EQ(nmt_frames(0x10, std::nullopt), 0u);

  const std::size_t joined_at = tap.count();
  add_boards({"power_board"});  // powered on now; the rescan finds it
  set_input("power_board", true);
  ASSERT_TRUE(wait_line("estop_source_input_read", "board=power_board input=pressed"));
  EXPECT_TRUE(wait_event("physical_estop_triggered"));
  for (const char * each : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(held_on_the_bus(each)) << each;
  }
  EXPECT_TRUE(eventually([&] {return capture.contains("event=node_start_held_estop node_id=16");}));
  EXPECT_TRUE(wait_line("node_onboarded", "board=power_board"));
  EXPECT_EQ(nmt_frames(kNmtStart, kPowerId, joined_at), 0u);
  EXPECT_GE(nmt_frames(0x10, std::nullopt, joined_at), 1u);

  set_input("power_board", false);
  int count = 0;
  ASSERT_TRUE(node->request_software_emergency_recover(count));
  EXPECT_TRUE(all_boards(NodeState::Working));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
