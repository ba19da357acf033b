// The emergency stop across processes: the bus hub, the simulated boards,
// bridgehub with the shipped parameters, infofaker, robot_call and this test
// process as DDS clients, and an observer that records every frame on the
// bus. One started system serves every step, in order; the hub and bridgehub
// are killed and started again on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include <velmarin_protocol/msg/board_report.hpp>
#include <velmarin_protocol/msg/boards_status.hpp>
#include <velmarin_protocol/msg/robot_info_level_zero.hpp>
#include <velmarin_protocol/srv/board_operate.hpp>
#include <velmarin_protocol/srv/board_status_control.hpp>
#include <velmarin_protocol/srv/complex_operate.hpp>
#include <velmarin_protocol/srv/emergency_control.hpp>

#include "support/background_spin.hpp"
#include "support/eventually.hpp"
#include "programs/emergency_system.hpp"

namespace velmarin_can_bridge::testing::emergency_on_hub
{

using namespace std::chrono_literals;
using namespace emergency_system;
namespace msg = velmarin_protocol::msg;
namespace srv = velmarin_protocol::srv;
using Clock = std::chrono::steady_clock;

// As shipped: a shorter period lets a busy machine's late heartbeat look like
// a lost board, and a lost source board stops the robot.
constexpr auto kHeartbeatPeriod = 1000ms;
const std::string kRobotStopped = "Robot emergency stop in force; recover the robot first";

long long ms_between(Clock::time_point from, Clock::time_point to)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// This process as a client of the bridge over DDS: what it publishes, as
// last received, the power board's input reports, and calls of its services.
// The node spins on a thread of its own.
class EstopClient : public SystemClient
{
public:
  EstopClient()
  : SystemClient("emergency_on_hub_client")
  {
    power_report_ = node_->create_subscription<msg::BoardReport>(
      "/power_board/report", rclcpp::QoS(10).best_effort(), [this](msg::BoardReport::SharedPtr m) {
        if (m->device_name == "digital_in") {store([&] {power_inputs_seen_.push_back(Clock::now());});}
      });
    spin();
  }
  ~EstopClient() override
  {
    stop_spinning();
  }

  std::size_t power_input_reports() const
  {
    return read([this] {return power_inputs_seen_.size();});
  }
  bool wait_for_power_input_reports(std::size_t count, std::chrono::milliseconds timeout)
  {
    return wait_until([&] {return power_inputs_seen_.size() >= count;}, timeout);
  }

private:
  std::vector<Clock::time_point> power_inputs_seen_;
  rclcpp::Subscription<msg::BoardReport>::SharedPtr power_report_;
};

// The system with the shipped heartbeat period and quick tools.
class EmergencyOnHub : public EmergencySystem
{
protected:
  EmergencyOnHub()
  : EmergencySystem({
        "heartbeat_period_ms:=" + std::to_string(kHeartbeatPeriod.count()),
        "bottom_compat_tools_claw_timeout_ms:=1000",
        "bottom_compat_tools_claw_retry_count:=0",
        "bottom_compat_pump_valve_delay_ms:=100"})
  {
  }

  void SetUp() override
  {
    EmergencySystem::SetUp();
    if (HasFatalFailure()) {return;}
    client_ = std::make_unique<EstopClient>();
  }

  void TearDown() override
  {
    client_.reset();
    EmergencySystem::TearDown();
  }

  // board_sim's answer line to one command.
  std::string board_answer(const std::string & command)
  {
    return board_sim_command(*boards_, command);
  }

  // How many connections have opened the bus on the running hub.
  std::size_t bus_openings() const
  {
    return hub_->outcome().matching(std::string("opened bus ") + kBus).size();
  }

  // Waits until every board's heartbeat from position `from` on shows
  // `state`; the time the last of them arrived.
  std::optional<Clock::time_point> time_boards_beat(uint8_t state, std::size_t from)
  {
    Clock::time_point last{};
    for (const Board & board : kBoards) {
      const auto seen = observer_->wait_for_from(heartbeat(board.node, state), from, kPatience);
      if (!seen) {return std::nullopt;}
      last = std::max(last, observer_->time_at(*seen));
    }
    return last;
  }

  // A frame that runs a board: an operational heartbeat or an NMT Start.
  static bool runs_a_board(const std::string & frame)
  {
    return is_nmt(frame, 0x01) || std::any_of(kBoards.begin(), kBoards.end(),
             [&](const Board & board) {return frame == heartbeat(board.node, 0x05);});
  }

