// The inter-process side of publishers, subscriptions, services and clients.
// Internal to the client library.
//
// A message type reaches other processes when the interface generator gave it
// CDR type support (velmarin_interfaces::cdr::TypeSupport); any other type
// stays within the process. Each object below owns the DDS endpoints of one
// publisher, subscription, service or client, and does nothing at all when
// its type has no type support or the transport is off (VELMARIN_DDS=0).
// Endpoints never see their own process: the in-process graph delivers there.
#ifndef RCLCPP__DETAIL__REMOTE_TRANSPORT_HPP_
#define RCLCPP__DETAIL__REMOTE_TRANSPORT_HPP_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <velmarin_interfaces/cdr.hpp>

#include "rclcpp/qos.hpp"

namespace rclcpp
{
namespace detail
{

namespace cdr = velmarin_interfaces::cdr;

/// Writes CDR payloads to one DDS topic.
class RemoteWriter
{
public:
  virtual ~RemoteWriter() = default;
  virtual void write(const std::vector<uint8_t> & payload) = 0;
  /// Readers in other processes matched right now.
  virtual size_t matched_readers() const = 0;
  /// The writer's instance handle (a client's identity in request headers).
  virtual uint64_t instance_handle() const = 0;
  /// Whether a reader of that participant is matched (see RemoteReader) and
  /// has been for a moment, so that it takes the next sample.
  virtual bool reaches_participant(uint64_t participant) const = 0;
  /// Whether every matched reader has been matched for that moment.
  virtual bool readers_settled() const = 0;
};

/// Receives CDR payloads of one DDS topic on a DDS thread.
class RemoteReader
{
public:
  /// (payload, size, writer): `writer` identifies the sending writer.
  using Handler = std::function<void (const uint8_t *, size_t, uint64_t)>;
  virtual ~RemoteReader() = default;
  /// Writers in other processes matched right now.
  virtual size_t matched_writers() const = 0;
  /// The participant of a matched writer, 0 when unknown.
  virtual uint64_t participant_of(uint64_t writer) const = 0;
};

/// Null when the transport is off or unavailable; throws std::runtime_error
/// when DDS refuses the endpoint.
std::unique_ptr<RemoteWriter> make_remote_writer(
  const std::string & dds_topic, const char * dds_type, const QoS & qos);
std::unique_ptr<RemoteReader> make_remote_reader(
  const std::string & dds_topic, const char * dds_type, const QoS & qos,
  RemoteReader::Handler handler);

/// ROS 2 names on the wire: "rt" + topic, "rq" + service + "Request",
/// "rr" + service + "Reply".
std::string remote_topic_name(const std::string & topic);
std::string remote_request_topic(const std::string & service);
std::string remote_reply_topic(const std::string & service);

/// Reports (once per place) input from another process that was dropped.
void report_dropped_input(const std::string & where, const std::exception & error);

/// Waits (briefly) until `writer` reaches a reader of `participant`: a reply
/// must not be written before the requester's reply reader takes it.
bool wait_until_reaches(const RemoteWriter & writer, uint64_t participant);
/// Waits (briefly) until every reader matched by `writer` takes what it
/// writes: a server's request reader that has just been matched could
/// otherwise drop a client's first request.
bool wait_until_settled(const RemoteWriter & writer);

template<typename T>
inline constexpr bool has_remote_support_v = cdr::has_type_support_v<T>;

template<typename ServiceT>
inline constexpr bool service_has_remote_support_v =
  cdr::has_type_support_v<typename ServiceT::Request>&&
  cdr::has_type_support_v<typename ServiceT::Response>;

/// Request header of ROS 2 on Cyclone DDS: the client's writer handle and the
/// request's sequence number, ahead of the request's (or reply's) fields.
struct RemoteRequestHeader
{
  uint64_t client = 0;
  int64_t sequence_number = 0;
};

template<typename T>
void serialize_with_header(
  const RemoteRequestHeader & header, const T & body, std::vector<uint8_t> & out)
{
  out.clear();
  cdr::write_encapsulation(out);
  cdr::Writer writer(out);
  writer.write(header.client);
  writer.write(header.sequence_number);
  cdr::TypeSupport<T>::serialize(writer, body);
}

template<typename T>
RemoteRequestHeader deserialize_with_header(const uint8_t * data, size_t size, T & body)
{
  cdr::Reader reader = cdr::open_encapsulation(data, size);
  RemoteRequestHeader header;
  reader.read(header.client);
  reader.read(header.sequence_number);
  cdr::TypeSupport<T>::deserialize(reader, body);
  return header;
}

/// The DDS writer of one publisher.
template<typename MessageT>
class RemotePublisher
{
public:
  RemotePublisher(const std::string & topic, const QoS & qos)
  {
    if constexpr (has_remote_support_v<MessageT>) {
      writer_ = make_remote_writer(
        remote_topic_name(topic), cdr::TypeSupport<MessageT>::dds_type_name, qos);
      // A transient-local writer keeps samples for readers that come later.
      always_write_ = qos.durability() == DurabilityPolicy::TransientLocal;
    }
  }

