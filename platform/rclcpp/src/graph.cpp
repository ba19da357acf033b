/*
 * Keeps an in-process registry of publishers, subscribers, services and clients, held as weak
 * pointers under one mutex and keyed by topic, service name or client guid. A publisher and a
 * subscriber match when their type indexes are equal and qos_compatible accepts their QoS. publish
 * picks the matching subscribers under the lock and delivers to them outside it, then notifies the
 * activity signal so sleeping executors rescan. Transient-local publishers keep a bounded history,
 * which add_subscriber replays to each transient-local subscriber that joins later.
 */
#include "rclcpp/detail/graph.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "rclcpp/detail/activity.hpp"

namespace rclcpp
{
namespace detail
{
namespace
{

// SYSTEM_DEFAULT resolved as rmw_cyclonedds does: reliable for writers and
// readers alike, volatile.
bool reliable(const QoS & qos)
{
  // Any reliability other than BestEffort counts as reliable.
  return qos.reliability() != ReliabilityPolicy::BestEffort;
}

bool transient_local(const QoS & qos)
{
  return qos.durability() == DurabilityPolicy::TransientLocal;
}

// Drops expired entries and the one pointing at remove. Adds call it without remove to clear out
// dead endpoints; removes pass the endpoint itself.
template<typename T>
void prune(std::vector<std::weak_ptr<T>> & list, const T * remove = nullptr)
{
  list.erase(
    std::remove_if(
      list.begin(), list.end(),
      [remove](const std::weak_ptr<T> & w) {
        auto p = w.lock();
        return !p || p.get() == remove;
      }),
    list.end());
}

bool matches(const PublisherEndpoint & pub, const SubscriberEndpoint & sub)
{
  return pub.type() == sub.type() && qos_compatible(pub.qos(), sub.qos());
}

int64_t now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
}

MessageInfo message_info_from(const PublisherEndpoint & publisher, uint64_t sequence_number)
{
  // Both timestamps are the same wall-clock instant, because delivery happens within the process.
  rmw_message_info_t info{};
  info.source_timestamp = now_ns();
  info.received_timestamp = info.source_timestamp;
  info.publication_sequence_number = sequence_number;
  info.publisher_gid = publisher.gid();
  info.from_intra_process = false;  // as without intra-process comms
  return MessageInfo(info);
}

}  // namespace

// A subscriber may ask for no more than the publisher offers. For example, a reliable publisher
// matches a best-effort subscriber but not the reverse, and a volatile subscriber matches a
// transient-local publisher.
bool qos_compatible(const QoS & pub, const QoS & sub)
{
  if (reliable(sub) && !reliable(pub)) {
    return false;
  }
  if (transient_local(sub) && !transient_local(pub)) {
    return false;
  }
  return true;
}

// Returns 0 for unlimited (KeepAll); for example, KeepLast with depth 5 gives 5, and depth 0 gives
// 1.
size_t history_limit(const QoS & qos)
{
  if (qos.history() == HistoryPolicy::KeepAll) {
    return 0;
  }
  // Depth 0 stands for the system default, which is one on DDS.
  return qos.depth() == 0 ? 1 : qos.depth();
}

PublisherEndpoint::PublisherEndpoint(std::string topic, std::type_index type, const QoS & qos)
: TopicEndpoint(std::move(topic), type, qos), gid_{}
{
  // A process-wide counter starting at 1 gives each publisher a distinct id, copied into the front
  // of the zero-initialised gid bytes.
  static std::atomic<uint64_t> next_id{1};
  const uint64_t id = next_id++;
  gid_.implementation_identifier = "rclcpp_in_process";
  std::memcpy(gid_.data, &id, sizeof(id));
}

void PublisherEndpoint::remember(const std::shared_ptr<const void> & message)
{
  if (!transient_local(qos())) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  history_.push_back(message);
  const size_t limit = history_limit(qos());
  // KeepLast trims the oldest entries down to the limit; a limit of 0 keeps everything.
  while (limit != 0 && history_.size() > limit) {
    history_.pop_front();
  }
}

std::vector<std::shared_ptr<const void>> PublisherEndpoint::remembered() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller can iterate without holding the publisher's mutex.
  return {history_.begin(), history_.end()};
}

Graph & Graph::instance()
{
  static Graph graph;
  return graph;
}

void Graph::add_publisher(const std::shared_ptr<PublisherEndpoint> & publisher)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates the topic entry on first use.
    auto & topic = topics_[publisher->topic()];
    prune(topic.publishers);
    topic.publishers.push_back(publisher);
  }
  Activity::instance().notify();
}

void Graph::remove_publisher(const PublisherEndpoint * publisher)
{
  // Removal sends no activity notification, and an emptied topic entry stays in the map.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = topics_.find(publisher->topic());
  if (it != topics_.end()) {
    prune(it->second.publishers, publisher);
  }
}

