// Frames through vcan_hub between two client connections: throughput, and the
// latency the hub adds to each frame, against a 1 Mbit/s CAN bus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vcan_hub/hub_client.hpp"
#include "vcan_hub/hub_server.hpp"

namespace {

using velmarin_can_bridge::vcan_hub::HubClient;
using velmarin_can_bridge::vcan_hub::HubConfig;
using velmarin_can_bridge::vcan_hub::HubServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Frames per second of a 1 Mbit/s bus at 8 data bytes (111 bits a frame, worst-case stuffing).
constexpr double kBusFramesPerSecond = 9009.0;

class BenchHub {
 public:
  BenchHub() : server_(HubConfig{}), thread_([this] { server_.run(); }) {
    sender_.join("bench");
    receiver_.join("bench");
    // Let the receiver's join hold pass before timing anything.
    sender_.send_text("< send 7FF 0 >");
    receiver_.read_message(2s);
  }
  ~BenchHub() {
    server_.stop();
    thread_.join();
  }

  HubClient& sender() { return sender_; }
  HubClient& receiver() { return receiver_; }

 private:
  HubServer server_;
  std::thread thread_;
  HubClient sender_{"127.0.0.1", server_.port()};
  HubClient receiver_{"127.0.0.1", server_.port()};
};

void BM_HubThroughput(benchmark::State& state) {
  BenchHub hub;
  const int batch_frames = static_cast<int>(state.range(0));
  std::string batch;
  for (int i = 0; i < batch_frames; ++i) {
    batch += "< send 181 8 11 22 33 44 55 66 77 88 >";
  }
  std::int64_t frames = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    hub.sender().send_text(batch);
    for (int i = 0; i < batch_frames; ++i) {
      if (!hub.receiver().read_message(2s)) {
        state.SkipWithError("frame lost");
        return;
      }
    }
    frames += batch_frames;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(frames);
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
  state.counters["x_1Mbit_bus"] = static_cast<double>(frames) / seconds / kBusFramesPerSecond;
}
BENCHMARK(BM_HubThroughput)->Arg(64)->Arg(1000)->UseRealTime();

void BM_HubLatency(benchmark::State& state) {
  BenchHub hub;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto sent = Clock::now();
    hub.sender().send_text("< send 181 8 11 22 33 44 55 66 77 88 >");
    if (!hub.receiver().read_message(2s)) {
      state.SkipWithError("frame lost");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  std::sort(micros.begin(), micros.end());
  auto percentile = [&](double p) {
    return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(p * (micros.size() - 1))];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  // One frame lasts 111 us on a 1 Mbit/s bus.
  state.counters["p99_x_frame_time"] = percentile(0.99) / (1e6 / kBusFramesPerSecond);
}
BENCHMARK(BM_HubLatency)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
