// The bridge node's hot paths against a full 1 Mbit/s bus (about 9,009
// frames/s of 8 data bytes, 111 us a frame):
// - one TPDO through the node's dispatch: the controller's decoding, the board
//   report, the worker pool's data hook, emergency supervision and the
//   device-data registry (goal: under 10 us a frame);
// - an emergency input that goes active in a TPDO, to the NMT 0x10 frame on
//   the bus (goal: p99 under 1 ms).
// The node runs against a simulated power board on an in-process bus, built
// from the shipped parameters and board files.
#include <benchmark/benchmark.h>

#include <rclcpp/rclcpp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "percentile.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "velmarin_can_bridge/node/can_bridge_node.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"
#include "velmarin_sim/sim_board.hpp"
#include "velmarin_sim/sim_bus.hpp"

namespace
{

using namespace velmarin_can_bridge;
using namespace std::chrono_literals;

constexpr double kFullBusFrameSeconds = 1.0 / 9009.0;
constexpr uint8_t kPowerId = 0x10;
constexpr uint8_t kInputsReleased = 0x90;  // emergency input high, power button up
constexpr uint8_t kInputsActive = 0x80;    // emergency input low

/// Opens what the benchmarks drive.
class BenchNode : public CanBridgeNode
{
public:
  using CanBridgeNode::CanBridgeNode;

  void dispatch(uint8_t node_id, uint8_t pdo, const CanFrame & frame)
  {
    can_stack->handle_tpdo(node_id, pdo, frame);
  }
};

/// The node on a bus with the power board, which is then silenced so that
/// only the benchmark's frames reach the node.
class Rig
{
public:
  Rig()
  : bus_name("sim_bridge_bench"), bus(bus_name), tap(bus), boards(bus_name)
  {
    const std::string source = VELMARIN_SOURCE_DIR;
    ConfigLoader config;
    config.load_od_discovery_file(source + "/config/od_discovery.yaml");
    config.load_board_config_dir(source + "/config/boards");
    sim::BoardSetup setup;
    setup.node_id = kPowerId;
    setup.layout = sim::IdentityLayout::from(config);
    setup.heartbeat_ms = 100;
    board = std::make_unique<sim::SimBoard>(*config.get_board_config_by_name("power_board"), setup);
    board->node()->set_power_on_value(0x2000, 1, {kInputsReleased});
    boards.add(board->node());
    boards.start();

    rclcpp::NodeOptions options;
    options.arguments({"--ros-args", "--params-file", source + "/config/can_bridge.params.yaml",
        "-p", "can_device:=" + bus_name, "-p", "discovery_window_ms:=300",
        "-p", "complex_op_thread_pool_size:=1", "-p", "software_estop_state_file:="});
    node = std::make_shared<BenchNode>("can_bridge", options);
    node->add_device_data_callback("business_layer_cache", [this](const DeviceData & record) {
        records.fetch_add(record.fields.size(), std::memory_order_relaxed);
      });
    board->node()->drop_out();
    // Frames the board sent before it fell silent may still be on their way
    // through the stack's loop: the benchmark's own frames must not race them.
    std::size_t seen = records.load();
    auto quiet_since = std::chrono::steady_clock::now();
    const auto deadline = quiet_since + 5s;
    while (std::chrono::steady_clock::now() - quiet_since < 300ms &&
      std::chrono::steady_clock::now() < deadline)
    {
      std::this_thread::sleep_for(10ms);
      if (records.load() != seen) {
        seen = records.load();
        quiet_since = std::chrono::steady_clock::now();
      }
    }
  }

  ~Rig()
  {
    node.reset();
    boards.stop();
  }

  std::string bus_name;
  vcan::VirtualBus bus;
  vcan::Tap tap;
  sim::SimBus boards;
  std::unique_ptr<sim::SimBoard> board;
  std::shared_ptr<BenchNode> node;
  std::atomic<std::size_t> records{0};
};

CanFrame inputs_frame(uint8_t di_ch1)
{
  CanFrame frame{};
  frame.id = 0x180u + kPowerId;
  frame.len = 4;
  frame.data[0] = di_ch1;
  return frame;
}

can_msg inputs_msg(uint8_t di_ch1)
{
  can_msg msg = CAN_MSG_INIT;
  msg.id = 0x180u + kPowerId;
  msg.len = 4;
  msg.data[0] = di_ch1;
  return msg;
}

void BM_TpdoThroughTheNode(benchmark::State & state)
{
  Rig rig;
  const CanFrame frame = inputs_frame(kInputsReleased);
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rig.node->dispatch(kPowerId, 1, frame);
  }
  const double seconds =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double per_frame = state.iterations() > 0 ? seconds / state.iterations() : 0.0;
  state.counters["us_per_frame"] = per_frame * 1e6;
  state.counters["of_full_bus"] = per_frame / kFullBusFrameSeconds;
  if (rig.records.load() == 0) {
    state.SkipWithError("no record reached the registry");
  }
}
BENCHMARK(BM_TpdoThroughTheNode);

/// Time from writing `msg` to the first NMT broadcast {command, 0} after it.
bool broadcast_after(Rig & rig, const can_msg & msg, uint8_t command, double & seconds)
{
  rig.tap.clear();
  const auto sent = std::chrono::steady_clock::now();
  rig.bus.inject(msg);
  const auto is_it = [command](const can_msg & m) {
      return m.id == 0 && m.len == 2 && m.data[0] == command && m.data[1] == 0;
    };
  if (!rig.tap.wait_for([&](const std::vector<can_msg> & frames) {
      return std::any_of(frames.begin(), frames.end(), is_it);
    }, 2s))
  {
    return false;
  }
  for (const vcan::TappedFrame & record : rig.tap.records()) {
    if (is_it(record.msg)) {
      seconds = std::chrono::duration<double>(record.time - sent).count();
      return true;
    }
  }
  return false;
}

using velmarin_can_bridge::bench::percentile;

void BM_EmergencyInputToStopFrame(benchmark::State & state)
{
  Rig rig;
  double ignored = 0.0;
  // Released first, so that every iteration starts from a running bus.
  broadcast_after(rig, inputs_msg(kInputsReleased), 0x11, ignored);
  std::vector<double> latencies;
  for (auto _ : state) {
    double seconds = 0.0;
    if (!broadcast_after(rig, inputs_msg(kInputsActive), 0x10, seconds)) {
      state.SkipWithError("no 0x10 after the input went active");
      break;
    }
    latencies.push_back(seconds);
    state.PauseTiming();
    if (!broadcast_after(rig, inputs_msg(kInputsReleased), 0x11, ignored)) {
      state.SkipWithError("no 0x11 after the input was released");
      break;
    }
    state.ResumeTiming();
  }
  const double p50 = percentile(latencies, 0.50);
  const double p99 = percentile(latencies, 0.99);
  state.counters["p50_us"] = p50 * 1e6;
  state.counters["p99_us"] = p99 * 1e6;
  state.counters["p99_of_full_bus_frame"] = p99 / kFullBusFrameSeconds;
}
BENCHMARK(BM_EmergencyInputToStopFrame)->Iterations(200);

}  // namespace

int main(int argc, char ** argv)
{
  rclcpp::init(0, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rclcpp::shutdown();
  return 0;
}
