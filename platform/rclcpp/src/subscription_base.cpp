/*
 * Buffers messages for a subscription until the executor takes them. The queue registered in the
 * graph receives in-process and remote messages alike, trims itself to the QoS history depth by
 * dropping the oldest, and take_ready pops one message per call into a closure that dispatches it
 * with its message info.
 */
#include "rclcpp/subscription.hpp"

#include <chrono>

#include "rclcpp/detail/activity.hpp"

namespace rclcpp
{

// The receiving end registered in the graph; bounded by the QoS history.
class SubscriptionBase::Queue : public detail::SubscriberEndpoint
{
public:
  using detail::SubscriberEndpoint::SubscriberEndpoint;

  void deliver(const std::shared_ptr<const void> & message, const MessageInfo & info) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back(message, info);
    const size_t limit = detail::history_limit(qos());
    // A limit of 0 means no bound; with a limit of 2 holding m1 and m2, delivering m3 leaves m2
    // and m3.
    while (limit != 0 && items_.size() > limit) {
      items_.pop_front();  // keep last: the oldest message is dropped
    }
  }

  bool pop(std::shared_ptr<const void> & message, MessageInfo & info)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) {
      return false;
    }
    message = std::move(items_.front().first);
    info = items_.front().second;
    items_.pop_front();
    return true;
  }

private:
  std::mutex mutex_;
  std::deque<std::pair<std::shared_ptr<const void>, MessageInfo>> items_;
};

SubscriptionBase::SubscriptionBase(const std::string & topic, std::type_index type, const QoS & qos)
: queue_(std::make_shared<Queue>(topic, type, qos))
{
  detail::Graph::instance().add_subscriber(queue_);
}

SubscriptionBase::~SubscriptionBase()
{
  detail::Graph::instance().remove_subscriber(queue_.get());
}

const char * SubscriptionBase::get_topic_name() const {return queue_->topic().c_str();}

size_t SubscriptionBase::get_publisher_count() const
{
  return detail::Graph::instance().matched_publishers(*queue_) + remote_publisher_count();
}

void SubscriptionBase::deliver_remote(std::shared_ptr<const void> message)
{
  // Remote messages get the wall-clock time of arrival as both their source and received
  // timestamps.
  rmw_message_info_t info{};
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now().time_since_epoch()).count();
  info.source_timestamp = now;
  info.received_timestamp = now;
  info.from_intra_process = false;
  queue_->deliver(message, MessageInfo(info));
  // deliver does not notify on its own, so remote deliveries wake the executor here.
  detail::Activity::instance().notify();
}

QoS SubscriptionBase::get_actual_qos() const {return queue_->qos();}

std::function<void()> SubscriptionBase::take_ready(TimePoint)
{
  std::shared_ptr<const void> message;
  MessageInfo info;
  if (!queue_->pop(message, info)) {
    return {};
  }
  // The message is moved into the closure, so the queue keeps no reference to it.
  return [this, message = std::move(message), info]() {dispatch(message, info);};
}

}  // namespace rclcpp
