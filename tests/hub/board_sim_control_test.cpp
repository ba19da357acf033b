// The command input of board_sim, against the shipped boards on an in-process
// bus: what each command answers and what the boards then put on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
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

// Builds a bus name from the running test's name plus a process-wide counter, so each fixture gets
// a name that no earlier fixture in this process used.
std::string bus_name() {
  static int serial = 0;
  return "sim_control_" + std::string(
      ::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
         std::to_string(++serial);
}

// Runs the shipped boards on an in-process bus and drives them through ControlInput, with a tap
// that records every frame for the checks.
class ControlInputTest : public ::testing::Test {
 protected:
  // The initializers read `name` and `catalog`, and options() reads `name` too; this works because
  // both members are declared before `bus` and so are set up first.
  ControlInputTest()
      : bus(name), tap(bus), simulator(catalog, options()), control(simulator) {}

  // The simulator starts before the NMT start is injected, so the boards are already on the bus
  // when the start frame arrives.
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
    // A 50 ms heartbeat keeps the waits on heartbeat counts short, and it is the value that the
    // 0x1017:0 read later answers as "50 [3200]".
    o.heartbeat_ms = 50;
    return o;
  }

  /// Waits for a frame with `id` whose data `match` accepts, recorded after
  /// the tap was last cleared.
  bool wait_frame(std::uint32_t id, const std::function<bool(const can_msg&)>& match,
                  std::chrono::milliseconds timeout = velmarin_can_bridge::testing::kPatience) {
    // The predicate sees every frame recorded since the last clear and succeeds once any of them
    // has the wanted id and passes `match`.
    return tap.wait_for(
        [&](const std::vector<can_msg>& frames) {
          return std::any_of(frames.begin(), frames.end(),
                             [&](const can_msg& m) { return m.id == id && match(m); });
        },
        timeout);
  }

  /// Puts an SDO request for (index, sub) to node `node_id` on the bus.
  void sdo_request(std::uint8_t node_id, std::uint8_t command, std::uint16_t index,
                   std::uint8_t sub, std::uint32_t value = 0) {
    can_msg request = CAN_MSG_INIT;
    // In CANopen the SDO request COB-ID is 0x600 plus the node id, so node 16 gives 0x610, the id
    // the delay check later filters on.
    request.id = 0x600u + node_id;
    request.len = 8;
    request.data[0] = command;
    // The index goes little-endian into bytes 1 and 2, so 0x1017 becomes 17 10, followed by the
    // subindex in byte 3.
    request.data[1] = static_cast<std::uint8_t>(index);
    request.data[2] = static_cast<std::uint8_t>(index >> 8);
    request.data[3] = sub;
    // The value fills bytes 4 to 7 little-endian: 500 becomes f4 01 00 00.
    for (int i = 0; i < 4; ++i) {
      request.data[4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    bus.inject(request);
  }

  /// Waits for the power board's SDO answer about `index` and returns it.
  std::optional<can_msg> power_board_answer(std::uint16_t index) {
    const auto about = [index](const can_msg& m) {
      // 0x590 is the SDO answer COB-ID of node 16 (0x580 + 16); matching the index bytes keeps
      // answers about other objects from counting.
      return m.id == 0x590 && (m.data[1] | m.data[2] << 8) == index;
    };
    if (!wait_frame(0x590, about)) {
      return std::nullopt;
    }
    // wait_frame only reports that a match arrived, so the recorded frames are scanned again and
    // the first match in recording order is returned.
    for (const can_msg& m : tap.frames()) {
      if (about(m)) {
        return m;
      }
    }
    return std::nullopt;
  }

  /// Whether the power board answered anything about `index` since the tap was cleared.
  bool power_board_answered(std::uint16_t index) const {
    // Checks a snapshot without waiting; the tests call it only after another answer shows the
    // board has already handled the request in question.
    const std::vector<can_msg> frames = tap.frames();
    return std::any_of(frames.begin(), frames.end(), [index](const can_msg& m) {
      return m.id == 0x590 && (m.data[1] | m.data[2] << 8) == index;
    });
  }

  // Declared first so that it is initialized before the bus and the simulator options use it.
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
  // Numbers are taken in decimal or with 0x. A read answers the decimal value and then the raw
  // bytes in little-endian hex, so 300 = 0x012C gives [2c01]. Blank lines and comment lines answer
  // the empty string. The refused cases mark the ranges: abort codes must be non-zero and fit 32
  // bits, noanswer takes only 0 or 1, and sdodelay takes 0 to 3600000 ms with a non-zero answer
  // count.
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
      {"reboot", "error: usage: reboot <board>"},
      {"reboot ghost", "error: no board ghost"},
      {"poweron power_board 0x2000:1", "error: usage: poweron <board> <index>:<sub> <value>"},
      {"poweron power_board 0x5FFF:0 1", "error: no object 0x5FFF:0"},
      {"poweron power_board 0x2000:1 on", "error: not a number: on"},
      {"abort power_board 0x1017:0", "error: usage: abort <board> <index>:<sub> <code>"},
      {"abort power_board 0x1017:0 0", "error: out of range: 0"},
      {"abort power_board 0x1017:0 0x100000000", "error: out of range: 0x100000000"},
      {"abort power_board 0x5FFF:0 0x08000000", "error: no object 0x5FFF:0"},
      {"abort ghost 0x1017:0 0x08000000", "error: no board ghost"},
      {"clearaborts", "error: usage: clearaborts <board>"},
      {"noanswer power_board 0x1017:0", "error: usage: noanswer <board> <index>:<sub> 0|1"},
      {"noanswer power_board 0x1017:0 2", "error: out of range: 2"},
      {"noanswer power_board 0x5FFF:0 1", "error: no object 0x5FFF:0"},
      {"rebootonrequest power_board", "error: usage: rebootonrequest <board> <index>:<sub>"},
      {"rebootonrequest power_board 0x5FFF:0", "error: no object 0x5FFF:0"},
      {"sdosilent power_board", "error: usage: sdosilent <board> 0|1"},
      {"sdosilent power_board on", "error: not a number: on"},
      {"sdodelay power_board", "error: usage: sdodelay <board> <ms> [<answers>]"},
      {"sdodelay power_board 10 0", "error: out of range: 0"},
      {"sdodelay power_board -1", "error: out of range: -1"},
      {"sdodelay power_board 3600001", "error: out of range: 3600001"},
  };
  for (const Case& c : cases) {
    const std::string answer = control.execute(c.line);
    // A trailing "*" compares only the text before it, so "error: *" accepts any error message.
    if (!c.answer.empty() && c.answer.back() == '*') {
      EXPECT_EQ(answer.substr(0, c.answer.size() - 1), c.answer.substr(0, c.answer.size() - 1))
          << c.line;
    } else {
      EXPECT_EQ(answer, c.answer) << c.line;
    }
  }
  // The help text must name the usage of every fault-injection command.
  const std::string help = control.execute("help");
  for (const char* command : {"reboot <board>", "poweron <board> <index>:<sub> <value>",
                              "abort <board> <index>:<sub> <code>", "clearaborts <board>",
                              "noanswer <board> <index>:<sub> 0|1",
                              "rebootonrequest <board> <index>:<sub>", "sdosilent <board> 0|1",
                              "sdodelay <board> <ms> [<answers>]"}) {
    EXPECT_NE(help.find(command), std::string::npos) << command;
  }
}

TEST_F(ControlInputTest, CommandsChangeWhatTheBoardsSend) {
  // Idle inputs: emergency input released (bit 4 high), power button released
  // (bit 7 high), the self-clean board's emergency field 0.
  EXPECT_TRUE(wait_frame(0x190, [](const can_msg& m) { return m.data[0] == 0x90; }));
  // 0x191 is TPDO 1 of node 17, the self-clean board.
  EXPECT_TRUE(wait_frame(0x191, [](const can_msg& m) { return m.data[0] == 0x00; }));

  struct Case {
    std::string line;
    std::string answer;
    std::uint32_t id;
    std::function<bool(const can_msg&)> frame;
  };
  // Pressing clears bit 7 (0x90 becomes 0x10), and setting 0x80 clears bit 4, which is the
  // active-low emergency input.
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
         // EMCY of node 17 is 0x080 + 17 = 0x091. The code 0x5010 goes little-endian into bytes 0
         // and 1, byte 2 is not checked, and the five given bytes follow in bytes 3 to 7.
         return m.len == 8 && m.data[0] == 0x10 && m.data[1] == 0x50 && m.data[3] == 1 &&
                m.data[7] == 0xAB;
       }},
  };
  for (const Case& c : cases) {
    // Clearing first means only frames sent after the command can satisfy the wait.
    tap.clear();
    EXPECT_EQ(control.execute(c.line), c.answer);
    EXPECT_TRUE(wait_frame(c.id, c.frame)) << c.line;
  }

  // A moving value that was set stays as set.
  EXPECT_EQ(control.execute("set power_board 0x2600:1 12345"), "ok power_board 0x2600:1 [3930]");
  tap.clear();
  // Six 50 ms heartbeats give the moving signal time to overwrite the value if the set were not
  // kept.
  EXPECT_TRUE(tap.wait_for_count(0x710, 6, 2s));  // several signal periods later
  EXPECT_EQ(control.execute("read power_board 0x2600:1"), "ok power_board 0x2600:1 12345 [3930]");

  // A silenced board sends nothing until it is restored.
  EXPECT_EQ(control.execute("silence tools_board"), "ok tools_board silenced");
  tap.clear();
  EXPECT_TRUE(tap.wait_for_count(0x710, 3, 2s));
  for (const can_msg& m : tap.frames()) {
    // The low seven bits of a CANopen COB-ID are the node id; 0x12 = 18 is the tools board, so
    // none of its frames may appear.
    EXPECT_NE(m.id & 0x7F, 0x12u) << std::hex << m.id;
  }
  tap.clear();
  EXPECT_EQ(control.execute("restore tools_board"), "ok tools_board restored");
  // On restore the board announces itself with a one-byte zero boot-up on 0x700 + 18.
  EXPECT_TRUE(wait_frame(0x712, [](const can_msg& m) {  // boot-up
    return m.len == 1 && m.data[0] == 0x00;
  }));
}

