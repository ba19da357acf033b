// Inter-process transport of the rclcpp stand-in over Cyclone DDS, following
// ROS 2's conventions on the wire (as rmw_cyclonedds_cpp puts them there):
//   topics               "rt" + name
//   service requests     "rq" + name + "Request", replies "rr" + name + "Reply"
//   type names           "pkg::msg::dds_::Type_", "pkg::srv::dds_::Type_Request_"
//   payloads             plain CDR with its encapsulation header; service
//                        payloads start with the request header
//                        { uint64 client writer handle, int64 sequence number }.
//
// Samples are carried as opaque CDR bytes through a sertype/serdata of our
// own, so nothing here knows the message layouts: the generated type support
// (velmarin_interfaces/cdr.hpp) encodes and decodes them.
//
// One DDS participant serves the whole process. Every endpoint ignores the
// endpoints of its own participant: within the process the stand-in delivers
// directly, and DDS only carries what crosses process boundaries.
//
// Internal to the stand-in; not installed.
#pragma once

#include <dds/dds.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rclcpp::detail::dds
{

// The part of a ROS 2 QoS profile that maps onto DDS.
struct QosSettings
{
  bool reliable = true;
  bool transient_local = false;
  bool keep_all = false;
  std::size_t depth = 10;
};

// The process's DDS participant. Created on first use, deleted when the last
// endpoint that uses it is gone.
class Participant
{
public:
  // The participant of this process, or null when the transport is switched
  // off (VELMARIN_DDS=0) or DDS could not be started (the reason is written
  // to stderr once).
  static std::shared_ptr<Participant> get();

  ~Participant();
  Participant(const Participant &) = delete;
  Participant & operator=(const Participant &) = delete;

  dds_entity_t handle() const {return participant_;}
  dds_domainid_t domain_id() const {return domain_id_;}

  // Loopback-only configuration used unless CYCLONEDDS_URI says otherwise.
  static std::string default_config();

private:
  Participant(dds_entity_t domain, dds_entity_t participant, dds_domainid_t domain_id);

  dds_entity_t domain_;       // 0 when CYCLONEDDS_URI configures the domain
  dds_entity_t participant_;
  dds_domainid_t domain_id_;
};

// Reads ROS_DOMAIN_ID (0 when unset); throws std::invalid_argument on a value
// that is not a domain id.
dds_domainid_t domain_id_from_environment();

// Whether VELMARIN_DDS leaves the transport on (anything but 0/off/false).
bool transport_enabled();

// With the transport on, checks what rcl and the DDS layer check when ROS
// starts: ROS_DOMAIN_ID and the DDS configuration. Throws
// std::invalid_argument with the reason.
void check_environment();

// A DDS topic of opaque CDR samples.
class Topic
{
public:
  Topic(std::shared_ptr<Participant> participant, const std::string & dds_topic_name,
    const std::string & dds_type_name);
  ~Topic();
  Topic(const Topic &) = delete;
  Topic & operator=(const Topic &) = delete;

  dds_entity_t handle() const {return topic_;}
  const std::shared_ptr<Participant> & participant() const {return participant_;}

private:
  std::shared_ptr<Participant> participant_;
  dds_entity_t topic_;
};

// Writes full CDR payloads (encapsulation header included).
class TopicWriter
{
public:
  TopicWriter(std::shared_ptr<Participant> participant, const std::string & dds_topic_name,
    const std::string & dds_type_name, const QosSettings & qos);
  ~TopicWriter();
  TopicWriter(const TopicWriter &) = delete;
  TopicWriter & operator=(const TopicWriter &) = delete;

  // Throws std::runtime_error when DDS refuses the sample.
  void write(const std::uint8_t * data, std::size_t size);
  void write(const std::vector<std::uint8_t> & payload) {write(payload.data(), payload.size());}

  // Readers in other processes matched right now.
  std::size_t matched_readers() const;
  // Whether a reader of that participant (an instance handle as
  // TopicReader::participant_of reports it) is matched, and has been for a
  // moment, so that it takes the next sample.
  bool reaches_participant(std::uint64_t participant) const;
  // Whether every matched reader has been matched for that moment: a reader
  // matched just now may not have had a heartbeat from this writer yet, and
  // would then take the next sample for history and, being volatile, drop it.
  bool readers_settled() const;
  // The writer's instance handle: what ROS 2 on Cyclone puts in the request
  // header as the client's identity.
  std::uint64_t instance_handle() const {return instance_handle_;}
  // Readers the writer keeps an entry for (their match time and
  // participant): those matched now, give or take one that is coming or
  // going.
  std::size_t tracked_readers() const;

private:
  Topic topic_;
  dds_entity_t writer_;
  std::uint64_t instance_handle_ = 0;
  struct MatchedReader
  {
    std::uint64_t participant = 0;  // 0 until looked up
    std::chrono::steady_clock::time_point first_seen;
  };
  static void on_publication_matched(
    dds_entity_t writer, dds_publication_matched_status_t status, void * self);
  std::vector<dds_instance_handle_t> matched_handles() const;
  MatchedReader & entry(std::uint64_t handle) const;
  void forget_unmatched(const std::vector<dds_instance_handle_t> & handles) const;

  // Each reader matched now; an entry goes when its reader is unmatched.
  mutable std::mutex readers_mutex_;
  mutable std::map<std::uint64_t, MatchedReader> readers_;
};

// Delivers every sample of a topic, from other processes only, to a callback
// that runs on a DDS thread and must not block.
class TopicReader
{
public:
  // `writer` identifies the sending writer (see participant_of).
  using Callback =
    std::function<void (const std::uint8_t * data, std::size_t size, std::uint64_t writer)>;

  TopicReader(std::shared_ptr<Participant> participant, const std::string & dds_topic_name,
    const std::string & dds_type_name, const QosSettings & qos, Callback callback);
  // Waits for a callback in progress to return.
  ~TopicReader();
  TopicReader(const TopicReader &) = delete;
  TopicReader & operator=(const TopicReader &) = delete;

  // Writers in other processes matched right now.
  std::size_t matched_writers() const;
  // Instance handle of the participant of a matched writer; 0 when unknown.
  std::uint64_t participant_of(std::uint64_t writer) const;

private:
  static void on_data_available(dds_entity_t reader, void * self);

  Topic topic_;
  Callback callback_;
  dds_entity_t reader_ = 0;
};

// ROS 2 names on the wire.
std::string message_topic_name(const std::string & topic);
std::string request_topic_name(const std::string & service);
std::string reply_topic_name(const std::string & service);

// Size of the request header that precedes every service payload's fields.
inline constexpr std::size_t kRequestHeaderSize = 16;

}  // namespace rclcpp::detail::dds
