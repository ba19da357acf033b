// The whole system for tests of the emergency stop across processes: the bus
// hub, an observer that records every frame on the bus, board_sim with the
// shipped boards, infofaker and bridgehub with the shipped parameters, and
// this process on the system's DDS domain. Steps may kill and start the hub
// and bridgehub again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include <velmarin_protocol/msg/boards_status.hpp>
#include <velmarin_protocol/msg/robot_info_level_zero.hpp>

#include "programs/busbridge_system.hpp"
#include "support/background_spin.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing::emergency_system
{

struct Board
{
  const char * name;
  uint8_t node;
};
inline const Board kPowerBoard{"power_board", 0x10};
inline const Board kSelfCleanBoard{"selfclean_board", 0x11};
inline const Board kToolsBoard{"tools_board", 0x12};
inline const std::vector<Board> kBoards{kPowerBoard, kSelfCleanBoard, kToolsBoard};

inline std::string hex_byte(unsigned value)
{
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFU);
  return text;
}
inline std::string cob_id(unsigned value)
{
  char text[4];
  std::snprintf(text, sizeof text, "%03X", value & 0x7FFU);
  return text;
}

// Frames as the observer records them ("ID DATA").
inline std::string heartbeat(uint8_t node, uint8_t state)
{
  return cob_id(0x700 + node) + " " + hex_byte(state);
}
inline std::string nmt(uint8_t command, uint8_t node)
{
  return "000 " + hex_byte(command) + hex_byte(node);
}
inline bool is_nmt(const std::string & frame, uint8_t command)
{
  return frame.rfind("000 " + hex_byte(command), 0) == 0;
}
inline bool is_heartbeat_of(const std::string & frame, uint8_t node)
{
  return frame.rfind(cob_id(0x700 + node) + " ", 0) == 0;
}
// The NMT Start of `node`, to it or to every node.
inline bool starts(const std::string & frame, uint8_t node)
{
  return frame == nmt(0x01, node) || frame == nmt(0x01, 0);
}

// The power board's input byte (TPDO 1, byte 0) with its emergency input
// pressed.
inline bool shows_power_input_pressed(const std::string & frame)
{
  const std::string tpdo1 = cob_id(0x180 + kPowerBoard.node) + " ";
  if (frame.rfind(tpdo1, 0) != 0 || frame.size() < tpdo1.size() + 2) {return false;}
  return (std::stoul(frame.substr(tpdo1.size(), 2), nullptr, 16) & 0x10U) == 0;
}

// Lines of bridgehub's log: a node manager's event of `node`, and the loss
// of a source board (the cause follows).
inline std::string node_event(const char * event, uint8_t node)
{
  return std::string("event=") + event + " node_id=" + std::to_string(node) + " ";
}
inline std::string source_lost(const Board & board)
{
  return "event=estop_source_lost board=" + std::string(board.name) + " cause=";
}

// board_sim commands that press and release the emergency inputs.
inline const std::string kPressPowerInput = "set power_board 0x2000:1 0x80";
inline const std::string kReleasePowerInput = "set power_board 0x2000:1 0x90";
inline const std::string kPressSelfCleanInput = "set selfclean_board 0x2500:1 1";
inline const std::string kReleaseSelfCleanInput = "set selfclean_board 0x2500:1 0";

