// In-process latency of the rclcpp stand-in: publish -> subscription callback
// on a spinning executor, and a service round trip through a multi-threaded
// executor. Reports p50/p99 in microseconds as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>

namespace
{

using Clock = std::chrono::steady_clock;

// Carries the publish time in steady-clock nanoseconds; the callback subtracts it from its own
// now_ns, which is meaningful only because both ends run in one process on the same clock.
struct Stamp
{
  int64_t sent_ns = 0;
};

// A service type for create_service and create_client; the server copies the request's value into
// the response.
struct Echo
{
  struct Request
  {
    int64_t value = 0;
  };
  struct Response
  {
    int64_t value = 0;
  };
};

int64_t now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
    Clock::now().time_since_epoch()).count();
}

// Sorts the samples in place and reads them at the truncated rank q*(n-1): with 100 samples p99 is
// index 98 (0.99*99 = 98.01). With no samples, neither counter is set.
void report_percentiles(benchmark::State & state, std::vector<double> & samples_us)
{
  if (samples_us.empty()) {
    return;
  }
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) {
      const size_t index = static_cast<size_t>(q * static_cast<double>(samples_us.size() - 1));
      return samples_us[index];
    };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Initialises the client library for the duration of a benchmark.
class RosSession
{
public:
  // Sets up the client library without installing signal handlers. Each benchmark declares its
  // session first, so the session is destroyed last, after its nodes and executor.
  RosSession()
  {
    const char * argv[] = {"rclcpp_bench"};
    rclcpp::init(1, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  }
  ~RosSession() {rclcpp::shutdown();}
};

void BM_PublishToCallback(benchmark::State & state)
{
  RosSession session;
  auto node = std::make_shared<rclcpp::Node>("bench_pubsub");
  std::mutex mutex;
  std::condition_variable received_cv;
  // Guarded by the mutex; it lets the timed loop tell when the callback has handled the message
  // just published.
  int64_t received = 0;
  std::vector<double> samples_us;
  auto sub = node->create_subscription<Stamp>(
    "bench_latency", rclcpp::QoS(100), [&](const Stamp & msg) {
      const double latency_us = static_cast<double>(now_ns() - msg.sent_ns) / 1000.0;
      std::lock_guard<std::mutex> lock(mutex);
      samples_us.push_back(latency_us);
      ++received;
      received_cv.notify_one();
    });
  auto pub = node->create_publisher<Stamp>("bench_latency", rclcpp::QoS(100));
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  // Spins on its own thread so that the timed loop can block on the condition variable while
  // callbacks run.
  std::thread spinner([&] {executor.spin();});

  int64_t sent = 0;
  for (auto _ : state) {
    Stamp msg;
    msg.sent_ns = now_ns();
    pub->publish(msg);
    ++sent;
    std::unique_lock<std::mutex> lock(mutex);
    // Waits until this message's callback has run, so only one message is in flight and each
    // sample covers one full publish-to-callback path.
    received_cv.wait(lock, [&] {return received == sent;});
  }
  // Cancels and joins the spinner before samples_us is read; the callback can no longer append, so
  // no lock is needed.
  executor.cancel();
  spinner.join();
  report_percentiles(state, samples_us);
}
BENCHMARK(BM_PublishToCallback)->UseRealTime();

void BM_ServiceRoundTripMultiThreaded(benchmark::State & state)
{
  RosSession session;
  auto server = std::make_shared<rclcpp::Node>("bench_server");
  // A reentrant group allows the four-thread executor to run server callbacks in parallel.
  auto group = server->create_callback_group(rclcpp::CallbackGroupType::Reentrant);
  auto service = server->create_service<Echo>(
    "bench_echo",
    [](const std::shared_ptr<Echo::Request> req, std::shared_ptr<Echo::Response> res) {
      res->value = req->value;
    },
    rmw_qos_profile_services_default, group);
  auto client_node = std::make_shared<rclcpp::Node>("bench_client");
  auto client = client_node->create_client<Echo>("bench_echo");
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4);
  executor.add_node(server);
  executor.add_node(client_node);
  std::thread spinner([&] {executor.spin();});

  std::vector<double> samples_us;
  auto request = std::make_shared<Echo::Request>();
  for (auto _ : state) {
    const auto start = Clock::now();
    // Reuses one request object and changes its value on every call.
    request->value++;
    auto result = client->async_send_request(request);
    // On a five-second timeout the run ends with an error; samples taken up to then are still
    // reported.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      state.SkipWithError("service did not answer");
      break;
    }
    benchmark::DoNotOptimize(result.get());
    samples_us.push_back(
      std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  executor.cancel();
  spinner.join();
  report_percentiles(state, samples_us);
}
BENCHMARK(BM_ServiceRoundTripMultiThreaded)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
