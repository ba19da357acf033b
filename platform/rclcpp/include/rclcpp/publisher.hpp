// Publishers: publish delivers a copy of the message to every matched
// subscription of the same type (see rclcpp/qos.hpp for matching).
#ifndef RCLCPP__PUBLISHER_HPP_
#define RCLCPP__PUBLISHER_HPP_

#include <memory>
#include <string>
#include <typeindex>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/detail/remote_transport.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"

namespace rclcpp
{

class PublisherBase
{
public:
  using SharedPtr = std::shared_ptr<PublisherBase>;

  /// Publishing is a no-op once the context (when given) has shut down.
  PublisherBase(
    const std::string & topic, std::type_index type, const QoS & qos,
    Context::SharedPtr context);
  virtual ~PublisherBase();
  PublisherBase(const PublisherBase &) = delete;
  PublisherBase & operator=(const PublisherBase &) = delete;

  const char * get_topic_name() const;
  /// Subscriptions matched with this publisher (same type, compatible QoS).
  size_t get_subscription_count() const;
  size_t get_intra_process_subscription_count() const {return get_subscription_count();}
  rclcpp::QoS get_actual_qos() const;

protected:
  void publish_erased(const std::shared_ptr<const void> & message);
  /// Subscriptions in other processes matched with this publisher.
  virtual size_t remote_subscription_count() const {return 0;}
  /// Publishing after shut-down does nothing, as in rclcpp.
  bool shut_down() const {return context_ && !context_->is_valid();}

private:
  std::shared_ptr<detail::PublisherEndpoint> endpoint_;
  Context::SharedPtr context_;
};

template<typename MessageT, typename AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase
{
public:
  using SharedPtr = std::shared_ptr<Publisher<MessageT, AllocatorT>>;
  using ConstSharedPtr = std::shared_ptr<const Publisher<MessageT, AllocatorT>>;
  using WeakPtr = std::weak_ptr<Publisher<MessageT, AllocatorT>>;
  using UniquePtr = std::unique_ptr<Publisher<MessageT, AllocatorT>>;

  Publisher(const std::string & topic, const QoS & qos, Context::SharedPtr context = nullptr)
  : PublisherBase(topic, std::type_index(typeid(MessageT)), qos, std::move(context)),
    remote_(topic, qos) {}

  void publish(const MessageT & msg)
  {
    if (shut_down()) {
      return;
    }
    remote_.publish(msg);
    publish_erased(std::make_shared<const MessageT>(msg));
  }

  void publish(std::unique_ptr<MessageT> msg)
  {
    if (shut_down()) {
      return;
    }
    if (msg) {
      remote_.publish(*msg);
    }
    publish_erased(std::shared_ptr<const MessageT>(std::move(msg)));
  }

protected:
  size_t remote_subscription_count() const override {return remote_.matched_subscriptions();}

private:
  detail::RemotePublisher<MessageT> remote_;
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_HPP_
