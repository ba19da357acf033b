// RemoteWriter and RemoteReader over Cyclone DDS.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "dds_transport.hpp"
#include "rclcpp/detail/remote_transport.hpp"

namespace rclcpp
{
namespace detail
{
namespace
{

// How long a reply waits for the requester's reply reader to be matched (as
// rmw_cyclonedds does; the wait runs on an executor thread).
constexpr std::chrono::milliseconds kReplyMatchTimeout{100};
// How long a request waits for freshly matched server readers to settle.
constexpr std::chrono::milliseconds kSettleTimeout{100};

// Only reliability, durability, history kind and depth carry over. Any reliability other than
// BestEffort becomes reliable. Depth passes through unchanged, so a keep-last depth of 0 reaches
// the DDS Qos wrapper, which raises it to 1.
dds::QosSettings to_dds(const QoS & qos)
{
  dds::QosSettings settings;
  // The system default is reliable for writers and readers alike, as
  // rmw_cyclonedds maps it (and as within the process).
  settings.reliable = qos.reliability() != ReliabilityPolicy::BestEffort;
  settings.transient_local = qos.durability() == DurabilityPolicy::TransientLocal;
  settings.keep_all = qos.history() == HistoryPolicy::KeepAll;
  settings.depth = qos.depth();
  return settings;
}

// Forwards every RemoteWriter call unchanged to a TopicWriter, which owns the DDS topic and writer
// and holds a share of the process participant for as long as this object lives.
class DdsWriter : public RemoteWriter
{
public:
  DdsWriter(std::shared_ptr<dds::Participant> participant, const std::string & topic,
    const char * type, const QoS & qos)
  : writer_(std::move(participant), topic, type, to_dds(qos)) {}

  void write(const std::vector<uint8_t> & payload) override {writer_.write(payload);}
  size_t matched_readers() const override {return writer_.matched_readers();}
  uint64_t instance_handle() const override {return writer_.instance_handle();}
  bool reaches_participant(uint64_t participant) const override
  {
    return writer_.reaches_participant(participant);
  }
  bool readers_settled() const override {return writer_.readers_settled();}

private:
  dds::TopicWriter writer_;
};

// Forwards to a TopicReader; the handler becomes its callback and so runs on a DDS listener
// thread.
class DdsReader : public RemoteReader
{
public:
  DdsReader(std::shared_ptr<dds::Participant> participant, const std::string & topic,
    const char * type, const QoS & qos, Handler handler)
  : reader_(std::move(participant), topic, type, to_dds(qos), std::move(handler)) {}

  size_t matched_writers() const override {return reader_.matched_writers();}
  uint64_t participant_of(uint64_t writer) const override {return reader_.participant_of(writer);}

private:
  dds::TopicReader reader_;
};

}  // namespace

// Returns null when Participant::get does: transport switched off, bad ROS_DOMAIN_ID, or DDS
// failing to start. Building the writer can still throw std::runtime_error if DDS refuses the
// topic or the writer.
std::unique_ptr<RemoteWriter> make_remote_writer(
  const std::string & dds_topic, const char * dds_type, const QoS & qos)
{
  auto participant = dds::Participant::get();
  if (!participant) {
    return nullptr;
  }
  return std::make_unique<DdsWriter>(std::move(participant), dds_topic, dds_type, qos);
}

// Same null cases as make_remote_writer. The handler is handed on as the TopicReader callback.
std::unique_ptr<RemoteReader> make_remote_reader(
  const std::string & dds_topic, const char * dds_type, const QoS & qos,
  RemoteReader::Handler handler)
{
  auto participant = dds::Participant::get();
  if (!participant) {
    return nullptr;
  }
  return std::make_unique<DdsReader>(
    std::move(participant), dds_topic, dds_type, qos, std::move(handler));
}

std::string remote_topic_name(const std::string & topic)
{
  return dds::message_topic_name(topic);
}

std::string remote_request_topic(const std::string & service)
{
  return dds::request_topic_name(service);
}

std::string remote_reply_topic(const std::string & service)
{
  return dds::reply_topic_name(service);
}

// Prints at most one line per distinct `where` for the life of the process. The static mutex lets
// several DDS listener threads call it at once.
void report_dropped_input(const std::string & where, const std::exception & error)
{
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lock(mutex);
  if (reported.insert(where).second) {
    std::fprintf(stderr, "[rclcpp] dropped a malformed %s from another process: %s\n",
      where.c_str(), error.what());
  }
}

namespace
{

// The condition is checked before any sleep, so one that already holds returns true at once.
// Otherwise it is rechecked every 200 µs, and the call gives up at the first check past the
// deadline: roughly 500 polls for 100 ms.
template<typename Condition>
bool poll_until(Condition condition, std::chrono::milliseconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

// Blocks the calling thread for about kReplyMatchTimeout at most. It is true once a reader of that
// participant has been matched for kReaderSettleTime.
bool wait_until_reaches(const RemoteWriter & writer, uint64_t participant)
{
  return poll_until([&] {return writer.reaches_participant(participant);}, kReplyMatchTimeout);
}

// Same polling, bounded by kSettleTimeout; a writer with no matched readers is settled at once.
bool wait_until_settled(const RemoteWriter & writer)
{
  return poll_until([&] {return writer.readers_settled();}, kSettleTimeout);
}

}  // namespace detail
}  // namespace rclcpp
