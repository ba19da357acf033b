// SDO performance of the master against a simulated board on the in-process
// virtual bus, compared with a 1 Mbit/s CAN bus: an expedited upload takes
// about 250 us on the wire, a segmented upload carries about 31 kB/s and a
// block download about 62 kB/s.
//
// The master's event loop runs on the benchmark thread (the board has its own
// thread), so each round trip crosses threads twice, as on a real bus.
#include <lely/coapp/master.hpp>
#include <lely/ev/loop.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>
#include <lely/io2/sys/timer.hpp>
#include <velmarin_sim/sim_bus.hpp>
#include <velmarin_sim/slave_node.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace sim = velmarin_can_bridge::sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kWireExpeditedRoundTripUs = 250.0;
constexpr double kWireSegmentedBytesPerSecond = 31000.0;
constexpr double kWireBlockBytesPerSecond = 62000.0;
constexpr uint8_t kBoard = 2;

std::string master_eds() {
  return std::string(VELMARIN_SOURCE_DIR) + "/canopen/master_general.eds";
}

/// A started master and one simulated board with a 1 KiB domain at 0x2100.
class Setup {
 public:
  explicit Setup(const std::string& bus)
      : ctrl(bus.c_str(), 10),
        chan(poll, loop.get_executor()),
        timer(poll, loop.get_executor(), CLOCK_MONOTONIC),
        boards(bus) {
    chan.open(ctrl);
    master = std::make_unique<lely::canopen::AsyncMaster>(timer, chan, master_eds(), "", 1);
    auto node = std::make_shared<sim::SlaveNode>(
        kBoard, sim::ObjectTable{sim::ObjectSpec::domain(
                    0x2100, 0, sim::Access::ReadWrite, std::vector<uint8_t>(1024, 0x5A))});
    boards.add(node);
    boards.start();
    master->Reset();
    // Let the boot-ups of the reset communication pass.
    auto until = Clock::now() + 100ms;
    while (Clock::now() < until) loop.run_one_for(10ms);
  }

  ~Setup() {
    boards.stop();
    master.reset();
  }

  /// Runs the loop until the future is ready.
  template <class F>
  bool run_until_ready(F& f) {
    auto deadline = Clock::now() + 2s;
    while (!f.is_ready()) {
      if (Clock::now() > deadline) return false;
      loop.run_one_for(10ms);
    }
    return true;
  }

  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::io::Poll poll{ctx};
  lely::ev::Loop loop{poll.get_poll()};
  lely::io::CanController ctrl;
  lely::io::CanChannel chan;
  lely::io::Timer timer;
  std::unique_ptr<lely::canopen::AsyncMaster> master;
  sim::SimBus boards;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

void BM_ExpeditedUploadRoundTrip(benchmark::State& state) {
  Setup setup("sim_bench_coapp_expedited");
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    auto f = setup.master->AsyncRead<uint32_t>(nullptr, kBoard, 0x1000, 0);
    if (!setup.run_until_ready(f) || f.get().has_error()) {
      state.SkipWithError("upload failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double p50 = percentile(micros, 0.5);
  const double p99 = percentile(micros, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["wire_us"] = kWireExpeditedRoundTripUs;
  state.counters["p50_share_of_wire"] = p50 / kWireExpeditedRoundTripUs;
}
BENCHMARK(BM_ExpeditedUploadRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SegmentedUpload1KiB(benchmark::State& state) {
  Setup setup("sim_bench_coapp_segmented");
  int64_t bytes = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    auto f = setup.master->AsyncRead<std::vector<uint8_t>>(nullptr, kBoard, 0x2100, 0);
    if (!setup.run_until_ready(f) || f.get().has_error() || f.get().value().size() != 1024) {
      state.SkipWithError("upload failed");
      break;
    }
    bytes += 1024;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  state.SetBytesProcessed(bytes);
  state.counters["bytes_per_s"] = rate;
  state.counters["x_wire"] = rate / kWireSegmentedBytesPerSecond;
}
BENCHMARK(BM_SegmentedUpload1KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BlockDownload1KiB(benchmark::State& state) {
  Setup setup("sim_bench_coapp_block");
  const std::vector<uint8_t> data(1024, 0xA5);
  int64_t bytes = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    auto f = setup.master->AsyncBlockWrite(nullptr, kBoard, 0x2100, 0, data, 500ms);
    if (!setup.run_until_ready(f) || f.get().has_error()) {
      state.SkipWithError("download failed");
      break;
    }
    bytes += 1024;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  state.SetBytesProcessed(bytes);
  state.counters["bytes_per_s"] = rate;
  state.counters["x_wire"] = rate / kWireBlockBytesPerSecond;
}
BENCHMARK(BM_BlockDownload1KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
