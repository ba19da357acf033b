/*
 * Registers the publisher's endpoint with the process-wide graph for the publisher's whole
 * lifetime and sends each published message through that graph. The subscription count adds
 * matches found inside the graph to the remote count.
 */
#include "rclcpp/publisher.hpp"

namespace rclcpp
{

PublisherBase::PublisherBase(
  const std::string & topic, std::type_index type, const QoS & qos, Context::SharedPtr context)
: endpoint_(std::make_shared<detail::PublisherEndpoint>(topic, type, qos)),
  context_(std::move(context))
{
  detail::Graph::instance().add_publisher(endpoint_);
}

PublisherBase::~PublisherBase()
{
  detail::Graph::instance().remove_publisher(endpoint_.get());
}

const char * PublisherBase::get_topic_name() const {return endpoint_->topic().c_str();}

size_t PublisherBase::get_subscription_count() const
{
  return detail::Graph::instance().matched_subscribers(*endpoint_) + remote_subscription_count();
}

QoS PublisherBase::get_actual_qos() const {return endpoint_->qos();}

void PublisherBase::publish_erased(const std::shared_ptr<const void> & message)
{
  // With no context the message is always published; with a context that is no longer valid it is
  // dropped without an error.
  if (context_ && !context_->is_valid()) {
    return;  // as rclcpp does after shut-down
  }
  detail::Graph::instance().publish(*endpoint_, message);
}

}  // namespace rclcpp