TEST_F(ControlInputTest, ToolsBoardIdentificationInputsAndServoRegisters) {
  // di_value is byte 0 of the tools board's TPDO 4; it holds what was set.
  tap.clear();
  EXPECT_EQ(control.execute("set tools_board 0x2000:1 5"), "ok tools_board 0x2000:1 [05]");
  // 0x492 is TPDO 4 of node 18 (0x480 + 0x12).
  EXPECT_TRUE(wait_frame(0x492, [](const can_msg& m) { return m.data[0] == 0x05; }));
  tap.clear();
  // Three more TPDO 4 frames must all still carry the set value of 5.
  EXPECT_TRUE(tap.wait_for_count(0x492, 3, 3s));  // not moved by the plausible signals
  for (const can_msg& m : tap.frames()) {
    if (m.id == 0x492) {
      EXPECT_EQ(m.data[0], 0x05);
    }
  }
  // The servo registers take values of their width and answer reads.
  EXPECT_EQ(control.execute("set tools_board 0x6104:0 512"), "ok tools_board 0x6104:0 [0002]");
  EXPECT_EQ(control.execute("read tools_board 0x6104:0"), "ok tools_board 0x6104:0 512 [0002]");
  // 1023 is answered without any set, as [ff03].
  EXPECT_EQ(control.execute("read tools_board 0x6112:0"), "ok tools_board 0x6112:0 1023 [ff03]");
  // 1024 comes back in four bytes, so this register is 32 bits wide.
  EXPECT_EQ(control.execute("set tools_board 0x6102:0 1024"),
            "ok tools_board 0x6102:0 [00040000]");
}

