/*
 * Client side of a service call. Each client gets a process-unique guid and a response queue
 * registered with the Graph. send_request_erased stamps a request with that guid and the next
 * sequence number, then hands it to a local service found in the Graph or else to the remote path.
 * Responses from either path land in the queue, which wakes waiters through Activity. take_ready
 * pops one response and wraps handle_response around it.
 */
#include "rclcpp/client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>

#include "rclcpp/detail/activity.hpp"

namespace rclcpp
{
namespace
{
// Upper bound on each wait in wait_for_service_nanoseconds when a remote transport exists.
constexpr std::chrono::milliseconds kRemotePoll{2};
}  // namespace

// The end of the client that services answer to.
class ClientBase::Queue : public detail::ClientEndpoint
{
public:
  Queue()
  {
    // Never zero: the zero guid marks a request from another process.
    static std::atomic<uint64_t> next_id{1};
    // memcpy puts the id's bytes, in host byte order, in the first eight guid bytes; the other
    // bytes stay zero.
    const uint64_t id = next_id++;
    guid_.fill(0);
    std::memcpy(guid_.data(), &id, sizeof(id));
  }

  void deliver_response(int64_t sequence_number, std::shared_ptr<void> response) override
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.emplace_back(sequence_number, std::move(response));
    }
    detail::Activity::instance().notify();
  }

  bool pop(int64_t & sequence_number, std::shared_ptr<void> & response)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) {
      return false;
    }
    sequence_number = items_.front().first;
    response = std::move(items_.front().second);
    items_.pop_front();
    return true;
  }

  // Pre-increment, so the first request gets 1; atomic, so concurrent sends get distinct numbers.
  int64_t next_sequence_number() {return ++sequence_number_;}
  const detail::ClientGuid & guid() const {return guid_;}

private:
  std::mutex mutex_;
  std::deque<std::pair<int64_t, std::shared_ptr<void>>> items_;
  std::atomic<int64_t> sequence_number_{0};
  detail::ClientGuid guid_;
};

ClientBase::ClientBase(
  const std::string & service_name, std::type_index type, Context::SharedPtr context)
: service_name_(service_name), type_(type), context_(std::move(context)),
  queue_(std::make_shared<Queue>())
{
  detail::Graph::instance().add_client(queue_->guid(), queue_);
}

ClientBase::~ClientBase()
{
  detail::Graph::instance().remove_client(queue_->guid());
}

const char * ClientBase::get_service_name() const {return service_name_.c_str();}

bool ClientBase::service_is_ready() const
{
  return detail::Graph::instance().find_service(service_name_, type_) != nullptr ||
         remote_service_is_ready();
}

bool ClientBase::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout)
{
  using Clock = std::chrono::steady_clock;
  // A negative timeout waits with no deadline.
  const auto deadline = timeout < std::chrono::nanoseconds::zero() ?
    Clock::time_point::max() : Clock::now() + timeout;
  auto & activity = detail::Activity::instance();
  for (;;) {
    // The generation is read before the check, so a service added between the check and the wait
    // ends the wait at once.
    const uint64_t seen = activity.generation();
    if (service_is_ready()) {
      return true;
    }
    if (!context_->is_valid() || Clock::now() >= deadline) {
      return false;
    }
    // Servers in other processes appear without local activity: look again soon.
    activity.wait_until(
      seen, has_remote_transport() ? std::min(deadline, Clock::now() + kRemotePoll) : deadline);
  }
}

int64_t ClientBase::send_request_erased(std::shared_ptr<void> request)
{
  rmw_request_id_t header{};
  std::memcpy(header.writer_guid, queue_->guid().data(), sizeof(header.writer_guid));
  header.sequence_number = queue_->next_sequence_number();
  if (auto service = detail::Graph::instance().find_service(service_name_, type_)) {
    service->deliver_request(std::move(request), header);
  } else {
    send_remote_request(header.sequence_number, request);
  }
  return header.sequence_number;
}

void ClientBase::deliver_remote_response(int64_t sequence_number, std::shared_ptr<void> response)
{
  queue_->deliver_response(sequence_number, std::move(response));
}

std::function<void()> ClientBase::take_ready(TimePoint)
{
  int64_t sequence_number = 0;
  std::shared_ptr<void> response;
  // At most one response is taken per call; an empty function means nothing was queued.
  if (!queue_->pop(sequence_number, response)) {
    return {};
  }
  // The callable captures this, so the client must outlive it.
  return [this, sequence_number, response = std::move(response)]() {
           handle_response(sequence_number, response);
         };
}

}  // namespace rclcpp
