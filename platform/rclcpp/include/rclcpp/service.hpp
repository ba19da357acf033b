// Services: requests wait in a queue until the executor spinning the
// service's node runs the callback; the response goes back to the client.
#ifndef RCLCPP__SERVICE_HPP_
#define RCLCPP__SERVICE_HPP_

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/detail/remote_transport.hpp"
#include "rclcpp/detail/subscription_callback.hpp"
#include "rmw/types.h"

namespace rclcpp
{

class ServiceBase : public detail::Executable
{
public:
  using SharedPtr = std::shared_ptr<ServiceBase>;

  ServiceBase(const std::string & service_name, std::type_index type);
  ~ServiceBase() override;
  ServiceBase(const ServiceBase &) = delete;
  ServiceBase & operator=(const ServiceBase &) = delete;

  const char * get_service_name();

  std::function<void()> take_ready(TimePoint now) override;

protected:
  /// Queues a request that came from another process.
  void deliver_remote_request(
    std::shared_ptr<void> request, const rmw_request_id_t & header,
    std::weak_ptr<detail::ClientEndpoint> reply_to);

  /// Runs the callback and sends the response back to the client.
  virtual void handle_request(
    const std::shared_ptr<void> & request, const rmw_request_id_t & header,
    const std::weak_ptr<detail::ClientEndpoint> & reply_to) = 0;

private:
  class Queue;
  std::shared_ptr<Queue> queue_;
};

template<typename ServiceT>
class Service : public ServiceBase
{
public:
  using SharedPtr = std::shared_ptr<Service<ServiceT>>;
  using SharedRequest = std::shared_ptr<typename ServiceT::Request>;
  using SharedResponse = std::shared_ptr<typename ServiceT::Response>;
  using CallbackType = std::function<void(const SharedRequest, SharedResponse)>;
  using CallbackWithHeaderType =
    std::function<void(const std::shared_ptr<rmw_request_id_t>, const SharedRequest, SharedResponse)>;

  /// callback: (request, response) or (request header, request, response).
  template<typename CallbackT>
  Service(const std::string & service_name, CallbackT && callback)
  : ServiceBase(service_name, std::type_index(typeid(ServiceT))),
    remote_replies_(std::make_shared<RemoteReplies>(this)),
    remote_(service_name, ServicesQoS(),
      [this](int64_t sequence_number, std::shared_ptr<typename ServiceT::Request> request) {
        rmw_request_id_t header{};
        header.sequence_number = sequence_number;
        deliver_remote_request(std::move(request), header, remote_replies_);
      })
  {
    using Decayed = std::decay_t<CallbackT>;
    if constexpr (std::is_invocable_v<Decayed &, SharedRequest, SharedResponse>) {
      callback_ = CallbackType(std::forward<CallbackT>(callback));
    } else if constexpr (std::is_invocable_v<Decayed &, std::shared_ptr<rmw_request_id_t>,
      SharedRequest, SharedResponse>)
    {
      callback_with_header_ = CallbackWithHeaderType(std::forward<CallbackT>(callback));
    } else {
      static_assert(detail::always_false<CallbackT>::value, "unsupported service callback signature");
    }
  }

protected:
  void handle_request(
    const std::shared_ptr<void> & request, const rmw_request_id_t & header,
    const std::weak_ptr<detail::ClientEndpoint> & reply_to) override
  {
    auto typed_request = std::static_pointer_cast<typename ServiceT::Request>(request);
    auto response = std::make_shared<typename ServiceT::Response>();
    if (callback_) {
      callback_(typed_request, response);
    } else {
      callback_with_header_(std::make_shared<rmw_request_id_t>(header), typed_request, response);
    }
    if (auto client = reply_to.lock()) {
      client->deliver_response(header.sequence_number, response);
    }
  }

private:
  // Sends the responses to requests from other processes back over DDS.
  class RemoteReplies : public detail::ClientEndpoint
  {
public:
    explicit RemoteReplies(Service * service)
    : service_(service) {}
    void deliver_response(int64_t sequence_number, std::shared_ptr<void> response) override
    {
      service_->remote_.reply(
        sequence_number, *std::static_pointer_cast<typename ServiceT::Response>(response));
    }

private:
    Service * service_;
  };

  CallbackType callback_;
  CallbackWithHeaderType callback_with_header_;
  std::shared_ptr<RemoteReplies> remote_replies_;
  // Last member: its DDS reader stops delivering before anything else goes.
  detail::RemoteService<ServiceT> remote_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SERVICE_HPP_
