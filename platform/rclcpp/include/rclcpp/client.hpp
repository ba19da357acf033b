// Clients: async_send_request sends a copy of the request to the service of
// the same name and type; the response completes the future (and runs the
// callback) when the executor spinning the client's node handles it.
// A request sent while no service exists is lost, as on DDS: use
// wait_for_service first.
#ifndef RCLCPP__CLIENT_HPP_
#define RCLCPP__CLIENT_HPP_

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "rclcpp/context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/graph.hpp"
#include "rclcpp/detail/remote_transport.hpp"
#include "rmw/types.h"

namespace rclcpp
{

namespace detail
{

// Pairs a future with the sequence number from the send, which is the key that
// remove_pending_request takes. Copying is deleted, so the pair can only be moved.
template<typename FutureT>
struct FutureAndRequestId
{
  FutureT future;
  int64_t request_id;

  FutureAndRequestId(FutureT impl, int64_t req_id)
  : future(std::move(impl)), request_id(req_id) {}

  /// Allow implicit conversions to the future by reference.
  operator FutureT &() {return this->future;}

  // For a std::future this retrieves the value once; afterwards valid() is false.
  auto get() {return this->future.get();}
  bool valid() const noexcept {return this->future.valid();}
  void wait() const {return this->future.wait();}

  // Both waits return a std::future_status and leave the value in the future.
  template<class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period> & timeout_duration) const
  {
    return this->future.wait_for(timeout_duration);
  }

  template<class Clock, class Duration>
  std::future_status wait_until(const std::chrono::time_point<Clock, Duration> & timeout_time) const
  {
    return this->future.wait_until(timeout_time);
  }

  FutureAndRequestId(FutureAndRequestId && other) noexcept = default;
  FutureAndRequestId(const FutureAndRequestId & other) = delete;
  FutureAndRequestId & operator=(FutureAndRequestId && other) noexcept = default;
  FutureAndRequestId & operator=(const FutureAndRequestId & other) = delete;
  ~FutureAndRequestId() = default;
};

}  // namespace detail

// The type-erased half of a client: requests and responses travel as shared_ptr<void> and are
// matched to services by name and type_index, and Client restores the concrete types.
class ClientBase : public detail::Executable
{
public:
  using SharedPtr = std::shared_ptr<ClientBase>;

  ClientBase(const std::string & service_name, std::type_index type, Context::SharedPtr context);
  ~ClientBase() override;
  ClientBase(const ClientBase &) = delete;
  ClientBase & operator=(const ClientBase &) = delete;

  const char * get_service_name() const;
  /// Whether a service of this name and type exists.
  bool service_is_ready() const;

  /// Waits until the service exists; false on time-out or shut-down. A
  /// negative timeout waits forever.
  template<typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    // The default of -1 ms becomes -1000000 ns, still negative, so the call waits forever.
    return wait_for_service_nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  std::function<void()> take_ready(TimePoint now) override;

protected:
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);
  /// Sends the request (already a private copy); returns its sequence number.
  int64_t send_request_erased(std::shared_ptr<void> request);
  // Receives every response of this client, including ones whose request was removed, so
  // implementations must accept unknown sequence numbers.
  virtual void handle_response(int64_t sequence_number, const std::shared_ptr<void> & response) = 0;

  /// A server in another process can take requests.
  virtual bool remote_service_is_ready() const {return false;}
  /// Whether requests can reach other processes at all.
  virtual bool has_remote_transport() const {return false;}
  /// Sends the request to a server in another process.
  virtual void send_remote_request(int64_t sequence_number, const std::shared_ptr<void> & request)
  {
    (void)sequence_number;
    (void)request;
  }
  /// Queues a response that came from another process.
  void deliver_remote_response(int64_t sequence_number, std::shared_ptr<void> response);

private:
  class Queue;
  const std::string service_name_;
  const std::type_index type_;
  Context::SharedPtr context_;
  std::shared_ptr<Queue> queue_;
};

// Keeps a map from sequence number to completion. Each async_send_request overload builds a
// promise and a completion, send records them, and handle_response takes the entry out and runs it
// at most once.
template<typename ServiceT>
class Client : public ClientBase
{
public:
  using SharedPtr = std::shared_ptr<Client<ServiceT>>;
  using SharedRequest = std::shared_ptr<typename ServiceT::Request>;
  using SharedResponse = std::shared_ptr<typename ServiceT::Response>;
  using Promise = std::promise<SharedResponse>;
  using PromiseWithRequest = std::promise<std::pair<SharedRequest, SharedResponse>>;
  using SharedPromise = std::shared_ptr<Promise>;
  using SharedPromiseWithRequest = std::shared_ptr<PromiseWithRequest>;
  using Future = std::future<SharedResponse>;
  using SharedFuture = std::shared_future<SharedResponse>;
  using SharedFutureWithRequest = std::shared_future<std::pair<SharedRequest, SharedResponse>>;
  using CallbackType = std::function<void(SharedFuture)>;
  using CallbackWithRequestType = std::function<void(SharedFutureWithRequest)>;

  // Holds a single-consumer std::future; share() moves its state into a shared_future, after which
  // the member future is no longer valid.
  struct FutureAndRequestId : detail::FutureAndRequestId<std::future<SharedResponse>>
  {
    using detail::FutureAndRequestId<std::future<SharedResponse>>::FutureAndRequestId;

    /// Deprecated in rclcpp; use `.future.share()`.
    [[deprecated("FutureAndRequestId: use .future.share() instead of an implicit conversion")]]
    operator SharedFuture() {return this->future.share();}

    SharedFuture share() noexcept {return this->future.share();}
  };

  struct SharedFutureAndRequestId : detail::FutureAndRequestId<SharedFuture>
  {
    using detail::FutureAndRequestId<SharedFuture>::FutureAndRequestId;
  };

