/*
 * Queues incoming service requests and hands them to the executor one per call. The queue is the
 * service's endpoint in the process-wide graph: deliver_request appends a request and its header
 * under a lock and wakes the activity notifier, and take_ready pops one request into a closure
 * that runs handle_request on it. Responses to in-process clients are routed by the writer GUID
 * copied from the request header.
 */
#include "rclcpp/service.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "rclcpp/detail/activity.hpp"

namespace rclcpp
{

class ServiceBase::Queue : public detail::ServiceEndpoint
{
public:
  struct Item
  {
    std::shared_ptr<void> request;
    rmw_request_id_t header;
  };

  using detail::ServiceEndpoint::ServiceEndpoint;

  void deliver_request(std::shared_ptr<void> request, const rmw_request_id_t & header) override
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(Item{std::move(request), header});
    }
    // The notify comes after the lock is released, so a woken thread can pop without waiting on
    // this one.
    detail::Activity::instance().notify();
  }

  bool pop(Item & item)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) {
      return false;
    }
    item = std::move(items_.front());
    items_.pop_front();
    return true;
  }

private:
  std::mutex mutex_;
  std::deque<Item> items_;
};

ServiceBase::ServiceBase(const std::string & service_name, std::type_index type)
: queue_(std::make_shared<Queue>(service_name, type))
{
  detail::Graph::instance().add_service(queue_);
}

ServiceBase::~ServiceBase()
{
  detail::Graph::instance().remove_service(queue_.get());
}

const char * ServiceBase::get_service_name() {return queue_->name().c_str();}

void ServiceBase::deliver_remote_request(
  std::shared_ptr<void> request, const rmw_request_id_t & header)
{
  queue_->deliver_request(std::move(request), header);
}

bool ServiceBase::from_other_process(const rmw_request_id_t & header)
{
  return std::all_of(
    std::begin(header.writer_guid), std::end(header.writer_guid),
    [](int8_t byte) {return byte == 0;});
}

void ServiceBase::send_local_response(
  const rmw_request_id_t & header, std::shared_ptr<void> response)
{
  detail::ClientGuid guid;
  // The header's writer GUID is used as the key to find the in-process client; if no client is
  // found the response is dropped.
  std::copy(std::begin(header.writer_guid), std::end(header.writer_guid), guid.begin());
  if (auto client = detail::Graph::instance().find_client(guid)) {
    client->deliver_response(header.sequence_number, std::move(response));
  }
}

// Returns an empty function when nothing is queued. The item lives in a shared_ptr so the lambda
// stays copyable, as std::function requires, and the closure uses this, so it must run while the
// service still exists.
std::function<void()> ServiceBase::take_ready(TimePoint)
{
  auto item = std::make_shared<Queue::Item>();
  if (!queue_->pop(*item)) {
    return {};
  }
  return [this, item]() {
           handle_request(std::make_shared<rmw_request_id_t>(item->header), item->request);
         };
}

}  // namespace rclcpp