  // The robot's recover through robot_call: NMT 0x11 on the bus, then every
  // board started.
  void recover_starting_every_board()
  {
    const std::size_t before_recover = observer_->size();
    const Outcome recover = robot_call({"emergency", "recover"});
    EXPECT_EQ(recover.status, 0) << recover.all() << bridge_->all();
    const auto released = observer_->wait_for_from(nmt(0x11, 0), before_recover, kPatience);
    ASSERT_TRUE(released) << frames_since(before_recover);
    for (const Board & each : kBoards) {
      const uint8_t board = each.node;
      EXPECT_TRUE(observer_->wait_matching_from([board](const std::string & frame) {
          return frame == nmt(0x01, board) || frame == nmt(0x01, 0);
        }, *released, kPatience)) << "no NMT Start for node " << int{board} << "\n" <<
        frames_since(before_recover);
    }
  }

  std::unique_ptr<EstopClient> client_;
};

TEST_F(EmergencyOnHub, StopHoldsThroughOutagesRebootsRestartsAndABusyExecutor)
{
  ASSERT_TRUE(client_->boards_reach("Working")) << client_->describe_status() << bridge_->all();

  // 1. The software stop while the hub is down: the call says the stop did
  // not reach the bus; once the bus is back, every board is held within
  // three heartbeat periods.
  const std::size_t openings = bus_openings();
  observer_.reset();
  const std::size_t bridge_before_outage = bridge_->line_count();
  ASSERT_TRUE(hub_->stop(SIGKILL, 10s).has_value());
  const Outcome outage_stop = robot_call({"emergency", "stop"});
  EXPECT_NE(outage_stop.status, 0) << outage_stop.all();
  EXPECT_EQ(outage_stop.matching("success=0 count=3 message=Emergency stop could not be sent to "
    "the CAN bus; the stop stays in force and is repeated to every board that does not show "
    "it").size(), 1U) << outage_stop.all();
  const uint16_t port = port_;
  start_hub(std::to_string(port));
  ASSERT_EQ(port_, port) << hub_->all();
  observer_ = std::make_unique<BusObserver>(port_, kBus);
  // The bus is back once every connection of before (this observer's too)
  // has opened it again.
  std::optional<std::size_t> opened;
  for (std::size_t i = 0; i < openings; ++i) {
    opened = hub_->wait_for(std::string("opened bus ") + kBus, 10s, opened ? *opened + 1 : 0);
    ASSERT_TRUE(opened) << hub_->all();
  }
  const Clock::time_point bus_back = hub_->lines()[*opened].time;
  const auto held = time_boards_beat(0x06, 0);
  ASSERT_TRUE(held) << frames_since(0);
  std::printf("boards held %lld ms after the bus came back\n", ms_between(bus_back, *held));
  EXPECT_LE(ms_between(bus_back, *held), 3 * kHeartbeatPeriod.count()) << frames_since(0);
  ASSERT_TRUE(client_->boards_reach("Emergency")) << client_->describe_status();
  // The stop that answered a board's last unheld beat is on the bus before
  // the board's next held beat.
  for (const Board & each : kBoards) {
    const uint8_t board = each.node;
    const auto frames = observer_->frames_from(0);
    const auto last_unheld = std::find(frames.rbegin(), frames.rend(), heartbeat(board, 0x05));
    const std::size_t after = last_unheld == frames.rend() ? 0 :
      static_cast<std::size_t>(frames.rend() - last_unheld);
    ASSERT_TRUE(observer_->wait_for_from(heartbeat(board, 0x06), after, kPatience))
      << frames_since(0);
  }
  bool stopped_again = false;
  for (const Board & each : kBoards) {
    const uint8_t board = each.node;
    SCOPED_TRACE("board " + hex_byte(board));
    // Every unheld beat of a board once the bus was back got the stop again:
    // its own, or the robot-wide stop of a source board lost in the outage
    // (its heartbeat timed out while the hub was down), which holds every
    // board. Only the board's first beat after a stop may cross that stop on
    // the bus and still show it unheld.
    const auto frames = observer_->frames_from(0);
    const auto stops_board = [board](const std::string & frame) {
        return frame == nmt(0x10, board) || frame == nmt(0x10, 0);
      };
    const auto beat_of_board = [board](const std::string & frame) {
        return frame.rfind("7" + hex_byte(board) + " ", 0) == 0;
      };
    std::optional<std::size_t> last_stop;
    bool beat_since_stop = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      stopped_again = stopped_again || frames[i] == nmt(0x10, board);
      if (stops_board(frames[i])) {
        last_stop = i;
        beat_since_stop = false;
        continue;
      }
      if (!beat_of_board(frames[i])) {continue;}
      const bool crossed = last_stop && !beat_since_stop;
      beat_since_stop = true;
      if (frames[i] != heartbeat(board, 0x05) || crossed) {continue;}
      EXPECT_TRUE(std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(i) + 1, frames.end(),
        stops_board)) << "unheld beat at frame " << i << " got no stop\n" << frames_since(0);
    }
  }
  if (stopped_again) {
    // A stop repeated to one board says why, as a warning.
    const auto retry = bridge_->wait_for("event=node_estop_retry", kPatience, bridge_before_outage);
    ASSERT_TRUE(retry) << bridge_->all();
    EXPECT_EQ(bridge_->lines()[*retry].text.rfind("[WARN]", 0), 0U)
      << bridge_->lines()[*retry].text;
  }

  // 2. A board power-cycled during the stop comes back held, never started,
  // and refuses motion.
  const std::size_t before_reboot = observer_->size();
  EXPECT_EQ(board_answer("silence tools_board"), "ok tools_board silenced");
  EXPECT_EQ(board_answer("restore tools_board"), "ok tools_board restored");
  const auto booted =
    observer_->wait_for_from(heartbeat(kToolsBoard.node, 0x00), before_reboot, kPatience);
  ASSERT_TRUE(booted) << frames_since(before_reboot);
  const auto restopped = observer_->wait_for_from(nmt(0x10, kToolsBoard.node), *booted, kPatience);
  ASSERT_TRUE(restopped) << frames_since(before_reboot);
  EXPECT_TRUE(observer_->wait_for_from(heartbeat(kToolsBoard.node, 0x06), *restopped, kPatience))
    << frames_since(before_reboot);
  const Outcome motion = robot_call({"operate", "tools_board", "motor", "enable"});
  EXPECT_NE(motion.status, 0) << motion.all();
  EXPECT_EQ(motion.matching("success=0").size(), 1U) << motion.all();

  // 3. Per-board recovers are refused while the robot is stopped, and
  // nothing releases or starts the board.
  for (const std::string command : {"error_recover", "estop_recover"}) {
    const Outcome refused = robot_call({"status-control", "tools_board", command});
    EXPECT_NE(refused.status, 0) << refused.all();
    EXPECT_EQ(refused.matching("success=0 message=" + kRobotStopped).size(), 1U) << refused.all();
  }
  // Two power-board heartbeats more give a late frame time to show.
  const auto held_power_beat = [](const std::string & frame) {
      return frame == heartbeat(kPowerBoard.node, 0x06);
    };
  EXPECT_TRUE(frames_arrive(held_power_beat, observer_->size(), 2));
  const auto releases_tools = [](const std::string & frame) {
      return frame == nmt(0x01, kToolsBoard.node) || frame == nmt(0x01, 0) ||
             frame == nmt(0x11, kToolsBoard.node) || frame == nmt(0x11, 0);
    };
  EXPECT_EQ(frames_matching(releases_tools, before_reboot), 0U) << frames_since(before_reboot);

  // 4. bridgehub killed and started again under the recorded stop: nothing
  // releases the boards until the robot's recover, which starts them.
  stop_bridge(SIGKILL);
  const std::size_t before_restart = observer_->size();
  start_bridge();
  ASSERT_TRUE(bridge_->wait_for("event=container_ready", 25s)) << bridge_->all();
  EXPECT_TRUE(bridge_->wait_for("event=software_estop_restored", 0ms)) << bridge_->all();
  EXPECT_TRUE(boards_beat(0x06, observer_->size())) << frames_since(before_restart);
  EXPECT_EQ(observer_->count(nmt(0x11, 0)), 0U) << frames_since(before_restart);
  const auto unheld = [](const std::string & frame) {
      return runs_a_board(frame) || frame.rfind("000 11", 0) == 0;
    };
  EXPECT_EQ(frames_matching(unheld, before_restart), 0U) << frames_since(before_restart);

  recover_starting_every_board();
  ASSERT_TRUE(client_->boards_reach("Working")) << client_->describe_status();

  // 5. The stop reaches the bus while long operations wait: more moves than
  // the program's executor has threads, each waiting for a target the drive
  // never reports. They hold threads of their own, so a board operation and a
  // status command are answered meanwhile.
  const auto complex = client_->client<srv::ComplexOperate>("/complex_operate");
  const auto emergency = client_->client<srv::EmergencyControl>("/emergency_control");
  const auto power_operate = client_->client<srv::BoardOperate>("/power_board/operate");
  const auto tools_status = client_->client<srv::BoardStatusControl>("/tools_board/status_control");
  ASSERT_TRUE(complex && emergency && power_operate && tools_status);
  constexpr int kProgramThreads = 8;  // bridgehub's executor
  const std::size_t before_moves = observer_->size();
  std::vector<std::future<TimedAnswer<srv::ComplexOperate>>> moves;
  for (int i = 0; i < kProgramThreads + 2; ++i) {
    srv::ComplexOperate::Request move;
    move.operation = "actuator_move";
    move.board_name = "selfclean_board";
    move.device_name = "motor" + std::to_string(1 + i % 3);
    move.timeout_ms = 5000;
    move.payload = {0x10, 0x27, 0x00, 0x00};
    moves.push_back(EstopClient::send<srv::ComplexOperate>(complex, move));
  }
  // The moves under way write to the self-clean board.
  const auto to_self_clean_board = [](const std::string & frame) {
      return frame.rfind("611 ", 0) == 0;  // SDO requests
    };
  EXPECT_TRUE(frames_arrive(to_self_clean_board, before_moves, 3))
    << frames_since(before_moves);
  srv::BoardOperate::Request read_inputs;
  read_inputs.device_name = "digital_in";
  read_inputs.operation = "read_inputs";
  auto probe = EstopClient::send<srv::BoardOperate>(power_operate, read_inputs);
  ASSERT_EQ(probe.wait_for(kPatience), std::future_status::ready)
    << "a board operation waited behind the moves";
  EXPECT_TRUE(probe.get().response.success);
  srv::BoardStatusControl::Request unknown_command;
  unknown_command.command = "no_such_command";
  auto status_answer = EstopClient::send<srv::BoardStatusControl>(tools_status, unknown_command);
  ASSERT_EQ(status_answer.wait_for(kPatience), std::future_status::ready)
    << "a status command waited behind the moves";
  EXPECT_EQ(status_answer.get().response.message, "Unknown command: no_such_command");

  const std::size_t before_stop = observer_->size();
  srv::EmergencyControl::Request stop_request;
  stop_request.stop = true;
  const Clock::time_point sent = Clock::now();
  auto stop = EstopClient::send<srv::EmergencyControl>(emergency, stop_request);
  const auto stopped = observer_->wait_for_from(nmt(0x10, 0), before_stop, kPatience);
  ASSERT_TRUE(stopped) << frames_since(before_stop);
  const double latency = fractional_ms_between(sent, observer_->time_at(*stopped));
  std::printf("stop with the moves waiting: NMT 0x10 on the bus %.2f ms after the call\n",
    latency);
  RecordProperty("busy_stop_latency_us", static_cast<int>(latency * 1000.0));
  EXPECT_LE(latency, 100.0);
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  const auto stop_answer = stop.get();
  EXPECT_TRUE(stop_answer.response.success) << stop_answer.response.message;
  EXPECT_EQ(stop_answer.response.message, "Emergency stop sent to 3 board(s)");
  // The held operations end under the stop and free the executor.
  for (auto & move : moves) {
    ASSERT_EQ(move.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(move.get().response.success);
  }

  srv::EmergencyControl::Request recover_request;
  recover_request.stop = false;
  auto recovered = EstopClient::send<srv::EmergencyControl>(emergency, recover_request);
  ASSERT_EQ(recovered.wait_for(10s), std::future_status::ready);
  const auto recover_answer = recovered.get();
  EXPECT_TRUE(recover_answer.response.success) << recover_answer.response.message;
  ASSERT_TRUE(client_->boards_reach("Working")) << client_->describe_status();

  // 6. The self-clean board's emergency shows in the level-zero report within
  // a second, and the power board's input records that follow leave it set.
  const auto calm = client_->level_zero();
  EXPECT_TRUE(client_->wait_for_level_zero(false, calm.empty() ? 0 : calm.size() - 1, kPatience));
  const std::size_t before_press = client_->level_zero().size();
  const Clock::time_point pressed = Clock::now();
  EXPECT_TRUE(board_command("set selfclean_board 0x2500:1 1"));
  const auto raised = client_->wait_for_level_zero(true, before_press, kPatience);
  ASSERT_TRUE(raised);
  std::printf("self-clean emergency in the level-zero report after %lld ms\n",
    ms_between(pressed, raised->time));
  EXPECT_LE(ms_between(pressed, raised->time), 1000);
  const std::size_t inputs = client_->power_input_reports();
  EXPECT_TRUE(client_->wait_for_power_input_reports(inputs + 2, kPatience));
  EXPECT_TRUE(client_->wait_for_level_zero_reports(client_->level_zero().size() + 1, kPatience));
  const auto reports = client_->level_zero();
  for (std::size_t i = before_press; i < reports.size(); ++i) {
    if (reports[i].time >= raised->time) {
      EXPECT_TRUE(reports[i].emergency_stop) << "level-zero report " << i << " cleared the stop";
    }
  }
  const Outcome level_zero = robot_call({"echo", "level_zero"});
  EXPECT_EQ(level_zero.matching("emergency_stop=1").size(), 1U) << level_zero.all();
  EXPECT_TRUE(board_command("set selfclean_board 0x2500:1 0"));
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();

  const auto status = bridge_->stop(SIGINT, 15s);
  EXPECT_EQ(status, 0) << bridge_->all();
  EXPECT_TRUE(bridge_->outcome().matching("fatal_error").empty()) << bridge_->all();
  EXPECT_TRUE(sudo_.requests().empty());
}

