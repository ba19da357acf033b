// What crosses the process boundary: ROS 2 topic and type names, CDR payloads
// with their encapsulation header, as a ROS 2 node on Cyclone DDS sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <velmarin_protocol/srv/board_operate.hpp>

#include "../../platform/rclcpp/src/dds_cdr_sertype.hpp"
#include "../../platform/rclcpp/src/dds_transport.hpp"
#include "helper_process.hpp"

namespace
{

namespace dds = rclcpp::detail::dds;
namespace cdr = velmarin_interfaces::cdr;
using Bytes = std::vector<std::uint8_t>;
using velmarin_test::HelperProcess;

// The DDS type name that a ROS 2 node on Cyclone gives std_msgs/Bool; the reader here and the
// helper's writer both use it, so their endpoints agree on the type.
const char * const kBoolType = "std_msgs::msg::dds_::Bool_";

// Gathers raw payloads handed over by a reader callback; the mutex lets the callback add while the
// test polls, and payloads() returns a copy, so the test never reads under the lock.
class Collector
{
public:
  void add(const std::uint8_t * data, std::size_t size)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the bytes into a vector it owns; the callback's pointer is not kept past the call.
    payloads_.emplace_back(data, data + size);
  }
  std::vector<Bytes> payloads()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }
  std::size_t count() {return payloads().size();}

private:
  std::mutex mutex_;
  std::vector<Bytes> payloads_;
};

