// The process-wide graph of topic and service endpoints, and in-process
// delivery between them. Internal to the client library.
//
// Endpoints are type-erased: a message travels as std::shared_ptr<const void>
// and a topic only connects endpoints of the same C++ type. A second transport
// (e.g. one between processes) attaches here as just another endpoint: a
// SubscriberEndpoint that forwards what local publishers send, and a
// PublisherEndpoint through which it injects what it receives; services alike.
// The public API does not change.
#ifndef RCLCPP__DETAIL__GRAPH_HPP_
#define RCLCPP__DETAIL__GRAPH_HPP_

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "rclcpp/message_info.hpp"
#include "rclcpp/qos.hpp"
#include "rmw/types.h"

namespace rclcpp
{
namespace detail
{

/// True when a subscription of qos `sub` receives from a publisher of qos `pub`.
bool qos_compatible(const QoS & pub, const QoS & sub);

/// Queue length a history policy allows (0: unbounded).
size_t history_limit(const QoS & qos);

class TopicEndpoint
{
public:
  TopicEndpoint(std::string topic, std::type_index type, const QoS & qos)
  : topic_(std::move(topic)), type_(type), qos_(qos) {}
  virtual ~TopicEndpoint() = default;

  const std::string & topic() const {return topic_;}
  std::type_index type() const {return type_;}
  const QoS & qos() const {return qos_;}

private:
  const std::string topic_;
  const std::type_index type_;
  const QoS qos_;
};

class SubscriberEndpoint : public TopicEndpoint
{
public:
  using TopicEndpoint::TopicEndpoint;
  /// Queues a message; called from the publishing thread.
  virtual void deliver(const std::shared_ptr<const void> & message, const MessageInfo & info) = 0;
};

class PublisherEndpoint : public TopicEndpoint
{
public:
  PublisherEndpoint(std::string topic, std::type_index type, const QoS & qos);

  /// Keeps the message for late joiners when transient local.
  void remember(const std::shared_ptr<const void> & message);
  std::vector<std::shared_ptr<const void>> remembered() const;
  uint64_t next_sequence_number() {return ++sequence_number_;}
  const rmw_gid_t & gid() const {return gid_;}

private:
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const void>> history_;
  uint64_t sequence_number_ = 0;
  rmw_gid_t gid_;
};

class ClientEndpoint
{
public:
  virtual ~ClientEndpoint() = default;
  /// Queues the response to the request with this sequence number.
  virtual void deliver_response(int64_t sequence_number, std::shared_ptr<void> response) = 0;
};

/// The writer guid an in-process client puts in its requests' headers. A
/// request from another process carries the zero guid.
using ClientGuid = std::array<int8_t, RMW_GID_STORAGE_SIZE>;

class ServiceEndpoint
{
public:
  ServiceEndpoint(std::string name, std::type_index type)
  : name_(std::move(name)), type_(type) {}
  virtual ~ServiceEndpoint() = default;

  const std::string & name() const {return name_;}
  std::type_index type() const {return type_;}

  /// Queues a request; its response goes to the client the header's guid
  /// names (Graph::find_client), whenever the service sends it.
  virtual void deliver_request(std::shared_ptr<void> request, const rmw_request_id_t & header) = 0;

private:
  const std::string name_;
  const std::type_index type_;
};

class Graph
{
public:
  static Graph & instance();

  void add_publisher(const std::shared_ptr<PublisherEndpoint> & publisher);
  void remove_publisher(const PublisherEndpoint * publisher);
  /// Adds the subscriber and replays transient-local history to it.
  void add_subscriber(const std::shared_ptr<SubscriberEndpoint> & subscriber);
  void remove_subscriber(const SubscriberEndpoint * subscriber);

  /// Delivers to every matched subscriber and wakes the executors.
  void publish(PublisherEndpoint & publisher, const std::shared_ptr<const void> & message);

  size_t matched_subscribers(const PublisherEndpoint & publisher) const;
  size_t matched_publishers(const SubscriberEndpoint & subscriber) const;
  size_t count_publishers(const std::string & topic) const;
  size_t count_subscribers(const std::string & topic) const;

  void add_service(const std::shared_ptr<ServiceEndpoint> & service);
  void remove_service(const ServiceEndpoint * service);
  /// A server of this name and type, or null.
  std::shared_ptr<ServiceEndpoint> find_service(
    const std::string & name, std::type_index type) const;

  /// Clients by the guid of their requests' headers, so that a response sent
  /// at any time later finds its client while it exists.
  void add_client(const ClientGuid & guid, const std::shared_ptr<ClientEndpoint> & client);
  void remove_client(const ClientGuid & guid);
  /// The client, or null once it is gone (a response to it is then lost).
  std::shared_ptr<ClientEndpoint> find_client(const ClientGuid & guid) const;

private:
  struct Topic
  {
    std::vector<std::weak_ptr<PublisherEndpoint>> publishers;
    std::vector<std::weak_ptr<SubscriberEndpoint>> subscribers;
  };

  template<typename Member, typename Predicate>
  size_t count_on_topic(
    const std::string & topic, Member member, const Predicate & predicate) const;

  mutable std::mutex mutex_;
  std::map<std::string, Topic> topics_;
  std::map<std::string, std::vector<std::weak_ptr<ServiceEndpoint>>> services_;
  std::map<ClientGuid, std::weak_ptr<ClientEndpoint>> clients_;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__GRAPH_HPP_
