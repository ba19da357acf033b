// The answer to one request taken by a service whose callback defers its
// response (a callback taking the request header and the request).
#pragma once

#include <rclcpp/rclcpp.hpp>

#include <memory>
#include <utility>

namespace velmarin_can_bridge
{

/// Sends the response of one request taken by a service whose callback
/// defers it, from any thread; copies share the request, which is answered
/// once (a later response reaches no one). Lost when the service has gone.
/// Nothing it meets leaves it.
template<typename ServiceT>
class DeferredAnswer
{
public:
  DeferredAnswer(
    const std::shared_ptr<rclcpp::Service<ServiceT>> & service,
    std::shared_ptr<rmw_request_id_t> header)
  : service_(service), header_(std::move(header)) {}

  void operator()(typename ServiceT::Response response) const
  {
    try {
      if (const auto service = service_.lock()) {
        service->send_response(*header_, response);
      }
    } catch (...) {
      // The client cannot be told; the request is over all the same.
    }
  }

private:
  std::weak_ptr<rclcpp::Service<ServiceT>> service_;
  std::shared_ptr<rmw_request_id_t> header_;
};

}  // namespace velmarin_can_bridge