TEST(DdsWire, RawPayloadsCrossProcessesOnRos2TopicAndTypeNames)
{
  // Must come before Participant::get(), which builds the participant from ROS_DOMAIN_ID,
  // VELMARIN_DDS and CYCLONEDDS_URI as the later tests show.
  velmarin_test::isolate_dds();
  const std::string topic = velmarin_test::unique_name("flag");
  auto participant = dds::Participant::get();
  ASSERT_TRUE(participant);
  Collector received;
  // The "rt/" prefix from message_topic_name is what a ROS 2 publisher on the plain topic name
  // writes to; the callback ignores its third argument.
  dds::TopicReader reader(participant, dds::message_topic_name(topic), kBoolType, dds::QosSettings{},
    [&](const std::uint8_t * data, std::size_t size, std::uint64_t) {received.add(data, size);});

  // Runs DISABLED_RawBoolWriter in a child process, which waits for a match and then writes true,
  // then false.
  HelperProcess writer("RawBoolWriter", {{"DDS_TEST_TOPIC", topic}});
  ASSERT_TRUE(velmarin_test::wait_until([&] {return received.count() >= 2;}));
  const auto payloads = received.payloads();
  // Payloads reach DDS padded to a multiple of four; the fields come first.
  ASSERT_EQ(payloads[0].size(), 8u);
  // Four bytes of encapsulation header, the Bool's one byte (true), then three bytes of padding: 8
  // bytes in all.
  EXPECT_EQ(payloads[0], (Bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  std_msgs::msg::Bool second;
  cdr::deserialize_message(payloads[1], second);
  EXPECT_FALSE(second.data);
  // finish() closes the helper's stdin, ending its wait_for_parent(); exit code 0 means every
  // assertion in the helper held.
  EXPECT_EQ(writer.finish(), 0);
}

TEST(DdsWire, ServiceCallsCarryTheRequestHeaderOfRos2OnCyclone)
{
  using Operate = velmarin_protocol::srv::BoardOperate;
  velmarin_test::isolate_dds();
  const std::string service = velmarin_test::unique_name("raw_operate");
  auto participant = dds::Participant::get();
  ASSERT_TRUE(participant);
  // A server made of bare DDS endpoints, as a ROS 2 node on Cyclone has them.
  dds::TopicWriter replies(participant, dds::reply_topic_name(service),
    "velmarin_protocol::srv::dds_::BoardOperate_Response_", dds::QosSettings{});
  Collector requests;
  // Together with the reply writer above, this reader forms the request/reply topic pair that the
  // client helper takes for a server.
  dds::TopicReader reader(participant, dds::request_topic_name(service),
    "velmarin_protocol::srv::dds_::BoardOperate_Request_", dds::QosSettings{},
    [&](const std::uint8_t * data, std::size_t size, std::uint64_t) {requests.add(data, size);});

  HelperProcess client("OperateClientOnce", {{"DDS_TEST_SERVICE", service}});
  ASSERT_TRUE(velmarin_test::wait_until([&] {return requests.count() == 1;}));
  const Bytes request_bytes = requests.payloads()[0];
  // Encapsulation, client writer handle (8 bytes), sequence number 1, fields.
  ASSERT_GE(request_bytes.size(), 20u);
  EXPECT_EQ(Bytes(request_bytes.begin(), request_bytes.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
  // Bytes 12 to 19 hold the sequence number 1, least significant byte first: this is the first
  // request of a fresh client.
  EXPECT_EQ(Bytes(request_bytes.begin() + 12, request_bytes.begin() + 20), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  // The returned reader starts after the encapsulation header, so the header fields are read
  // first, in wire order, and the request fields after them.
  cdr::Reader fields = cdr::open_encapsulation(request_bytes.data(), request_bytes.size());
  std::uint64_t client_handle = 0;
  std::int64_t sequence_number = 0;
  fields.read(client_handle);
  fields.read(sequence_number);
  Operate::Request request;
  cdr::TypeSupport<Operate::Request>::deserialize(fields, request);
  EXPECT_NE(client_handle, 0u);
  EXPECT_EQ(request.device_name, "motor");
  EXPECT_EQ(request.operation, "go");
  EXPECT_EQ(request.payload, (std::vector<std::uint8_t>{9}));

  // The reply echoes the header; the client takes it as its answer.
  Operate::Response response;
  response.success = true;
  response.data = {9, 9};
  response.message = "raw";
  Bytes reply;
  // Laid out like the request: encapsulation, then the echoed handle and sequence number, which
  // tell the client which call this reply answers, then the response fields.
  cdr::write_encapsulation(reply);
  cdr::Writer writer(reply);
  writer.write(client_handle);
  writer.write(sequence_number);
  cdr::TypeSupport<Operate::Response>::serialize(writer, response);
  // A reply written before the client's reply reader has matched could reach no reader, so the
  // test waits for the match and for readers_settled() before writing.
  ASSERT_TRUE(velmarin_test::wait_until([&] {
      return replies.matched_readers() > 0 && replies.readers_settled();
    }));
  replies.write(reply);
  // The helper exits 0 only if the reply decoded to success, "raw" and {9, 9}.
  EXPECT_EQ(client.finish(), 0);
}

// Readers of another participant, created and deleted one after the other,
// as short-lived subscribers and clients of other processes come and go.
TEST(DdsWire, WritersKeepNoEntryForReadersThatHaveGone)
{
  velmarin_test::isolate_dds();
  const std::string topic = dds::message_topic_name(velmarin_test::unique_name("status"));
  auto participant = dds::Participant::get();
  ASSERT_TRUE(participant);
  dds::TopicWriter writer(participant, topic, kBoolType, dds::QosSettings{});

  // A participant of its own stands for the other process: the writer
  // ignores the readers of its own.
  const dds_entity_t other = dds_create_participant(participant->domain_id(), nullptr, nullptr);
  // Cyclone returns a negative code on failure, so any valid entity is positive.
  ASSERT_GT(other, 0);
  // dds_create_topic_sertype takes the sertype by pointer to pointer.
  ddsi_sertype * type = dds::make_cdr_sertype(kBoolType);
  const dds_entity_t other_topic =
    dds_create_topic_sertype(other, topic.c_str(), &type, nullptr, nullptr, nullptr);
  ASSERT_GT(other_topic, 0);

  // Forty create/delete rounds: each round requires tracked_readers() to fall back to 0, so an
  // entry left behind by any gone reader fails the test at that round.
  constexpr int kClients = 40;
  for (int i = 0; i < kClients; ++i) {
    const dds_entity_t reader = dds_create_reader(other, other_topic, nullptr, nullptr);
    ASSERT_GT(reader, 0);
    ASSERT_TRUE(velmarin_test::wait_until([&] {
        return writer.matched_readers() == 1 && writer.tracked_readers() == 1;
      })) << "reader " << i << " not matched";
    // The service paths look the readers up too; that adds no entry of its own.
    EXPECT_TRUE(velmarin_test::wait_until([&] {return writer.readers_settled();}));
    ASSERT_EQ(dds_delete(reader), DDS_RETCODE_OK);
    ASSERT_TRUE(velmarin_test::wait_until([&] {
        return writer.matched_readers() == 0 && writer.tracked_readers() == 0;
      })) << "reader " << i << " gone, " << writer.tracked_readers() << " entries left";
  }
  // Deleting the participant also deletes the topic it created; the readers are already gone.
  dds_delete(other);
}

TEST(DdsWire, NamesFollowRos2Conventions)
{
  // Leading slash dropped; topics get "rt/", requests "rq/" plus "Request", replies "rr/" plus
  // "Reply".
  EXPECT_EQ(dds::message_topic_name("/chatter"), "rt/chatter");
  EXPECT_EQ(dds::request_topic_name("/ns/operate"), "rq/ns/operateRequest");
  EXPECT_EQ(dds::reply_topic_name("/ns/operate"), "rr/ns/operateReply");
}

TEST(DdsWire, DomainIdComesFromTheEnvironment)
{
  ::setenv("ROS_DOMAIN_ID", "42", 1);
  EXPECT_EQ(dds::domain_id_from_environment(), 42);
  ::unsetenv("ROS_DOMAIN_ID");
  // Unset means domain 0.
  EXPECT_EQ(dds::domain_id_from_environment(), 0);
  ::setenv("ROS_DOMAIN_ID", "0x10", 1);  // any base, as rcl reads it
  EXPECT_EQ(dds::domain_id_from_environment(), 16);
  // Rejected: a negative number, a value out of range, trailing characters, and no number at all.
  for (const char * bad : {"-1", "233", "4x", "abc"}) {
    ::setenv("ROS_DOMAIN_ID", bad, 1);
    EXPECT_THROW(dds::domain_id_from_environment(), std::invalid_argument) << bad;
  }
  ::unsetenv("ROS_DOMAIN_ID");
}

TEST(DdsWire, CycloneDdsUriReplacesTheBuiltInConfiguration)
{
  velmarin_test::isolate_dds();
  ::setenv("CYCLONEDDS_URI",
    "<CycloneDDS><Domain Id=\"any\"><General><Interfaces>"
    "<NetworkInterface address=\"127.0.0.1\"/></Interfaces></General></Domain></CycloneDDS>", 1);
  auto participant = dds::Participant::get();
  EXPECT_TRUE(participant);
  // Drops the test's reference, so the next get() builds a participant from the new CYCLONEDDS_URI
  // instead of returning this one.
  participant.reset();
  // A configuration DDS cannot use leaves the process without the transport.
  ::setenv("CYCLONEDDS_URI", "<CycloneDDS><Domain><NoSuchElement/></Domain></CycloneDDS>", 1);
  // An unusable configuration yields nullptr rather than an exception.
  EXPECT_EQ(dds::Participant::get(), nullptr);
  ::unsetenv("CYCLONEDDS_URI");
}

TEST(DdsWire, InitRefusesAnEnvironmentRosCannotStartIn)
{
  // Each case sets the three variables and states whether an rclcpp Context can be initialised
  // under them.
  const struct
  {
    const char * domain_id;
    const char * uri;  // null: unset
    const char * dds;
    bool starts;
  } cases[] = {
    {"7", nullptr, "1", true},
    {"0x10", nullptr, "1", true},
    {"abc", nullptr, "1", false},
    {"233", nullptr, "1", false},
    {"12x", nullptr, "1", false},
    {"7", "file:///nonexistent/velmarin/cyclonedds.xml", "1", false},
    {"7", "<CycloneDDS><Domain><NoSuchElement/></Domain></CycloneDDS>", "1", false},
    // Switched off explicitly: in-process only, whatever the rest says.
    {"abc", "file:///nonexistent/velmarin/cyclonedds.xml", "0", true},
  };
  for (const auto & c : cases) {
    ::setenv("ROS_DOMAIN_ID", c.domain_id, 1);
    ::setenv("VELMARIN_DDS", c.dds, 1);
    if (c.uri != nullptr) {
      ::setenv("CYCLONEDDS_URI", c.uri, 1);
    } else {
      ::unsetenv("CYCLONEDDS_URI");
    }
    // Names the case in failure messages; "-" stands for an unset URI.
    const std::string name = std::string(c.domain_id) + " " + (c.uri ? c.uri : "-") + " " + c.dds;
    // A fresh Context for every case, so a failed init leaves nothing behind for the next.
    auto context = std::make_shared<rclcpp::Context>();
    if (c.starts) {
      EXPECT_NO_THROW(context->init(0, nullptr)) << name;
      EXPECT_TRUE(context->is_valid()) << name;
      // Shuts down the context that started before the next case begins.
      context->shutdown("done");
    } else {
      EXPECT_THROW(context->init(0, nullptr), rclcpp::exceptions::RCLError) << name;
      EXPECT_FALSE(context->is_valid()) << name;
    }
  }
  // The cases leave ROS_DOMAIN_ID, VELMARIN_DDS and possibly CYCLONEDDS_URI changed; this restores
  // the isolated setup for later tests in this process.
  velmarin_test::isolate_dds();
}

TEST(DdsWire, TransportCanBeSwitchedOff)
{
  ::setenv("VELMARIN_DDS", "0", 1);
  EXPECT_FALSE(dds::transport_enabled());
  // With the transport off there is no participant at all.
  EXPECT_EQ(dds::Participant::get(), nullptr);
  ::setenv("VELMARIN_DDS", "1", 1);
  EXPECT_TRUE(dds::transport_enabled());
}

// Disabled, so normal runs skip it; HelperProcess runs it by filter in a child process.
TEST(DdsHelper, DISABLED_RawBoolWriter)
{
  const std::string topic = velmarin_test::env_or("DDS_TEST_TOPIC", "");
  auto participant = dds::Participant::get();
  ASSERT_TRUE(participant);
  dds::TopicWriter writer(participant, dds::message_topic_name(topic), kBoolType, dds::QosSettings{});
  // Writing before a reader has matched could lose the samples for a volatile reader, so the role
  // waits for the match first.
  ASSERT_TRUE(velmarin_test::wait_until([&] {return writer.matched_readers() > 0;}));
  std_msgs::msg::Bool message;
  message.data = true;
  writer.write(cdr::serialize_message(message));
  message.data = false;
  writer.write(cdr::serialize_message(message));
  // Keeps the writer alive until the parent, having read both samples, closes stdin.
  velmarin_test::wait_for_parent();
}

// Calls BoardOperate on DDS_TEST_SERVICE once and checks the raw server's
// answer.
TEST(DdsHelper, DISABLED_OperateClientOnce)
{
  using Operate = velmarin_protocol::srv::BoardOperate;
  const char * argv[] = {"test_dds"};
  rclcpp::init(1, argv);
  {
    auto node = std::make_shared<rclcpp::Node>("raw_client");
    auto client = node->create_client<Operate>(velmarin_test::env_or("DDS_TEST_SERVICE", ""));
    // The parent's bare request and reply endpoints are all this client finds as its server.
    ASSERT_TRUE(client->wait_for_service(std::chrono::seconds(5)));
    auto request = std::make_shared<Operate::Request>();
    request->device_name = "motor";
    request->operation = "go";
    request->payload = {9};
    auto call = client->async_send_request(request);
    ASSERT_EQ(rclcpp::spin_until_future_complete(node, call.future, std::chrono::seconds(5)),
      rclcpp::FutureReturnCode::SUCCESS);
    const auto response = call.future.get();
    EXPECT_TRUE(response->success);
    EXPECT_EQ(response->message, "raw");
    EXPECT_EQ(response->data, (std::vector<std::uint8_t>{9, 9}));
  }
  rclcpp::shutdown();
}

}  // namespace