inline double fractional_ms_between(
  std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// An answer of a service and when it arrived.
template<typename Service>
struct TimedAnswer
{
  std::chrono::steady_clock::time_point time;
  typename Service::Response response;
};

// This process as a client of the bridge over DDS: the last /boards_status
// and every /robot_info_level_zero message with the time it arrived. A
// derived client adds its own subscriptions, then calls spin(); its
// destructor calls stop_spinning() before its members go.
class SystemClient
{
public:
  struct LevelZero
  {
    std::chrono::steady_clock::time_point time;
    bool emergency_stop;
  };

  explicit SystemClient(const std::string & node_name)
  : node_(std::make_shared<rclcpp::Node>(node_name))
  {
    status_subscription_ = node_->create_subscription<velmarin_protocol::msg::BoardsStatus>(
      "/boards_status", rclcpp::QoS(10),
      [this](velmarin_protocol::msg::BoardsStatus::SharedPtr m) {
        store([&] {last_status_ = *m;});
      });
    level_zero_subscription_ =
      node_->create_subscription<velmarin_protocol::msg::RobotInfoLevelZero>(
      "/robot_info_level_zero", rclcpp::SystemDefaultsQoS(),
      [this](velmarin_protocol::msg::RobotInfoLevelZero::SharedPtr m) {
        store([&] {
          level_zero_.push_back({std::chrono::steady_clock::now(), m->emergency_stop});
        });
      });
  }
  virtual ~SystemClient() {stop_spinning();}
  SystemClient(const SystemClient &) = delete;
  SystemClient & operator=(const SystemClient &) = delete;

  // Waits until `check` holds for what was received.
  template<typename Check>
  bool wait_until(Check check, std::chrono::milliseconds timeout = kPatience)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return received_.wait_for(lock, timeout, [&] {return check();});
  }

  // Waits until the last /boards_status shows every board online in `state`.
  bool boards_reach(const std::string & state)
  {
    return wait_until([&] {
               return static_cast<std::size_t>(std::count_if(
                 last_status_.boards.begin(), last_status_.boards.end(),
                 [&](const velmarin_protocol::msg::BoardStatus & b) {
                   return b.state == state && b.online;
                 })) == kBoards.size();
             });
  }
  // Waits until the last /boards_status shows `board` online in `state`.
  bool board_reaches(const std::string & board, const std::string & state)
  {
    return wait_until([&] {
               return std::any_of(last_status_.boards.begin(), last_status_.boards.end(),
                 [&](const velmarin_protocol::msg::BoardStatus & b) {
                   return b.board_name == board && b.state == state && b.online;
                 });
             });
  }
  std::string describe_status()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto & b : last_status_.boards) {
      text += b.board_name + "=" + b.state + (b.online ? " online; " : " offline; ");
    }
    return text;
  }

  // A client that has found its service.
  template<typename Service>
  typename rclcpp::Client<Service>::SharedPtr client(const std::string & name)
  {
    auto client = node_->create_client<Service>(name);
    return client->wait_for_service(std::chrono::seconds(10)) ? client : nullptr;
  }

  // Sends a request; its answer with the time it arrived.
  template<typename Service>
  static std::future<TimedAnswer<Service>> send(
    const typename rclcpp::Client<Service>::SharedPtr & client,
    const typename Service::Request & request)
  {
    auto promise = std::make_shared<std::promise<TimedAnswer<Service>>>();
    auto answer = promise->get_future();
    client->async_send_request(std::make_shared<typename Service::Request>(request),
      [promise](typename rclcpp::Client<Service>::SharedFuture response) {
        promise->set_value({std::chrono::steady_clock::now(), *response.get()});
      });
    return answer;
  }

  // Waits until `count` programs publish /robot_info_level_zero to this
  // client.
  bool level_zero_publishers(std::size_t count)
  {
    return eventually([&] {return level_zero_subscription_->get_publisher_count() == count;},
             kPatience, [] {std::this_thread::sleep_for(std::chrono::milliseconds(10));});
  }
  std::vector<LevelZero> level_zero() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return level_zero_;
  }
  std::size_t level_zero_count() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return level_zero_.size();
  }
  std::vector<LevelZero> level_zero_since(std::size_t from) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return {level_zero_.begin() + static_cast<std::ptrdiff_t>(std::min(from, level_zero_.size())),
      level_zero_.end()};
  }
  bool wait_for_level_zero_reports(std::size_t count, std::chrono::milliseconds timeout)
  {
    return wait_until([&] {return level_zero_.size() >= count;}, timeout);
  }
  // The first level-zero report from position `from` on whose stop flag is
  // `stop`.
  std::optional<LevelZero> wait_for_level_zero(
    bool stop, std::size_t from, std::chrono::milliseconds timeout = kPatience)
  {
    std::optional<LevelZero> found;
    wait_until([&] {
        for (std::size_t i = from; i < level_zero_.size(); ++i) {
          if (level_zero_[i].emergency_stop == stop) {
            found = level_zero_[i];
            return true;
          }
        }
        return false;
      }, timeout);
    return found;
  }

protected:
  void spin()
  {
    executor_.add_node(node_);
    spinner_ = std::make_unique<test_support::BackgroundSpin>(executor_);
  }
  void stop_spinning() {spinner_.reset();}

  // What `get` returns of what was received, read under the client's lock.
  template<typename Get>
  auto read(Get get) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return get();
  }

  template<typename Change>
  void store(Change change)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    received_.notify_all();
  }

  rclcpp::Node::SharedPtr node_;

