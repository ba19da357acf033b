// Arm tools on their two hot paths.
// Goals: ArmToolsInterfaces::on_device_data for a tools-board record that
// publishes a camera-mask state and completes a tool status under 20 us (a
// fifth of the 111 us between frames of a full 1 Mbit/s bus); a servo1 angle
// command through the live gateway to a simulated board (three expedited SDO
// writes) under 250 us at p50, a third of those writes' time on the wire.
#include <benchmark/benchmark.h>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <velmarin_protocol/msg/tool_status.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_interfaces.hpp"
#include "velmarin_can_bridge/business_layer/arm_tools/arm_tools_orchestrator.hpp"
#include "velmarin_can_bridge/business_layer/bridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"
#include "velmarin_can_bridge/business_layer/simulated_bridge_gateway.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "velmarin_can_bridge/node/can_bridge_node.hpp"
#include "velmarin_sim/sim_board.hpp"
#include "velmarin_sim/sim_bus.hpp"

namespace
{

using namespace std::chrono_literals;
using velmarin_can_bridge::DeviceData;
using velmarin_can_bridge::business_layer::BridgeGateway;
using velmarin_can_bridge::business_layer::SensorStateCache;
using velmarin_can_bridge::business_layer::SimulatedBridgeGateway;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolsConfig;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolsInterfaces;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolsOrchestrator;

/// rclcpp for the length of one benchmark.
struct RosScope
{
  // Shutting rclcpp down before init lets each benchmark start from a fresh default context, even
  // if an earlier one left rclcpp running.
  RosScope()
  {
    rclcpp::shutdown();
    rclcpp::init(0, nullptr);
  }
  ~RosScope() {rclcpp::shutdown();}
};

// Builds an empty record addressed to tools_board; callers add the fields each device needs.
DeviceData tools_record(const std::string & device)
{
  DeviceData data;
  data.board_name = "tools_board";
  data.device_name = device;
  return data;
}

// Only the call to on_device_data on the servo record is timed. The cache is seeded beforehand
// with digital_in, motor and servo records, so every iteration sees the same cached state. The
// listener node is never spun: its two subscriptions only give the tool-status and camera-mask
// topics a matching reader.
void BM_OnDeviceDataMaskAndStatus(benchmark::State & state)
{
  RosScope ros;
  auto cache = std::make_shared<SensorStateCache>();
  auto gateway = std::make_shared<SimulatedBridgeGateway>(*cache, true);
  auto node = std::make_shared<rclcpp::Node>("can_bridge_business");
  ArmToolsInterfaces interfaces(*node, gateway);
  auto listener = std::make_shared<rclcpp::Node>("listener");
  auto status_sub = listener->create_subscription<velmarin_protocol::msg::ToolStatus>(
    "/robot/tool_status_topic", rclcpp::QoS(1), [](const velmarin_protocol::msg::ToolStatus &) {});
  auto mask_sub = listener->create_subscription<std_msgs::msg::Bool>(
    "/robot/camera_mask_status", rclcpp::QoS(1), [](const std_msgs::msg::Bool &) {});

  DeviceData digital = tools_record("digital_in");
  digital.fields = {{"di_value", int64_t{3}}, {"temperature", int64_t{355}}};
  cache->update(digital);
  DeviceData motor = tools_record("motor");
  motor.fields = {{"statusword", int64_t{0x27}}, {"motor_current", int64_t{1500}},
    {"motor_voltage", int64_t{24000}}};
  cache->update(motor);
  // One servo record carrying the mask position and every required field.
  DeviceData servo = tools_record("servo");
  servo.fields = {{"servo1_position", int64_t{228}}, {"position_actual", int64_t{120}},
    {"velocity_actual", int64_t{7}}, {"di_value", int64_t{3}}};
  cache->update(servo);

  // Each iteration hands over the same servo record, so the timed work stays identical from one
  // pass to the next.
  for (auto _ : state) {
    interfaces.on_device_data(servo);
  }
  // One record per iteration, so items per second equals the record rate.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnDeviceDataMaskAndStatus)->Unit(benchmark::kMicrosecond);

/// A bridge node over the shipped tools board on an in-process bus.
class LiveToolsBoard
{
public:
  // The board is built from the shipped config, added to the bus and the bus is started before the
  // bridge node exists. The node is created with can_device set to the same bus name, so the board
  // is already running when the node comes up.
  LiveToolsBoard()
  : bus_(bus_name())
  {
    const std::string dir = std::string(VELMARIN_SOURCE_DIR) + "/config";
    config_.load_od_discovery_file(dir + "/od_discovery.yaml");
    config_.load_board_config_dir(dir + "/boards");
    velmarin_can_bridge::sim::BoardSetup setup;
    // The node id is read from the shipped tools_board file, so the simulated board sits at the id
    // that file gives.
    setup.node_id = *velmarin_can_bridge::sim::board_file_node_id(dir + "/boards/tools_board.yaml");
    setup.layout = velmarin_can_bridge::sim::IdentityLayout::from(config_);
    board_ = std::make_unique<velmarin_can_bridge::sim::SimBoard>(
      *config_.get_board_config_by_name("tools_board"), setup);
    bus_.add(board_->node());
    bus_.start();
    rclcpp::NodeOptions options;
    // The command-line parameters override the shipped params file: a 300 ms discovery window, a
    // 500 ms SDO timeout and an empty software_estop_state_file.
    options.arguments({"--ros-args", "--params-file", dir + "/can_bridge.params.yaml",
        "-p", "can_device:=" + bus_name(), "-p", "discovery_window_ms:=300",
        "-p", "sdo_timeout_ms:=500", "-p", "software_estop_state_file:="});
    node_ = std::make_shared<velmarin_can_bridge::CanBridgeNode>("can_bridge", options);
    gateway_ = std::make_shared<BridgeGateway>(*node_, cache_);
  }

  // The gateway is released first because it was built over the node; the bus stops only after the
  // node is gone.
  ~LiveToolsBoard()
  {
    gateway_.reset();
    node_.reset();
    bus_.stop();
  }

  // Polls every 5 ms until get_board_state reports 2 for tools_board, giving up with false after 5
  // s.
  bool wait_working()
  {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (gateway_->get_board_state("tools_board") != 2) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<BridgeGateway> gateway() const {return gateway_;}

private:
  static std::string bus_name() {return "sim_arm_tools_bench";}

  velmarin_can_bridge::ConfigLoader config_;
  velmarin_can_bridge::sim::SimBus bus_;
  std::unique_ptr<velmarin_can_bridge::sim::SimBoard> board_;
  SensorStateCache cache_;
  std::shared_ptr<velmarin_can_bridge::CanBridgeNode> node_;
  std::shared_ptr<BridgeGateway> gateway_;
};

// The benchmark is skipped if the board never reaches state 2. Each handle_servo1_control call is
// timed with steady_clock around the call, and any failed result ends the run with its message.
void BM_Servo1AngleThroughLiveGateway(benchmark::State & state)
{
  RosScope ros;
  LiveToolsBoard live;
  if (!live.wait_working()) {
    state.SkipWithError("tools board not working");
    return;
  }
  ArmToolsOrchestrator orchestrator(live.gateway(), ArmToolsConfig{});
  std::vector<double> micros;
  float angle = 100.0F;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = orchestrator.handle_servo1_control(angle);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!result.ok) {
      state.SkipWithError(result.message.c_str());
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    // Alternating between 100 and 200 makes every command differ from the one before it.
    angle = angle == 100.0F ? 200.0F : 100.0F;
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With 200 samples, p50 reads index 100 and p99 reads min(199, 198) = 198; the min keeps the
    // index in range when there are few samples.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
// A fixed 200 iterations gives each run the same number of samples for the percentile counters.
BENCHMARK(BM_Servo1AngleThroughLiveGateway)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