TEST_F(ControlInputTest, ARebootComesBackAsAtPowerOnWithThePowerOnValues) {
  // An operational heartbeat (0x05) shows the NMT start from SetUp has been applied before the
  // reboot.
  EXPECT_TRUE(wait_frame(0x710, [](const can_msg& m) { return m.data[0] == 0x05; }));
  EXPECT_EQ(control.execute("poweron power_board 0x2000:1 0x80"),
            "ok power_board 0x2000:1 at power-on [80]");
  // poweron changes only the value used at power-on; the current input still reads 0x90.
  EXPECT_EQ(control.execute("read power_board 0x2000:1"), "ok power_board 0x2000:1 144 [90]");

  tap.clear();
  EXPECT_EQ(control.execute("reboot power_board"), "ok power_board rebooted");
  // Boot-up, then pre-operational heartbeats; nothing operational in between.
  EXPECT_TRUE(tap.wait_for(
      [](const std::vector<can_msg>& frames) {
        // Heartbeats seen before the boot-up frame are skipped; after it every heartbeat must be
        // 0x7F (pre-operational), and any other state fails the check.
        std::size_t pre_operational = 0;
        bool booted = false;
        for (const can_msg& m : frames) {
          if (m.id != 0x710) {
            continue;
          }
          if (!booted) {
            booted = m.len == 1 && m.data[0] == 0x00;
          } else if (m.data[0] == 0x7F) {
            ++pre_operational;
          } else {
            return false;
          }
        }
        return pre_operational >= 2;
      },
      velmarin_can_bridge::testing::kPatience));
  // After the reboot the input holds the power-on value, 0x80 = 128.
  EXPECT_EQ(control.execute("read power_board 0x2000:1"), "ok power_board 0x2000:1 128 [80]");

  tap.clear();
  can_msg start = CAN_MSG_INIT;
  start.len = 2;
  start.data[0] = 0x01;
  // Byte 1 addresses node 16 alone; the reboot left the board pre-operational, so it needs a fresh
  // start before TPDOs flow.
  start.data[1] = 16;
  bus.inject(start);
  // The TPDO now carries the power-on value instead of the idle 0x90.
  EXPECT_TRUE(wait_frame(0x190, [](const can_msg& m) { return m.data[0] == 0x80; }));
}

