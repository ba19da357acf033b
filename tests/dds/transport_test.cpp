// Publishers, subscriptions, services and clients of the client library
// reaching another process over DDS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int32.hpp>
#include <velmarin_protocol/srv/board_operate.hpp>

#include "../../platform/rclcpp/src/dds_transport.hpp"
#include "helper_process.hpp"
#include "support/eventually.hpp"

namespace
{

using namespace std::chrono_literals;
using velmarin_can_bridge::testing::kPatience;
using velmarin_test::HelperProcess;
using Int32 = std_msgs::msg::Int32;
using Operate = velmarin_protocol::srv::BoardOperate;

// Histories deep enough for every end marker the helper repeats (see
// kEndMarker): a lagging reader never loses a number to them.
rclcpp::QoS make_qos(const std::string & reliability, const std::string & durability)
{
  rclcpp::QoS qos(100);
  if (reliability == "best_effort") {
    qos.best_effort();
  } else if (reliability == "system_default") {
    qos.reliability(rclcpp::ReliabilityPolicy::SystemDefault);
  } else {
    qos.reliable();
  }
  if (durability == "transient_local") {
    qos.transient_local();
  } else {
    qos.durability_volatile();
  }
  return qos;
}

// The client library of one process, with one node and its executor.
class Ros
{
public:
  Ros()
  {
    const char * argv[] = {"test_dds"};
    rclcpp::init(1, argv);
    node = std::make_shared<rclcpp::Node>("dds_test_" + std::to_string(::getpid()));
    executor = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor->add_node(node);
  }

  ~Ros()
  {
    executor.reset();
    node.reset();
    rclcpp::shutdown();
  }

  // Runs callbacks until `condition` holds; false after the timeout.
  bool spin_until(const std::function<bool()> & condition,
    std::chrono::milliseconds timeout = kPatience)
  {
    return velmarin_can_bridge::testing::eventually(condition, timeout,
             [this] {executor->spin_once(2ms);});
  }

  rclcpp::Node::SharedPtr node;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor;
};

// Values received by one subscription, in order.
class Received
{
public:
  void add(int value)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(value);
  }
  std::vector<int> values()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  size_t size() {return values().size();}

private:
  std::mutex mutex_;
  std::vector<int> values_;
};

rclcpp::Subscription<Int32>::SharedPtr subscribe(
  Ros & ros, const std::string & topic, const rclcpp::QoS & qos, Received & into)
{
  return ros.node->create_subscription<Int32>(
    topic, qos, [&into](const Int32::ConstSharedPtr message) {into.add(message->data);});
}

class Transport : public ::testing::Test
{
protected:
  void SetUp() override {velmarin_test::isolate_dds();}
};

// The helper publisher announces itself with 0 until the parent says go, and
// ends its numbers with this marker, repeated until it is let go, ever more
// rarely (a few dozen times in the longest wait): once a subscription has the
// marker, all before it has arrived. (A reader that has
// received from a writer takes everything that writer sends next; a sample
// written just after matching may count as history for a volatile reader.)
constexpr int kEndMarker = 100;

bool has_hello(Received & received)
{
  const auto values = received.values();
  return std::find(values.begin(), values.end(), 0) != values.end();
}

bool has_end(Received & received)
{
  const auto values = received.values();
  return std::find(values.begin(), values.end(), kEndMarker) != values.end();
}

std::vector<int> before_end(Received & received)
{
  auto values = received.values();
  values.erase(std::find(values.begin(), values.end(), kEndMarker), values.end());
  values.erase(std::remove(values.begin(), values.end(), 0), values.end());
  return values;
}

struct PubSubCase
{
  const char * publisher_reliability;
  const char * subscription_reliability;
  bool delivered;
};

