// Frames through vcan_hub between two client connections: throughput, and the
// latency the hub adds to each frame, against a 1 Mbit/s CAN bus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <lely/ev/loop.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>

#include <cstdlib>
#include <memory>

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

/// Reports the median and 99th percentile of `micros`, and the latter against
/// the time one frame lasts on a 1 Mbit/s bus (111 us).
void report_latency(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  auto percentile = [&](double p) {
    return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(p * (micros.size() - 1))];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["p99_x_frame_time"] = percentile(0.99) / (1e6 / kBusFramesPerSecond);
}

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
  report_latency(state, micros);
}
BENCHMARK(BM_HubLatency)->UseRealTime();

/// Two lely channels of one process on a hub bus (the VCAN_HUB backend): the
/// path frames take between the bridge and the boards.
class ChannelPair {
 public:
  ChannelPair() : server_(HubConfig{}), thread_([this] { server_.run(); }) {
    ::setenv("VCAN_HUB", ("127.0.0.1:" + std::to_string(server_.port())).c_str(), 1);
    controller_ = std::make_unique<lely::io::CanController>("bench", 10);
    ::unsetenv("VCAN_HUB");
    sender_.open(*controller_);
    receiver_.open(*controller_);
    receiver_.submit_read(read_);
    pass(1);  // lets the receiver's join hold pass before timing anything
  }
  ~ChannelPair() {
    receiver_.close();  // completes the pending read with ECANCELED
    while (!closed_) {
      loop_.run_one_for(10ms);
    }
    sender_.close();
    server_.stop();
    thread_.join();
  }

  /// Writes `count` frames and runs the loop until the receiver has read them all.
  bool pass(int count) {
    can_msg msg = CAN_MSG_INIT;
    msg.id = 0x181;
    msg.len = 8;
    const long target = received_ + count;
    for (int i = 0; i < count; ++i) {
      sender_.write(msg);
    }
    const auto deadline = Clock::now() + 2s;
    while (received_ < target && Clock::now() < deadline) {
      loop_.run_one_for(1ms);
    }
    return received_ >= target;
  }

 private:
  void on_read(int result, std::error_code ec) {
    if (ec) {
      closed_ = true;
      return;
    }
    received_ += result == 1;
    receiver_.submit_read(read_);
  }

  HubServer server_;
  std::thread thread_;
  lely::io::IoGuard guard_;
  lely::io::Context context_;
  lely::io::Poll poll_{context_};
  lely::ev::Loop loop_{poll_.get_poll()};
  std::unique_ptr<lely::io::CanController> controller_;
  can_msg in_ = CAN_MSG_INIT;
  long received_ = 0;
  bool closed_ = false;
  lely::io::CanChannelRead read_{&in_, nullptr, nullptr,
                                 [this](int result, std::error_code ec) { on_read(result, ec); }};
  lely::io::CanChannel sender_{poll_, loop_.get_executor()};
  lely::io::CanChannel receiver_{poll_, loop_.get_executor()};
};

void BM_LelyChannelThroughput(benchmark::State& state) {
  ChannelPair pair;
  const int batch = static_cast<int>(state.range(0));
  std::int64_t frames = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!pair.pass(batch)) {
      state.SkipWithError("frame lost");
      return;
    }
    frames += batch;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(frames);
  state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
  state.counters["x_1Mbit_bus"] = static_cast<double>(frames) / seconds / kBusFramesPerSecond;
}
BENCHMARK(BM_LelyChannelThroughput)->Arg(1000)->UseRealTime();

void BM_LelyChannelLatency(benchmark::State& state) {
  ChannelPair pair;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto sent = Clock::now();
    if (!pair.pass(1)) {
      state.SkipWithError("frame lost");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  report_latency(state, micros);
}
BENCHMARK(BM_LelyChannelLatency)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