private:
  mutable std::mutex mutex_;
  std::condition_variable received_;
  velmarin_protocol::msg::BoardsStatus last_status_;
  std::vector<LevelZero> level_zero_;
  rclcpp::Subscription<velmarin_protocol::msg::BoardsStatus>::SharedPtr status_subscription_;
  rclcpp::Subscription<velmarin_protocol::msg::RobotInfoLevelZero>::SharedPtr
    level_zero_subscription_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::unique_ptr<test_support::BackgroundSpin> spinner_;
};

// A client that spins from its construction on.
class SpinningClient : public SystemClient
{
public:
  explicit SpinningClient(const std::string & node_name)
  : SystemClient(node_name)
  {
    spin();
  }
};

class EmergencySystem : public ::testing::Test
{
protected:
  using Clock = std::chrono::steady_clock;
  static constexpr const char * kBus = "can0";

  // `bridge_parameters` ("name:=value") over the shipped ones.
  explicit EmergencySystem(std::vector<std::string> bridge_parameters)
  : bridge_parameters_(std::move(bridge_parameters))
  {
  }
  ~EmergencySystem() override {std::remove(estop_state_path().c_str());}

  // Every program started, bridgehub ready, this process on the domain.
  void SetUp() override
  {
    domain_ = "ROS_DOMAIN_ID=" + std::to_string(domain_claim_.id());
    start_hub("0");
    ASSERT_NE(port_, 0) << hub_->all();
    vcan_hub_ = "VCAN_HUB=127.0.0.1:" + std::to_string(port_);
    observer_ = std::make_unique<BusObserver>(port_, kBus);

    boards_ = std::make_unique<ChildProcess>(
      merged_output_command(board_sim_program(), {"--bus", kBus}), environment());
    Outcome boards_out;
    ASSERT_TRUE(read_until(*boards_, boards_out, "board_sim: running", std::chrono::seconds(15)))
      << boards_out.all();
    start_faker();
    start_bridge();
    ASSERT_TRUE(bridge_->wait_for("event=container_ready", std::chrono::seconds(25)))
      << bridge_->all();

    domain_claim_.join();
    rclcpp::init(0, nullptr);
  }

  // Call after this process's own nodes are gone.
  void TearDown() override
  {
    if (rclcpp::ok()) {rclcpp::shutdown();}
    for (const WatchedProcess * program : {bridge_.get(), faker_.get(), hub_.get()}) {
      if (program) {EXPECT_FALSE(program->has_sanitizer_report()) << program->all();}
    }
    if (faker_) {faker_->stop(SIGINT, std::chrono::seconds(10));}
    if (bridge_) {bridge_->stop(SIGINT, std::chrono::seconds(15));}
    EXPECT_TRUE(sudo_.requests().empty()) << sudo_.requests();
  }

  // The hub on `port` ("0": any); remembers the port it took.
  void start_hub(const std::string & port)
  {
    hub_ = std::make_unique<WatchedProcess>(vcan_hub_program(),
        std::vector<std::string>{"--port", port}, std::vector<std::string>{});
    const auto line = hub_->wait_for("listening on", std::chrono::seconds(10));
    if (!line) {return;}
    const std::string text = hub_->lines()[*line].text;
    port_ = static_cast<uint16_t>(std::stoul(text.substr(text.rfind(':') + 1)));
  }

  // bridgehub with the shipped parameters and this system's, the software
  // stop recorded in this test's own directory.
  void start_bridge()
  {
    std::vector<std::string> arguments{
      "--ros-args", "--params-file", kShippedParams,
      "-p", "software_estop_state_file:=" + estop_state_path(),
      "-p", "discovery_window_ms:=300"};
    append_parameters(arguments, kLoadedMachineParameters);
    append_parameters(arguments, bridge_parameters_);
    std::vector<std::string> bridge_environment = environment();
    bridge_environment.insert(
      bridge_environment.end(), bridge_faults_.begin(), bridge_faults_.end());
    bridge_ = std::make_unique<WatchedProcess>(kBridgehub, arguments, bridge_environment);
  }
  // bridgehub ended by `signal`, its sanitizer report checked first.
  void stop_bridge(int signal)
  {
    EXPECT_FALSE(bridge_->has_sanitizer_report()) << bridge_->all();
    ASSERT_TRUE(bridge_->stop(signal, std::chrono::seconds(15)).has_value()) << bridge_->all();
  }
  void start_faker()
  {
    faker_ = std::make_unique<WatchedProcess>(kInfofaker, std::vector<std::string>{}, environment());
  }

