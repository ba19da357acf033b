// The software emergency stop's latency: from the "/emergency_control" call
// to the NMT 0x10 broadcast on the bus, with the program's executor idle,
// with every one of its threads held by long callbacks (as by running
// operations), and while a robot's recover is under way: the recover reads a
// held source board that answers late in the SDO time-out, and the rescan
// configures a source board whose start keeps failing. The stop is served on
// the bridge node's own threads, so the three should not differ by more than
// scheduling noise; the goal is a p99 well under 10 ms, against the bus's
// 111 us a frame.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <rclcpp/rclcpp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "percentile.hpp"
#include "velmarin_can_bridge/node/can_bridge_node.hpp"
#include "velmarin_can_bridge/node/software_estop_state_file.hpp"
#include "support/background_spin.hpp"
#include "support/executor_hog.hpp"
#include "support/shipped_config.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"
#include "velmarin_sim/sim_board.hpp"
#include "velmarin_sim/sim_bus.hpp"

namespace
{

using namespace velmarin_can_bridge;
using namespace std::chrono_literals;
using EmergencyControl = CanBridgeNode::EmergencyControl;

constexpr std::size_t kProgramThreads = 8;  // bridgehub's executor
constexpr uint8_t kPowerId = 0x10;
/// The SDO time-out of the recover's rig, and how late the held power board
/// answers within it.
constexpr int kSdoTimeoutMs = 100;
constexpr auto kLateAnswer = std::chrono::milliseconds(kSdoTimeoutMs * 6 / 10);

/// Without boards: the stop alone. With boards: the shipped three, joined
/// under a recorded stop (held, so every recover reads the source boards by
/// SDO), the self-clean board's PDO configuration refused (its start fails,
/// and the rescan configures it again every 100 ms).
enum class Boards { None, HeldAndFailing };

/// The bridge node on an in-process bus, spun like bridgehub's, and a caller
/// that spins on an executor of its own.
class Rig
{
public:
  Rig(std::size_t busy_threads, Boards with = Boards::None)
  : bus_name("sim_estop_bench"), bus(bus_name), tap(bus), boards(bus_name),
    state_file((std::filesystem::temp_directory_path() /
      ("velmarin_estop_bench_" + std::to_string(::getpid()))).string()),
    hog(busy_threads)
  {
    std::filesystem::remove(state_file);
    const std::string source = VELMARIN_SOURCE_DIR;
    std::vector<std::string> arguments{"--ros-args", "--params-file",
      source + "/config/can_bridge.params.yaml",
      "-p", "can_device:=" + bus_name, "-p", "discovery_window_ms:=100",
      "-p", "complex_op_thread_pool_size:=1", "-p", "software_estop_state_file:=" + state_file};
    if (with == Boards::HeldAndFailing) {
      std::string error;
      SoftwareEstopStateFile(state_file).write(true, error);
      add_boards();
      boards.start();
      for (const char * parameter : {"rescan_period_ms:=100", "discovery_window_ms:=300"}) {
        arguments.insert(arguments.end(), {"-p", parameter});
      }
      arguments.insert(
        arguments.end(), {"-p", "sdo_timeout_ms:=" + std::to_string(kSdoTimeoutMs)});
    }
    rclcpp::NodeOptions options;
    options.arguments(arguments);
    node = std::make_shared<CanBridgeNode>("can_bridge", options);
    if (with == Boards::HeldAndFailing) {
      boards.node(kPowerId)->set_sdo_delay(kLateAnswer);
    }
    program = std::make_unique<rclcpp::executors::MultiThreadedExecutor>(
      rclcpp::ExecutorOptions(), kProgramThreads);
    program->add_node(node);
    program->add_node(hog.node());
    program_spinner = std::make_unique<test_support::BackgroundSpin>(*program);

    caller = std::make_shared<rclcpp::Node>("estop_caller");
    caller_executor.add_node(caller);
    caller_spinner = std::make_unique<test_support::BackgroundSpin>(caller_executor);
    client = caller->create_client<EmergencyControl>("/emergency_control");
    ready = client->wait_for_service(5s);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (hog.held() < busy_threads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ready = ready && hog.held() >= busy_threads;
  }

  ~Rig()
  {
    caller_spinner.reset();
    hog.release();  // the held threads return, so that the spin can end
    program_spinner.reset();
    program.reset();
    node.reset();
    boards.stop();
    std::filesystem::remove(state_file);
  }

  /// Asks the robot's recover and returns once its read of the held power
  /// board is on the bus; false when none came.
  bool recover_reading(std::shared_future<EmergencyControl::Response::SharedPtr> & answer)
  {
    tap.clear();
    auto request = std::make_shared<EmergencyControl::Request>();
    request->stop = false;
    answer = client->async_send_request(request).share();
    return tap.wait_for([](const std::vector<can_msg> & frames) {
               return std::any_of(frames.begin(), frames.end(), [](const can_msg & m) {
                 return m.id == 0x600u + kPowerId;
               });
             }, 2s);
  }

  /// One stop: seconds from the call to its frame; false when none came.
  bool stop(double & seconds)
  {
    tap.clear();
    auto request = std::make_shared<EmergencyControl::Request>();
    request->stop = true;
    const auto sent = std::chrono::steady_clock::now();
    auto future = client->async_send_request(request);
    const auto is_stop = [](const can_msg & m) {
        return m.id == 0 && m.len == 2 && m.data[0] == 0x10 && m.data[1] == 0;
      };
    if (!tap.wait_for([&](const std::vector<can_msg> & frames) {
        return std::any_of(frames.begin(), frames.end(), is_stop);
      }, 2s))
    {
      return false;
    }
    for (const vcan::TappedFrame & record : tap.records()) {
      if (is_stop(record.msg)) {
        seconds = std::chrono::duration<double>(record.time - sent).count();
        break;
      }
    }
    // One call at a time: the answer comes before the next.
    return future.wait_for(2s) == std::future_status::ready && future.get()->success;
  }

  std::string bus_name;
  vcan::VirtualBus bus;
  vcan::Tap tap;
  sim::SimBus boards;
  std::vector<std::unique_ptr<sim::SimBoard>> sims;
  std::string state_file;
  test_support::ExecutorHog hog;
  std::shared_ptr<CanBridgeNode> node;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> program;
  std::unique_ptr<test_support::BackgroundSpin> program_spinner;
  std::shared_ptr<rclcpp::Node> caller;
  rclcpp::executors::SingleThreadedExecutor caller_executor;
  std::unique_ptr<test_support::BackgroundSpin> caller_spinner;
  rclcpp::Client<EmergencyControl>::SharedPtr client;
  bool ready = false;

private:
  void add_boards()
  {
    const ConfigLoader & config = test_support::shipped_config();
    for (const std::string name : {"power_board", "selfclean_board", "tools_board"}) {
      sim::BoardSetup setup;
      setup.node_id = *sim::board_file_node_id(
        std::string(VELMARIN_SOURCE_DIR) + "/config/boards/" + name + ".yaml");
      setup.layout = sim::IdentityLayout::from(config);
      auto board = std::make_unique<sim::SimBoard>(test_support::shipped_board(name), setup);
      if (name == "power_board") {
        board->node()->set_power_on_value(0x2000, 1, {0x90});  // inputs at rest
      }
      if (name == "selfclean_board") {
        board->node()->force_sdo_abort(0x1A00, 0, 0x08000000);
      }
      boards.add(board->node());
      sims.push_back(std::move(board));
    }
  }
};

using velmarin_can_bridge::bench::percentile;

void BM_SoftwareStopToFrame(benchmark::State & state)
{
  const auto busy = static_cast<std::size_t>(state.range(0));
  std::vector<double> latencies;
  {
    Rig rig(busy);
    if (!rig.ready) {
      state.SkipWithError("the service or the busy executor did not come up");
    }
    for (auto _ : state) {
      double seconds = 0.0;
      if (!rig.ready || !rig.stop(seconds)) {
        state.SkipWithError("no NMT 0x10 or no answer after the call");
        break;
      }
      latencies.push_back(seconds);
    }
  }
  state.counters["busy_threads"] = static_cast<double>(busy);
  state.counters["p50_us"] = percentile(latencies, 0.50) * 1e6;
  state.counters["p99_us"] = percentile(latencies, 0.99) * 1e6;
}
BENCHMARK(BM_SoftwareStopToFrame)->Arg(0)->Arg(kProgramThreads)->Iterations(200)
->UseRealTime()->Unit(benchmark::kMillisecond);

// The same stop, asked while a recover waits for the late answers of its
// reads and the rescan configures the failing board again.
void BM_SoftwareStopDuringARecover(benchmark::State & state)
{
  const auto busy = static_cast<std::size_t>(state.range(0));
  std::vector<double> latencies;
  {
    Rig rig(busy, Boards::HeldAndFailing);
    if (!rig.ready) {
      state.SkipWithError("the service or the busy executor did not come up");
    }
    for (auto _ : state) {
      std::shared_future<EmergencyControl::Response::SharedPtr> recovering;
      if (!rig.ready || !rig.recover_reading(recovering)) {
        state.SkipWithError("the recover read no held board");
        break;
      }
      double seconds = 0.0;
      if (!rig.stop(seconds)) {
        state.SkipWithError("no NMT 0x10 or no answer after the call");
        break;
      }
      latencies.push_back(seconds);
      if (recovering.wait_for(5s) != std::future_status::ready) {
        state.SkipWithError("the recover did not answer");
        break;
      }
    }
  }
  state.counters["busy_threads"] = static_cast<double>(busy);
  state.counters["p50_us"] = percentile(latencies, 0.50) * 1e6;
  state.counters["p99_us"] = percentile(latencies, 0.99) * 1e6;
}
BENCHMARK(BM_SoftwareStopDuringARecover)->Arg(0)->Arg(kProgramThreads)->Iterations(100)
->UseRealTime()->Unit(benchmark::kMillisecond);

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