  struct SharedFutureWithRequestAndRequestId
    : detail::FutureAndRequestId<SharedFutureWithRequest>
  {
    using detail::FutureAndRequestId<SharedFutureWithRequest>::FutureAndRequestId;
  };

  Client(const std::string & service_name, Context::SharedPtr context)
  : ClientBase(service_name, std::type_index(typeid(ServiceT)), std::move(context)),
    remote_(service_name, ServicesQoS(),
      [this](int64_t sequence_number, std::shared_ptr<typename ServiceT::Response> response) {
        // Responses from another process are queued through deliver_remote_response rather than
        // completed here, so they reach handle_response by the same path as local ones.
        deliver_remote_response(sequence_number, std::move(response));
      })
  {}

  FutureAndRequestId async_send_request(SharedRequest request)
  {
    // The promise sits in a shared_ptr because std::function needs a copyable callable and
    // std::promise is move-only.
    auto promise = std::make_shared<Promise>();
    Future future = promise->get_future();
    const int64_t id = send(
      request, [promise](const SharedRequest &, const SharedResponse & response) {
        promise->set_value(response);
      });
    return FutureAndRequestId(std::move(future), id);
  }

  // Chosen whenever the callback accepts a SharedFuture. The next overload is enabled only when it
  // does not, so a generic lambda taking auto, which accepts both, picks this one instead of being
  // ambiguous.
  template<typename CallbackT,
    typename std::enable_if<std::is_invocable_v<std::decay_t<CallbackT> &, SharedFuture>,
    int>::type = 0>
  SharedFutureAndRequestId async_send_request(SharedRequest request, CallbackT && cb)
  {
    auto promise = std::make_shared<Promise>();
    SharedFuture future = promise->get_future().share();
    CallbackType callback(std::forward<CallbackT>(cb));
    const int64_t id = send(
      request, [promise, future, callback](const SharedRequest &, const SharedResponse & response) {
        // The value is set before the callback runs, so future.get() inside the callback returns
        // at once.
        promise->set_value(response);
        callback(future);
      });
    return SharedFutureAndRequestId(std::move(future), id);
  }

  template<typename CallbackT,
    typename std::enable_if<
      !std::is_invocable_v<std::decay_t<CallbackT> &, SharedFuture>&&
      std::is_invocable_v<std::decay_t<CallbackT> &, SharedFutureWithRequest>,
    int>::type = 0>
  SharedFutureWithRequestAndRequestId async_send_request(SharedRequest request, CallbackT && cb)
  {
    auto promise = std::make_shared<PromiseWithRequest>();
    SharedFutureWithRequest future = promise->get_future().share();
    CallbackWithRequestType callback(std::forward<CallbackT>(cb));
    const int64_t id = send(
      request,
      [promise, future, callback](const SharedRequest & sent, const SharedResponse & response) {
        // The pair carries the caller's own request pointer kept in Pending, not the copy the
        // service received.
        promise->set_value(std::make_pair(sent, response));
        callback(future);
      });
    return SharedFutureWithRequestAndRequestId(std::move(future), id);
  }

  /// Forgets a pending request: its future never completes.
  bool remove_pending_request(int64_t request_id)
  {
    // True only for an id still pending; an answered or unknown id gives false.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    return pending_.erase(request_id) != 0;
  }

  size_t prune_pending_requests()
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // The size before clearing is the number of requests dropped.
    const size_t count = pending_.size();
    pending_.clear();
    return count;
  }

protected:
  bool remote_service_is_ready() const override {return remote_.server_ready();}
  bool has_remote_transport() const override {return remote_.available();}
  void send_remote_request(int64_t sequence_number, const std::shared_ptr<void> & request) override
  {
    // The erased pointer must point to a ServiceT::Request; send passes a copy of that type to
    // send_request_erased.
    remote_.send(
      sequence_number, *std::static_pointer_cast<const typename ServiceT::Request>(request));
  }

  void handle_response(int64_t sequence_number, const std::shared_ptr<void> & response) override
  {
    // The entry is moved out and erased under the lock, and its completion runs after the lock is
    // released. That lets a user callback call async_send_request or remove_pending_request
    // without deadlocking, and a second response with the same number finds nothing.
    Pending pending;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      auto it = pending_.find(sequence_number);
      if (it == pending_.end()) {
        return;  // removed by the user, or a duplicate
      }
      pending = std::move(it->second);
      pending_.erase(it);
    }
    pending.complete(
      pending.request, std::static_pointer_cast<typename ServiceT::Response>(response));
  }

private:
  // Keeps the caller's request alive until the response, so the with-request overload can hand it
  // back.
  struct Pending
  {
    SharedRequest request;
    std::function<void(const SharedRequest &, const SharedResponse &)> complete;
  };

  template<typename CompleteT>
  int64_t send(const SharedRequest & request, CompleteT && complete)
  {
    // A null request is rejected before anything is sent or recorded.
    if (!request) {
      throw std::invalid_argument("request must not be null");
    }
    // The service gets its own copy, as if the request had been serialised.
    auto copy = std::make_shared<typename ServiceT::Request>(*request);
    // The lock spans both the send and the insertion, so a handle_response on another thread
    // blocks until the entry exists instead of dropping an early response.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const int64_t id = send_request_erased(copy);
    pending_[id] = Pending{request, std::forward<CompleteT>(complete)};
    return id;
  }

  std::mutex pending_mutex_;
  std::map<int64_t, Pending> pending_;
  // Last member: its DDS reader stops delivering before anything else goes.
  detail::RemoteClient<ServiceT> remote_;
};

}  // namespace rclcpp

#endif  // RCLCPP__CLIENT_HPP_
