// The bridge node as the programs build it (node arguments naming the shipped
// parameters file, with short periods), simulated boards of the shipped
// configuration on an in-process virtual bus, a log capture, a settable
// emergency clock, a recording power-off runner, and in-process clients.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>

#include "support/background_spin.hpp"
#include "support/eventually.hpp"
#include "support/hold_gate.hpp"
#include "support/shipped_config.hpp"
#include "velmarin_can_bridge/node/can_bridge_node.hpp"
#include "velmarin_can_bridge/service/complex_operation.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"
#include "velmarin_sim/sim_board.hpp"
#include "velmarin_sim/sim_bus.hpp"

namespace velmarin_can_bridge::testing
{

using namespace std::chrono_literals;

constexpr uint8_t kPowerId = 0x10;
constexpr uint8_t kSelfCleanId = 0x11;
constexpr uint8_t kToolsId = 0x12;
/// The bridge's heartbeat period in these tests, as shipped: a shorter one
/// lets a busy machine's late heartbeat look like a lost board, and a lost
/// source board stops the robot.
constexpr uint16_t kHeartbeatPeriodMs = 1000;
/// di_ch1 of the power board at rest: emergency input (bit 4) released and
/// power button (bit 7) not pressed.
constexpr uint8_t kPowerAtRest = 0x90;

/// The node with its inner operations opened for tests.
class NodeProbe : public CanBridgeNode
{
public:
  using CanBridgeNode::CanBridgeNode;

  using CanBridgeNode::can_stack;
  using CanBridgeNode::config_loader;
  using CanBridgeNode::check_emergency_source_health;
  using CanBridgeNode::controllers;
  using CanBridgeNode::controllers_mutex;
  using CanBridgeNode::create_board_interfaces;
  using CanBridgeNode::emergency_source_joined;
  using CanBridgeNode::emergency_source_lost;
  using CanBridgeNode::emergency_source_started;
  using CanBridgeNode::emergency_source_settled;
  using CanBridgeNode::check_emergency_source_silence;
  using CanBridgeNode::check_returned_emergency_sources;
  using CanBridgeNode::emergency_source_offline_locked;
  using CanBridgeNode::emergency_sequence_mutex;
  using CanBridgeNode::node_manager;
  using CanBridgeNode::offboard_node;
  using CanBridgeNode::on_node_event;
  using CanBridgeNode::on_rescan_timer;
  using CanBridgeNode::onboard_new_node;
  using CanBridgeNode::power_emergency_active_low;
  using CanBridgeNode::power_emergency_bit;
  using CanBridgeNode::publish_board_report;
  using CanBridgeNode::publish_boards_status;
  using CanBridgeNode::publish_bus_error;
  using CanBridgeNode::request_software_emergency_recover;
  using CanBridgeNode::request_software_emergency_stop;
  using CanBridgeNode::router;
  using CanBridgeNode::run_timer_body;
  using CanBridgeNode::set_software_estop_writer;
  using CanBridgeNode::update_emergency_from_device_data;

  /// Board interface objects, for identity checks.
  BoardInterfaces interfaces_of(const std::string & board)
  {
    std::shared_lock<ReaderWriterLock> lock(board_interfaces_mutex);
    const auto it = board_interfaces.find(board);
    return it != board_interfaces.end() ? it->second : BoardInterfaces{};
  }

  std::vector<std::string> controller_boards()
  {
    std::shared_lock<ReaderWriterLock> lock(controllers_mutex);
    std::vector<std::string> boards;
    for (const auto & controller : controllers) {
      boards.push_back(controller->board_config().board_name);
    }
    return boards;
  }

  bool power_source_active()
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    return emergency_sources.source(EmergencySources::Source::Power).active;
  }

  EmergencySources::SourceState source_state(EmergencySources::Source which)
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    return emergency_sources.source(which);
  }

  /// Neither source counts as pressed (nor lost).
  bool sources_released()
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    return !emergency_sources.source(EmergencySources::Source::Power).active &&
           !emergency_sources.source(EmergencySources::Source::SelfClean).active;
  }

  bool software_stop_active()
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    return emergency_sources.software_stop();
  }

  bool sources_offline_locked()
  {
    std::lock_guard<std::mutex> lock(emergency_mutex);
    return emergency_source_offline_locked();
  }
};

/// A complex operation that answers with what it was given: the extra
/// resource keys joined by "," and the time-out, as "keys=<keys> timeout=<ms>".
class EchoOperation : public IComplexOperation
{
public:
  explicit EchoOperation(std::string name) : name_(std::move(name)) {}
  std::string name() override {return name_;}
  ActionResult execute(OperationContext &, const OperationRequest & request) override
  {
    std::string keys;
    for (const std::string & key : request.resource_keys) {
      keys += (keys.empty() ? "" : ",") + key;
    }
    return {true, {}, "keys=" + keys + " timeout=" + std::to_string(request.timeout_ms)};
  }
  int64_t timeout_ms() override {return 1000;}

private:
  std::string name_;
};

