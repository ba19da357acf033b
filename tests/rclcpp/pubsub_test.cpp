// Publishers and subscriptions: callback forms, QoS depth, reliability and
// durability matching, names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include <rclcpp/expand_topic_or_service_name.hpp>
#include <rclcpp/rclcpp.hpp>

#include "ros_fixture.hpp"
#include "test_msgs.hpp"

using test_msgs::msg::Num;

namespace
{

// Fixture giving each test a fresh node named pubsub, already added to one single-threaded
// executor, so subscription callbacks run only while a test spins that executor.
class PubSubTest : public RosTest
{
protected:
  void SetUp() override
  {
    // The base SetUp must run first: it shuts down and re-initialises the client library, and the
    // node created next needs that live context.
    RosTest::SetUp();
    node = std::make_shared<rclcpp::Node>("pubsub");
    // Without this, spin_until and spin_briefly would never run the node's subscription callbacks.
    executor.add_node(node);
  }

  // Wraps an integer in a Num so each publish stays a one-liner; data is the only field set.
  static Num num(int64_t value)
  {
    Num msg;
    msg.data = value;
    return msg;
  }

  // Receives on `topic` into `received`.
  rclcpp::Subscription<Num>::SharedPtr listen(
    const std::string & topic, const rclcpp::QoS & qos, std::vector<int64_t> & received)
  {
    // The lambda captures received by reference, so the vector must outlive the subscription; each
    // delivered message appends its data, keeping arrival order per subscription.
    return node->create_subscription<Num>(
      topic, qos, [&received](const Num & msg) {received.push_back(msg.data);});
  }

  // Spins a few times without waiting for any condition; used after a wait has succeeded, so the
  // exact checks that follow would also see any surplus delivery.
  void spin_briefly()
  {
    for (int i = 0; i < 3; ++i) {
      executor.spin_some();
    }
  }

