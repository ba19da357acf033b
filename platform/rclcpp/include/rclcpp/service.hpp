// Services: requests wait in a queue until the executor spinning the
// service's node runs the callback; the response goes back to the client,
// when the callback returns or, for a deferred response, when it is sent.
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

  /// Runs the callback; a callback that does not defer its response has it
  /// sent at once.
  virtual void handle_request(
    std::shared_ptr<rmw_request_id_t> request_header, std::shared_ptr<void> request) = 0;

protected:
  /// Queues a request that came from another process (its header's guid is zero).
  void deliver_remote_request(std::shared_ptr<void> request, const rmw_request_id_t & header);

  /// Whether the request with this header came from another process.
  static bool from_other_process(const rmw_request_id_t & header);
  /// Hands the response to the in-process client the header names, if it
  /// still exists.
  static void send_local_response(const rmw_request_id_t & header, std::shared_ptr<void> response);

private:
  class Queue;
  std::shared_ptr<Queue> queue_;
};

/// A service. Its callback takes one of these forms:
/// - (request, response): the response is sent when the callback returns;
/// - (request header, request, response): the same, with the header;
/// - (request header, request): the response is deferred: the callback (or
///   anything it hands the header to) answers later, from any thread, with
///   send_response();
/// - (service, request header, request): deferred, with the service itself.
/// Each request is answered at most once: a response sent again for the same
/// header, or after the client went away, reaches no one.
template<typename ServiceT>
class Service : public ServiceBase, public std::enable_shared_from_this<Service<ServiceT>>
{
public:
  using SharedPtr = std::shared_ptr<Service<ServiceT>>;
  using SharedRequest = std::shared_ptr<typename ServiceT::Request>;
  using SharedResponse = std::shared_ptr<typename ServiceT::Response>;
  using SharedHeader = std::shared_ptr<rmw_request_id_t>;
  using CallbackType = std::function<void(const SharedRequest, SharedResponse)>;
  using CallbackWithHeaderType =
    std::function<void(const SharedHeader, const SharedRequest, SharedResponse)>;
  using DeferResponseCallbackType = std::function<void(SharedHeader, SharedRequest)>;
  using DeferResponseCallbackWithServiceHandleType =
    std::function<void(SharedPtr, SharedHeader, SharedRequest)>;

  template<typename CallbackT>
  Service(const std::string & service_name, CallbackT && callback)
  : ServiceBase(service_name, std::type_index(typeid(ServiceT))),
    remote_(service_name, ServicesQoS(),
      [this](int64_t sequence_number, std::shared_ptr<typename ServiceT::Request> request) {
        rmw_request_id_t header{};
        header.sequence_number = sequence_number;
        deliver_remote_request(std::move(request), header);
      })
  {
    using Decayed = std::decay_t<CallbackT>;
    if constexpr (std::is_invocable_v<Decayed &, SharedRequest, SharedResponse>) {
      callback_ = CallbackType(std::forward<CallbackT>(callback));
    } else if constexpr (std::is_invocable_v<Decayed &, SharedHeader, SharedRequest,
      SharedResponse>)
    {
      callback_with_header_ = CallbackWithHeaderType(std::forward<CallbackT>(callback));
    } else if constexpr (std::is_invocable_v<Decayed &, SharedHeader, SharedRequest>) {
      defer_callback_ = DeferResponseCallbackType(std::forward<CallbackT>(callback));
    } else if constexpr (std::is_invocable_v<Decayed &, SharedPtr, SharedHeader, SharedRequest>) {
      defer_callback_with_service_ =
        DeferResponseCallbackWithServiceHandleType(std::forward<CallbackT>(callback));
    } else {
      static_assert(detail::always_false<CallbackT>::value, "unsupported service callback signature");
    }
  }

  void handle_request(SharedHeader request_header, std::shared_ptr<void> request) override
  {
    auto typed_request = std::static_pointer_cast<typename ServiceT::Request>(request);
    if (defer_callback_) {
      defer_callback_(std::move(request_header), std::move(typed_request));
      return;
    }
    if (defer_callback_with_service_) {
      defer_callback_with_service_(
        this->shared_from_this(), std::move(request_header), std::move(typed_request));
      return;
    }
    auto response = std::make_shared<typename ServiceT::Response>();
    if (callback_) {
      callback_(std::move(typed_request), response);
    } else {
      callback_with_header_(request_header, std::move(typed_request), response);
    }
    send_response(*request_header, *response);
  }

  /// Sends the response to the request with this header; may be called from
  /// any thread while the service exists.
  void send_response(rmw_request_id_t & req_id, typename ServiceT::Response & response)
  {
    if (from_other_process(req_id)) {
      remote_.reply(req_id.sequence_number, response);
    } else {
      send_local_response(req_id, std::make_shared<typename ServiceT::Response>(response));
    }
  }

private:
  CallbackType callback_;
  CallbackWithHeaderType callback_with_header_;
  DeferResponseCallbackType defer_callback_;
  DeferResponseCallbackWithServiceHandleType defer_callback_with_service_;
  // Last member: its DDS reader stops delivering before anything else goes.
  detail::RemoteService<ServiceT> remote_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SERVICE_HPP_
