#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "hub/child_process.hpp"
#include "hub/hub_fixture.hpp"

namespace velmarin_can_bridge::vcan_hub {
namespace {

using velmarin_can_bridge::testing::board_sim_program;
using velmarin_can_bridge::testing::ChildProcess;
using velmarin_can_bridge::testing::read_hub_port;
using velmarin_can_bridge::testing::vcan_hub_program;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kShippedPrefix = "AMENT_PREFIX_PATH=" VELMARIN_BINARY_DIR "/prefix";

/// The frame's CAN-ID, from "< frame ID ... >".
unsigned frame_id(const std::string& message) {
  return static_cast<unsigned>(std::stoul(frame_fields(message).substr(0, 3), nullptr, 16));
}

TEST(BoardSimProgram, BringsTheShippedBoardsUpOnAHubWithTheirFaults) {
  ChildProcess hub({vcan_hub_program(), "--port", "0", "--quiet"});
  const std::uint16_t port = read_hub_port(hub, 5s);
  ASSERT_NE(port, 0);
  HubClient peer("127.0.0.1", port);
  peer.join("can0");

  ChildProcess boards({board_sim_program(), "--boards", "power_board,tools_board", "--no-sdo",
                       "tools_board", "--drop-out", "tools_board=0.6", "--heartbeat-ms", "100"},
                      {kShippedPrefix, "VCAN_HUB=127.0.0.1:" + std::to_string(port)});
  const std::string hub_note = " on can0 (hub 127.0.0.1:" + std::to_string(port) + ")";
  EXPECT_EQ(boards.read_line(10s).value_or(""), "board_sim: power_board at node 16" + hub_note);
  EXPECT_EQ(boards.read_line(5s).value_or(""), "board_sim: tools_board at node 18" + hub_note);
  EXPECT_EQ(boards.read_line(5s).value_or(""), "board_sim: running");
  const auto started = Clock::now();

  // Boot-up of both, then an SDO upload of the device type: the tools board
  // was told never to answer.
  peer.send_frame(testing::make_frame(0x610, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
  peer.send_frame(testing::make_frame(0x612, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
  bool power_booted = false;
  bool tools_booted = false;
  std::string power_answer;
  int tools_answers = 0;
  int power_heartbeats_late = 0;
  int tools_frames_late = 0;
  // Boards drop out 0.6 s after start; from 1 s on the tools board must be silent.
  while (Clock::now() < started + 1500ms) {
    const auto message = peer.read_message(100ms);
    if (!message) continue;
    const unsigned id = frame_id(*message);
    const std::string fields = frame_fields(*message);
    const bool late = Clock::now() > started + 1000ms;
    power_booted = power_booted || fields == "710 00";
    tools_booted = tools_booted || fields == "712 00";
    if (id == 0x590) power_answer = fields;
    if (id == 0x592) ++tools_answers;
    if (late && id == 0x710) ++power_heartbeats_late;
    if (late && (id & 0x7F) == 0x12) ++tools_frames_late;
  }
  EXPECT_TRUE(power_booted);
  EXPECT_TRUE(tools_booted);
  EXPECT_EQ(power_answer, "590 4300100091010100");  // device type 0x00010191
  EXPECT_EQ(tools_answers, 0);
  EXPECT_GE(power_heartbeats_late, 2);
  EXPECT_EQ(tools_frames_late, 0);

  // The robot's emergency commands: 0x10 holds the board (heartbeat state
  // 0x06), 0x11 returns it to the state it held before.
  // A heartbeat already on its way may still show the old state: allow a few.
  auto heartbeat_shows = [&](const std::string& wanted) {
    int heartbeats = 0;
    while (heartbeats < 5) {
      const auto message = peer.read_message(2s);
      if (!message) return false;
      const std::string fields = frame_fields(*message);
      if (fields == wanted) return true;
      heartbeats += fields.compare(0, 4, wanted.substr(0, 4)) == 0;
    }
    return false;
  };
  peer.send_frame(testing::make_frame(0x000, {0x10, 16}));
  EXPECT_TRUE(heartbeat_shows("710 06"));
  peer.send_frame(testing::make_frame(0x000, {0x11, 16}));
  EXPECT_TRUE(heartbeat_shows("710 7F"));

  boards.send_signal(SIGINT);
  EXPECT_EQ(boards.wait(5s), 0);
  EXPECT_EQ(boards.read_rest(1s), "board_sim: stopped\n");
}

TEST(BoardSimProgram, FailsClearlyWhenItCannotStart) {
  std::uint16_t dead_port = 0;
  {
    testing::RunningHub gone;
    dead_port = gone.port();
  }
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--boards", "power_board"}, 1},  // the hub is not there
      {{"--boards", "coffee_board"}, 1},
      {{"--config-dir", "/nonexistent"}, 1},
      {{"--drop-out", "power_board"}, 2},
  };
  for (const auto& [arguments, status] : cases) {
    std::vector<std::string> argv{board_sim_program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess boards(argv, {kShippedPrefix, "VCAN_HUB=127.0.0.1:" + std::to_string(dead_port)});
    EXPECT_EQ(boards.wait(10s), status) << arguments.back();
  }
}

TEST(BoardSimProgram, TakesCommandsOnItsStandardInput) {
  ChildProcess hub({vcan_hub_program(), "--port", "0", "--quiet"});
  const std::uint16_t port = read_hub_port(hub, 5s);
  ASSERT_NE(port, 0);
  HubClient peer("127.0.0.1", port);
  peer.join("can0");
  ChildProcess boards({board_sim_program(), "--boards", "power_board", "--heartbeat-ms", "100"},
                      {kShippedPrefix, "VCAN_HUB=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(boards.read_line(10s).has_value());
  ASSERT_EQ(boards.read_line(5s).value_or(""), "board_sim: running");
  peer.send_frame(testing::make_frame(0x000, {0x01, 0}));  // start: TPDOs flow

  /// Waits for a frame whose "ID DATA" text starts with `wanted`.
  const auto sees = [&peer](const std::string& wanted) {
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
      const auto message = peer.read_message(100ms);
      if (message && frame_fields(*message).compare(0, wanted.size(), wanted) == 0) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(sees("190 90"));  // TPDO 1 byte 0: inputs idle
  ASSERT_TRUE(boards.write_line("press power_board"));
  EXPECT_EQ(boards.read_line(5s).value_or(""), "ok power_board pressed");
  EXPECT_TRUE(sees("190 10"));
  ASSERT_TRUE(boards.write_line("no such thing"));
  EXPECT_EQ(boards.read_line(5s).value_or(""), "error: unknown command no (try help)");

  // The end of the input ends nothing else.
  boards.close_input();
  EXPECT_TRUE(sees("710 05"));  // heartbeat, operational
  boards.send_signal(SIGINT);
  EXPECT_EQ(boards.wait(5s), 0);
  EXPECT_EQ(boards.read_rest(1s), "board_sim: stopped\n");
}

// Started with SIGINT ignored, as a program in the background is (scripts/run
// starts it so: Ctrl-C must leave the boards to the bridge's stop), it keeps
// running through SIGINT and stops cleanly on SIGTERM.
TEST(BoardSimProgram, KeepsSigintIgnoredOnEntryAndStopsOnSigterm) {
  ChildProcess hub({vcan_hub_program(), "--port", "0", "--quiet"});
  const std::uint16_t port = read_hub_port(hub, 5s);
  ASSERT_NE(port, 0);
  ChildProcess boards(
      {"/usr/bin/env", "--ignore-signal=INT", board_sim_program(), "--boards", "power_board"},
      {kShippedPrefix, "VCAN_HUB=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(boards.read_line(10s).has_value());
  ASSERT_EQ(boards.read_line(5s).value_or(""), "board_sim: running");

  boards.send_signal(SIGINT);
  ASSERT_TRUE(boards.write_line("press power_board"));
  EXPECT_EQ(boards.read_line(5s).value_or(""), "ok power_board pressed");

  boards.send_signal(SIGTERM);
  EXPECT_EQ(boards.wait(5s), 0);
  EXPECT_EQ(boards.read_rest(1s), "board_sim: stopped\n");
}

TEST(BoardSimProgram, RunsOnAnInProcessBusForAGivenTime) {
  ChildProcess boards({board_sim_program(), "--bus", "vcan0", "--duration", "0.2"},
                      {kShippedPrefix, "VCAN_HUB="});
  EXPECT_EQ(boards.wait(10s), 0);
  const std::string output = boards.read_rest(1s);
  EXPECT_NE(output.find("board_sim: selfclean_board at node 17 on vcan0\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("board_sim: stopped"), std::string::npos);
}

}  // namespace
}  // namespace velmarin_can_bridge::vcan_hub