  std::string estop_state_path() const {return sudo_.dir() + "/software_estop";}

  std::vector<std::string> environment() const
  {
    return {"PATH=" + sudo_.dir(), "VELMARIN_DDS=1", domain_, vcan_hub_,
      "ROBOT_CALL_TIMEOUT_S=10", "CYCLONEDDS_URI="};
  }

  Outcome robot_call(const std::vector<std::string> & arguments)
  {
    return run_to_end(kRobotCall, arguments, environment(), std::chrono::seconds(20));
  }

  // One command on board_sim's control input; true when it answered "ok".
  ::testing::AssertionResult board_command(const std::string & command)
  {
    const std::string answer = board_sim_command(*boards_, command);
    if (answer.rfind("ok", 0) == 0) {return ::testing::AssertionSuccess();}
    return ::testing::AssertionFailure() << command << ": " << answer;
  }

  // An NMT command on the bus, as another master would send it; true once
  // the observer has seen it. The connection lasts no longer: it would fill
  // with the frames it never reads.
  bool send_nmt(uint8_t command, uint8_t node)
  {
    const std::size_t from = observer_->size();
    vcan_hub::HubClient writer("127.0.0.1", port_);
    writer.join(kBus);
    vcan_hub::HubFrame frame;
    frame.length = 2;
    frame.data[0] = command;
    frame.data[1] = node;
    writer.send_frame(frame);
    return observer_->wait_for_from(nmt(command, node), from, kPatience).has_value();
  }

  // The line of bridgehub's log from line `from` on that holds `text`.
  std::optional<std::size_t> bridge_logs(
    const std::string & text, std::size_t from, std::chrono::milliseconds timeout = kPatience)
  {
    return bridge_->wait_for(text, timeout, from);
  }
  std::size_t bridge_lines_holding(const std::string & text, std::size_t from) const
  {
    const auto lines = bridge_->lines();
    return static_cast<std::size_t>(std::count_if(
      lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
      [&](const WatchedProcess::Line & line) {return line.text.find(text) != std::string::npos;}));
  }

  // Waits until every board's heartbeat from position `from` on shows
  // `state`; the position of the last of them.
  std::optional<std::size_t> boards_beat(uint8_t state, std::size_t from)
  {
    std::size_t last = from;
    for (const Board & board : kBoards) {
      const auto seen = observer_->wait_for_from(heartbeat(board.node, state), from, kPatience);
      if (!seen) {return std::nullopt;}
      last = std::max(last, *seen);
    }
    return last;
  }

  // Waits for `count` frames that `match` from position `from` on.
  template<typename Match>
  bool frames_arrive(Match match, std::size_t from, int count)
  {
    const auto deadline = Clock::now() + kPatience;
    for (int i = 0; i < count; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
      const auto found = observer_->wait_matching_from(
        match, from, std::max(left, std::chrono::milliseconds(0)));
      if (!found) {return false;}
      from = *found + 1;
    }
    return true;
  }
  // How many frames from position `from` on `match`.
  template<typename Match>
  std::size_t frames_matching(Match match, std::size_t from) const
  {
    const auto frames = observer_->frames_from(from);
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), match));
  }
  std::string frames_since(std::size_t from) const
  {
    std::string text;
    for (const auto & frame : observer_->frames_from(from)) {text += frame + "\n";}
    return text;
  }

  // Waits until a configuration of `board` has ended well: the board held
  // under the stop, or started.
  ::testing::AssertionResult held_or_started(
    const Board & board, std::size_t from_line, std::size_t from_frame)
  {
    const bool ended = eventually([&] {
          return bridge_logs(node_event("node_start_held_estop", board.node), from_line,
                 std::chrono::milliseconds(0)) ||
                 observer_->wait_matching_from([&](const std::string & frame) {
                     return starts(frame, board.node);
                   }, from_frame, std::chrono::milliseconds(0));
        }, kPatience, [] {std::this_thread::sleep_for(std::chrono::milliseconds(10));});
    if (!ended) {
      return ::testing::AssertionFailure() << board.name << " was neither held nor started\n" <<
             frames_since(from_frame) << bridge_->all();
    }
    return ::testing::AssertionSuccess();
  }
  // Waits until `board` has been configured again after a break in its life.
  ::testing::AssertionResult configured_again(
    const Board & board, std::size_t from_line, std::size_t from_frame)
  {
    if (!bridge_logs(node_event("node_reboot_reconfigure", board.node), from_line)) {
      return ::testing::AssertionFailure() << board.name << " was not configured again\n" <<
             bridge_->all();
    }
    return held_or_started(board, from_line, from_frame);
  }

  // With every input released, the robot's recover brings every board to
  // Working, each beating operational.
  void recover_runs_every_board(SystemClient & client)
  {
    const std::size_t before = observer_->size();
    const Outcome recover = robot_call({"emergency", "recover"});
    EXPECT_EQ(recover.status, 0) << recover.all() << bridge_->all();
    EXPECT_TRUE(boards_beat(0x05, before)) << frames_since(before) << bridge_->all();
    EXPECT_TRUE(client.boards_reach("Working")) << client.describe_status();
  }

  FakeSudo sudo_;
  DdsDomainClaim domain_claim_{201, 30};
  std::string domain_;
  uint16_t port_ = 0;
  std::string vcan_hub_;
  std::unique_ptr<WatchedProcess> hub_;
  std::unique_ptr<BusObserver> observer_;
  std::unique_ptr<ChildProcess> boards_;
  std::unique_ptr<WatchedProcess> bridge_;
  std::unique_ptr<WatchedProcess> faker_;
  /// Environment entries for bridgehub alone ("NAME=value"), such as the
  /// hub channels' write faults (VCAN_HUB_REFUSE_WRITES); set before SetUp.
  std::vector<std::string> bridge_faults_;

