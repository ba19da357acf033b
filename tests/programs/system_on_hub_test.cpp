// The whole system as processes over DDS: the bus hub, the simulated boards,
// bridgehub in normal mode with the shipped parameters, infofaker, and
// robot_call as the client. One started system serves every step.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs/dds_domain_claim.hpp"
#include "programs/program_support.hpp"

namespace
{

using namespace velmarin_can_bridge::testing;
using namespace std::chrono_literals;

class SystemOnHub : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A domain of its own, apart from the transport tests' 1 to 200.
    domain_ = "ROS_DOMAIN_ID=" + std::to_string(domain_claim_.id());
    hub_ = std::make_unique<ChildProcess>(std::vector<std::string>{vcan_hub_program(), "--port", "0"});
    const auto port = read_hub_port(*hub_, 10s);
    ASSERT_NE(port, 0);
    vcan_hub_ = "VCAN_HUB=127.0.0.1:" + std::to_string(port);

    boards_ = std::make_unique<ChildProcess>(
      merged_output_command(board_sim_program(), {"--bus", "can0"}), environment());
    ASSERT_TRUE(read_until(*boards_, boards_out_, "board_sim: running", 15s)) << boards_out_.all();

    std::vector<std::string> arguments{"--ros-args", "--params-file", kShippedParams,
      "-p", "software_estop_state_file:=" + estop_state_path(),
      "-p", "discovery_window_ms:=300", "-p", "bottom_compat_tools_claw_timeout_ms:=1000",
      "-p", "bottom_compat_tools_claw_retry_count:=0",
      "-p", "bottom_compat_pump_valve_delay_ms:=100"};
    append_parameters(arguments, kLoadedMachineParameters);
    bridge_ = std::make_unique<ChildProcess>(merged_output_command(kBridgehub, arguments),
      environment());
    ASSERT_TRUE(read_until(*bridge_, bridge_out_, "event=container_ready", 25s))
      << bridge_out_.all();
    faker_ = std::make_unique<ChildProcess>(
      merged_output_command(kInfofaker, {}), environment());
  }

  void TearDown() override
  {
    if (faker_) {faker_->send_signal(SIGINT);}
    if (bridge_) {bridge_->send_signal(SIGINT);}
  }

  ~SystemOnHub() override {std::remove(estop_state_path().c_str());}

  // Where bridgehub records the software stop: this system's own directory.
  std::string estop_state_path() const {return sudo_.dir() + "/software_estop";}

  std::vector<std::string> environment() const
  {
    return {"PATH=" + sudo_.dir(), "VELMARIN_DDS=1", domain_, vcan_hub_,
      "ROBOT_CALL_TIMEOUT_S=10", "CYCLONEDDS_URI="};
  }

  Outcome robot_call(const std::vector<std::string> & arguments)
  {
    return run_to_end(kRobotCall, arguments, environment(), 20s);
  }

  // One command on board_sim's control input; its answer line.
  std::string board_command(const std::string & command)
  {
    return board_sim_command(*boards_, command);
  }

  // Calls `read` until it gives `expected` (a board applies what the bridge
  // sends a moment after the bridge's answer); the last result.
  template<typename Read, typename Value>
  static auto read_until_equal(Read read, const Value & expected)
  {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto result = read();
    while (result != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      result = read();
    }
    return result;
  }

  // The value of an object as board_sim's "read" answers it.
  std::optional<uint64_t> board_value(const std::string & object)
  {
    std::istringstream answer(board_command("read " + object));
    std::string ok, board, address;
    uint64_t value = 0;
    if (answer >> ok >> board >> address >> value && ok == "ok") {return value;}
    return std::nullopt;
  }

  // Whether `object` ("<board> <index>:<sub>") comes to hold `value` ("<value>
  // [<bytes>]", as board_sim's "read" answers).
  ::testing::AssertionResult board_holds(const std::string & object, const std::string & value)
  {
    const std::string expected = "ok " + object + " " + value;
    const std::string answer =
      read_until_equal([&] {return board_command("read " + object);}, expected);
    if (answer == expected) {return ::testing::AssertionSuccess();}
    return ::testing::AssertionFailure() << "read " << object << ": " << answer;
  }

  // Polls /boards_status until every board reports `state`.
  bool boards_reach(const std::string & state, int boards)
  {
    return boards_reach_by_status([this](const std::vector<std::string> & arguments) {
          return robot_call(arguments);
        }, state, boards, 15s);
  }

  FakeSudo sudo_;
  DdsDomainClaim domain_claim_{201, 30};
  std::string domain_;
  std::string vcan_hub_;
  std::unique_ptr<ChildProcess> hub_;
  std::unique_ptr<ChildProcess> boards_;
  std::unique_ptr<ChildProcess> bridge_;
  std::unique_ptr<ChildProcess> faker_;
  Outcome boards_out_;
  Outcome bridge_out_;
};

