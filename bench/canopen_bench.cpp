// Costs of the CANopen master's hot paths against a full 1 Mbit/s bus (about
// 9,009 frames/s of 8 data bytes).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "velmarin_can_bridge/canopen/can_frame_capture.hpp"

namespace
{

using velmarin_can_bridge::CanFrameCapture;
using velmarin_can_bridge::FrameCaptureConfig;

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

}  // namespace

BENCHMARK_MAIN();