void Graph::add_subscriber(const std::shared_ptr<SubscriberEndpoint> & subscriber)
{
  {
    // Replayed under the graph lock: no message published meanwhile can be
    // delivered twice or overtake the history.
    std::lock_guard<std::mutex> lock(mutex_);
    auto & topic = topics_[subscriber->topic()];
    prune(topic.subscribers);
    topic.subscribers.push_back(subscriber);
    if (transient_local(subscriber->qos())) {
      for (const auto & weak : topic.publishers) {
        auto pub = weak.lock();
        if (!pub || !matches(*pub, *subscriber)) {
          continue;
        }
        for (const auto & message : pub->remembered()) {
          // Replayed messages carry sequence number 0, since the original numbers are not stored
          // with the history.
          subscriber->deliver(message, message_info_from(*pub, 0));
        }
      }
    }
  }
  Activity::instance().notify();
}

void Graph::remove_subscriber(const SubscriberEndpoint * subscriber)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = topics_.find(subscriber->topic());
  if (it != topics_.end()) {
    prune(it->second.subscribers, subscriber);
  }
}

void Graph::publish(PublisherEndpoint & publisher, const std::shared_ptr<const void> & message)
{
  std::vector<std::shared_ptr<SubscriberEndpoint>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembered under the graph lock, so that a joining subscriber gets each
    // message either from the replay or from this delivery, never both.
    publisher.remember(message);
    auto it = topics_.find(publisher.topic());
    if (it != topics_.end()) {
      for (const auto & weak : it->second.subscribers) {
        auto sub = weak.lock();
        if (sub && matches(publisher, *sub)) {
          targets.push_back(std::move(sub));
        }
      }
    }
  }
  if (targets.empty()) {
    return;
  }
  // A sequence number is drawn only when at least one subscriber receives the message, and all
  // targets share one MessageInfo.
  const MessageInfo message_info =
    message_info_from(publisher, publisher.next_sequence_number());
  for (const auto & sub : targets) {
    sub->deliver(message, message_info);
  }
  Activity::instance().notify();
}

// member selects the publisher or subscriber list of a Topic; expired entries are not counted, and
// an unknown topic gives 0.
template<typename Member, typename Predicate>
size_t Graph::count_on_topic(
  const std::string & topic, Member member, const Predicate & predicate) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) {
    return 0;
  }
  size_t count = 0;
  for (const auto & weak : it->second.*member) {
    auto endpoint = weak.lock();
    count += (endpoint && predicate(*endpoint)) ? 1 : 0;
  }
  return count;
}

size_t Graph::matched_subscribers(const PublisherEndpoint & publisher) const
{
  return count_on_topic(
    publisher.topic(), &Topic::subscribers,
    [&](const SubscriberEndpoint & sub) {return matches(publisher, sub);});
}

size_t Graph::matched_publishers(const SubscriberEndpoint & subscriber) const
{
  return count_on_topic(
    subscriber.topic(), &Topic::publishers,
    [&](const PublisherEndpoint & pub) {return matches(pub, subscriber);});
}

size_t Graph::count_publishers(const std::string & topic) const
{
  return count_on_topic(topic, &Topic::publishers, [](const PublisherEndpoint &) {return true;});
}

size_t Graph::count_subscribers(const std::string & topic) const
{
  return count_on_topic(topic, &Topic::subscribers, [](const SubscriberEndpoint &) {return true;});
}

void Graph::add_service(const std::shared_ptr<ServiceEndpoint> & service)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto & list = services_[service->name()];
    prune(list);
    list.push_back(service);
  }
  Activity::instance().notify();
}

void Graph::remove_service(const ServiceEndpoint * service)
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(service->name());
  if (it != services_.end()) {
    prune(it->second, service);
  }
}

// Returns the first live service registered under the name with the same type; a name used only
// with another type yields nullptr.
std::shared_ptr<ServiceEndpoint> Graph::find_service(
  const std::string & name, std::type_index type) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(name);
  if (it == services_.end()) {
    return nullptr;
  }
  for (const auto & weak : it->second) {
    auto service = weak.lock();
    if (service && service->type() == type) {
      return service;
    }
  }
  return nullptr;
}

void Graph::add_client(const ClientGuid & guid, const std::shared_ptr<ClientEndpoint> & client)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // One client per guid; adding again under the same guid replaces the earlier entry.
  clients_[guid] = client;
}

void Graph::remove_client(const ClientGuid & guid)
{
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.erase(guid);
}

std::shared_ptr<ClientEndpoint> Graph::find_client(const ClientGuid & guid) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = clients_.find(guid);
  // lock() gives null for a client that was destroyed while still registered.
  return it != clients_.end() ? it->second.lock() : nullptr;
}

}  // namespace detail
}  // namespace rclcpp
