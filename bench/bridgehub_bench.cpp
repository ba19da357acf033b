// Latency of the composed system across processes over DDS: a change of the
// power board's digital inputs until the faker's level-zero message carrying
// it reaches a client.
//   - injected (bridgehub --business-simulation, injection on): goal p99 under
//     5 ms, a tenth of the 50 ms report period;
//   - from the simulated board on the hub (bridgehub in normal mode with the
//     shipped parameters, board_sim's control input): goal p99 under 10 ms, a
//     fifth of the report period.
// The input toggled is a bumper bit of the digital-input word (bit 2, which
// nothing else uses). Each sample is one toggle; p50 and p99 are printed as
// counters (milliseconds). Processes run in a DDS domain of this run's own.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/msg/robot_info_level_zero.hpp>
#include <velmarin_protocol/srv/function_string.hpp>

#include "programs/dds_domain_claim.hpp"
#include "programs/program_support.hpp"
#include "programs/watched_process.hpp"
#include "support/background_spin.hpp"

namespace
{

using namespace velmarin_can_bridge::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using LevelZero = velmarin_protocol::msg::RobotInfoLevelZero;
using FunctionString = velmarin_protocol::srv::FunctionString;

constexpr unsigned kBumperBit = 0x04;
constexpr unsigned kInputsIdle = 0x90;  // emergency input idle, power button released

bool smoke_run()
{
  return std::getenv("VELMARIN_BENCH_SMOKE") != nullptr;
}

/// The client: the faker's level-zero topic and the injection service, spun
/// on a thread of their own; notes when a message shows the bumper state
/// awaited.
class Client
{
public:
  Client()
  : node_(std::make_shared<rclcpp::Node>("latency_client_" + std::to_string(::getpid()))),
    subscription_(node_->create_subscription<LevelZero>(
        "/robot_info_level_zero", rclcpp::QoS(10),
        [this](const LevelZero::ConstSharedPtr message) {on_level_zero(*message);})),
    injection_(node_->create_client<FunctionString>("/can_bridge_business/inject_device_data"))
  {
    executor_.add_node(node_);
    spinner_ = std::make_unique<velmarin_can_bridge::test_support::BackgroundSpin>(executor_);
  }

  ~Client()
  {
    spinner_.reset();
  }

  Client(const Client &) = delete;
  Client & operator=(const Client &) = delete;

  /// From now on, the first message whose bumper is `triggered` counts.
  void await(bool triggered)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_ = triggered;
    arrived_.reset();
  }

  /// When the awaited message arrived; nothing after the time-out.
  std::optional<Clock::time_point> arrival(Clock::duration timeout)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] {return arrived_.has_value();});
    return arrived_;
  }

  bool injection_ready(Clock::duration timeout)
  {
    return injection_->wait_for_service(std::chrono::duration_cast<std::chrono::nanoseconds>(
        timeout));
  }

  /// Sends the digital-input word to the injection service (not waiting).
  void inject_inputs(unsigned word)
  {
    auto request = std::make_shared<FunctionString::Request>();
    request->data = "{board_name: power_board, device_name: digital_in, fields: {di_ch1: " +
      std::to_string(word) + "}}";
    pending_.push_back(injection_->async_send_request(request).future.share());
  }

  /// Whether every injection so far was answered with success.
  bool injections_succeeded(Clock::duration timeout)
  {
    const auto deadline = Clock::now() + timeout;
    for (auto & answer : pending_) {
      if (answer.wait_until(deadline) != std::future_status::ready || !answer.get()->success) {
        return false;
      }
    }
    pending_.clear();
    return true;
  }

private:
  void on_level_zero(const LevelZero & message)
  {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!arrived_ && message.bumper_triggered == awaited_) {
      arrived_ = now;
      changed_.notify_all();
    }
  }

  rclcpp::Node::SharedPtr node_;
  rclcpp::Subscription<LevelZero>::SharedPtr subscription_;
  rclcpp::Client<FunctionString>::SharedPtr injection_;
  std::vector<std::shared_future<FunctionString::Response::SharedPtr>> pending_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::unique_ptr<velmarin_can_bridge::test_support::BackgroundSpin> spinner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool awaited_ = false;
  std::optional<Clock::time_point> arrived_;
};

std::vector<std::string> environment(const FakeSudo & sudo, const std::string & hub = "")
{
  std::vector<std::string> entries{"PATH=" + sudo.dir(), "VELMARIN_DDS=1",
    std::string("ROS_DOMAIN_ID=") + std::getenv("ROS_DOMAIN_ID"), "CYCLONEDDS_URI="};
  if (!hub.empty()) {
    entries.push_back("VCAN_HUB=" + hub);
  }
  return entries;
}

