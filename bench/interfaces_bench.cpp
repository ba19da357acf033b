// Cost of the CDR encoding of interface types, and of the client library's
// transport: in-process delivery, and publish->callback latency, service
// round trip and 1 KiB throughput between two processes over DDS.
//
// The inter-process benchmarks start a peer: this program run with --peer,
// which echoes pings, serves BoardOperate and acknowledges data until its
// stdin closes. Both use a DDS domain of their own.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/header.hpp>
#include <std_msgs/msg/int32.hpp>
#include <velmarin_protocol/msg/board_report.hpp>
#include <velmarin_protocol/srv/board_operate.hpp>

// posix_spawn hands the peer this process's environment, so the ROS_DOMAIN_ID and VELMARIN_DDS
// values that main sets reach the child and both processes join the same domain.
extern char ** environ;

namespace
{

namespace cdr = velmarin_interfaces::cdr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Header = std_msgs::msg::Header;
using Int32 = std_msgs::msg::Int32;
using Report = velmarin_protocol::msg::BoardReport;
using Operate = velmarin_protocol::srv::BoardOperate;

// --- CDR encoding -----------------------------------------------------------

Report make_report(size_t value_size = 0)
{
  // Builds a report with eight key/value fields, keys di_ch0 to di_ch7 and values "0" to "7000".
  // The last value is padded with 'x' up to value_size characters.
  Report report;
  report.header.stamp.sec = 1700000000;
  report.board_name = "power_board";
  report.device_name = "digital_in";
  report.device_type = "digital_input";
  for (int i = 0; i < 8; ++i) {
    diagnostic_msgs::msg::KeyValue field;
    field.key = "di_ch" + std::to_string(i);
    field.value = std::to_string(i * 1000);
    report.fields.push_back(field);
  }
  // std::max never shortens the last value, so the default value_size of 0 leaves "7000" as it is.
  report.fields.back().value.resize(std::max<size_t>(report.fields.back().value.size(), value_size), 'x');
  return report;
}

// A report of 1 KiB once encoded.
Report make_kib_report()
{
  // The base report is encoded once to find how many bytes are missing. The last value then grows
  // by that amount. For example, a 300-byte base with "7000" gives a value of 4 + 724 = 728
  // characters, aiming at 1024 encoded bytes.
  Report report = make_report();
  const size_t size = cdr::serialize_message(report).size();
  return make_report(report.fields.back().value.size() + (1024 - size));
}

Operate::Request make_kib_request()
{
  Operate::Request request;
  request.device_name = "firmware";
  request.operation = "write";
  // The payload is 1024 bytes, so the encoded request is somewhat over 1 KiB once the two strings
  // are added.
  request.payload.assign(1024, 0x5a);
  return request;
}

template<typename T>
void serialize(benchmark::State & state, const T & message)
{
  // The output vector lives outside the loop and is passed to every call. Its size after the last
  // iteration is the encoded size of the message, which is the same in every iteration.
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) {
    cdr::serialize_message(message, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template<typename T>
void deserialize(benchmark::State & state, const T & message)
{
  // The message is encoded once before timing, so only decoding is measured. Every iteration
  // decodes into the same object.
  const std::vector<std::uint8_t> bytes = cdr::serialize_message(message);
  T decoded;
  for (auto _ : state) {
    cdr::deserialize_message(bytes, decoded);
    benchmark::DoNotOptimize(&decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_SerializeBoardReport(benchmark::State & state) {serialize(state, make_report());}
void BM_DeserializeBoardReport(benchmark::State & state) {deserialize(state, make_report());}
void BM_SerializeKibRequest(benchmark::State & state) {serialize(state, make_kib_request());}
void BM_DeserializeKibRequest(benchmark::State & state) {deserialize(state, make_kib_request());}

BENCHMARK(BM_SerializeBoardReport);
BENCHMARK(BM_DeserializeBoardReport);
BENCHMARK(BM_SerializeKibRequest);
BENCHMARK(BM_DeserializeKibRequest);

// --- helpers ----------------------------------------------------------------

int64_t now_ns()
{
  // The peer subtracts a stamp taken with this function from its own reading. That only makes
  // sense while both processes read the same monotonic clock on one host.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
    Clock::now().time_since_epoch()).count();
}

void stamp(Header & header, int64_t ns)
{
  // For example, 3,500,000,123 ns becomes sec 3 and nanosec 500,000,123. stamp_ns reverses the
  // split.
  header.stamp.sec = static_cast<int32_t>(ns / 1000000000);
  header.stamp.nanosec = static_cast<uint32_t>(ns % 1000000000);
}

int64_t stamp_ns(const Header & header)
{
  // sec is widened to 64 bits before the multiply, so the product cannot overflow 32 bits.
  return static_cast<int64_t>(header.stamp.sec) * 1000000000 + header.stamp.nanosec;
}

// Adds p50 and p99 of the samples (ns) as counters in microseconds.
void report_percentiles(benchmark::State & state, std::vector<int64_t> samples)
{
  // A benchmark skipped before its first iteration has no samples and adds no counters.
  if (samples.empty()) {
    return;
  }
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
      // The index is q·(n−1), truncated. With 100 samples, p50 takes index 49 and p99 takes 98
      // (from 98.01). Dividing by 1000 turns ns into µs.
      return static_cast<double>(samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]) / 1000.0;
    };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

std::string topic(const std::string & name)
{
  // Topic names carry this process's pid, so concurrent runs do not cross. peer_topic uses the
  // parent's pid, so the spawned child builds exactly the same names.
  return "/bench" + std::to_string(::getpid()) + "/" + name;
}

std::string peer_topic(const std::string & name)
{
  return "/bench" + std::to_string(::getppid()) + "/" + name;
}

// The client library with one node and an executor.
struct Ros
{
  rclcpp::Node::SharedPtr node;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor;

  explicit Ros(const std::string & name)
  {
    // The single-threaded executor runs callbacks on whichever thread calls spin_until. That is
    // why the benchmarks can read plain variables written in callbacks right after spinning.
    node = std::make_shared<rclcpp::Node>(name);
    executor = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor->add_node(node);
  }

  template<typename Condition>
  bool spin_until(Condition condition, std::chrono::milliseconds timeout = 5s)
  {
    // The condition is checked before any spinning, so a condition that already holds returns true
    // at once. Otherwise the executor spins in 1 ms slices until the condition holds, or returns
    // false once the deadline passes.
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
      if (Clock::now() > deadline) {
        return false;
      }
      executor->spin_once(1ms);
    }
    return true;
  }
};

// --- in-process delivery ----------------------------------------------------

// Publish -> callback within one process; with the DDS transport on or off,
// which must not matter here.
void in_process_latency(benchmark::State & state, bool transport)
{
  const char * previous = std::getenv("VELMARIN_DDS");
  // The value is copied because a later setenv may invalidate the pointer returned by getenv.
  const std::string saved = previous ? previous : "";
  ::setenv("VELMARIN_DDS", transport ? "1" : "0", 1);
  {
    // The inner scope destroys the node and its entities before VELMARIN_DDS is restored or
    // removed.
    Ros ros("in_process_bench");
    std::atomic<int64_t> received{0};
    int64_t latency = 0;
    auto subscription = ros.node->create_subscription<Header>(
      topic("local"), rclcpp::QoS(10).reliable(), [&](const Header::ConstSharedPtr message) {
        latency = now_ns() - stamp_ns(*message);
        ++received;
      });
    auto publisher = ros.node->create_publisher<Header>(topic("local"), rclcpp::QoS(10).reliable());
    std::vector<int64_t> samples;
    Header message;
    for (auto _ : state) {
      // The target is taken before publishing, so only the callback for this message can satisfy
      // the wait.
      const int64_t expected = received + 1;
      stamp(message, now_ns());
      publisher->publish(message);
      ros.spin_until([&] {return received >= expected;});
      samples.push_back(latency);
    }
    report_percentiles(state, samples);
  }
  if (previous) {
    ::setenv("VELMARIN_DDS", saved.c_str(), 1);
  } else {
    ::unsetenv("VELMARIN_DDS");
  }
}

void BM_InProcessLatency(benchmark::State & state) {in_process_latency(state, false);}
void BM_InProcessLatencyWithTransport(benchmark::State & state) {in_process_latency(state, true);}
BENCHMARK(BM_InProcessLatency)->UseRealTime();
BENCHMARK(BM_InProcessLatencyWithTransport)->UseRealTime();

// --- between processes ------------------------------------------------------

class Peer
{
public:
  Peer()
  {
    int fds[2];
    // dup2 onto stdin produces a descriptor without close-on-exec, so in the child only stdin
    // survives the exec. The write end is also closed explicitly in the child.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      // If the pipe fails, pid_ stays -1 and running() reports false.
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // /proc/self/exe makes the child run this same binary, which then takes the --peer branch in
    // main.
    char exe[] = "/proc/self/exe";
    char flag[] = "--peer";
    char * argv[] = {exe, flag, nullptr};
    if (::posix_spawn(&pid_, exe, &actions, nullptr, argv, environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    stdin_ = fds[1];
  }

  ~Peer()
  {
    ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      // After closing the pipe, the destructor polls every 5 ms for the peer to exit. After 5 s it
      // kills the peer and reaps it.
      const auto deadline = Clock::now() + 5s;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
  }

  bool running() const {return pid_ > 0;}

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// One peer, spawned in main before any benchmark runs, serves all three inter-process benchmarks.
std::unique_ptr<Peer> g_peer;

void BM_InterProcessPublishToCallback(benchmark::State & state)
{
  Ros ros("latency_bench");
  std::atomic<int64_t> received{0};
  int64_t one_way = 0;
  auto pong = ros.node->create_subscription<Header>(
    topic("pong"), rclcpp::QoS(10).reliable(), [&](const Header::ConstSharedPtr message) {
      // The sample is the one-way delay the peer measured (publish to the peer's callback), sent
      // back as decimal text in frame_id. It is not a round trip.
      one_way = std::stoll(message->frame_id);  // measured by the peer's callback
      ++received;
    });
  auto ping = ros.node->create_publisher<Header>(topic("ping"), rclcpp::QoS(10).reliable());
  // Before timing starts, the benchmark waits for discovery in both directions, so the first pings
  // are not lost.
  if (!ros.spin_until([&] {return ping->get_subscription_count() > 0 && pong->get_publisher_count() > 0;})) {
    state.SkipWithError("no peer");
    return;
  }
  std::vector<int64_t> samples;
  Header message;
  for (auto _ : state) {
    const int64_t expected = received + 1;
    stamp(message, now_ns());
    ping->publish(message);
    if (!ros.spin_until([&] {return received >= expected;}, 2s)) {
      state.SkipWithError("ping lost");
      return;
    }
    samples.push_back(one_way);
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_InterProcessPublishToCallback)->UseRealTime();

void BM_InterProcessServiceRoundTrip(benchmark::State & state)
{
  Ros ros("service_bench");
  // The peer registers the service under peer_topic("operate"), which resolves to this same name.
  auto client = ros.node->create_client<Operate>(topic("operate"));
  if (!client->wait_for_service(5s)) {
    state.SkipWithError("no peer");
    return;
  }
  auto request = std::make_shared<Operate::Request>();
  request->device_name = "motor";
  request->operation = "enable";
  request->payload = {1, 2, 3, 4};
  std::vector<int64_t> samples;
  for (auto _ : state) {
    // Each sample covers the full round trip, including the executor spinning that delivers the
    // reply.
    const int64_t start = now_ns();
    auto future = client->async_send_request(request);
    if (ros.executor->spin_until_future_complete(future.future, 2s) !=
      rclcpp::FutureReturnCode::SUCCESS)
    {
      state.SkipWithError("reply lost");
      return;
    }
    samples.push_back(now_ns() - start);
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_InterProcessServiceRoundTrip)->UseRealTime();

// 1 KiB reports to the peer with up to 64 unacknowledged at a time.
void BM_InterProcessKibThroughput(benchmark::State & state)
{
  constexpr int64_t kWindow = 64;
  Ros ros("throughput_bench");
  std::atomic<int64_t> acknowledged{0};
  auto acks = ros.node->create_subscription<Int32>(
    topic("ack"), rclcpp::QoS(100).reliable(), [&](const Int32::ConstSharedPtr message) {
      // The peer echoes each report's sequence number, and reliable in-order delivery makes the
      // latest acknowledgement the count of reports received.
      acknowledged = message->data;
    });
  // KeepAll keeps every unacknowledged report queued instead of dropping the oldest.
  auto data = ros.node->create_publisher<Report>(topic("data"), rclcpp::QoS(rclcpp::KeepAll()).reliable());
  if (!ros.spin_until([&] {return data->get_subscription_count() > 0 && acks->get_publisher_count() > 0;})) {
    state.SkipWithError("no peer");
    return;
  }
  Report report = make_kib_report();
  // Only stamp.sec changes between sends, so the encoded size is the same for every report.
  const size_t size = cdr::serialize_message(report).size();
  int32_t sent = 0;
  for (auto _ : state) {
    // Sending waits while 64 reports are unacknowledged.
    ros.spin_until([&] {return sent - acknowledged < kWindow;}, 2s);
    // stamp.sec doubles as a sequence number starting at 1.
    report.header.stamp.sec = ++sent;
    data->publish(report);
    // spin_some handles any pending acknowledgements without blocking.
    ros.executor->spin_some();
  }
  // After the loop, the benchmark waits up to 5 s for the backlog to drain, so the counted items
  // reached the peer.
  ros.spin_until([&] {return acknowledged >= sent;}, 5s);
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(static_cast<int64_t>(sent) * static_cast<int64_t>(size));
}
BENCHMARK(BM_InterProcessKibThroughput)->UseRealTime();

// --- the peer ---------------------------------------------------------------

int run_peer()
{
  // The peer ignores its real arguments. It takes its domain and transport settings from the
  // inherited environment.
  const char * argv[] = {"interfaces_bench_peer"};
  rclcpp::init(1, argv);
  {
    Ros ros("bench_peer");
    auto pong = ros.node->create_publisher<Header>(peer_topic("pong"), rclcpp::QoS(10).reliable());
    auto ping = ros.node->create_subscription<Header>(
      peer_topic("ping"), rclcpp::QoS(10).reliable(), [&](const Header::ConstSharedPtr message) {
        Header echo = *message;
        // The copy keeps the original stamp, and frame_id is replaced by the one-way delay in ns.
        echo.frame_id = std::to_string(now_ns() - stamp_ns(*message));
        pong->publish(echo);
      });
    auto operate = ros.node->create_service<Operate>(
      peer_topic("operate"),
      [](const Operate::Request::SharedPtr request, Operate::Response::SharedPtr response) {
        response->success = true;
        // The request payload is echoed back as the response data.
        response->data = request->payload;
        response->message = "ok";
      });
    auto ack = ros.node->create_publisher<Int32>(peer_topic("ack"), rclcpp::QoS(100).reliable());
    auto data = ros.node->create_subscription<Report>(
      peer_topic("data"), rclcpp::QoS(rclcpp::KeepAll()).reliable(), [&](const Report::ConstSharedPtr message) {
        Int32 count;
        count.data = message->header.stamp.sec;
        ack->publish(count);
      });
    // The stopper thread reads stdin until end-of-file or an error, which happens when the parent
    // closes the pipe or exits. It then shuts ROS down, which ends spin().
    std::thread stopper([&] {
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        rclcpp::shutdown();  // unlike cancel, also ends a spin not begun yet
      });
    ros.executor->spin();
    stopper.join();
  }
  rclcpp::shutdown();
  return 0;
}

}  // namespace

int main(int argc, char ** argv)
{
  // A DDS domain of this run's own, shared with its peer.
  if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) {
    // The peer returns before the setenv calls, so it keeps the domain it inherited from its
    // parent.
    return run_peer();
  }
  // For example, pid 12345 gives 12345 % 200 = 145, so the domain is 146. The domain always falls
  // between 1 and 200.
  const std::string domain = std::to_string(1 + ::getpid() % 200);
  ::setenv("ROS_DOMAIN_ID", domain.c_str(), 1);
  ::setenv("VELMARIN_DDS", "1", 1);
  const char * ros_argv[] = {"interfaces_bench"};
  rclcpp::init(1, ros_argv);
  // The peer is spawned after ROS is initialised, so it inherits the domain and VELMARIN_DDS
  // settings, and before the benchmarks start.
  g_peer = std::make_unique<Peer>();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Resetting the peer closes its pipe and waits for it to exit before this process shuts ROS
  // down.
  g_peer.reset();
  rclcpp::shutdown();
  return 0;
}