  rclcpp::Node::SharedPtr node;
  // Declared after node, so it is destroyed first and never holds a node that is already gone.
  rclcpp::executors::SingleThreadedExecutor executor;
};

// Target for the std::bind callback form; keeps each received payload in values.
class Receiver
{
public:
  // Takes the message as a const shared pointer, so the bound callable fits that subscription
  // signature.
  void on_message(const Num::ConstSharedPtr msg) {values.push_back(msg->data);}
  std::vector<int64_t> values;
};

TEST_F(PubSubTest, EveryCallbackFormReceives)
{
  // The five lambda forms write tagged strings here; the bound member writes to receiver, hence
  // the split counts in the wait below.
  std::vector<std::string> got;
  auto pub = node->create_publisher<Num>("forms", 10);
  std::vector<rclcpp::SubscriptionBase::SharedPtr> subs;
  subs.push_back(
    node->create_subscription<Num>(
      "forms", 10, [&](const Num & m) {got.push_back("ref " + std::to_string(m.data));}));
  subs.push_back(
    node->create_subscription<Num>(
      "forms", 10, [&](Num::ConstSharedPtr m) {got.push_back("const " + std::to_string(m->data));}));
  subs.push_back(
    node->create_subscription<Num>(
      "forms", 10, [&](Num::SharedPtr m) {
        // The test expects "shared 8" while every other form still reports 7, so this increment
        // must not reach the message the others see.
        m->data += 1;  // a private copy
        got.push_back("shared " + std::to_string(m->data));
      }));
  subs.push_back(
    node->create_subscription<Num>(
      "forms", 10, [&](std::unique_ptr<Num> m) {got.push_back("unique " + std::to_string(m->data));}));
  subs.push_back(
    node->create_subscription<Num>(
      "forms", 10, [&](const Num & m, const rclcpp::MessageInfo & info) {
        // A positive source timestamp shows the middleware stamped the sample before delivery.
        EXPECT_GT(info.get_rmw_message_info().source_timestamp, 0);
        got.push_back("info " + std::to_string(m.data));
      }));
  Receiver receiver;
  subs.push_back(
    node->create_subscription<Num>(
      "forms", 10, std::bind(&Receiver::on_message, &receiver, std::placeholders::_1)));

  // All six subscriptions are on this node with the same depth-only QoS, so each matches the
  // publisher.
  EXPECT_EQ(pub->get_subscription_count(), 6u);
  pub->publish(num(7));
  // Gives up after the fixture's default of two seconds; 5 strings plus 1 bound value means every
  // form fired once.
  ASSERT_TRUE(spin_until(executor, [&] {return got.size() == 5 && receiver.values.size() == 1;}));
  // Unordered, since the order in which the executor serves the six subscriptions is not what this
  // test checks.
  EXPECT_THAT(
    got, ::testing::UnorderedElementsAre("ref 7", "const 7", "shared 8", "unique 7", "info 7"));
  EXPECT_EQ(receiver.values, std::vector<int64_t>{7});
}

TEST_F(PubSubTest, KeepLastDropsOldestAndKeepAllKeepsEverything)
{
  std::vector<int64_t> last_two, all, by_depth_zero;
  // Depth 2: of values 1 to 5, all published before any spin, only the newest two, 4 and 5, are
  // expected to remain.
  auto sub_last = listen("/depth", rclcpp::QoS(rclcpp::KeepLast(2)), last_two);
  // KeepAll ignores depth, so all five stay queued.
  auto sub_all = listen("/depth", rclcpp::QoS(rclcpp::KeepAll()), all);
  auto sub_default = listen("/depth", rclcpp::SystemDefaultsQoS(), by_depth_zero);
  auto pub = node->create_publisher<Num>("/depth", rclcpp::QoS(10));
  auto unique = std::make_unique<Num>();
  unique->data = 1;
  // Also covers the unique_ptr overload of publish; value 1 must arrive like the copied ones.
  pub->publish(std::move(unique));
  for (int64_t i = 2; i <= 5; ++i) {
    pub->publish(num(i));
  }
  // Nothing was spun until all five were published, so each subscription's history setting alone
  // decides what it still holds.
  spin_briefly();
  ASSERT_TRUE(spin_until(executor, [&] {return all.size() == 5 && last_two.size() == 2;}));
  // The wait stops as soon as its counts are reached; more spinning lets any surplus show up in
  // the equality checks.
  spin_briefly();
  EXPECT_EQ(last_two, (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(all, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // The system default history keeps one message, as DDS does.
  EXPECT_EQ(by_depth_zero, std::vector<int64_t>{5});
}

TEST_F(PubSubTest, ReliableSubscriptionGetsNothingFromBestEffortPublisher)
{
  std::vector<int64_t> reliable_got, best_effort_got;
  // Both subscriptions use depth 10 and differ only in reliability.
  auto reliable = listen("report", rclcpp::QoS(10).reliable(), reliable_got);
  auto best_effort = listen("report", rclcpp::QoS(10).best_effort(), best_effort_got);
  auto pub = node->create_publisher<Num>("report", rclcpp::QoS(10).best_effort());
  // A reliable subscription is incompatible with a best-effort publisher, so only the best-effort
  // subscription is matched.
  EXPECT_EQ(pub->get_subscription_count(), 1u);
  EXPECT_EQ(reliable->get_publisher_count(), 0u);
  EXPECT_EQ(best_effort->get_publisher_count(), 1u);
  // The graph counts go by topic name alone: both subscriptions count although only one is
  // matched.
  EXPECT_EQ(node->count_subscribers("report"), 2u);
  EXPECT_EQ(node->count_publishers("report"), 1u);
  pub->publish(num(1));
  ASSERT_TRUE(spin_until(executor, [&] {return best_effort_got.size() == 1;}));
  spin_briefly();
  // Checked after extra spins, so a late delivery would also be noticed.
  EXPECT_TRUE(reliable_got.empty());

  // Sensor data (best effort) cannot feed a default (reliable) subscription;
  // a reliable publisher feeds both kinds.
  std::vector<int64_t> sensor_got;
  // SensorDataQoS is best effort, as QosProfilesHaveTheirRosValues checks.
  auto sensor_sub = listen("sensor", rclcpp::SensorDataQoS(), sensor_got);
  // Reuses reliable_got, still empty from the report topic, so it ends holding only what arrives
  // here.
  auto default_sub = listen("sensor", rclcpp::QoS(10), reliable_got);
  auto sensor_pub = node->create_publisher<Num>("sensor", rclcpp::SensorDataQoS());
  auto reliable_pub = node->create_publisher<Num>("sensor", rclcpp::QoS(10));
  sensor_pub->publish(num(2));
  reliable_pub->publish(num(3));
  // The best-effort subscription takes from both publishers (2 and 3); the default one takes only
  // from the reliable publisher.
  ASSERT_TRUE(spin_until(executor, [&] {return sensor_got.size() == 2 && !reliable_got.empty();}));
  spin_briefly();
  EXPECT_EQ(reliable_got, std::vector<int64_t>{3});
}

// The system default is reliable for subscriptions as for publishers (as
// rmw_cyclonedds maps it): a best-effort publisher does not reach it.
TEST_F(PubSubTest, SystemDefaultSubscriptionIsReliable)
{
  std::vector<int64_t> system_got, best_effort_got;
  auto system = listen("defaults", rclcpp::SystemDefaultsQoS(), system_got);
  auto best_effort = listen("defaults", rclcpp::QoS(10).best_effort(), best_effort_got);
  auto best_effort_pub = node->create_publisher<Num>("defaults", rclcpp::SensorDataQoS());
  // Count 1: the system-default subscription is not matched, only the explicit best-effort one.
  EXPECT_EQ(best_effort_pub->get_subscription_count(), 1u);
  best_effort_pub->publish(num(1));
  ASSERT_TRUE(spin_until(executor, [&] {return best_effort_got.size() == 1;}));
  spin_briefly();
  EXPECT_TRUE(system_got.empty());
  EXPECT_EQ(system->get_publisher_count(), 0u);

  // The second batch needs reliable publishers, the only kind the system-default subscription can
  // match.
  auto system_pub = node->create_publisher<Num>("defaults", rclcpp::SystemDefaultsQoS());
  auto reliable_pub = node->create_publisher<Num>("defaults", rclcpp::QoS(10).reliable());
  EXPECT_EQ(system->get_publisher_count(), 2u);
  // Two: a reliable-acting publisher also matches the best-effort subscription.
  EXPECT_EQ(system_pub->get_subscription_count(), 2u);
  system_pub->publish(num(2));
  // Waiting after each publish fixes the expected order 2 then 3, whatever the two publishers'
  // timing.
  ASSERT_TRUE(spin_until(executor, [&] {return system_got.size() == 1;}));
  reliable_pub->publish(num(3));
  ASSERT_TRUE(spin_until(executor, [&] {return system_got.size() == 2;}));
  EXPECT_EQ(system_got, (std::vector<int64_t>{2, 3}));
}

TEST_F(PubSubTest, TransientLocalReplaysLastDepthMessagesToLateJoiners)
{
  // Depth 3 with transient local: the publisher keeps its last three samples for subscriptions
  // that join later.
  auto latched = rclcpp::QoS(rclcpp::KeepLast(3)).transient_local();
  auto pub = node->create_publisher<Num>("latched", latched);
  // All five go out before any subscription exists, so only the publisher's kept history can
  // deliver any of them.
  for (int64_t i = 1; i <= 5; ++i) {
    pub->publish(num(i));
  }
  std::vector<int64_t> late, late_volatile;
  // Matching durability: the late joiner is expected to get the replay 3, 4, 5 and then live
  // traffic.
  auto late_sub = listen("latched", latched, late);
  // A volatile subscription joining late gets no replay, only the 6 published after it matched.
  auto volatile_sub = listen("latched", rclcpp::QoS(10), late_volatile);
  ASSERT_TRUE(spin_until(executor, [&] {return late.size() == 3;}));
  pub->publish(num(6));
  ASSERT_TRUE(spin_until(executor, [&] {return late.size() == 4 && late_volatile.size() == 1;}));
  EXPECT_EQ(late, (std::vector<int64_t>{3, 4, 5, 6}));
  EXPECT_EQ(late_volatile, std::vector<int64_t>{6});

  // A transient-local subscription does not match a volatile publisher.
  auto volatile_pub = node->create_publisher<Num>("plain", 10);
  std::vector<int64_t> never;
  // Asking for history from a volatile publisher is incompatible, so they never match and the
  // count below is 0.
  auto wants_history = listen("plain", latched, never);
  EXPECT_EQ(volatile_pub->get_subscription_count(), 0u);
  volatile_pub->publish(num(1));
  spin_briefly();
  EXPECT_TRUE(never.empty());
}

TEST_F(PubSubTest, NamesResolveAgainstNamespaceAndRemaps)
{
  // Node bridge in namespace robot, with a node-local remap rule sending raw to /renamed.
  auto robot = std::make_shared<rclcpp::Node>(
    "bridge", "robot",
    rclcpp::NodeOptions().arguments({"--ros-args", "-r", "raw:=/renamed"}));
  executor.add_node(robot);
  std::vector<int64_t> relative, private_topic, remapped;
  // These subscriptions are on the fixture node in the root namespace, so they use the absolute
  // names that the robot node's topics must resolve to.
  auto s1 = listen("/robot/status", 10, relative);
  auto s2 = listen("/robot/bridge/state", 10, private_topic);
  auto s3 = listen("/renamed", 10, remapped);
  // A relative name takes the node's namespace: /robot/status.
  auto p1 = robot->create_publisher<Num>("status", 10);
  // The tilde expands to namespace plus node name: /robot/bridge/state.
  auto p2 = robot->create_publisher<Num>("~/state", 10);
  // The remap rule replaces raw, so this publisher ends up on /renamed, as the name check below
  // shows.
  auto p3 = robot->create_publisher<Num>("raw", 10);
  EXPECT_STREQ(p1->get_topic_name(), "/robot/status");
  EXPECT_STREQ(p3->get_topic_name(), "/renamed");
  p1->publish(num(1));
  p2->publish(num(2));
  p3->publish(num(3));
  ASSERT_TRUE(
    spin_until(
      executor, [&] {return relative.size() + private_topic.size() + remapped.size() == 3;}));
  EXPECT_EQ(relative, std::vector<int64_t>{1});
  EXPECT_EQ(private_topic, std::vector<int64_t>{2});
  EXPECT_EQ(remapped, std::vector<int64_t>{3});
  // A space is not a valid topic name character, so creation throws.
  EXPECT_THROW(robot->create_publisher<Num>("bad name", 10), rclcpp::exceptions::InvalidTopicNameError);
}

// A full name takes at most 247 characters (255 less 8 kept for the
// middleware's prefixes), counted after the namespace is added.
TEST_F(PubSubTest, FullNamesLongerThanTheMiddlewareTakesAreRefused)
{
  // With namespace robot, a relative name grows by the seven characters of "/robot/".
  auto robot = std::make_shared<rclcpp::Node>("bridge", "robot");
  // One slash plus 246 characters is 247, exactly the limit; being absolute, the namespace adds
  // nothing.
  const std::string fits = "/" + std::string(246, 't');
  EXPECT_NO_THROW(robot->create_publisher<Num>(fits, 10));
  // One more character makes 248, over the limit.
  EXPECT_THROW(robot->create_publisher<Num>(fits + "t", 10),
    rclcpp::exceptions::InvalidTopicNameError);
  // The given string is shorter than fits, but 7 plus 241 is 248 once expanded, so it is refused.
  EXPECT_THROW(robot->create_publisher<Num>(std::string(241, 't'), 10),  // "/robot/" + 241
    rclcpp::exceptions::InvalidTopicNameError);
  // Expanding an absolute name returns it unchanged.
  EXPECT_EQ(rclcpp::expand_topic_or_service_name(fits, "bridge", "/robot", true), fits);
  // The last argument marks the name as a service name, so the same 248-character name raises the
  // service-name error type.
  EXPECT_THROW(rclcpp::expand_topic_or_service_name(fits + "s", "bridge", "/robot", true),
    rclcpp::exceptions::InvalidServiceNameError);
}

TEST_F(PubSubTest, TypesMustMatchAndDestroyedEndpointsDisappear)
{
  std::vector<int64_t> nums;
  std::vector<std::string> texts;
  auto num_sub = listen("mixed", 10, nums);
  auto text_sub = node->create_subscription<test_msgs::msg::Text>(
    "mixed", 10, [&](const test_msgs::msg::Text & t) {texts.push_back(t.data);});
  auto text_pub = node->create_publisher<test_msgs::msg::Text>("mixed", 10);
  // Only text_sub counts: num_sub has the same topic but another message type.
  EXPECT_EQ(text_pub->get_subscription_count(), 1u);
  test_msgs::msg::Text text;
  text.data = "hello";
  text_pub->publish(text);
  ASSERT_TRUE(spin_until(executor, [&] {return texts.size() == 1;}));
  // A sample of another type never reaches the Num subscription.
  EXPECT_TRUE(nums.empty());

  // Dropping the last pointer destroys the subscription, and the test expects the publisher to see
  // it gone at once.
  text_sub.reset();
  EXPECT_EQ(text_pub->get_subscription_count(), 0u);
  text_pub->publish(text);  // nobody listens: no crash, nothing queued
  text_pub.reset();
  // Counted by topic name on the graph; once the only publisher is destroyed none remain.
  EXPECT_EQ(node->count_publishers("mixed"), 0u);
  spin_briefly();
  // Still one: neither the second publish nor spinning added a delivery.
  EXPECT_EQ(texts.size(), 1u);
}

TEST_F(PubSubTest, PublishingAfterShutdownIsIgnored)
{
  std::vector<int64_t> got;
  auto sub = listen("late", 10, got);
  auto pub = node->create_publisher<Num>("late", 10);
  // Shuts down the context in which the node, subscription and publisher were made.
  rclcpp::shutdown();
  // Publishing on a publisher of a shut-down context must not throw.
  EXPECT_NO_THROW(pub->publish(num(1)));
  // A new context is needed to create the fresh executor and node below.
  init({});
  rclcpp::executors::SingleThreadedExecutor fresh;
  fresh.add_node(std::make_shared<rclcpp::Node>("unrelated"));
  // A node may belong to only one executor at a time, so it must leave the fixture's executor
  // before joining fresh.
  executor.remove_node(node);
  fresh.add_node(node);
  fresh.spin_some();
  // The message published after shutdown never reached the subscription.
  EXPECT_TRUE(got.empty());
}

TEST_F(PubSubTest, QosProfilesHaveTheirRosValues)
{
  rclcpp::QoS services = rclcpp::ServicesQoS();
  EXPECT_EQ(services.history(), rclcpp::HistoryPolicy::KeepLast);
  EXPECT_EQ(services.depth(), 10u);
  EXPECT_EQ(services.reliability(), rclcpp::ReliabilityPolicy::Reliable);
  EXPECT_EQ(services.durability(), rclcpp::DurabilityPolicy::Volatile);
  rclcpp::QoS sensor = rclcpp::SensorDataQoS();
  EXPECT_EQ(sensor.depth(), 5u);
  EXPECT_EQ(sensor.reliability(), rclcpp::ReliabilityPolicy::BestEffort);
  rclcpp::QoS system = rclcpp::SystemDefaultsQoS();
  EXPECT_EQ(system.reliability(), rclcpp::ReliabilityPolicy::SystemDefault);
  // A depth-only QoS means keep-last of that depth, reliable and volatile.
  EXPECT_EQ(rclcpp::QoS(10), rclcpp::QoS(rclcpp::KeepLast(10)).reliable().durability_volatile());
  // keep_all switches the history kind even though a depth of 5 was given.
  EXPECT_EQ(rclcpp::QoS(5).keep_all().history(), rclcpp::HistoryPolicy::KeepAll);
}

}  // namespace