// A restart of bridgehub while an emergency input is pressed starts no board:
// no NMT Start and no operational heartbeat until the input is released and
// the robot recovered. With both inputs released a restart boots as before.
TEST_F(EmergencyOnHub, ARestartWithAnInputPressedStartsNoBoardUntilReleasedAndRecovered)
{
  ASSERT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
  struct Case
  {
    const char * board;
    const char * press;
    const char * release;
    int signal;  ///< how bridgehub ends
  };
  const Case cases[] = {
    {"power_board", "set power_board 0x2000:1 0x80", "set power_board 0x2000:1 0x90", SIGKILL},
    {"selfclean_board", "set selfclean_board 0x2500:1 1", "set selfclean_board 0x2500:1 0",
      SIGTERM},
  };
  const auto held_tools_beat = [](const std::string & frame) {
      return frame == heartbeat(kToolsBoard.node, 0x06);
    };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.board);
    const std::size_t before_press = observer_->size();
    EXPECT_TRUE(board_command(c.press));
    ASSERT_TRUE(boards_beat(0x06, before_press)) << frames_since(before_press);
    ASSERT_TRUE(bridge_->stop(c.signal, 15s).has_value());
    const std::size_t before_restart = observer_->size();
    start_bridge();
    ASSERT_TRUE(bridge_->wait_for("event=container_ready", 25s)) << bridge_->all();
    EXPECT_TRUE(bridge_->wait_for(
        "event=estop_source_input_read board=" + std::string(c.board) + " input=pressed", 0ms))
      << bridge_->all();
    const auto reset = observer_->wait_for_from(nmt(0x82, 0), before_restart, kPatience);
    ASSERT_TRUE(reset) << frames_since(before_restart);
    EXPECT_TRUE(boards_beat(0x06, *reset)) << frames_since(before_restart);

    // Released while the boards are held: nothing starts on its own.
    EXPECT_TRUE(board_command(c.release));
    EXPECT_TRUE(frames_arrive(held_tools_beat, observer_->size(), 3));
    EXPECT_EQ(frames_matching(runs_a_board, before_restart), 0U) << frames_since(before_restart);

    recover_starting_every_board();
    ASSERT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
  }

  // Both inputs released: the boards are started at the boot, without a
  // recover.
  ASSERT_TRUE(bridge_->stop(SIGTERM, 15s).has_value());
  const std::size_t before_restart = observer_->size();
  start_bridge();
  ASSERT_TRUE(bridge_->wait_for("event=container_ready", 25s)) << bridge_->all();
  for (const char * board : {"power_board", "selfclean_board"}) {
    EXPECT_TRUE(bridge_->wait_for(
        "event=estop_source_input_read board=" + std::string(board) + " input=released", 0ms))
      << bridge_->all();
  }
  for (const Board & board : kBoards) {
    EXPECT_TRUE(observer_->wait_for_from(nmt(0x01, board.node), before_restart, kPatience))
      << frames_since(before_restart);
  }
  EXPECT_TRUE(client_->boards_reach("Working")) << client_->describe_status();
}

}  // namespace velmarin_can_bridge::testing::emergency_on_hub