// Pressed inputs do not survive a silence: the board comes back with its
// power-on values, which only `poweron` changes. A board that was never
// silenced keeps what it has.
TEST_F(ControlInputTest, ARestoreBringsASilencedBoardBackWithItsPowerOnValues) {
  // The emergency inputs of both boards, as "read" answers them.
  const std::vector<std::string> inputs = {"power_board 0x2000:1", "selfclean_board 0x2500:1"};
  const std::vector<std::string> pressed = {"128 [80]", "1 [01]"};
  const std::vector<std::string> released = {"144 [90]", "0 [00]"};
  const auto expect_inputs = [&](const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(control.execute("read " + inputs[i]), "ok " + inputs[i] + " " + values[i]);
    }
  };
  EXPECT_EQ(control.execute("set power_board 0x2000:1 0x80"), "ok power_board 0x2000:1 [80]");
  EXPECT_EQ(control.execute("set selfclean_board 0x2500:1 1"),
            "ok selfclean_board 0x2500:1 [01]");

  // Restoring a board that was never silenced leaves the values that were set.
  EXPECT_EQ(control.execute("restore power_board"), "ok power_board restored");
  EXPECT_EQ(control.execute("restore selfclean_board"), "ok selfclean_board restored");
  expect_inputs(pressed);

  for (const char* board : {"power_board", "selfclean_board"}) {
    EXPECT_EQ(control.execute("silence " + std::string(board)),
              "ok " + std::string(board) + " silenced");
    EXPECT_EQ(control.execute("restore " + std::string(board)),
              "ok " + std::string(board) + " restored");
  }
  // After a silence and restore, both inputs are back at their power-on (released) values.
  expect_inputs(released);

  EXPECT_EQ(control.execute("poweron power_board 0x2000:1 0x80"),
            "ok power_board 0x2000:1 at power-on [80]");
  EXPECT_EQ(control.execute("silence power_board"), "ok power_board silenced");
  tap.clear();
  EXPECT_EQ(control.execute("restore power_board"), "ok power_board restored");
  EXPECT_TRUE(wait_frame(0x710, [](const can_msg& m) { return m.len == 1 && m.data[0] == 0; }));
  // Only the power board's power-on value was changed, so only its input reads as pressed.
  expect_inputs({pressed[0], released[1]});
}

