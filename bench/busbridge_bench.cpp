// A board operation across the whole system: /power_board/operate
// "read_inputs" (an expedited SDO read) from this process over DDS to
// busbridge, over the bus hub to board_sim, and back. The system (hub,
// board_sim with the shipped boards, busbridge with the shipped parameters)
// is started once, on a DDS domain of its own.
//
// A real 1 Mbit/s bus answers an SDO in about 0.25 ms; the counter
// p50_x_bus_sdo gives the median round trip in multiples of it (goal: 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/srv/board_operate.hpp>

#include "programs/busbridge_system.hpp"

namespace
{

using namespace std::chrono_literals;
using Operate = velmarin_protocol::srv::BoardOperate;
using Clock = std::chrono::steady_clock;

constexpr double kBusSdoRoundTripUs = 250.0;

std::unique_ptr<velmarin_can_bridge::testing::BusbridgeSystem> g_system;

void BM_PowerBoardReadInputsRoundTrip(benchmark::State & state)
{
  auto node = std::make_shared<rclcpp::Node>("busbridge_bench");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  auto client = node->create_client<Operate>("/power_board/operate");
  if (!client->wait_for_service(10s)) {
    state.SkipWithError("no /power_board/operate");
    return;
  }
  auto request = std::make_shared<Operate::Request>();
  request->device_name = "digital_in";
  request->operation = "read_inputs";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto future = client->async_send_request(request);
    if (executor.spin_until_future_complete(future.future, 5s) !=
      rclcpp::FutureReturnCode::SUCCESS)
    {
      state.SkipWithError("no answer");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!future.get()->success) {
      state.SkipWithError(("operation failed: " + future.get()->message).c_str());
      return;
    }
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
      return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
    };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p50_x_bus_sdo"] = at(0.50) / kBusSdoRoundTripUs;
}
BENCHMARK(BM_PowerBoardReadInputsRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char ** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  try {
    g_system = std::make_unique<velmarin_can_bridge::testing::BusbridgeSystem>(
      std::vector<std::string>{"discovery_window_ms:=300"});
  } catch (const std::exception & error) {
    std::cerr << "busbridge_bench: " << error.what() << std::endl;
    return 1;
  }
  g_system->join_domain();
  rclcpp::init(0, nullptr);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rclcpp::shutdown();
  const int status = g_system->interrupt_bridge();
  g_system.reset();
  return status;
}
