#include "rclcpp/service.hpp"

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
    std::weak_ptr<detail::ClientEndpoint> reply_to;
  };

  using detail::ServiceEndpoint::ServiceEndpoint;

  void deliver_request(
    std::shared_ptr<void> request, const rmw_request_id_t & header,
    std::weak_ptr<detail::ClientEndpoint> reply_to) override
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(Item{std::move(request), header, std::move(reply_to)});
    }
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
  std::shared_ptr<void> request, const rmw_request_id_t & header,
  std::weak_ptr<detail::ClientEndpoint> reply_to)
{
  queue_->deliver_request(std::move(request), header, std::move(reply_to));
}

std::function<void()> ServiceBase::take_ready(TimePoint)
{
  auto item = std::make_shared<Queue::Item>();
  if (!queue_->pop(*item)) {
    return {};
  }
  return [this, item]() {handle_request(item->request, item->header, item->reply_to);};
}

}  // namespace rclcpp
