// Frames per second carried from one CAN channel, over the in-process
// virtual bus and through the event loop, to a read callback; compared with
// the 9,009 frames/s of a fully loaded 1 Mbit/s bus.
#include <benchmark/benchmark.h>

#include <lely/ev/loop.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

constexpr double kFullBusFramesPerSecond = 9009.0;
constexpr int kBatch = 64;

/// A writer channel and a reader channel whose read loop counts frames.
struct FramePath {
  explicit FramePath(const std::string& bus)
      : ctrl(bus.c_str(), 10), writer(poll, loop.get_executor()), reader(poll, loop.get_executor()) {
    writer.open(ctrl);
    reader.open(ctrl);
    submit();
  }

  ~FramePath() {
    reader.close();
    loop.run();
  }

  void submit() {
    reader.submit_read(&msg, nullptr, nullptr, [this](int result, std::error_code) {
      if (result != 1) return;
      received.fetch_add(1, std::memory_order_relaxed);
      submit();
    });
  }

  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::io::Poll poll{ctx};
  lely::ev::Loop loop{poll.get_poll()};
  lely::io::CanController ctrl;
  lely::io::CanChannel writer;
  lely::io::CanChannel reader;
  can_msg msg = CAN_MSG_INIT;
  std::atomic<std::int64_t> received{0};
};

can_msg pdo(std::int64_t n) {
  can_msg msg = CAN_MSG_INIT;
  msg.id = 0x181;
  msg.len = 8;
  for (int i = 0; i < 8; ++i) msg.data[i] = static_cast<std::uint8_t>(n >> (8 * (i % 4)));
  return msg;
}

using Clock = std::chrono::steady_clock;

// Frames per second over the wall time of the measurement, and their ratio to
// a fully loaded bus.
void report(benchmark::State& state, std::int64_t frames, Clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  double rate = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
  state.counters["frames_per_s"] = rate;
  state.counters["x_full_1Mbit_bus"] = rate / kFullBusFramesPerSecond;
}

// One thread writes a batch, then runs the loop until every read callback ran.
void BM_FramesThroughLoopOneThread(benchmark::State& state) {
  FramePath path("sim_bench_one_thread");
  std::int64_t sent = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) path.writer.write(pdo(sent++));
    while (path.received.load(std::memory_order_relaxed) < sent) path.loop.poll();
  }
  report(state, path.received.load(), Clock::now() - start);
}
BENCHMARK(BM_FramesThroughLoopOneThread)->Unit(benchmark::kMicrosecond);

// A writer thread feeds the bus while the loop runs on the benchmark thread,
// as the bridge does with its loop thread.
void BM_FramesThroughLoopWriterThread(benchmark::State& state) {
  FramePath path("sim_bench_writer_thread");
  std::atomic<std::int64_t> target{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::int64_t sent = 0;
    while (!done.load()) {
      std::int64_t goal = target.load();
      if (sent < goal)
        path.writer.write(pdo(sent++));
      else
        std::this_thread::yield();
    }
  });
  std::int64_t expected = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    expected += kBatch;
    target.store(expected);
    while (path.received.load(std::memory_order_relaxed) < expected) path.loop.run_one();
  }
  auto elapsed = Clock::now() - start;
  done.store(true);
  writer.join();
  report(state, path.received.load(), elapsed);
}
BENCHMARK(BM_FramesThroughLoopWriterThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