private:
  std::vector<std::string> bridge_parameters_;
};

// The system with every board Working at the start, and this process's
// client spinning.
class WorkingSystem : public EmergencySystem
{
protected:
  WorkingSystem(std::string client_name, std::vector<std::string> bridge_parameters)
  : EmergencySystem(std::move(bridge_parameters)), client_name_(std::move(client_name))
  {
  }

  void SetUp() override
  {
    EmergencySystem::SetUp();
    if (HasFatalFailure()) {return;}
    client_ = std::make_unique<SpinningClient>(client_name_);
    ASSERT_TRUE(client_->boards_reach("Working")) << client_->describe_status() << bridge_->all();
  }
  // The client goes before the system's own end.
  void TearDown() override
  {
    client_.reset();
    EmergencySystem::TearDown();
  }

  // A heartbeat that shows a board running: 0x05 after the first 0x06 each
  // board beat from position `from` on (a beat written before the stop may
  // cross it on the bus).
  std::size_t unheld_beats_after_held(std::size_t from) const
  {
    const auto frames = observer_->frames_from(from);
    std::size_t count = 0;
    for (const Board & board : kBoards) {
      const auto held = std::find(frames.begin(), frames.end(), heartbeat(board.node, 0x06));
      const auto unheld = std::count(held, frames.end(), heartbeat(board.node, 0x05));
      count += static_cast<std::size_t>(unheld);
    }
    return count;
  }

  // A software stop holds every board; then `board` reboots and is
  // configured again, held since it joined: it sends nothing.
  void stop_and_rejoin_held(const Board & board)
  {
    const std::size_t before_stop = observer_->size();
    const Outcome stopped = robot_call({"emergency", "stop"});
    ASSERT_EQ(stopped.status, 0) << stopped.all();
    ASSERT_TRUE(boards_beat(0x06, before_stop)) << frames_since(before_stop);
    const std::size_t reboot_frame = observer_->size();
    const std::size_t reboot_line = bridge_->line_count();
    ASSERT_TRUE(board_command("reboot " + std::string(board.name)));
    ASSERT_TRUE(configured_again(board, reboot_line, reboot_frame));
    ASSERT_TRUE(bridge_logs(node_event("node_start_held_estop", board.node), reboot_line))
      << frames_since(reboot_frame) << bridge_->all();
  }

  using EmergencySystem::recover_runs_every_board;
  void recover_runs_every_board() {recover_runs_every_board(*client_);}

  std::unique_ptr<SpinningClient> client_;

private:
  std::string client_name_;
};

// The system with a rescan every second.
class SourceFaultSystem : public WorkingSystem
{
protected:
  explicit SourceFaultSystem(std::string client_name)
  : WorkingSystem(std::move(client_name), {"rescan_period_ms:=1000"})
  {
  }
};

}  // namespace velmarin_can_bridge::testing::emergency_system
