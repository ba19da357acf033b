// Subscriptions: received messages wait in a queue bounded by the QoS history
// until the executor spinning the subscription's node runs the callback.
#ifndef RCLCPP__SUBSCRIPTION_HPP_
#define RCLCPP__SUBSCRIPTION_HPP_

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/detail/remote_transport.hpp"
#include "rclcpp/detail/subscription_callback.hpp"
#include "rclcpp/message_info.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription_options.hpp"

namespace rclcpp
{

class SubscriptionBase : public detail::Executable
{
public:
  using SharedPtr = std::shared_ptr<SubscriptionBase>;

  SubscriptionBase(const std::string & topic, std::type_index type, const QoS & qos);
  ~SubscriptionBase() override;
  SubscriptionBase(const SubscriptionBase &) = delete;
  SubscriptionBase & operator=(const SubscriptionBase &) = delete;

  const char * get_topic_name() const;
  /// Publishers matched with this subscription (same type, compatible QoS).
  size_t get_publisher_count() const;
  rclcpp::QoS get_actual_qos() const;

  std::function<void()> take_ready(TimePoint now) override;

protected:
  virtual void dispatch(const std::shared_ptr<const void> & message, const MessageInfo & info) = 0;
  /// Queues a message received from another process and wakes the executors.
  void deliver_remote(std::shared_ptr<const void> message);
  /// Publishers in other processes matched with this subscription.
  virtual size_t remote_publisher_count() const {return 0;}

private:
  class Queue;
  std::shared_ptr<Queue> queue_;
};

template<typename MessageT, typename AllocatorT = std::allocator<void>>
class Subscription : public SubscriptionBase
{
public:
  using SharedPtr = std::shared_ptr<Subscription<MessageT, AllocatorT>>;
  using ConstSharedPtr = std::shared_ptr<const Subscription<MessageT, AllocatorT>>;
  using WeakPtr = std::weak_ptr<Subscription<MessageT, AllocatorT>>;

  template<typename CallbackT>
  Subscription(const std::string & topic, const QoS & qos, CallbackT && callback)
  : SubscriptionBase(topic, std::type_index(typeid(MessageT)), qos),
    callback_(detail::make_subscription_dispatch<MessageT>(std::forward<CallbackT>(callback))),
    remote_(topic, qos, [this](std::shared_ptr<const MessageT> message) {
        deliver_remote(std::move(message));
      })
  {}

protected:
  void dispatch(const std::shared_ptr<const void> & message, const MessageInfo & info) override
  {
    callback_(std::static_pointer_cast<const MessageT>(message), info);
  }

  size_t remote_publisher_count() const override {return remote_.matched_publishers();}

private:
  std::function<void(const std::shared_ptr<const MessageT> &, const MessageInfo &)> callback_;
  // Last member: its DDS reader stops delivering before anything else goes.
  detail::RemoteSubscription<MessageT> remote_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_HPP_