TEST_F(Transport, PublishSubscribeAcrossProcessesForEachReliabilityPairing)
{
  const PubSubCase cases[] = {
    {"reliable", "reliable", true},
    {"best_effort", "best_effort", true},
    {"reliable", "best_effort", true},
    {"best_effort", "reliable", false},  // a reliable reader refuses a best-effort writer
    {"reliable", "system_default", true},
    {"best_effort", "system_default", false},  // the system default reads reliably
  };
  Ros ros;
  int index = 0;
  for (const PubSubCase & c : cases) {
    SCOPED_TRACE(std::string(c.publisher_reliability) + " -> " + c.subscription_reliability);
    const std::string topic = velmarin_test::unique_name("numbers" + std::to_string(index++));
    Received received;
    Received probed;
    auto subscription = subscribe(ros, topic, make_qos(c.subscription_reliability, "volatile"), received);
    // Matches the publisher whatever the case: tells when everything is in.
    auto probe = subscribe(ros, topic, make_qos(c.publisher_reliability, "volatile"), probed);
    HelperProcess publisher("IntPublisher", {
        {"DDS_TEST_TOPIC", topic}, {"DDS_TEST_RELIABILITY", c.publisher_reliability},
        {"DDS_TEST_WAIT_FOR_GO", "1"}});
    ASSERT_TRUE(ros.spin_until([&] {
        return has_hello(probed) && (!c.delivered || has_hello(received));
      }));
    EXPECT_EQ(subscription->get_publisher_count(), c.delivered ? 1u : 0u);
    publisher.go();
    ASSERT_TRUE(ros.spin_until([&] {return has_end(probed);}));
    if (!c.delivered) {
      EXPECT_EQ(received.size(), 0u);
    } else if (std::string(c.subscription_reliability) != "best_effort") {
      ASSERT_TRUE(ros.spin_until([&] {return has_end(received);}));
      EXPECT_EQ(before_end(received), (std::vector<int>{1, 2, 3, 4, 5}));
    } else {
      // Best effort may lose samples, never reorder or invent them.
      ASSERT_TRUE(ros.spin_until([&] {return has_end(received);}));
      const auto values = before_end(received);
      EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
      EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](int v) {return v >= 1 && v <= 5;}));
    }
    EXPECT_EQ(publisher.finish(), 0);
  }
}

