// The emergency sources on the bus: a source board lost while the robot runs
// or stands still (silent or rebooted), and what it shows when it is back; the
// inputs read before any board starts, at a restart and at a hot-plug; an
// input read across a break of its board's life.
#include <atomic>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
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

  /// What the board's input shows now and after its next boot.
  void set_input_at_boot(const std::string & board, bool pressed)
  {
    const auto value = input_value(board, pressed);
    sim_node(board)->set_power_on_value(value.first, 1, value.second);
  }

  /// What the board's input shows from its next boot on; until then it
  /// shows what it shows now.
  void set_input_from_next_boot(const std::string & board, bool pressed)
  {
    const auto value = input_value(board, pressed);
    sim_node(board)->set_reset_value(value.first, 1, value.second);
  }

  std::size_t lines_with(const std::string & key, const std::string & text) const
  {
    const auto lines = event_lines(key);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
           [&](const std::string & line) {return line.find(text) != std::string::npos;}));
  }

  bool wait_line(const std::string & key, const std::string & text, std::size_t times = 1,
    std::chrono::milliseconds timeout = kPatience) const
  {
    return eventually([&] {return lines_with(key, text) >= times;}, timeout);
  }

  /// The node manager's lines of the event `key` that contain `text`.
  std::size_t manager_lines_with(const std::string & key, const std::string & text) const
  {
    const std::string prefix = "[canopen] lang=zh event=" + key + " ";
    const auto lines = capture.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
           [&](const rclcpp::testing::LogLine & line) {
             return line.message.rfind(prefix, 0) == 0 &&
             line.message.find(text) != std::string::npos;
           }));
  }

  bool wait_manager_line(const std::string & key, const std::string & text, std::size_t times = 1)
  {
    return eventually([&] {return manager_lines_with(key, text) >= times;});
  }

  bool all_boards(NodeState state, std::chrono::milliseconds timeout = kPatience)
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
  void start_running_robot(const std::vector<std::string> & extra = {})
  {
    add_boards();
    start_node(extra);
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
  set_input_from_next_boot(board, c.pressed_at_return);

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
  // The stop frame goes out before the nodes' states are set.
  EXPECT_TRUE(eventually([&] {return node->node_state("tools_board") == NodeState::Emergency;}));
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

  // The robot's recover reads the held board first: pressed, it is refused
  // and starts nothing; released, it starts the board after its 0x11.
  int count = 0;
  if (c.pressed_at_return) {
    std::string refusal;
    EXPECT_FALSE(node->request_software_emergency_recover(count, &refusal));
    EXPECT_EQ(refusal, board + ": input pressed");
    EXPECT_EQ(starts(lost_at), 0u);
    set_input(board, false);
  }
  ASSERT_TRUE(node->request_software_emergency_recover(count));
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(tap.wait_for([&](const std::vector<can_msg> & frames) {
      return count_nmt(frames, kNmtStart, id, lost_at) == 1;
    }, 5s));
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

  int count = 0;
  if (!c.unreadable && !c.released_before_recover) {
    // The recover reads the held board first, and is refused while pressed.
    std::string refusal;
    EXPECT_FALSE(node->request_software_emergency_recover(count, &refusal));
    EXPECT_EQ(refusal, board + ": input pressed");
    EXPECT_EQ(starts(reset), 0u);
    set_input(board, false);
  }
  const std::size_t recovered_at = tap.count();
  ASSERT_TRUE(node->request_software_emergency_recover(count));
  EXPECT_EQ(count, 3);
  for (const uint8_t id : {kPowerId, kSelfCleanId, kToolsId}) {
    EXPECT_TRUE(tap.wait_for([&](const std::vector<can_msg> & frames) {
        return count_nmt(frames, kNmtStart, id, recovered_at) == 1;
      }, 5s)) << int(id);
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
  EXPECT_TRUE(wait_line("estop_source_input_read", "board=selfclean_board input=released", 2));
  // Configured again: held under the stop.
  EXPECT_TRUE(eventually([&] {
      return manager_lines_with("node_start_held_estop", "node_id=17") >= 2;
    }, kPatience));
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


// Process data stopped while the heartbeat goes on: the board's TPDOs are
// switched off in its object dictionary.
void stop_process_data(sim::SlaveNode & board)
{
  for (uint16_t comm = 0x1800; comm < 0x1804; ++comm) {
    const std::vector<uint8_t> cob = board.read(comm, 1);
    if (cob.size() == 4) {
      board.write(comm, 1, {cob[0], cob[1], cob[2], static_cast<uint8_t>(cob[3] | 0x80)});
    }
  }
}

void resume_process_data(sim::SlaveNode & board)
{
  for (uint16_t comm = 0x1800; comm < 0x1804; ++comm) {
    const std::vector<uint8_t> cob = board.read(comm, 1);
    if (cob.size() == 4) {
      board.write(comm, 1, {cob[0], cob[1], cob[2], static_cast<uint8_t>(cob[3] & 0x7F)});
    }
  }
}

enum class BeforeSilence { Working, Error, HeldByTheStop };

class SilentSourceTest
  : public EmergencySourcesTest, public ::testing::WithParamInterface<BeforeSilence>
{
};

// A source is released only while it reports: silent beyond the time-out,
// Working or in Error, it is lost; held by the robot's own stop it may be
// silent.
TEST_P(SilentSourceTest, ASourceThatStopsReportingIsLostUnlessTheStopHoldsIt)
{
  const BeforeSilence before = GetParam();
  // A board in Error is declared absent after the absence time-out, which the
  // clock's jump passes as well: kept listed, it is judged by its process data.
  start_running_robot(before == BeforeSilence::Error ?
    std::vector<std::string>{"absence_timeout_ms:=60000"} : std::vector<std::string>{});
  if (before == BeforeSilence::Error) {
    const auto id = node->node_manager->find_node_id_by_board("power_board");
    ASSERT_TRUE(id);
    node->node_manager->set_node_state(*node->node_manager->get_node(*id), NodeState::Error);
  } else if (before == BeforeSilence::HeldByTheStop) {
    node->request_software_emergency_stop();
    ASSERT_TRUE(eventually([&] {return node->node_state("power_board") == NodeState::Emergency;}));
  }
  stop_process_data(*sim_node("power_board"));
  const std::size_t stops_before = nmt_frames(0x10, std::nullopt);
  // Past the time-out on the node's clock; the supervision runs on its own.
  advance_clock(2001ms);
  if (before == BeforeSilence::HeldByTheStop) {
    node->check_emergency_source_silence();
    EXPECT_TRUE(more_beats(kPowerId, 2));
    EXPECT_EQ(lines_with("estop_source_lost", "board=power_board"), 0u);
    EXPECT_EQ(nmt_frames(0x10, std::nullopt), stops_before);
    return;
  }
  EXPECT_TRUE(wait_line("estop_source_lost", "board=power_board cause=process_data_timeout", 1, kPatience));
  EXPECT_TRUE(tap.wait_for([&](const std::vector<can_msg> & frames) {
      return count_nmt(frames, 0x10, std::nullopt, 0) > stops_before;
    }, kPatience));
  EXPECT_TRUE(held_on_the_bus("tools_board"));
  // Reporting released again releases the stop its silence caused.
  resume_process_data(*sim_node("power_board"));
  EXPECT_TRUE(wait_event("physical_estop_released"));
  if (before == BeforeSilence::Working) {
    EXPECT_TRUE(all_boards(NodeState::Working, kPatience));
  }
}

INSTANTIATE_TEST_SUITE_P(
  Sources, SilentSourceTest,
  ::testing::Values(BeforeSilence::Working, BeforeSilence::Error, BeforeSilence::HeldByTheStop),
  [](const ::testing::TestParamInfo<BeforeSilence> & info) {
    return std::string(info.param == BeforeSilence::Working ? "Working" :
    info.param == BeforeSilence::Error ? "InError" : "HeldByTheStop");
  });

// The watch of the sources never waits behind a board's configuration: a
// source whose process data stops while another board's configuration waits
// for an SDO answer is lost once its time-out has passed on the node's clock,
// with that configuration still waiting.
TEST_F(EmergencySourcesTest, ASourcesLossIsNotHeldBehindAnotherBoardsConfiguration)
{
  frozen_emergency_clock = true;
  // An answer owed is waited for far longer than this test waits.
  start_running_robot({"sdo_timeout_ms:=60000"});
  auto tools = sim_node("tools_board");
  tools->set_silent(true);
  const std::size_t requests_before = tap.count(0x600u + kToolsId);
  tools->reboot();
  ASSERT_TRUE(wait_manager_line("node_reboot_reconfigure", "node_id=18"));
  ASSERT_TRUE(tap.wait_for_count(0x600u + kToolsId, requests_before + 1, kPatience));

  stop_process_data(*sim_node("power_board"));
  advance_clock(2001ms);
  EXPECT_TRUE(wait_line("estop_source_lost", "board=power_board cause=process_data_timeout"));
  EXPECT_EQ(manager_lines_with("node_reboot_reconfigure_failed", "node_id=18"), 0u)
    << "the configuration was still waiting for its answer";

  // Its boot-up ends the exchange at once, so the node goes down quickly.
  tools->set_silent(false);
  tools->reboot();
}

// A source lost by its heartbeat's time-out whose heartbeat comes back
// without a boot-up may have rebooted unseen: it is configured again, and its
// input read released at that start releases the stop its loss caused with
// no recover.
TEST_F(EmergencySourcesTest, ASourceWhoseHeartbeatReturnsIsConfiguredAgainAndReleases)
{
  // Its heartbeat's time-out comes first, however slow the machine: the
  // silence of its process data is judged only much later.
  start_running_robot({"bottom_compat_emergency_source_timeout_ms:=10000"});
  const std::size_t reads_before =
    lines_with("estop_source_input_read", "board=power_board input=released");
  auto power = sim_node("power_board");
  // Neither heartbeats nor process data, and no boot-up: only a read of its
  // input can tell what it shows when it beats again.
  stop_process_data(*power);
  power->write(0x1017, 0, {0, 0});
  ASSERT_TRUE(wait_line("estop_source_lost", "board=power_board cause=heartbeat_timeout"));
  ASSERT_TRUE(held_on_the_bus("tools_board"));
  const std::size_t lost_at = tap.count();
  power->write(0x1017, 0, {100, 0});

  EXPECT_TRUE(eventually([&] {
      return manager_lines_with("node_reconfigure_after_silence", "node_id=16") == 1;
    }, kPatience));
  EXPECT_TRUE(wait_line("estop_source_input_read", "board=power_board input=released",
    reads_before + 1));
  EXPECT_TRUE(wait_event("physical_estop_released"));
  resume_process_data(*power);
  EXPECT_TRUE(all_boards(NodeState::Working, kPatience));
  EXPECT_GE(nmt_frames(0x11, std::nullopt, lost_at), 1u);
  EXPECT_TRUE(event_lines("software_estop_recovered").empty());
}

// A source board that beats but sends no process data (its TPDOs switched
// off) is lost by its silence, and configured again as one whose heartbeat
// returned: its TPDOs are set up anew, its input read released releases the
// stop its silence caused with no recover, and its process data comes again.
TEST_F(EmergencySourcesTest, ASourceThatBeatsWithoutProcessDataIsConfiguredAgainAndReleases)
{
  start_running_robot();
  const std::size_t reads_before =
    lines_with("estop_source_input_read", "board=power_board input=released");
  auto power = sim_node("power_board");
  stop_process_data(*power);
  const std::size_t lost_at = tap.count();
  advance_clock(2001ms);
  ASSERT_TRUE(wait_line("estop_source_lost", "board=power_board cause=process_data_timeout"));
  EXPECT_TRUE(tap.wait_for([&](const std::vector<can_msg> & frames) {
      return count_nmt(frames, 0x10, std::nullopt, lost_at) > 0;
    }, kPatience));

  EXPECT_TRUE(eventually([&] {
      return manager_lines_with("node_reconfigure_no_process_data", "node_id=16") == 1;
    }, kPatience));
  EXPECT_TRUE(wait_line("estop_source_input_read", "board=power_board input=released",
    reads_before + 1));
  EXPECT_TRUE(wait_event("physical_estop_released"));
  EXPECT_TRUE(all_boards(NodeState::Working, kPatience));
  EXPECT_GE(nmt_frames(0x11, std::nullopt, lost_at), 1u);
  EXPECT_TRUE(event_lines("software_estop_recovered").empty());
  const std::vector<uint8_t> tpdo1 = power->read(0x1800, 1);
  ASSERT_EQ(tpdo1.size(), 4u);
  EXPECT_EQ(tpdo1[3] & 0x80, 0) << "TPDO 1 still off";
  EXPECT_TRUE(tap.wait_for_count(0x180u + kPowerId, tap.count(0x180u + kPowerId) + 1, kPatience));
}

// A source board silent altogether whose process data times out before the
// consumer reports its heartbeat's time-out is lost, and is no board that
// beats on without its process data: nothing asks for its configuration
// until it is back.
TEST_F(EmergencySourcesTest, ASourceSilentAltogetherIsNotConfiguredAsOneThatBeatsOn)
{
  start_running_robot();
  auto power = sim_node("power_board");
  ASSERT_TRUE(more_beats(kPowerId, 1));
  power->drop_out();
  // Past the process data's time-out on the node's clock at once; the
  // heartbeat's time-out follows on the bus's time.
  advance_clock(2001ms);
  ASSERT_TRUE(wait_line("estop_source_lost", "board=power_board cause="));
  ASSERT_TRUE(wait_manager_line("node_lely_hb_timeout", "node_id=16"));
  EXPECT_EQ(manager_lines_with("node_reconfigure_no_process_data", "node_id=16"), 0u);

  power->come_back();
  EXPECT_TRUE(wait_event("physical_estop_released"));
  EXPECT_TRUE(all_boards(NodeState::Working, kPatience));
}

// A source board whose start keeps failing after its input read released
// releases nothing: no 0x11, no board beats operational, until it starts.
TEST_F(EmergencySourcesTest, ASourceWhoseStartFailsAfterAReleasedReadReleasesNothing)
{
  start_running_robot();
  auto power = sim_node("power_board");
  power->force_sdo_abort(0x1017, 0, 0x08000000);
  const std::size_t reads_before =
    lines_with("estop_source_input_read", "board=power_board input=released");
  power->reboot();
  ASSERT_TRUE(wait_line("estop_source_lost", "board=power_board cause=unexpected_boot"));
  ASSERT_TRUE(held_on_the_bus("tools_board"));
  const std::size_t lost_at = tap.count();
  // Several rescans fail its start; a configuration that fails is not read.
  ASSERT_TRUE(wait_manager_line("node_heartbeat_config_failed", "node_id=16", 3));
  EXPECT_EQ(lines_with("estop_source_input_read", "board=power_board input=released"),
    reads_before);
  EXPECT_EQ(nmt_frames(0x11, std::nullopt, lost_at), 0u);
  EXPECT_EQ(operational_beats(lost_at), 0u);
  EXPECT_TRUE(event_lines("physical_estop_released").empty());

  power->clear_sdo_aborts();
  EXPECT_TRUE(wait_event("physical_estop_released"));
  EXPECT_TRUE(all_boards(NodeState::Working, kPatience));
}

// A source board whose first start fails is a lost source: its input would
// otherwise go unwatched while the robot runs.
TEST_F(EmergencySourcesTest, ASourceBoardWhoseFirstStartFailsStopsTheRobot)
{
  add_boards();
  sim_node("selfclean_board")->force_sdo_abort(0x1017, 0, 0x08000000);
  start_node();
  EXPECT_TRUE(wait_line("estop_source_lost", "board=selfclean_board cause=start_failed"));
  EXPECT_TRUE(held_on_the_bus("tools_board"));
  EXPECT_TRUE(held_on_the_bus("power_board"));
  sim_node("selfclean_board")->clear_sdo_aborts();
  EXPECT_TRUE(wait_event("physical_estop_released"));
  EXPECT_TRUE(all_boards(NodeState::Working, kPatience));
}

// A source board removed for its absence is a stop, also one already in
// Error, which no heartbeat time-out reports any more.
TEST_F(EmergencySourcesTest, ARemovedSourceBoardStopsTheRobot)
{
  start_running_robot();
  const auto id = node->node_manager->find_node_id_by_board("power_board");
  ASSERT_TRUE(id);
  node->node_manager->set_node_state(*node->node_manager->get_node(*id), NodeState::Error);
  const std::size_t stops_before = nmt_frames(0x10, std::nullopt);
  // Gone from the bus, as a board removed for its absence is: its process
  // data would otherwise report it released again.
  sim_node("power_board")->drop_out();
  node->offboard_node(*id, "power_board");
  EXPECT_TRUE(wait_line("estop_source_lost", "board=power_board cause=removed"));
  EXPECT_GT(nmt_frames(0x10, std::nullopt), stops_before);
  EXPECT_TRUE(held_on_the_bus("tools_board"));
}

// A started board whose heartbeat shows it pre-operational or stopped
// without a boot-up (an NMT command from elsewhere) goes to Error and is
// configured again; a source board's loss stops the robot until then.
TEST_F(EmergencySourcesTest, ABoardThatLeavesOperationalIsConfiguredAgain)
{
  const struct
  {
    const char * board;
    uint8_t command;
    bool source;
  } cases[] = {
    {"power_board", 0x80, true},
    {"tools_board", 0x02, false},
  };
  start_running_robot();
  for (const auto & c : cases) {
    SCOPED_TRACE(std::string(c.board) + " " + std::to_string(c.command));
    const uint8_t id = id_of(c.board);
    const std::string node_field = "node_id=" + std::to_string(id) + " ";
    const std::size_t lost_before = manager_lines_with("node_start_lost", node_field);
    const std::size_t reconfigured_before = manager_lines_with("node_reboot_reconfigure", node_field);
    const std::size_t from = tap.count();
    can_msg command = CAN_MSG_INIT;
    command.id = 0;
    command.len = 2;
    command.data[0] = c.command;
    command.data[1] = id;
    bus.inject(command);
    ASSERT_TRUE(wait_manager_line("node_start_lost", node_field, lost_before + 1));
    if (c.source) {
      EXPECT_TRUE(wait_line("estop_source_lost", std::string("board=") + c.board +
        " cause=start_lost"));
      EXPECT_TRUE(eventually([&] {return nmt_frames(0x10, std::nullopt, from) >= 1;}));
    } else {
      EXPECT_EQ(nmt_frames(0x10, std::nullopt, from), 0u);
    }
    EXPECT_TRUE(wait_manager_line("node_reboot_reconfigure", node_field, reconfigured_before + 1));
    EXPECT_TRUE(eventually([&] {return nmt_frames(kNmtStart, id, from) >= 1;}));
    EXPECT_TRUE(all_boards(NodeState::Working, kPatience));
  }
}

// A press right after the power board's input was read, while its batch is
// still being started and onboarded, stops the robot on the power board's
// first process data, which it sends as soon as it is started: the board is
// held before the batch's onboarding begins, so a board that is watched only
// once onboarded fails here. The onboarding waits (inside the log line that
// opens it) until the board shows the stop or 5 s have passed. Every board
// ends held.
TEST_F(EmergencySourcesTest, APressDuringTheBatchHoldsEveryBoard)
{
  add_boards();
  std::atomic<bool> held_before_onboarding{false};
  capture.set_line_hook([this, &held_before_onboarding](const rclcpp::testing::LogLine & line) {
      const std::string key = bridge_event(line);
      if (key == "estop_source_input_read" &&
      line.message.find("board=power_board") != std::string::npos)
      {
        sim_node("power_board")->write(0x2000, 1, {0x80});
      } else if (key == "discovery_complete") {
        held_before_onboarding =
        sim_node("power_board")->wait_for_state(sim::NmtState::EmergencyStop, 5000ms);
      }
    });
  start_node();
  capture.set_line_hook(nullptr);
  EXPECT_TRUE(held_before_onboarding) << "the stop waited for the power board's onboarding";
  ASSERT_TRUE(wait_event("physical_estop_triggered"));
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(held_on_the_bus(board)) << board;
  }
}

// A callback added before the start (as bridgehub's business layer is) is
// told the input read before any board starts, while the held boards send no
// process data.
TEST_F(EmergencySourcesTest, AnInputReadBeforeStartReachesTheCallbacksOfTheStart)
{
  add_boards();
  set_input_at_boot("power_board", true);
  boards.start();
  rclcpp::NodeOptions options;
  options.arguments(node_arguments());
  node = std::make_shared<NodeProbe>("can_bridge", options, CanBridgeNode::DeferredStart{},
      [this] {return steady_now_ns() + clock_offset_ns.load();});
  node->set_command_runner(recorder.runner());
  // Owned by the callback: the node may outlive this body.
  struct Told
  {
    std::mutex mutex;
    std::vector<DeviceData> records;
  };
  auto state = std::make_shared<Told>();
  node->add_device_data_callback("business", [state](const DeviceData & record) {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (record.board_name == "power_board") {
        state->records.push_back(record);
      }
    });
  node->start();
  ASSERT_TRUE(wait_line("estop_source_input_read", "board=power_board input=pressed"));
  std::lock_guard<std::mutex> lock(state->mutex);
  const std::vector<DeviceData> & told = state->records;
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told[0].device_name, "digital_in");
  ASSERT_EQ(told[0].fields.count("di_ch1"), 1u);
  // As its TPDO would carry it: one byte, sign-extended.
  const uint8_t told_byte[1] = {0x80};
  EXPECT_EQ(std::get<int64_t>(told[0].fields.at("di_ch1")), decode_pdo_field(told_byte, 1));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing

namespace velmarin_can_bridge::testing
{
namespace
{

// Every board held since it joined, under a stop recorded before the start:
// the recover reads each source board by SDO, and an answer taken across a
// break of the board's life must count for nothing, however the break and
// the answer interleave.
class ReadAcrossABreakTest : public EmergencySourcesTest
{
protected:
  void SetUp() override
  {
    std::FILE * record = std::fopen(estop_state_path.c_str(), "w");
    ASSERT_NE(record, nullptr);
    std::fputs("software_estop_active=true\n", record);
    std::fclose(record);
    add_boards();
    start_node();
    ASSERT_TRUE(eventually([&] {
        return node->source_state(EmergencySources::Source::Power).phase ==
               EmergencySources::Phase::Held &&
               node->source_state(EmergencySources::Source::SelfClean).phase ==
               EmergencySources::Phase::Held;
      }));
  }

  /// The power board's answer to a read of its input, from tap position `from` on.
  bool input_answered(std::size_t from)
  {
    return tap.wait_for([from](const std::vector<can_msg> & frames) {
               return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(
                 std::min(from, frames.size())), frames.end(), [](const can_msg & m) {
                   return m.id == 0x580u + kPowerId && (m.data[0] & 0xE0) == 0x40 &&
                   m.data[1] == 0x00 && m.data[2] == 0x20 && m.data[3] == 1;
                 });
             }, kPatience);
  }

  void set_power_reboot_seen(bool seen)
  {
    const NodeHandlePtr handle = node->node_manager->get_node(kPowerId);
    ASSERT_TRUE(handle);
    std::lock_guard<std::mutex> lock(handle->state_mutex);
    handle->reboot_pending = seen;
  }
};

// The node manager has seen the board boot and not told the bridge yet: the
// read's answer may come from the rebooted board, so it counts for nothing.
TEST_F(ReadAcrossABreakTest, AnAnswerReadAfterABootUpNotYetToldCountsForNothing)
{
  set_power_reboot_seen(true);
  int count = 0;
  std::string refusal;
  EXPECT_FALSE(node->request_software_emergency_recover(count, &refusal));
  EXPECT_EQ(refusal, "an input to be read again");
  EXPECT_GE(lines_with("estop_source_input_reread", "board=power_board input=released"
    " object=0x2000:1 stale=1"), 1u);
  EXPECT_TRUE(node->software_stop_active());

  // Told nothing more, the board is read again and the robot recovered.
  set_power_reboot_seen(false);
  EXPECT_TRUE(node->request_software_emergency_recover(count, &refusal)) << refusal;
}

// The loss of a board reported while its read's answer is on its way: the
// loss begins the board's new epoch at once, so the answer, taken before
// the loss is carried out, counts for nothing.
TEST_F(ReadAcrossABreakTest, AnAnswerTakenBeforeItsBoardsLossIsCarriedOutCountsForNothing)
{
  const uint64_t epoch = node->source_state(EmergencySources::Source::Power).epoch;
  std::future<std::string> recovered;
  {
    // No decision is carried out meanwhile: the answer waits, and so does
    // the loss's stop.
    std::unique_lock<std::mutex> sequence(node->emergency_sequence_mutex);
    const std::size_t from = tap.count();
    recovered = std::async(std::launch::async, [&] {
        int count = 0;
        std::string refusal;
        node->request_software_emergency_recover(count, &refusal);
        return refusal;
      });
    ASSERT_TRUE(input_answered(from));
    node->on_node_event(kPowerId, NodeEvent::Rebooted, NodeState::PowerOn, EmcyEvent{});
    const EmergencySources::SourceState power =
      node->source_state(EmergencySources::Source::Power);
    EXPECT_EQ(power.epoch, epoch + 1) << "the loss counts before it is carried out";
    EXPECT_EQ(power.loss, EmergencySources::Loss::UnexpectedBoot);
  }
  ASSERT_EQ(recovered.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(recovered.get(), "power_board: board lost (unexpected_boot)");
  EXPECT_TRUE(wait_line("estop_source_input_reread", "board=power_board input=released"
    " object=0x2000:1 stale=1"));
  EXPECT_TRUE(node->software_stop_active());
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
