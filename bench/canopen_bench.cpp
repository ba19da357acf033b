// Costs of the CANopen master's hot paths against a full 1 Mbit/s bus (about
// 9,009 frames/s of 8 data bytes).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lely/ev/loop.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>

#include "velmarin_can_bridge/canopen/can_frame_capture.hpp"
#include "velmarin_can_bridge/canopen/can_open_stack.hpp"
#include "velmarin_sim/sim_bus.hpp"
#include "velmarin_sim/slave_node.hpp"

namespace
{

using velmarin_can_bridge::CanFrame;
using velmarin_can_bridge::CanFrameCapture;
using velmarin_can_bridge::CanOpenConfig;
using velmarin_can_bridge::CanOpenStack;
using velmarin_can_bridge::FrameCaptureConfig;
using Clock = std::chrono::steady_clock;

constexpr double kFullBusFramesPerSecond = 9009.0;

double seconds_since(std::chrono::steady_clock::time_point begin)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Frames per second and their ratio to a full bus.
void report_rate(benchmark::State & state, double frames, double seconds)
{
  const double rate = seconds > 0 ? frames / seconds : 0.0;
  state.counters["frames_per_s"] = rate;
  state.counters["x_full_bus"] = rate / kFullBusFramesPerSecond;
}

class ScratchDirectory
{
public:
  ScratchDirectory()
  {
    std::string pattern = "/tmp/velmarin_bench_XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~ScratchDirectory()
  {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path & path() const {return path_;}

private:
  std::filesystem::path path_;
};

// Cost of handing one received frame to a running capture (the writer thread
// drains the queue meanwhile). Goal: well under 1 us per frame.
void BM_CaptureRecordRx(benchmark::State & state)
{
  ScratchDirectory dir;
  FrameCaptureConfig config;
  config.enabled = true;
  config.dir = dir.path().string();
  CanFrameCapture capture(config);
  capture.start();
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t id = 0x181;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    capture.record_rx(id, 8, data);
    id = id == 0x1FF ? 0x181 : id + 1;
  }
  const double seconds = seconds_since(begin);
  capture.stop();
  report_rate(state, static_cast<double>(state.iterations()), seconds);
}
BENCHMARK(BM_CaptureRecordRx)->UseRealTime();

CanOpenConfig bench_config()
{
  CanOpenConfig config;
  config.sdo_timeout_ms = 100;
  config.sdo_retry_count = 1;
  config.heartbeat_period_ms = 1000;
  config.master_node_id = 1;
  config.master_eds = "canopen/master_general.eds";
  return config;
}

std::string bench_bus_name()
{
  static int serial = 0;
  return "sim_bench_" + std::to_string(++serial);
}

// A probe channel on the bus, for writing frames as a board would.
struct Probe
{
  explicit Probe(const std::string & bus)
  : poll(ctx), loop(poll.get_poll()), ctrl(bus.c_str(), 10), chan(poll, loop.get_executor())
  {
    chan.open(ctrl);
  }
  void write(uint32_t id)
  {
    can_msg msg = CAN_MSG_INIT;
    msg.id = id;
    msg.len = 8;
    chan.write(msg, -1);
  }
  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::io::Poll poll;
  lely::ev::Loop loop;
  lely::io::CanController ctrl;
  lely::io::CanChannel chan;
};

// Counts TPDO callbacks and lets a thread wait for a count.
struct TpdoCounter
{
  void hit()
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    last = Clock::now();
    cv.notify_all();
  }
  bool wait_for(uint64_t n)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] {return count >= n;});
  }
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t count = 0;
  Clock::time_point last;
};

double percentile_us(std::vector<double> samples, double fraction)
{
  if (samples.empty()) {
    return 0.0;
  }
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

// Received frames dispatched to on_tpdo per second on the loop thread, fed in
// batches that fit the channel's receive queue. Goal: 20 times a full bus.
void BM_TpdoDispatchRate(benchmark::State & state)
{
  const std::string bus = bench_bus_name();
  Probe probe(bus);
  CanOpenStack stack(bench_config());
  TpdoCounter counter;
  stack.on_tpdo = [&](uint8_t, uint8_t, const CanFrame &) {counter.hit();};
  stack.start(bus);
  constexpr uint64_t kBatch = 512;
  uint64_t sent = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    for (uint64_t i = 0; i < kBatch; ++i) {
      probe.write(0x181 + static_cast<uint32_t>(i % 127));
    }
    sent += kBatch;
    if (!counter.wait_for(sent)) {
      state.SkipWithError("frames lost");
      break;
    }
    seconds += std::chrono::duration<double>(counter.last - begin).count();
  }
  stack.stop();
  report_rate(state, static_cast<double>(sent), seconds);
}
BENCHMARK(BM_TpdoDispatchRate)->UseRealTime();

// Latency from a board's write to the TPDO callback, one frame at a time.
// Goal: p99 below 100 us.
void BM_TpdoWriteToCallbackLatency(benchmark::State & state)
{
  const std::string bus = bench_bus_name();
  Probe probe(bus);
  CanOpenStack stack(bench_config());
  TpdoCounter counter;
  stack.on_tpdo = [&](uint8_t, uint8_t, const CanFrame &) {counter.hit();};
  stack.start(bus);
  std::vector<double> samples;
  uint64_t sent = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    probe.write(0x181);
    if (!counter.wait_for(++sent)) {
      state.SkipWithError("frame lost");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(counter.last - begin).count());
  }
  stack.stop();
  state.counters["p50_us"] = percentile_us(samples, 0.50);
  state.counters["p99_us"] = percentile_us(samples, 0.99);
}
BENCHMARK(BM_TpdoWriteToCallbackLatency)->UseRealTime();

// A 4-byte SDO upload from a simulated board. Goal: p50 below 60 us.
void BM_SdoRead4Bytes(benchmark::State & state)
{
  const std::string bus = bench_bus_name();
  namespace sim = velmarin_can_bridge::sim;
  sim::SimBus boards(bus);
  boards.add(std::make_shared<sim::SlaveNode>(10, sim::communication_objects(10, {})));
  boards.start();
  CanOpenStack stack(bench_config());
  stack.start(bus);
  std::vector<uint8_t> out;
  // The network reset boots the board; its boot refuses SDO requests.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!stack.sdo_read(10, 0x1000, 0, out) && Clock::now() < deadline) {
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto begin = Clock::now();
    if (!stack.sdo_read(10, 0x1000, 0, out) || out.size() != 4) {
      state.SkipWithError("SDO read failed");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  stack.stop();
  boards.stop();
  state.counters["p50_us"] = percentile_us(samples, 0.50);
  state.counters["p99_us"] = percentile_us(samples, 0.99);
}
BENCHMARK(BM_SdoRead4Bytes)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