double percentile(std::vector<double> samples, double fraction)
{
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

/// Toggles the bumper input with `change` (true: triggered) and measures each
/// toggle until the faker's message shows it. The first toggles, until one
/// arrives, only wait for the whole chain to be up.
template<typename Change>
void measure(benchmark::State & state, Client & client, Change change)
{
  bool triggered = false;
  bool up = false;
  const auto startup_deadline = Clock::now() + 30s;
  while (!up && Clock::now() < startup_deadline) {
    triggered = !triggered;
    client.await(triggered);
    change(triggered);
    up = client.arrival(1s).has_value();
  }
  if (!up) {
    state.SkipWithError("the faker's messages never showed the input");
    return;
  }
  // Changes come at random moments, not in step with the boards' periodic
  // sends (nor only just after the last change).
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_ms(5, 50);
  std::vector<double> samples_ms;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    state.ResumeTiming();
    triggered = !triggered;
    client.await(triggered);
    const auto start = Clock::now();
    change(triggered);
    const auto arrived = client.arrival(2s);
    if (!arrived) {
      state.SkipWithError("a change never reached the client");
      return;
    }
    const std::chrono::duration<double> latency = *arrived - start;
    state.SetIterationTime(latency.count());
    samples_ms.push_back(latency.count() * 1000.0);
  }
  state.counters["p50_ms"] = percentile(samples_ms, 0.50);
  state.counters["p99_ms"] = percentile(samples_ms, 0.99);
  state.counters["max_ms"] = percentile(samples_ms, 1.0);
}

void BM_InjectedInputToLevelZero(benchmark::State & state)
{
  FakeSudo sudo;
  WatchedProcess bridge(kBridgehub, {"--business-simulation", "--ros-args",
      "-p", "business_injection_enabled:=true", "-p", "bottom_compat_power_bumper_mask:=4"},
    environment(sudo));
  if (!bridge.wait_for("business_simulation_mode", 20s)) {
    state.SkipWithError("bridgehub did not start");
    return;
  }
  WatchedProcess faker(kInfofaker, {}, environment(sudo));
  Client client;
  if (!client.injection_ready(20s)) {
    state.SkipWithError("no injection service");
    return;
  }
  measure(state, client, [&](bool triggered) {
      client.inject_inputs(triggered ? kInputsIdle | kBumperBit : kInputsIdle);
    });
  if (!client.injections_succeeded(5s)) {
    state.SkipWithError("an injection failed");
  }
}
BENCHMARK(BM_InjectedInputToLevelZero)
->Iterations(smoke_run() ? 3 : 1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BoardInputToLevelZero(benchmark::State & state)
{
  FakeSudo sudo;
  ChildProcess hub({vcan_hub_program(), "--port", "0"});
  const auto port = read_hub_port(hub, 10s);
  if (port == 0) {
    state.SkipWithError("vcan_hub did not start");
    return;
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The simulated boards hold a change back for 10 ms after any send of its
  // TPDO (so that a moving axis does not flood the bus); a real input board
  // sends a change at once.
  WatchedProcess boards(board_sim_program(), {"--bus", "can0", "--tpdo-change-interval-ms", "0"},
    environment(sudo, address));
  if (!boards.wait_for("board_sim: running", 15s)) {
    state.SkipWithError("board_sim did not start");
    return;
  }
  WatchedProcess bridge(kBridgehub, {"--ros-args", "--params-file", kShippedParams,
      "-p", "discovery_window_ms:=300", "-p", "bottom_compat_power_bumper_mask:=4",
      "-p", "software_estop_state_file:="},
    environment(sudo, address));
  if (!bridge.wait_for("event=container_ready", 25s)) {
    state.SkipWithError("bridgehub did not start");
    return;
  }
  WatchedProcess faker(kInfofaker, {}, environment(sudo));
  Client client;
  measure(state, client, [&](bool triggered) {
      boards.write_line("set power_board 0x2000:1 " +
      std::to_string(triggered ? kInputsIdle | kBumperBit : kInputsIdle));
    });
}
BENCHMARK(BM_BoardInputToLevelZero)
->Iterations(smoke_run() ? 3 : 1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char ** argv)
{
  // Apart from the test suite's domains (1 to 230).
  const DdsDomainClaim domain(231, 2);
  ::setenv("ROS_DOMAIN_ID", std::to_string(domain.id()).c_str(), 1);
  ::setenv("VELMARIN_DDS", "1", 1);
  ::unsetenv("CYCLONEDDS_URI");
  const char * ros_argv[] = {"bridgehub_bench"};
  rclcpp::init(1, ros_argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rclcpp::shutdown();
  return 0;
}