/// Records the power-off commands instead of running them.
class RecordingRunner
{
public:
  CanBridgeNode::CommandRunner runner(bool throws = false)
  {
    return [this, throws](const std::string & command) {
             {
               std::lock_guard<std::mutex> lock(mutex_);
               commands_.push_back(command);
             }
             if (throws) {
               throw std::runtime_error("runner failed");
             }
             return 0;
           };
  }

  std::vector<std::string> commands() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

/// The event key of a bridge line ("[bridge] lang=zh event=<key> ..."), or empty.
inline std::string bridge_event(const rclcpp::testing::LogLine & line)
{
  const std::string prefix = "[bridge] lang=zh event=";
  if (line.message.rfind(prefix, 0) != 0) {
    return {};
  }
  const std::string rest = line.message.substr(prefix.size());
  return rest.substr(0, rest.find(' '));
}

// The power board's digital input with the shipped emergency bit 4, active low.
inline constexpr int64_t kPowerReleased = 0x10;
inline constexpr int64_t kPowerActive = 0x00;

inline DeviceData power_record(DeviceFieldValue di_ch1)
{
  DeviceData record;
  record.board_name = "power_board";
  record.device_name = "digital_in";
  record.fields["di_ch1"] = std::move(di_ch1);
  return record;
}

inline DeviceData self_clean_record(DeviceFieldValue emergency, std::string device = "system_status")
{
  DeviceData record;
  record.board_name = "selfclean_board";
  record.device_name = std::move(device);
  record.fields["emergency_stop"] = std::move(emergency);
  return record;
}

/// Holds the thread that writes a bridge line with the given event key until
/// released; tells when one is held.
class LineHold
{
public:
  LineHold(rclcpp::testing::LogCapture & capture, std::string key)
  : capture_(capture)
  {
    // The hook owns its share of the gate: a held thread may still be
    // leaving it when the hold is gone.
    capture_.set_line_hook([gate = gate_, key](const rclcpp::testing::LogLine & line) {
        if (bridge_event(line) == key) {
          gate.pass();
        }
      });
  }
  ~LineHold()
  {
    release();
    capture_.set_line_hook(nullptr);
  }