TEST_F(ControlInputTest, SdoFaultCommandsShapeTheAnswers) {
  constexpr std::uint8_t kPower = 16;
  constexpr std::uint8_t kUpload = 0x40;
  // 0x40 is an SDO upload request and 0x2B an expedited download of two data bytes.
  constexpr std::uint8_t kDownload2 = 0x2B;

  // Aborted reads and writes, until cleared.
  EXPECT_EQ(control.execute("abort power_board 0x1017:0 0x08000000"),
            "ok power_board 0x1017:0 aborts 0x08000000");
  tap.clear();
  sdo_request(kPower, kUpload, 0x1017, 0);
  auto answer = power_board_answer(0x1017);
  ASSERT_TRUE(answer);
  // 0x80 is the SDO abort command, and the abort code sits little-endian in bytes 4 to 7.
  EXPECT_EQ(answer->data[0], 0x80);
  EXPECT_EQ(answer->data[4] | answer->data[5] << 8 | answer->data[6] << 16 |
                static_cast<std::uint32_t>(answer->data[7]) << 24,
            0x08000000u);
  tap.clear();
  sdo_request(kPower, kDownload2, 0x1017, 0, 500);
  answer = power_board_answer(0x1017);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data[0], 0x80);
  // The aborted download of 500 did not take effect: the heartbeat time still reads 50.
  EXPECT_EQ(control.execute("read power_board 0x1017:0"), "ok power_board 0x1017:0 50 [3200]");
  EXPECT_EQ(control.execute("clearaborts power_board"), "ok power_board aborts cleared");
  tap.clear();
  sdo_request(kPower, kUpload, 0x1017, 0);
  answer = power_board_answer(0x1017);
  ASSERT_TRUE(answer);
  // 0x4B is an expedited upload answer with two data bytes.
  EXPECT_EQ(answer->data[0], 0x4B);

  // An unanswered object; the board answers the next request, so the first
  // one was handled and dropped.
  EXPECT_EQ(control.execute("noanswer power_board 0x2000:1 1"),
            "ok power_board 0x2000:1 unanswered");
  tap.clear();
  sdo_request(kPower, kUpload, 0x2000, 1);
  // The board answers in request order, so an answer for 0x1018 shows the earlier 0x2000 request
  // was already handled.
  sdo_request(kPower, kUpload, 0x1018, 1);
  EXPECT_TRUE(power_board_answer(0x1018));
  EXPECT_FALSE(power_board_answered(0x2000));
  EXPECT_EQ(control.execute("noanswer power_board 0x2000:1 0"),
            "ok power_board 0x2000:1 answered");
  tap.clear();
  sdo_request(kPower, kUpload, 0x2000, 1);
  EXPECT_TRUE(power_board_answer(0x2000));

  // A reboot as the object's request comes in, once: the boot-up and no
  // answer, then the next request answered.
  EXPECT_EQ(control.execute("rebootonrequest power_board 0x2000:1"),
            "ok power_board 0x2000:1 reboots on request");
  tap.clear();
  sdo_request(kPower, kUpload, 0x1018, 1);
  EXPECT_TRUE(power_board_answer(0x1018));
  sdo_request(kPower, kUpload, 0x2000, 1);
  // The request triggers the reboot, which shows as the boot-up frame of node 16.
  EXPECT_TRUE(wait_frame(0x710, [](const can_msg& m) { return m.len == 1 && m.data[0] == 0x00; }));
  EXPECT_FALSE(power_board_answered(0x2000));
  tap.clear();
  sdo_request(kPower, kUpload, 0x2000, 1);
  EXPECT_TRUE(power_board_answer(0x2000));

  // No answers at all while silent; heartbeats go on.
  EXPECT_EQ(control.execute("sdosilent power_board 1"), "ok power_board sdo silent");
  tap.clear();
  sdo_request(kPower, kUpload, 0x1018, 1);
  // Three heartbeats bound the wait and prove the board is still running while its SDO answers
  // stay silent.
  EXPECT_TRUE(tap.wait_for_count(0x710, 3, velmarin_can_bridge::testing::kPatience));
  EXPECT_FALSE(power_board_answered(0x1018));
  EXPECT_EQ(control.execute("sdosilent power_board 0"), "ok power_board sdo answering");
  tap.clear();
  sdo_request(kPower, kUpload, 0x1018, 1);
  EXPECT_TRUE(power_board_answer(0x1018));

  // Late answers keep their order and never come before the delay.
  EXPECT_EQ(control.execute("sdodelay power_board 200"), "ok power_board sdo delay 200 ms");
  tap.clear();
  sdo_request(kPower, kUpload, 0x1017, 0);
  sdo_request(kPower, kUpload, 0x1018, 1);
  EXPECT_TRUE(power_board_answer(0x1018));
  std::vector<vcan::TappedFrame> requests;
  std::vector<vcan::TappedFrame> answers;
  for (const vcan::TappedFrame& record : tap.records()) {
    if (record.msg.id == 0x610) {
      requests.push_back(record);
    } else if (record.msg.id == 0x590) {
      answers.push_back(record);
    }
  }
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(answers.size(), 2u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // data[1] is the index low byte, so 0x17 must come before 0x18, as the requests did.
    EXPECT_EQ(answers[i].msg.data[1], requests[i].msg.data[1]);
    // Each answer leaves at least the configured 200 ms after its own request.
    EXPECT_GE(answers[i].time - requests[i].time, 200ms);
  }
  EXPECT_EQ(control.execute("sdodelay power_board 0"), "ok power_board sdo delay 0 ms");

  // Only the next answer late: held back for an hour (and lost in a
  // reboot), while the answer after it leaves at once.
  EXPECT_EQ(control.execute("sdodelay power_board 3600000 1"),
            "ok power_board sdo delay 3600000 ms for 1 answers");
  // The running power board is looked up to reach its SDO log.
  const auto& power_board = *std::find_if(
      simulator.boards().begin(), simulator.boards().end(),
      [](const RunningBoard& board) { return board.name == "power_board"; });
  tap.clear();
  // With the log cleared, any entry means this test's request has arrived.
  power_board.node->clear_logs();
  sdo_request(kPower, kUpload, 0x1017, 0);
  // The reboot must come after the board holds the request, or no answer would be pending for the
  // reboot to drop.
  ASSERT_TRUE(velmarin_can_bridge::testing::eventually(
      [&] { return !power_board.node->sdo_log().empty(); }))
      << "the board has the request";
  EXPECT_EQ(control.execute("reboot power_board"), "ok power_board rebooted");
  EXPECT_TRUE(wait_frame(0x710, [](const can_msg& m) { return m.len == 1 && m.data[0] == 0x00; }));
  // The held answer was lost in the reboot, while the next request is answered at once.
  EXPECT_FALSE(power_board_answered(0x1017));
  sdo_request(kPower, kUpload, 0x1018, 1);
  EXPECT_TRUE(power_board_answer(0x1018));
}

}  // namespace
}  // namespace velmarin_can_bridge::board_sim