  /// Serialises and writes when another process may read it. Throws
  /// cdr::EncodeError for a message that breaks its declared bounds.
  void publish(const MessageT & message)
  {
    if constexpr (has_remote_support_v<MessageT>) {
      if (writer_ && (always_write_ || writer_->matched_readers() > 0)) {
        std::vector<uint8_t> payload;
        cdr::serialize_message(message, payload);
        writer_->write(payload);
      }
    } else {
      (void)message;
    }
  }

  size_t matched_subscriptions() const {return writer_ ? writer_->matched_readers() : 0;}

private:
  std::unique_ptr<RemoteWriter> writer_;
  bool always_write_ = false;
};

/// The DDS reader of one subscription; hands each decoded message to
/// `deliver` on a DDS thread.
template<typename MessageT>
class RemoteSubscription
{
public:
  using Deliver = std::function<void (std::shared_ptr<const MessageT>)>;

  RemoteSubscription(const std::string & topic, const QoS & qos, Deliver deliver)
  {
    if constexpr (has_remote_support_v<MessageT>) {
      reader_ = make_remote_reader(
        remote_topic_name(topic), cdr::TypeSupport<MessageT>::dds_type_name, qos,
        [topic, deliver = std::move(deliver)](const uint8_t * data, size_t size, uint64_t) {
          auto message = std::make_shared<MessageT>();
          try {
            cdr::deserialize_message(data, size, *message);
          } catch (const cdr::DecodeError & error) {
            report_dropped_input("message on " + topic, error);
            return;
          }
          deliver(std::move(message));
        });
    } else {
      (void)topic;
      (void)qos;
      (void)deliver;
    }
  }

  size_t matched_publishers() const {return reader_ ? reader_->matched_writers() : 0;}

private:
  std::unique_ptr<RemoteReader> reader_;
};

/// The DDS endpoints of one client: requests out, replies for this client in.
template<typename ServiceT>
class RemoteClient
{
public:
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  /// (sequence number, response), on a DDS thread.
  using Deliver = std::function<void (int64_t, std::shared_ptr<Response>)>;

  RemoteClient(const std::string & service, const QoS & qos, Deliver deliver)
  {
    if constexpr (service_has_remote_support_v<ServiceT>) {
      writer_ = make_remote_writer(
        remote_request_topic(service), cdr::TypeSupport<Request>::dds_type_name, qos);
      if (!writer_) {
        return;
      }
      const uint64_t me = writer_->instance_handle();
      reader_ = make_remote_reader(
        remote_reply_topic(service), cdr::TypeSupport<Response>::dds_type_name, qos,
        [service, me, deliver = std::move(deliver)](const uint8_t * data, size_t size, uint64_t) {
          auto response = std::make_shared<Response>();
          RemoteRequestHeader header;
          try {
            header = deserialize_with_header(data, size, *response);
          } catch (const cdr::DecodeError & error) {
            report_dropped_input("reply of " + service, error);
            return;
          }
          if (header.client == me) {  // replies to other clients share the topic
            deliver(header.sequence_number, std::move(response));
          }
        });
    } else {
      (void)service;
      (void)qos;
      (void)deliver;
    }
  }

  /// Whether this client has DDS endpoints at all.
  bool available() const {return writer_ != nullptr && reader_ != nullptr;}

  /// A server in another process is matched both ways, long enough to take
  /// the next request.
  bool server_ready() const {return server_matched() && writer_->readers_settled();}

