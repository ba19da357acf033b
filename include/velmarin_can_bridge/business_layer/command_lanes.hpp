// Runs the business layer's commands off the executor's threads, so that a
// command waiting for a board (for a resource key a move holds, say) holds
// no thread that other calls need.
//
// Each service or command topic has a lane of its own, named after it: its
// commands run one after another in the order they came, on a thread of the
// lane's own while it has work (OperationLanes). A lane holds at most
// kLaneCapacity commands; more are refused with a text, as is any command
// once the lanes have stopped.
//
// Threads: post() and the services' callbacks from any thread; stop() from
// the owner's. The owner declares its lanes last, so that stopping them (in
// the destructor) runs, and answers, every command taken while what the
// commands use is still there.
#pragma once

#include <rclcpp/rclcpp.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "velmarin_can_bridge/common/deferred_answer.hpp"
#include "velmarin_can_bridge/service/operation_lanes.hpp"

namespace velmarin_can_bridge::business_layer
{

class CommandLanes
{
public:
  static constexpr std::size_t kLaneCapacity = 64;
  /// The answer to a command asked after the lanes stopped.
  static constexpr char kStopping[] = "Request not run: the program is stopping";

  CommandLanes();
  /// stop()
  ~CommandLanes();
  CommandLanes(const CommandLanes &) = delete;
  CommandLanes & operator=(const CommandLanes &) = delete;

  /// Queues `work` at the end of `lane`. Nothing when taken; else, with
  /// nothing queued, the text that refuses it (the lane full: "Too many
  /// requests waiting for <lane>; ask again later"; stopped: kStopping).
  /// Whatever `work` throws is dropped.
  std::optional<std::string> post(const std::string & lane, std::function<void()> work);

  /// Refuses new commands, runs those taken, joins the threads. Idempotent.
  void stop();

  /// A service named `name` whose requests are taken at once and run on the
  /// lane of that name: `handle(request, response)` fills the response,
  /// which is then sent. A request refused, or whose handler throws, is
  /// answered by `refuse(response, text)` on a fresh response.
  template<typename ServiceT, typename Handle, typename Refuse>
  typename rclcpp::Service<ServiceT>::SharedPtr create_service(
    rclcpp::Node & node, const std::string & name, Handle handle, Refuse refuse);

private:
  OperationLanes lanes;
};

template<typename ServiceT, typename Handle, typename Refuse>
typename rclcpp::Service<ServiceT>::SharedPtr CommandLanes::create_service(
  rclcpp::Node & node, const std::string & name, Handle handle, Refuse refuse)
{
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  const auto refused = [refuse](const DeferredAnswer<ServiceT> & answer, const std::string & text) {
      Response response;
      refuse(response, text);
      answer(response);
    };
  return node.create_service<ServiceT>(
    name,
    [this, name, handle, refused](
      std::shared_ptr<rclcpp::Service<ServiceT>> service, std::shared_ptr<rmw_request_id_t> header,
      std::shared_ptr<Request> request) {
      const DeferredAnswer<ServiceT> answer(service, std::move(header));
      try {
        const std::optional<std::string> refusal = post(
          name, [handle, refused, request, answer] {
            std::string failure;
            try {
              const auto response = std::make_shared<Response>();
              handle(request, response);
              answer(*response);
              return;
            } catch (const std::exception & error) {
              failure = error.what();
            } catch (...) {
              failure = "unknown exception";
            }
            refused(answer, failure);
          });
        if (refusal) {
          refused(answer, *refusal);
        }
      } catch (const std::exception & error) {
        // Nothing may leave a callback of the executor; the caller gets why.
        refused(answer, error.what());
      }
    });
}

}  // namespace velmarin_can_bridge::business_layer