TEST_F(Transport, TransientLocalLateJoinerGetsTheHistory)
{
  Ros ros;
  const std::string topic = velmarin_test::unique_name("latched");
  HelperProcess publisher("IntPublisher", {
      {"DDS_TEST_TOPIC", topic}, {"DDS_TEST_DURABILITY", "transient_local"},
      {"DDS_TEST_WAIT_FOR_GO", "0"}, {"DDS_TEST_END_MARKER", "0"}});
  ASSERT_TRUE(publisher.wait_ready());  // published with nobody listening
  Received late;
  auto subscription = subscribe(ros, topic, make_qos("reliable", "transient_local"), late);
  ASSERT_TRUE(ros.spin_until([&] {return late.size() == 5;}));
  EXPECT_EQ(late.values(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(publisher.finish(), 0);
}

TEST_F(Transport, InProcessSubscribersReceiveOnceWhileAnotherProcessListens)
{
  Ros ros;
  const std::string topic = velmarin_test::unique_name("shared");
  auto publisher = ros.node->create_publisher<Int32>(topic, make_qos("reliable", "volatile"));
  Received local;
  auto subscription = subscribe(ros, topic, make_qos("reliable", "volatile"), local);
  HelperProcess remote("IntCounter", {{"DDS_TEST_TOPIC", topic}, {"DDS_TEST_COUNT", "5"}});
  // Hellos (0) until the other process has one: from then on it takes all.
  Int32 message;
  message.data = 0;
  int hellos = 0;
  ASSERT_TRUE(ros.spin_until([&] {
      publisher->publish(message);
      ++hellos;
      return remote.wait_ready(0ms);
    }));
  for (int value = 1; value <= 5; ++value) {
    message.data = value;
    publisher->publish(message);
  }
  // The helper counts exactly five (it looks for extras before it exits);
  // meanwhile nothing may come back to this process a second time.
  EXPECT_EQ(remote.finish(), 0);
  ASSERT_TRUE(ros.spin_until([&] {return local.size() >= static_cast<size_t>(hellos) + 5;}));
  ros.executor->spin_some();
  EXPECT_EQ(local.size(), static_cast<size_t>(hellos) + 5);
  EXPECT_EQ(before_end(local), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(Transport, MalformedSamplesFromAnotherProcessAreDropped)
{
  Ros ros;
  const std::string topic = velmarin_test::unique_name("garbage");
  Received received;
  auto subscription = subscribe(ros, topic, make_qos("reliable", "volatile"), received);
  HelperProcess writer("RawInt32Writer", {{"DDS_TEST_TOPIC", topic}});
  ASSERT_TRUE(ros.spin_until([&] {return subscription->get_publisher_count() == 1;}));
  writer.go();
  ASSERT_TRUE(ros.spin_until([&] {return received.size() >= 1;}));
  EXPECT_EQ(received.values(), (std::vector<int>{7}));  // sent after the malformed ones
  EXPECT_EQ(writer.finish(), 0);
}

TEST_F(Transport, RepliesReachTheClientThatAsked)
{
  Ros ros;
  const std::string service = velmarin_test::unique_name("operate");
  HelperProcess server("OperateServer", {{"DDS_TEST_SERVICE", service}});
  std::vector<rclcpp::Client<Operate>::SharedPtr> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ros.node->create_client<Operate>(service));
    ASSERT_TRUE(clients.back()->wait_for_service(kPatience));
  }
  struct Call
  {
    Operate::Request::SharedPtr request;
    rclcpp::Client<Operate>::SharedFuture future;
  };
  std::vector<Call> calls;
  // Every client numbers its requests from 1: only the client identity in
  // the request header tells the replies apart.
  for (int round = 0; round < 4; ++round) {
    for (size_t c = 0; c < clients.size(); ++c) {
      auto request = std::make_shared<Operate::Request>();
      request->device_name = "device" + std::to_string(c);
      request->operation = "op" + std::to_string(round);
      request->payload = {static_cast<uint8_t>(c), static_cast<uint8_t>(round)};
      calls.push_back({request, clients[c]->async_send_request(request).future.share()});
    }
  }
  for (auto & call : calls) {
    ASSERT_EQ(ros.executor->spin_until_future_complete(call.future, kPatience),
      rclcpp::FutureReturnCode::SUCCESS);
    const auto response = call.future.get();
    EXPECT_TRUE(response->success);
    EXPECT_EQ(response->message, call.request->device_name + "/" + call.request->operation);
    EXPECT_EQ(response->data, call.request->payload);
  }
  EXPECT_EQ(server.finish(), 0);
}

TEST_F(Transport, LargeMessagesCrossInFragments)
{
  Ros ros;
  const std::string service = velmarin_test::unique_name("large");
  HelperProcess server("OperateServer", {{"DDS_TEST_SERVICE", service}});
  auto client = ros.node->create_client<Operate>(service);
  ASSERT_TRUE(client->wait_for_service(kPatience));
  auto request = std::make_shared<Operate::Request>();
  request->device_name = "firmware";
  request->operation = "write";
  request->payload.resize(200 * 1024);  // far beyond one UDP datagram
  for (size_t i = 0; i < request->payload.size(); ++i) {
    request->payload[i] = static_cast<uint8_t>(i * 7 + i / 256);
  }
  auto call = client->async_send_request(request);
  ASSERT_EQ(ros.executor->spin_until_future_complete(call.future, kPatience),
    rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(call.future.get()->data, request->payload);
  EXPECT_EQ(server.finish(), 0);
}

TEST_F(Transport, ServerAnswersClientsOfSeveralProcesses)
{
  Ros ros;
  const std::string service = velmarin_test::unique_name("serve");
  auto server = ros.node->create_service<Operate>(
    service, [](const Operate::Request::SharedPtr request, Operate::Response::SharedPtr response) {
      response->success = true;
      response->data = request->payload;
      response->message = request->device_name + "/" + request->operation;
    });
  // Both callers number their requests alike; each checks that it gets the
  // answers to its own.
  HelperProcess first("OperateCaller", {{"DDS_TEST_SERVICE", service}, {"DDS_TEST_CALLER", "1"}});
  HelperProcess second("OperateCaller", {{"DDS_TEST_SERVICE", service}, {"DDS_TEST_CALLER", "2"}});
  ASSERT_TRUE(ros.spin_until([&] {return first.wait_ready(0ms) && second.wait_ready(0ms);}));
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

// A deferred server answers requests of other processes later, from another
// thread and in reverse order; each caller still gets the answers to its own.
TEST_F(Transport, DeferredResponsesReachCallersOfOtherProcesses)
{
  Ros ros;
  const std::string service_name = velmarin_test::unique_name("deferred");
  struct Taken
  {
    std::shared_ptr<rmw_request_id_t> header;
    Operate::Request::SharedPtr request;
  };
  std::mutex mutex;
  std::vector<Taken> taken;
  auto server = ros.node->create_service<Operate>(
    service_name,
    [&](std::shared_ptr<rmw_request_id_t> header, Operate::Request::SharedPtr request) {
      std::lock_guard<std::mutex> lock(mutex);
      taken.push_back({std::move(header), std::move(request)});
    });
  HelperProcess first("OperateCaller",
    {{"DDS_TEST_SERVICE", service_name}, {"DDS_TEST_CALLER", "1"}});
  HelperProcess second("OperateCaller",
    {{"DDS_TEST_SERVICE", service_name}, {"DDS_TEST_CALLER", "2"}});
  // Each caller sends ten requests at once and waits for every answer.
  ASSERT_TRUE(ros.spin_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return taken.size() == 20;
    }));
  std::thread answerer([&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        Operate::Response response;
        response.success = true;
        response.data = it->request->payload;
        response.message = it->request->device_name + "/" + it->request->operation;
        server->send_response(*it->header, response);
      }
    });
  answerer.join();
  ASSERT_TRUE(ros.spin_until([&] {return first.wait_ready(0ms) && second.wait_ready(0ms);}));
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

TEST_F(Transport, ClientSeesServersComeAndGo)
{
  Ros ros;
  const std::string service = velmarin_test::unique_name("status");
  auto client = ros.node->create_client<Operate>(service);
  EXPECT_FALSE(client->service_is_ready());
  EXPECT_FALSE(client->wait_for_service(50ms));
  {
    HelperProcess server("OperateServer", {{"DDS_TEST_SERVICE", service}});
    EXPECT_TRUE(client->wait_for_service(kPatience));
    EXPECT_EQ(server.finish(), 0);
  }
  EXPECT_TRUE(velmarin_test::wait_until([&] {return !client->service_is_ready();}));
}

TEST_F(Transport, TypesWithoutTypeSupportStayInProcess)
{
  struct Local
  {
    int value;
  };
  static_assert(!rclcpp::detail::has_remote_support_v<Local>);
  static_assert(rclcpp::detail::has_remote_support_v<Int32>);
  Ros ros;
  const std::string topic = velmarin_test::unique_name("local");
  std::atomic<int> received{0};
  auto subscription = ros.node->create_subscription<Local>(
    topic, 10, [&](const std::shared_ptr<const Local> message) {received = message->value;});
  auto publisher = ros.node->create_publisher<Local>(topic, 10);
  publisher->publish(Local{42});
  ASSERT_TRUE(ros.spin_until([&] {return received == 42;}));
}

// --- helper roles ------------------------------------------------------------

// Publishes 1 to 5 on DDS_TEST_TOPIC. With DDS_TEST_WAIT_FOR_GO=1 it first
// publishes 0 until go(); then it signals ready and publishes the end marker
// until the parent lets it go.
TEST(DdsHelper, DISABLED_IntPublisher)
{
  Ros ros;
  const auto qos = make_qos(
    velmarin_test::env_or("DDS_TEST_RELIABILITY", "reliable"),
    velmarin_test::env_or("DDS_TEST_DURABILITY", "volatile"));
  auto publisher = ros.node->create_publisher<Int32>(velmarin_test::env_or("DDS_TEST_TOPIC", ""), qos);
  if (velmarin_test::env_or("DDS_TEST_WAIT_FOR_GO", "1") == "1") {
    Int32 hello;
    hello.data = 0;
    ASSERT_TRUE(velmarin_test::wait_for_go(velmarin_test::kHelperLifetime,
      [&] {publisher->publish(hello);}));
  }
  for (int value = 1; value <= 5; ++value) {
    Int32 message;
    message.data = value;
    publisher->publish(message);
  }
  velmarin_test::signal_ready();
  if (velmarin_test::env_or("DDS_TEST_END_MARKER", "1") == "1") {
    Int32 end;
    end.data = kEndMarker;
    auto interval = 5ms;
    auto next = std::chrono::steady_clock::now();
    velmarin_test::wait_for_parent(velmarin_test::kHelperLifetime, [&] {
        if (std::chrono::steady_clock::now() >= next) {
          publisher->publish(end);
          interval = std::min<std::chrono::milliseconds>(interval * 2, 2s);
          next = std::chrono::steady_clock::now() + interval;
        }
      });
  } else {
    velmarin_test::wait_for_parent();
  }
}

// Subscribes to DDS_TEST_TOPIC, signals ready on the first hello (0) and
// returns after DDS_TEST_COUNT other messages and a short look for extras.
TEST(DdsHelper, DISABLED_IntCounter)
{
  Ros ros;
  Received received;
  auto subscription = subscribe(
    ros, velmarin_test::env_or("DDS_TEST_TOPIC", ""), make_qos("reliable", "volatile"), received);
  ASSERT_TRUE(ros.spin_until([&] {return has_hello(received);}));
  velmarin_test::signal_ready();
  const size_t expected = std::stoul(velmarin_test::env_or("DDS_TEST_COUNT", "0"));
  ASSERT_TRUE(ros.spin_until([&] {return before_end(received).size() >= expected;}));
  ros.spin_until([] {return false;}, 100ms);
  EXPECT_EQ(before_end(received).size(), expected);
}

// Writes two malformed Int32 samples and then a valid one (7), once go()
// has come, straight onto the DDS topic.
TEST(DdsHelper, DISABLED_RawInt32Writer)
{
  namespace dds = rclcpp::detail::dds;
  auto participant = dds::Participant::get();
  ASSERT_TRUE(participant);
  dds::TopicWriter writer(participant,
    dds::message_topic_name(velmarin_test::env_or("DDS_TEST_TOPIC", "")),
    velmarin_interfaces::cdr::TypeSupport<Int32>::dds_type_name, dds::QosSettings{});
  ASSERT_TRUE(velmarin_test::wait_for_go());
  ASSERT_TRUE(velmarin_test::wait_until([&] {return writer.matched_readers() > 0;}));
  writer.write({0x00, 0x01, 0x00, 0x00, 0x07});  // truncated field
  writer.write({0x00, 0x01, 0x00, 0x00});  // no field at all
  Int32 valid;
  valid.data = 7;
  writer.write(velmarin_interfaces::cdr::serialize_message(valid));
  velmarin_test::wait_for_parent();
}

// Calls BoardOperate on DDS_TEST_SERVICE ten times at once with payloads
// marked by DDS_TEST_CALLER, checks every answer and then signals ready.
TEST(DdsHelper, DISABLED_OperateCaller)
{
  Ros ros;
  const auto caller = static_cast<uint8_t>(std::stoi(velmarin_test::env_or("DDS_TEST_CALLER", "0")));
  auto client = ros.node->create_client<Operate>(velmarin_test::env_or("DDS_TEST_SERVICE", ""));
  ASSERT_TRUE(client->wait_for_service(kPatience));
  std::vector<std::pair<uint8_t, rclcpp::Client<Operate>::SharedFuture>> calls;
  for (uint8_t i = 0; i < 10; ++i) {
    auto request = std::make_shared<Operate::Request>();
    request->device_name = "caller" + std::to_string(caller);
    request->operation = "op" + std::to_string(i);
    request->payload = {caller, i};
    calls.emplace_back(i, client->async_send_request(request).future.share());
  }
  for (auto & [i, future] : calls) {
    ASSERT_EQ(ros.executor->spin_until_future_complete(future, kPatience),
      rclcpp::FutureReturnCode::SUCCESS);
    EXPECT_EQ(future.get()->data, (std::vector<uint8_t>{caller, i}));
    EXPECT_EQ(future.get()->message, "caller" + std::to_string(caller) + "/op" + std::to_string(i));
  }
  velmarin_test::signal_ready();
  velmarin_test::wait_for_parent();
}

// Serves BoardOperate on DDS_TEST_SERVICE until the parent lets it go: the
// reply echoes the payload and names device and operation.
TEST(DdsHelper, DISABLED_OperateServer)
{
  Ros ros;
  auto service = ros.node->create_service<Operate>(
    velmarin_test::env_or("DDS_TEST_SERVICE", ""),
    [](const Operate::Request::SharedPtr request, Operate::Response::SharedPtr response) {
      response->success = true;
      response->data = request->payload;
      response->message = request->device_name + "/" + request->operation;
    });
  // Shutting down (unlike cancel) also ends a spin that has not begun yet.
  std::thread stopper([&] {
      velmarin_test::wait_for_parent();
      rclcpp::shutdown();
    });
  ros.executor->spin();
  stopper.join();
}

}  // namespace
