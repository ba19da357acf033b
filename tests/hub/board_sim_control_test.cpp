// The command input of board_sim, against the shipped boards on an in-process
// bus: what each command answers and what the boards then put on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "board_sim/board_catalog.hpp"
#include "board_sim/board_simulator.hpp"
#include "board_sim/control_input.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"
#include "support/shipped_paths.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::board_sim {
namespace {

using namespace std::chrono_literals;

using test_support::kShippedBoards;
using test_support::kShippedDiscovery;

std::string bus_name() {
  static int serial = 0;
  return "sim_control_" + std::string(
      ::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
         std::to_string(++serial);
}

class ControlInputTest : public ::testing::Test {
 protected:
  ControlInputTest()
      : bus(name), tap(bus), simulator(catalog, options()), control(simulator) {}

  void SetUp() override {
    simulator.start();
    can_msg start = CAN_MSG_INIT;  // NMT start, all nodes: TPDOs flow
    start.len = 2;
    start.data[0] = 0x01;
    bus.inject(start);
  }

  BoardSimOptions options() const {
    BoardSimOptions o;
    o.bus = name;
    o.heartbeat_ms = 50;
    return o;
  }

  /// Waits for a frame with `id` whose data `match` accepts, recorded after
  /// the tap was last cleared.
  bool wait_frame(std::uint32_t id, const std::function<bool(const can_msg&)>& match,
                  std::chrono::milliseconds timeout = velmarin_can_bridge::testing::kPatience) {
    return tap.wait_for(
        [&](const std::vector<can_msg>& frames) {
          return std::any_of(frames.begin(), frames.end(),
                             [&](const can_msg& m) { return m.id == id && match(m); });
        },
        timeout);
  }

  const std::string name = bus_name();
  const BoardCatalog catalog = load_board_catalog(kShippedBoards, kShippedDiscovery);
  vcan::VirtualBus bus;
  vcan::Tap tap;
  BoardSimulator simulator;
  ControlInput control;
};

TEST_F(ControlInputTest, AnswersEveryLineAndRefusesBadOnes) {
  struct Case {
    std::string line;
    std::string answer;  // a trailing "*" matches any rest
  };
  const std::vector<Case> cases = {
      {"boards", "ok power_board=16 selfclean_board=17 tools_board=18"},
      {"read power_board 0x2000:1", "ok power_board 0x2000:1 144 [90]"},
      {"read selfclean_board 0x2500:1", "ok selfclean_board 0x2500:1 0 [00]"},
      {"set tools_board 0x2200:1 300", "ok tools_board 0x2200:1 [2c01]"},
      {"help", "ok boards; read *"},
      {"", ""},
      {"   # a comment", ""},
      {"Boards", "error: unknown command Boards (try help)"},
      {"read ghost 0x1000:0", "error: no board ghost"},
      {"read power_board 0x2000", "error: object must be <index>:<sub>: 0x2000"},
      {"read power_board 0x2000:1x", "error: not a number: 1x"},
      {"read power_board 0x10000:0", "error: out of range: 0x10000"},
      {"read power_board 0x5FFF:0", "error: *"},
      {"set power_board 0x2000:1", "error: usage: set <board> <index>:<sub> <value>"},
      {"set power_board 0x2000:1 lots", "error: not a number: lots"},
      {"emcy power_board 0x1000 1 2", "error: usage: emcy <board> <code> [<5 bytes>]"},
      {"emcy power_board 0x1000 1 2 3 4 256", "error: out of range: 256"},
      {"silence", "error: usage: silence|restore <board>"},
      {"press", "error: usage: press|release <board>"},
  };
  for (const Case& c : cases) {
    const std::string answer = control.execute(c.line);
    if (!c.answer.empty() && c.answer.back() == '*') {
      EXPECT_EQ(answer.substr(0, c.answer.size() - 1), c.answer.substr(0, c.answer.size() - 1))
          << c.line;
    } else {
      EXPECT_EQ(answer, c.answer) << c.line;
    }
  }
}

TEST_F(ControlInputTest, CommandsChangeWhatTheBoardsSend) {
  // Idle inputs: emergency input released (bit 4 high), power button released
  // (bit 7 high), the self-clean board's emergency field 0.
  EXPECT_TRUE(wait_frame(0x190, [](const can_msg& m) { return m.data[0] == 0x90; }));
  EXPECT_TRUE(wait_frame(0x191, [](const can_msg& m) { return m.data[0] == 0x00; }));

  struct Case {
    std::string line;
    std::string answer;
    std::uint32_t id;
    std::function<bool(const can_msg&)> frame;
  };
  const std::vector<Case> cases = {
      {"press power_board", "ok power_board pressed", 0x190,
       [](const can_msg& m) { return m.data[0] == 0x10; }},
      {"release power_board", "ok power_board released", 0x190,
       [](const can_msg& m) { return m.data[0] == 0x90; }},
      {"set power_board 0x2000:1 0x80", "ok power_board 0x2000:1 [80]", 0x190,
       [](const can_msg& m) { return m.data[0] == 0x80; }},
      {"set selfclean_board 0x2500:1 1", "ok selfclean_board 0x2500:1 [01]", 0x191,
       [](const can_msg& m) { return m.data[0] == 0x01; }},
      {"emcy selfclean_board 0x5010 1 2 3 4 0xAB", "ok selfclean_board emcy 0x5010", 0x091,
       [](const can_msg& m) {
         return m.len == 8 && m.data[0] == 0x10 && m.data[1] == 0x50 && m.data[3] == 1 &&
                m.data[7] == 0xAB;
       }},
  };
  for (const Case& c : cases) {
    tap.clear();
    EXPECT_EQ(control.execute(c.line), c.answer);
    EXPECT_TRUE(wait_frame(c.id, c.frame)) << c.line;
  }

  // A moving value that was set stays as set.
  EXPECT_EQ(control.execute("set power_board 0x2600:1 12345"), "ok power_board 0x2600:1 [3930]");
  tap.clear();
  EXPECT_TRUE(tap.wait_for_count(0x710, 6, 2s));  // several signal periods later
  EXPECT_EQ(control.execute("read power_board 0x2600:1"), "ok power_board 0x2600:1 12345 [3930]");

  // A silenced board sends nothing until it is restored.
  EXPECT_EQ(control.execute("silence tools_board"), "ok tools_board silenced");
  tap.clear();
  EXPECT_TRUE(tap.wait_for_count(0x710, 3, 2s));
  for (const can_msg& m : tap.frames()) {
    EXPECT_NE(m.id & 0x7F, 0x12u) << std::hex << m.id;
  }
  tap.clear();
  EXPECT_EQ(control.execute("restore tools_board"), "ok tools_board restored");
  EXPECT_TRUE(wait_frame(0x712, [](const can_msg& m) {  // boot-up
    return m.len == 1 && m.data[0] == 0x00;
  }));
}

TEST_F(ControlInputTest, ToolsBoardIdentificationInputsAndServoRegisters) {
  // di_value is byte 0 of the tools board's TPDO 4; it holds what was set.
  tap.clear();
  EXPECT_EQ(control.execute("set tools_board 0x2000:1 5"), "ok tools_board 0x2000:1 [05]");
  EXPECT_TRUE(wait_frame(0x492, [](const can_msg& m) { return m.data[0] == 0x05; }));
  tap.clear();
  EXPECT_TRUE(tap.wait_for_count(0x492, 3, 3s));  // not moved by the plausible signals
  for (const can_msg& m : tap.frames()) {
    if (m.id == 0x492) {
      EXPECT_EQ(m.data[0], 0x05);
    }
  }
  // The servo registers take values of their width and answer reads.
  EXPECT_EQ(control.execute("set tools_board 0x6104:0 512"), "ok tools_board 0x6104:0 [0002]");
  EXPECT_EQ(control.execute("read tools_board 0x6104:0"), "ok tools_board 0x6104:0 512 [0002]");
  EXPECT_EQ(control.execute("read tools_board 0x6112:0"), "ok tools_board 0x6112:0 1023 [ff03]");
  EXPECT_EQ(control.execute("set tools_board 0x6102:0 1024"),
            "ok tools_board 0x6102:0 [00040000]");
}

}  // namespace
}  // namespace velmarin_can_bridge::board_sim