TEST_F(SystemOnHub, BoardsWorkCommandsReachThemAndCtrlCEndsCleanly)
{
  ASSERT_TRUE(boards_reach("Working", 3));

  // A board operation answers with the board's bytes.
  const Outcome inputs = robot_call({"operate", "power_board", "digital_in", "read_inputs"});
  EXPECT_EQ(inputs.status, 0) << inputs.all();
  EXPECT_EQ(inputs.matching("success=1").size(), 1U) << inputs.all();

  // Operation lights: both LEDs of the power board hold the colour sent.
  const Outcome lights = robot_call({"bottom", "2", "bottom_light_rgb=0xFF0000",
      "bottom_light_mode=1", "bottom_light_interval=500"});
  EXPECT_EQ(lights.status, 0) << lights.all();
  EXPECT_EQ(lights.matching("result=0").size(), 1U) << lights.all();
  EXPECT_EQ(lights.matching("done: left_light 0xff0000, right_light 0xff0000").size(), 1U)
    << lights.all();
  EXPECT_TRUE(read_until(*bridge_, bridge_out_, "bottom_rgb=0xff0000(100%)", 5s))
    << bridge_out_.all();
  // Colour, mode and interval (500 ms, little-endian) on both.
  for (const std::string light : {"0x2200", "0x2300"}) {
    EXPECT_TRUE(board_holds("power_board " + light + ":1", "255 [ff]"));
    EXPECT_TRUE(board_holds("power_board " + light + ":2", "0 [00]"));
    EXPECT_TRUE(board_holds("power_board " + light + ":3", "0 [00]"));
    EXPECT_TRUE(board_holds("power_board " + light + ":4", "1 [01]"));
    EXPECT_TRUE(board_holds("power_board " + light + ":5", "500 [f401]"));
  }

  // The faker reports the battery the simulated power board sends. Written
  // here, the values stop following the board's slow waves.
  EXPECT_EQ(board_command("set power_board 0x2600:1 23456").rfind("ok", 0), 0U);
  EXPECT_EQ(board_command("set power_board 0x2600:2 1234").rfind("ok", 0), 0U);
  EXPECT_EQ(board_command("set power_board 0x2600:3 67").rfind("ok", 0), 0U);
  const auto voltage = board_value("power_board 0x2600:1");
  const auto current = board_value("power_board 0x2600:2");
  const auto soc = board_value("power_board 0x2600:3");
  ASSERT_TRUE(voltage && current && soc);
  EXPECT_EQ(*voltage, 23456U);
  const std::string battery = "battery=" + std::to_string(*soc) + "% voltage=" +
    std::to_string(*voltage) + " current=" + std::to_string(*current) + " ";
  Outcome level_zero;
  const auto battery_deadline = std::chrono::steady_clock::now() + 10s;
  while (level_zero.matching(battery).empty() &&
    std::chrono::steady_clock::now() < battery_deadline)
  {
    level_zero = robot_call({"echo", "level_zero", "2"});
  }
  EXPECT_FALSE(level_zero.matching(battery).empty()) << battery << "\n" << level_zero.all();

  // Type 8: the wheel brake, bit 5 of the power board's first output byte,
  // set without touching the other outputs.
  const auto outputs = board_value("power_board 0x2100:1");
  ASSERT_TRUE(outputs);
  const Outcome brake = robot_call({"bottom", "8", "wheel_cmd=1"});
  EXPECT_EQ(brake.matching("result=0").size(), 1U) << brake.all();
  EXPECT_EQ(read_until_equal([&] {return board_value("power_board 0x2100:1");},
    std::optional<uint64_t>(*outputs | 0x20U)), *outputs | 0x20U);

  // Type 0: the clean-water pump on tool 2 opens the clean valve group's
  // second valve (bit 4 of the group 0x38) and drives pump channel 1; claw 1
  // extends, confirmed by the board's claw record.
  const Outcome wet = robot_call({"bottom", "0", "clean_pump_cmd=1", "clean_pump_duty=60",
      "clean_pump_select=2", "tool_claw_cmd=1", "tool_claw_select=1"});
  EXPECT_EQ(wet.matching("result=0").size(), 1U) << wet.all();
  EXPECT_TRUE(read_until(*bridge_, bridge_out_, "event=claw_cmd_succeeded", 5s))
    << bridge_out_.all();
  EXPECT_TRUE(board_holds("selfclean_board 0x2200:1", "16 [10]"));
  EXPECT_TRUE(board_holds("selfclean_board 0x2100:1", "60 [3c00]"));
  EXPECT_EQ(board_command("read selfclean_board 0x2A01:2"), "ok selfclean_board 0x2A01:2 2 [02]");

  // The self-clean board's emergency raised and released: the bus stops and
  // recovers, and the claws are brought home, with every board's heartbeat
  // kept meanwhile.
  const std::size_t before_emergency = bridge_out_.lines.size();
  EXPECT_EQ(board_command("set selfclean_board 0x2500:1 1").rfind("ok", 0), 0U);
  EXPECT_TRUE(read_until(*bridge_, bridge_out_, "event=estop_active", 10s)) << bridge_out_.all();
  EXPECT_EQ(board_command("set selfclean_board 0x2500:1 0").rfind("ok", 0), 0U);
  EXPECT_TRUE(read_until(*bridge_, bridge_out_, "event=physical_estop_released", 10s))
    << bridge_out_.all();
  EXPECT_TRUE(read_until(*bridge_, bridge_out_, "event=claw_recovery_completed", 15s))
    << bridge_out_.all();
  for (std::size_t i = before_emergency; i < bridge_out_.lines.size(); ++i) {
    EXPECT_EQ(bridge_out_.lines[i].find("hb_timeout"), std::string::npos) << bridge_out_.lines[i];
  }
  EXPECT_EQ(board_command("read selfclean_board 0x2A01:2"), "ok selfclean_board 0x2A01:2 1 [01]");
  EXPECT_EQ(board_command("read selfclean_board 0x2A02:2"), "ok selfclean_board 0x2A02:2 1 [01]");
  EXPECT_TRUE(boards_reach("Working", 3));

  // A software stop and the recovery after it.
  const Outcome stop = robot_call({"emergency", "stop"});
  EXPECT_EQ(stop.matching("Emergency stop sent to 3 board(s)").size(), 1U) << stop.all();
  const Outcome recover = robot_call({"emergency", "recover"});
  EXPECT_EQ(recover.status, 0) << recover.all();
  EXPECT_TRUE(boards_reach("Working", 3));

  bridge_->send_signal(SIGINT);
  const auto status = bridge_->wait(15s);
  bridge_out_.lines.push_back(bridge_->read_rest(2s));
  EXPECT_EQ(status, 0) << bridge_out_.all();
  EXPECT_TRUE(bridge_out_.matching("fatal_error").empty()) << bridge_out_.all();
  EXPECT_FALSE(bridge_out_.has_sanitizer_report()) << bridge_out_.all();
  EXPECT_TRUE(sudo_.requests().empty());
}

}  // namespace
