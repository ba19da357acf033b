// Firmware download speed on the in-process virtual bus.
//
// BM_BlockDownload256KiB: a 256 KiB block download by the master to a
// simulated board, against the wire time of the frames it carries at
// 1 Mbit/s (47 + 8 * DLC bits each, without stuffing): 37,450 segments, 295
// acknowledgements and 4 initiate and end frames, about 4.19 s. Goal: the
// software takes at most a tenth of that (share_of_wire <= 0.1, at least
// 626 kB/s).
//
// BM_FirmwareUpdateRun: one whole run of the program download client for a
// 256 KiB image into a simulated tools board (private master set-up, boot,
// download, flash-status and start polls, tear-down). Goal: under 1 s, of
// which about 0.2 s are the procedure's 100 ms polls.
//
// VELMARIN_BENCH_SMOKE shrinks the images for the test suite's smoke run.
#include <lely/coapp/master.hpp>
#include <lely/ev/loop.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>
#include <lely/io2/sys/timer.hpp>
#include <velmarin_can_bridge/config/config_loader.hpp>
#include <velmarin_can_bridge/service/lely_cia3023_ota_client.hpp>
#include <velmarin_sim/sim_board.hpp>
#include <velmarin_sim/sim_bus.hpp>
#include <velmarin_sim/slave_node.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace sim = velmarin_can_bridge::sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kBoard = 2;
constexpr double kBitSeconds = 1e-6;  // 1 Mbit/s

std::size_t image_size() {
  return std::getenv("VELMARIN_BENCH_SMOKE") ? 16 * 1024 : 256 * 1024;
}

/// Wire time of a block download of `bytes` in sub-blocks of 127 segments.
double block_download_wire_seconds(std::size_t bytes) {
  const std::size_t segments = (bytes + 6) / 7;
  const std::size_t acks = (segments + 126) / 127;
  const std::size_t frames = segments + acks + 4;
  return static_cast<double>(frames) * (47 + 8 * 8) * kBitSeconds;
}

std::vector<uint8_t> firmware_image(uint32_t id, std::size_t size) {
  std::vector<uint8_t> image(size, 0x5A);
  const uint32_t magic = 0x4F544149;
  for (int i = 0; i < 4; ++i) {
    image[512 + i] = static_cast<uint8_t>(magic >> (8 * i));
    image[548 + i] = static_cast<uint8_t>(id >> (8 * i));
  }
  return image;
}

void BM_BlockDownload256KiB(benchmark::State& state) {
  const std::string bus = "sim_bench_firmware_block";
  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::io::Poll poll{ctx};
  lely::ev::Loop loop{poll.get_poll()};
  lely::io::CanController ctrl(bus.c_str(), 10);
  lely::io::CanChannel chan(poll, loop.get_executor());
  chan.open(ctrl);
  lely::io::Timer timer(poll, loop.get_executor(), CLOCK_MONOTONIC);
  const std::size_t size = image_size();
  auto object = sim::ObjectSpec::domain(0x1F50, 1, sim::Access::ReadWrite, {});
  object.capacity = size;
  sim::SimBus boards(bus);
  boards.add(std::make_shared<sim::SlaveNode>(kBoard, sim::ObjectTable{object}));
  boards.start();
  auto master = std::make_unique<lely::canopen::AsyncMaster>(
      timer, chan, std::string(VELMARIN_SOURCE_DIR) + "/canopen/master_general.eds", "", 1);
  master->Reset();
  auto until = Clock::now() + 100ms;
  while (Clock::now() < until) loop.run_one_for(10ms);

  const std::vector<uint8_t> data(size, 0xA5);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto f = master->AsyncBlockWrite(nullptr, kBoard, 0x1F50, 1, data, 1000ms);
    while (!f.is_ready()) loop.run_one_for(10ms);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (f.get().has_error()) {
      state.SkipWithError("download failed");
      break;
    }
  }
  const double per_download = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["wire_s"] = block_download_wire_seconds(size);
  state.counters["share_of_wire"] = per_download / block_download_wire_seconds(size);
  state.counters["bytes_per_s"] = static_cast<double>(size) / per_download;
  boards.stop();
  master.reset();
}
BENCHMARK(BM_BlockDownload256KiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FirmwareUpdateRun(benchmark::State& state) {
  const std::string bus = "sim_bench_firmware_run";
  velmarin_can_bridge::ConfigLoader config;
  config.load_od_discovery_file(std::string(VELMARIN_SOURCE_DIR) + "/config/od_discovery.yaml");
  config.load_board_config_file(std::string(VELMARIN_SOURCE_DIR) +
                                "/config/boards/tools_board.yaml");
  sim::BoardSetup setup;
  setup.node_id = 0x12;
  setup.layout = sim::IdentityLayout::from(config);
  sim::SimBoard board(*config.get_board_config_by_name("tools_board"), setup);
  sim::SimBus boards(bus);
  boards.add(board.node());
  boards.start();

  velmarin_can_bridge::LelyCia3023OtaClient client;
  velmarin_can_bridge::Cia3023OtaRequest request;
  request.can_interface = bus;
  request.master_eds_path = std::string(VELMARIN_SOURCE_DIR) + "/config/ota_master.eds";
  request.target_node_id = 0x12;
  request.master_node_id = 126;
  request.configuration_date = 15341;
  request.configuration_time = 43200000;
  request.assignment = 0x65;
  request.timeout_s = 30s;
  uint32_t id = 0x100;
  for (auto _ : state) {
    state.PauseTiming();
    const auto image = firmware_image(++id, image_size());
    request.image = &image;
    request.image_id = id;
    state.ResumeTiming();
    const auto result = client.run(request);
    if (!result.success) {
      state.SkipWithError(result.message.c_str());
      break;
    }
  }
  boards.stop();
}
BENCHMARK(BM_FirmwareUpdateRun)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