  bool wait_held() {return gate_.wait_held(3s);}
  void release() {gate_.release();}

private:
  rclcpp::testing::LogCapture & capture_;
  test_support::HoldGate gate_;
};

class BridgeNodeTest : public ::testing::Test
{
protected:
  BridgeNodeTest()
  : bus_name(unique_bus_name()), bus(bus_name), tap(bus), boards(bus_name),
    estop_state_path(
      (std::filesystem::temp_directory_path() /
      ("velmarin_estop_" + std::to_string(::getpid()) + "_" + bus_name)).string())
  {
    std::error_code ignored;
    std::filesystem::remove_all(estop_state_path, ignored);
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr);
    }
  }

  ~BridgeNodeTest() override
  {
    if (HasFailure()) {
      // What the bridge logged tells why a wait ran out.
      for (const auto & line : capture.lines()) {
        std::fprintf(stderr, "%s\n", line.text.c_str());
      }
    }
    stop_executor();
    client_node.reset();
    node.reset();
    boards.stop();
    std::error_code ignored;
    std::filesystem::remove_all(estop_state_path, ignored);
  }

  /// The test's name and a serial; a parameterised test's "/" becomes "_",
  /// as the name also names this test's record in the temporary folder.
  static std::string unique_bus_name()
  {
    static int serial = 0;
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    return "sim_bn_" + test + "_" + std::to_string(++serial);
  }

  /// Simulated boards of the shipped configuration (all three by default),
  /// the power board's inputs at rest, each set up further by `adjust`.
  /// Powered on when the bus starts.
  void add_boards(const std::vector<std::string> & names = {
      "power_board", "selfclean_board", "tools_board"},
    const std::function<void(const std::string &, sim::BoardSetup &)> & adjust = {})
  {
    const ConfigLoader & config = test_support::shipped_config();
    for (const std::string & name : names) {
      const std::string file = std::string(VELMARIN_SOURCE_DIR) + "/config/boards/" + name +
        ".yaml";
      sim::BoardSetup setup;
      setup.node_id = *sim::board_file_node_id(file);
      setup.layout = sim::IdentityLayout::from(config);
      setup.heartbeat_ms = 100;
      if (adjust) {
        adjust(name, setup);
      }
      auto board = std::make_unique<sim::SimBoard>(test_support::shipped_board(name), setup);
      if (name == "power_board") {
        board->node()->set_power_on_value(0x2000, 1, {kPowerAtRest});
      }
      boards.add(board->node());
      sims[name] = std::move(board);
    }
  }

  std::shared_ptr<sim::SlaveNode> sim_node(const std::string & name)
  {
    return sims.at(name)->node();
  }

  /// Node arguments: the shipped parameters file, this test's bus, short
  /// discovery and rescan periods, an SDO time-out that a loaded machine's answers stay within, a
  /// software-stop record of this test's own, then `extra` ("name:=value"
  /// each).
  std::vector<std::string> node_arguments(const std::vector<std::string> & extra = {}) const
  {
    std::vector<std::string> args = {
      "--ros-args", "--params-file",
      std::string(VELMARIN_SOURCE_DIR) + "/config/can_bridge.params.yaml"};
    std::vector<std::string> overrides = {
      "can_device:=" + bus_name, "discovery_window_ms:=300",
      "heartbeat_period_ms:=" + std::to_string(kHeartbeatPeriodMs),
      "rescan_period_ms:=100", "absence_timeout_ms:=600", "sdo_timeout_ms:=1000",
      "complex_op_thread_pool_size:=2", "software_estop_state_file:=" + estop_state_path};
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    for (const std::string & o : overrides) {
      args.push_back("-p");
      args.push_back(o);
    }
    return args;
  }

  /// Starts the boards (if any) and builds the node.
  void start_node(const std::vector<std::string> & extra = {})
  {
    if (!boards.running()) {
      boards.start();
    }
    rclcpp::NodeOptions options;
    options.arguments(node_arguments(extra));
    const int64_t frozen_at = steady_now_ns();
    node = std::make_shared<NodeProbe>("can_bridge", options,
        [this, frozen_at] {
          return (frozen_emergency_clock ? frozen_at : steady_now_ns()) + clock_offset_ns.load();
        });
    node->set_command_runner(recorder.runner());
  }

  void advance_clock(std::chrono::milliseconds by)
  {
    clock_offset_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  }

  /// Spins the bridge node and a client node on a multi-threaded executor.
  void start_executor()
  {
    client_node = std::make_shared<rclcpp::Node>("bridge_test_client");
    executor = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
      rclcpp::ExecutorOptions(), 4);
    executor->add_node(node);
    executor->add_node(client_node);
    spinner = std::make_unique<test_support::BackgroundSpin>(*executor);
  }

  /// The three shipped boards, the node started and spun, and each board
  /// Working.
  ::testing::AssertionResult start_with_boards_working()
  {
    add_boards();
    start_node();
    start_executor();
    for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
      if (!eventually([&] {return node->node_state(board) == NodeState::Working;})) {
        return ::testing::AssertionFailure() << board << " is not Working";
      }
    }
    return ::testing::AssertionSuccess();
  }

  void stop_executor()
  {
    spinner.reset();
    executor.reset();
  }

  /// Calls a service of the bridge through an in-process client; the
  /// executor must spin.
  template<typename ServiceT>
  std::shared_ptr<typename ServiceT::Response> call(
    const std::string & name, std::shared_ptr<typename ServiceT::Request> request,
    std::chrono::milliseconds timeout = kPatience)
  {
    auto client = client_node->create_client<ServiceT>(name);
    if (!client->wait_for_service(kPatience)) {
      ADD_FAILURE() << "no service " << name;
      return nullptr;
    }
    auto future = client->async_send_request(request);
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << name;
      return nullptr;
    }
    return future.get();
  }

  /// The NMT commands written to all nodes ({cs, 0} frames), in order.
  std::vector<uint8_t> broadcasts() const
  {
    std::vector<uint8_t> out;
    for (const can_msg & msg : tap.frames()) {
      if (msg.id == 0 && msg.len == 2 && msg.data[1] == 0 &&
        (msg.data[0] == 0x10 || msg.data[0] == 0x11))
      {
        out.push_back(msg.data[0]);
      }
    }
    return out;
  }

  /// Waits until the broadcasts are exactly these: a sequence logs before its
  /// frames reach the bus.
  bool broadcasts_become(const std::vector<uint8_t> & expected) const
  {
    return eventually([&] {return broadcasts() == expected;});
  }

  /// Bridge event keys logged so far, in order.
  std::vector<std::string> events() const
  {
    std::vector<std::string> out;
    for (const auto & line : capture.lines()) {
      const std::string key = bridge_event(line);
      if (!key.empty()) {
        out.push_back(key);
      }
    }
    return out;
  }

  /// The Chinese lines of the bridge event, in order.
  std::vector<std::string> event_lines(const std::string & key) const
  {
    std::vector<std::string> out;
    for (const auto & line : capture.lines()) {
      if (bridge_event(line) == key) {
        out.push_back(line.message);
      }
    }
    return out;
  }

  bool wait_event(const std::string & key, std::size_t times = 1,
    std::chrono::milliseconds timeout = kPatience) const
  {
    return eventually([&] {return event_lines(key).size() >= times;}, timeout);
  }

  std::string bus_name;
  vcan::VirtualBus bus;
  vcan::Tap tap;
  rclcpp::testing::LogCapture capture;
  sim::SimBus boards;
  /// Where this test's node records the software stop; absent at the start.
  std::string estop_state_path;
  std::map<std::string, std::unique_ptr<sim::SimBoard>> sims;
  std::atomic<int64_t> clock_offset_ns{0};
  /// The emergency clock stands still but for advance_clock: for tests whose
  /// steps must not see the real time that a busy machine takes between them.
  /// Set before start_node.
  bool frozen_emergency_clock = false;
  RecordingRunner recorder;
  std::shared_ptr<NodeProbe> node;
  std::shared_ptr<rclcpp::Node> client_node;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor;
  std::unique_ptr<test_support::BackgroundSpin> spinner;
};

}  // namespace velmarin_can_bridge::testing