  /// Sends the request; false when no remote server could receive it. Right
  /// after a server was matched this waits a moment (see wait_until_settled).
  bool send(int64_t sequence_number, const Request & request)
  {
    if constexpr (service_has_remote_support_v<ServiceT>) {
      if (!server_matched()) {
        return false;
      }
      std::vector<uint8_t> payload;
      serialize_with_header(
        RemoteRequestHeader{writer_->instance_handle(), sequence_number}, request, payload);
      wait_until_settled(*writer_);
      writer_->write(payload);
      return true;
    } else {
      (void)sequence_number;
      (void)request;
      return false;
    }
  }

private:
  bool server_matched() const
  {
    return writer_ && reader_ && writer_->matched_readers() > 0 && reader_->matched_writers() > 0;
  }

  std::unique_ptr<RemoteWriter> writer_;
  std::unique_ptr<RemoteReader> reader_;
};

/// The DDS endpoints of one service: requests from other processes are
/// handed to `deliver` (on a DDS thread) with a local sequence number; the
/// response given to `reply` with that number goes back to the requester.
template<typename ServiceT>
class RemoteService
{
public:
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using Deliver = std::function<void (int64_t, std::shared_ptr<Request>)>;

  RemoteService(const std::string & service, const QoS & qos, Deliver deliver)
  : state_(std::make_shared<State>())
  {
    if constexpr (service_has_remote_support_v<ServiceT>) {
      state_->writer = make_remote_writer(
        remote_reply_topic(service), cdr::TypeSupport<Response>::dds_type_name, qos);
      if (!state_->writer) {
        return;
      }
      std::weak_ptr<State> weak_state = state_;
      reader_ = make_remote_reader(
        remote_request_topic(service), cdr::TypeSupport<Request>::dds_type_name, qos,
        [service, weak_state, deliver = std::move(deliver)](
          const uint8_t * data, size_t size, uint64_t writer) {
          auto state = weak_state.lock();
          if (!state) {
            return;
          }
          auto request = std::make_shared<Request>();
          RemoteRequestHeader header;
          try {
            header = deserialize_with_header(data, size, *request);
          } catch (const cdr::DecodeError & error) {
            report_dropped_input("request to " + service, error);
            return;
          }
          const int64_t local = state->remember(header, writer);
          deliver(local, std::move(request));
        });
      state_->reader.store(reader_.get());
    } else {
      (void)service;
      (void)qos;
      (void)deliver;
    }
  }

  ~RemoteService()
  {
    reader_.reset();  // no request arrives any more
  }

  /// Whether `sequence_number` came from another process (it is then
  /// answered by reply()).
  static bool is_remote(int64_t sequence_number) {return sequence_number < 0;}

  /// Sends the response to the request that `deliver` numbered so.
  void reply(int64_t sequence_number, const Response & response)
  {
    if constexpr (service_has_remote_support_v<ServiceT>) {
      Pending pending;
      if (!state_->take(sequence_number, pending)) {
        return;
      }
      if (pending.participant != 0) {
        wait_until_reaches(*state_->writer, pending.participant);
      }
      std::vector<uint8_t> payload;
      serialize_with_header(pending.header, response, payload);
      state_->writer->write(payload);
    } else {
      (void)sequence_number;
      (void)response;
    }
  }

private:
  struct Pending
  {
    RemoteRequestHeader header;
    uint64_t participant = 0;
  };

  struct State
  {
    // Requests whose callback never answers are forgotten beyond this many.
    static constexpr size_t kMaxPending = 4096;

    std::unique_ptr<RemoteWriter> writer;
    std::atomic<const RemoteReader *> reader{nullptr};
    std::mutex mutex;
    std::map<int64_t, Pending> pending;
    // Remote requests count down from -1 so that they never collide with the
    // sequence numbers of in-process clients.
    int64_t next = -1;

    int64_t remember(const RemoteRequestHeader & header, uint64_t writer)
    {
      const RemoteReader * requests = reader.load();
      const uint64_t participant = requests ? requests->participant_of(writer) : 0;
      std::lock_guard<std::mutex> lock(mutex);
      const int64_t local = next--;
      pending[local] = Pending{header, participant};
      if (pending.size() > kMaxPending) {
        pending.erase(std::prev(pending.end()));  // the oldest: closest to -1
      }
      return local;
    }

    bool take(int64_t local, Pending & out)
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = pending.find(local);
      if (it == pending.end()) {
        return false;
      }
      out = it->second;
      pending.erase(it);
      return true;
    }
  };

  std::shared_ptr<State> state_;
  std::unique_ptr<RemoteReader> reader_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__REMOTE_TRANSPORT_HPP_
