/*
 * Tests RobotInfoUpdateFakerNode, a service that takes a serialized robot::RobotInfo and publishes
 * a level-zero message and an in-place message merged from it. FakerNodeTest builds the node with
 * parameter overrides. It adds a client node that calls the service and records both topics under
 * a mutex, and spins both nodes on a background executor. Log lines are read back through
 * LogCapture and picked out by their event= field. The tests cover parameter checks, the ready and
 * statistics lines, merging across requests, headers and request logs, rate-limited parse-failure
 * lines on an injected clock, periodic publishing, and the program's exit on a bad parameter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>

#include "robot/robot.pb.h"
#include "support/background_spin.hpp"
#include "support/eventually.hpp"
#include "velmarin_can_bridge/infofaker/robot_info_update_faker_node.hpp"

namespace velmarin_can_bridge::infofaker
{
namespace
{

using namespace std::chrono_literals;
using RobotInfoUpdate = RobotInfoUpdateFakerNode::RobotInfoUpdate;
using LevelZero = RobotInfoUpdateFakerNode::RobotInfoLevelZero;
using Inplace = RobotInfoUpdateFakerNode::VistrelInplace;

using velmarin_can_bridge::testing::eventually;

// Overrides replace the node's declared defaults, so each test names only the parameters it cares
// about.
rclcpp::NodeOptions with_parameters(const std::vector<rclcpp::Parameter> & parameters)
{
  rclcpp::NodeOptions options;
  options.parameter_overrides(parameters);
  return options;
}

class FakerNodeTest : public ::testing::Test
{
protected:
  FakerNodeTest()
  {
    // Initialises ROS once per process; a second init on a valid context would throw.
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr);
    }
  }

  // The spinning thread is stopped before the executor and the nodes are released, so no callback
  // runs while a node is being destroyed.
  ~FakerNodeTest() override
  {
    spinner.reset();
    executor.reset();
    client_node.reset();
    node.reset();
  }

  /// Builds the faker with `parameters` and spins it with a client node that
  /// records both topics.
  void start(const std::vector<rclcpp::Parameter> & parameters = {})
  {
    node = std::make_shared<RobotInfoUpdateFakerNode>(with_parameters(parameters));
    client_node = std::make_shared<rclcpp::Node>("faker_test_client");
    client = client_node->create_client<RobotInfoUpdate>("/robot_info_update");
    level_zero_sub = client_node->create_subscription<LevelZero>("/robot_info_level_zero",
        rclcpp::QoS(10), [this](const LevelZero & msg) {
          std::lock_guard<std::mutex> lock(mutex);
          level_zero.push_back(msg);
        });
    inplace_sub = client_node->create_subscription<Inplace>("/vistrel_inplace_data",
        rclcpp::QoS(10), [this](const Inplace & msg) {
          std::lock_guard<std::mutex> lock(mutex);
          inplace.push_back(msg);
        });
    // Both nodes share one single-threaded executor, so the service handler and subscription
    // callbacks run in turn on the spinner's thread, not on the test thread.
    executor = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor->add_node(node);
    executor->add_node(client_node);
    spinner = std::make_unique<test_support::BackgroundSpin>(*executor);
  }

  // Blocks the test thread for up to 3 s while the spinner serves the request; returns the
  // service's result code, or -1 once the missing answer is recorded as a failure.
  int32_t send(const std::string & payload, int32_t sec = 0, uint32_t nanosec = 0,
    const std::string & frame_id = "")
  {
    auto request = std::make_shared<RobotInfoUpdate::Request>();
    request->stamp.sec = sec;
    request->stamp.nanosec = nanosec;
    request->frame_id = frame_id;
    request->robot_info = payload;
    auto future = client->async_send_request(request);
    if (future.wait_for(3s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return -1;
    }
    return future.get()->result;
  }

  /// Sends `info` and returns the level-zero and in-place messages it made.
  std::pair<LevelZero, Inplace> exchange(const robot::RobotInfo & info)
  {
    // One baseline, taken from the level-zero count, is compared with both counts, so this relies
    // on both vectors having the same length before the call.
    const size_t before = counts().first;
    EXPECT_EQ(send(info.SerializeAsString()), 0);
    EXPECT_TRUE(eventually([&] {
        const auto [zero, in] = counts();
        return zero > before && in > before;
      }));
    std::lock_guard<std::mutex> lock(mutex);
    return {level_zero.back(), inplace.back()};
  }

  std::pair<size_t, size_t> counts()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return {level_zero.size(), inplace.size()};
  }

  // The blank after the event name stops a name from matching a longer one that starts with it, as
  // robot_info_parse_failed would match robot_info_parse_failed_lines_left_out.
  std::vector<std::string> lines_of(const std::string & event)
  {
    std::vector<std::string> out;
    for (const auto & message : capture.messages()) {
      if (message.find("event=" + event + " ") != std::string::npos) {
        out.push_back(message);
      }
    }
    return out;
  }

  // Uses >= because statistics lines keep arriving while the test waits.
  bool wait_lines(const std::string & event, size_t count)
  {
    return eventually([&] {return lines_of(event).size() >= count;});
  }

  // Declared first, so it exists before any node logs and outlives every node.
  rclcpp::testing::LogCapture capture;
  std::shared_ptr<RobotInfoUpdateFakerNode> node;
  std::shared_ptr<rclcpp::Node> client_node;
  rclcpp::Client<RobotInfoUpdate>::SharedPtr client;
  rclcpp::Subscription<LevelZero>::SharedPtr level_zero_sub;
  rclcpp::Subscription<Inplace>::SharedPtr inplace_sub;
  // Guards level_zero and inplace, which are filled on the spinner's thread and read on the test
  // thread.
  std::mutex mutex;
  std::vector<LevelZero> level_zero;
  std::vector<Inplace> inplace;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor;
  std::unique_ptr<test_support::BackgroundSpin> spinner;
};

TEST_F(FakerNodeTest, InvalidPeriodsFailConstructionInOrder)
{
  struct Case
  {
    int64_t publish_period_ms;
    int64_t stats_period_ms;
    const char * message;
  };
  // Each case fails on one parameter only. With both out of range, publish_period_ms is named, so
  // it is checked first. publish_period_ms accepts 0 while stats_period_ms starts at 1, and both
  // have the same upper bound.
  const Case cases[] = {
    {-1, 1000, "publish_period_ms out of range (0-9223372036853): -1"},
    {0, 0, "stats_period_ms out of range (1-9223372036853): 0"},
    {0, -5, "stats_period_ms out of range (1-9223372036853): -5"},
    {-1, 0, "publish_period_ms out of range (0-9223372036853): -1"},
    {9223372036854, 1000, "publish_period_ms out of range (0-9223372036853): 9223372036854"},
    {0, INT64_MAX, "stats_period_ms out of range (1-9223372036853): 9223372036854775807"},
  };
  for (const auto & c : cases) {
    try {
      RobotInfoUpdateFakerNode faker(with_parameters({
          rclcpp::Parameter("publish_period_ms", c.publish_period_ms),
          rclcpp::Parameter("stats_period_ms", c.stats_period_ms)}));
      ADD_FAILURE() << "constructed with " << c.publish_period_ms << ", " << c.stats_period_ms;
    } catch (const std::invalid_argument & error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // A failed construction writes no ready line.
  EXPECT_TRUE(lines_of("faker_ready").empty());
}

TEST_F(FakerNodeTest, ReadyLineAndStatisticsBeforeAnyRequest)
{
  // A 20 ms statistics period makes a line arrive quickly; bilingual logging writes each ready
  // line in Chinese and then in English.
  start({rclcpp::Parameter("stats_period_ms", int64_t{20}),
      rclcpp::Parameter("can_bridge_bilingual_logging_enabled", true)});
  EXPECT_EQ(lines_of("faker_ready"), (std::vector<std::string>{
      "[faker] lang=zh event=faker_ready service=/robot_info_update "
      "robot_info_topic=/robot_info_level_zero vistrel_topic=/vistrel_inplace_data "
      "publish=on-request stats_interval_ms=20 faker 就绪。",
      "[faker] lang=en event=faker_ready service=/robot_info_update "
      "robot_info_topic=/robot_info_level_zero vistrel_topic=/vistrel_inplace_data "
      "publish=on-request stats_interval_ms=20 faker ready."}));
  ASSERT_TRUE(wait_lines("faker_stats", 1));
  // The first statistics line comes before any request, with zero counts and last_request_age=n/a.
  const std::string first = lines_of("faker_stats").front();
  EXPECT_EQ(first.rfind("[faker] lang=zh event=faker_stats rx_hz=0.00 rx_count=0 ", 0), 0u)
    << first;
  EXPECT_NE(first.find(" rx_rolling_1s=0 tx_hz=0.00 tx_count=0 "), std::string::npos) << first;
  EXPECT_NE(first.find(" last_request_age=n/a parse_failures=0 统计输出。"), std::string::npos)
    << first;

  // The bad bytes fail with result 1. The empty payload parses as an empty message and returns 0,
  // so the next statistics line shows one parse failure and an age in ms.
  EXPECT_EQ(send("\xff\xff"), 1);
  EXPECT_EQ(send(""), 0);
  // The current count is taken so the wait is for a line written after both requests.
  const size_t seen = lines_of("faker_stats").size();
  ASSERT_TRUE(wait_lines("faker_stats", seen + 1));
  const std::string later = lines_of("faker_stats").back();
  EXPECT_NE(later.find("parse_failures=1 "), std::string::npos) << later;
  EXPECT_EQ(later.find("last_request_age=n/a"), std::string::npos) << later;
  EXPECT_NE(later.find("ms parse_failures"), std::string::npos) << later;
  // Statistics lines are written in Chinese only.
  for (const auto & message : capture.messages()) {
    EXPECT_EQ(message.find("lang=en event=faker_stats"), std::string::npos);
  }
}

TEST_F(FakerNodeTest, MergesRequestsIntoBothMessages)
{
  start();
  robot::RobotInfo battery;
  // A valid battery is copied into level zero, and the Charging status becomes charging=true.
  auto * b = battery.mutable_sensor_data()->mutable_battery();
  b->set_status(bottom_internal::SensorData_Valid);
  b->set_remain_ratio(55);
  b->set_voltage(24100);
  b->set_current(-300);
  b->set_charge_circle(7);
  b->set_charge_status(bottom_internal::Charging);
  auto [zero, in] = exchange(battery);
  EXPECT_EQ(zero.battery_remain_ratio, 55);
  EXPECT_TRUE(zero.charging);
  EXPECT_EQ(zero.battery_voltage, 24100);
  EXPECT_EQ(zero.battery_current, -300);
  EXPECT_EQ(zero.battery_charge_cycles, 7);
  EXPECT_EQ(in.main_swp, 0);  // nothing in place reported yet

  // Water levels; the battery is gone from this request.
  robot::RobotInfo water;
  auto * sensors = water.mutable_sensor_data();
  // The value 0x0155 is split: its low byte 0x55 goes to clean_water_level_low and the 1 above it
  // to clean_water_level_high.
  sensors->mutable_clean_water_can()->set_status(bottom_internal::SensorData_Valid);
  sensors->mutable_clean_water_can()->set_value(0x0155);
  sensors->mutable_dirty_water_can()->set_status(bottom_internal::SensorData_Valid);
  sensors->mutable_dirty_water_can()->set_value(30);
  // An Invalid status gives dust_box 0 even though the value is 40.
  sensors->mutable_dust_box()->set_status(bottom_internal::SensorData_Invalid);
  sensors->mutable_dust_box()->set_value(40);
  sensors->mutable_mop_water_speed()->set_status(bottom_internal::SensorData_Valid);
  sensors->mutable_mop_water_speed()->set_value(5);
  std::tie(zero, in) = exchange(water);
  // Sensor data without a battery resets battery_remain_ratio to -1, while battery_voltage keeps
  // 24100 from the earlier request.
  EXPECT_EQ(zero.battery_remain_ratio, -1);
  EXPECT_EQ(zero.clean_water_level_low, 0x55);
  EXPECT_EQ(zero.clean_water_level_high, 1);
  EXPECT_EQ(zero.dirty_water_level, 30);
  EXPECT_EQ(zero.dust_box, 0);
  EXPECT_EQ(zero.mop_water_speed, 5);
  EXPECT_EQ(zero.battery_voltage, 24100);  // kept from before

  struct ReportCase
  {
    int emergency, bumper;
    bool emergency_stop, bumper_triggered;
  };
  // For both fields, 2 sets the flag, 1 clears it and 0 keeps the previous value. In the second
  // row, emergency 0 keeps the true from the first row while bumper 1 clears it.
  const ReportCase reports[] = {
    {2, 2, true, true},    // set
    {0, 1, true, false},   // 0 leaves it
    {1, 0, false, false},  // cleared
  };
  for (const auto & r : reports) {
    robot::RobotInfo report;
    report.mutable_clean_robot_report()->set_emergency_btn(
      static_cast<cleaning_component::EmergencyStatus>(r.emergency));
    report.mutable_clean_robot_report()->set_bumper_status(
      static_cast<cleaning_component::BumperStatus>(r.bumper));
    std::tie(zero, in) = exchange(report);
    EXPECT_EQ(zero.emergency_stop, r.emergency_stop) << r.emergency;
    EXPECT_EQ(zero.bumper_triggered, r.bumper_triggered) << r.bumper;
    EXPECT_EQ(zero.battery_remain_ratio, -1);  // no sensor data: left as it was
    EXPECT_FALSE(zero.reserved);
  }

  robot::RobotInfo slots;
  auto * detect = slots.mutable_sensor_data()->mutable_inplace_data();
  detect->set_side_swp(bottom_internal::Inplace_Detect_Not_Exist);
  detect->set_roll_mop(bottom_internal::Inplace_Detect_None);
  detect->set_dirty_tank(bottom_internal::Inplace_Detect_Not_Exist);
  std::tie(zero, in) = exchange(slots);
  // Once an in-place part arrives, the slots it leaves unset read 1, Not_Exist gives 0 and None
  // gives -1. Before any in-place part, main_swp read 0.
  const std::vector<int32_t> expected{1, 0, -1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
  const auto values = [](const Inplace & m) {
      return std::vector<int32_t>{m.main_swp, m.side_swp, m.roll_mop, m.squeegee, m.filter,
        m.dust_box, m.top_cover, m.left_cover, m.right_cover, m.tool_box_slot_1,
        m.tool_box_slot_2, m.tool_box_slot_3, m.tool_box_slot_4, m.dirty_tank};
    };
  EXPECT_EQ(values(in), expected);

  // A later request without the in-place part keeps the earlier values.
  std::tie(zero, in) = exchange(water);
  EXPECT_EQ(values(in), expected);
}

TEST_F(FakerNodeTest, OnRequestPublishingAndPayloads)
{
  // log_each_request adds a faker_request line for each accepted request.
  start({rclcpp::Parameter("log_each_request", true)});
  robot::RobotInfo info;
  info.mutable_sensor_data()->mutable_battery()->set_status(bottom_internal::SensorData_Valid);
  info.mutable_sensor_data()->mutable_battery()->set_remain_ratio(80);
  const std::string payload = info.SerializeAsString();

  // A truncated payload returns 1, publishes nothing, and logs its byte count in Chinese only.
  EXPECT_EQ(send("\x0A\xFF"), 1);  // truncated
  EXPECT_EQ(counts(), (std::pair<size_t, size_t>{0, 0}));
  EXPECT_EQ(lines_of("robot_info_parse_failed"), std::vector<std::string>{
      "[faker] lang=zh event=robot_info_parse_failed payload_bytes=2 RobotInfo 解析失败。"});

  // The given stamp (5 s, 6 ns) and frame id "base" are copied into the headers of both messages.
  EXPECT_EQ(send(payload, 5, 6, "base"), 0);
  ASSERT_TRUE(eventually([&] {return counts() == std::pair<size_t, size_t>{1, 1};}));
  EXPECT_EQ(send(payload), 0);
  ASSERT_TRUE(eventually([&] {return counts() == std::pair<size_t, size_t>{2, 2};}));
  EXPECT_EQ(send(""), 0);  // an empty message: only the headers change
  ASSERT_TRUE(eventually([&] {return counts() == std::pair<size_t, size_t>{3, 3};}));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(level_zero[0].header.stamp.sec, 5);
    EXPECT_EQ(level_zero[0].header.stamp.nanosec, 6u);
    EXPECT_EQ(level_zero[0].header.frame_id, "base");
    EXPECT_EQ(inplace[0].header.stamp.sec, 5);
    EXPECT_EQ(inplace[0].header.frame_id, "base");
    // A zero stamp takes the node's clock.
    EXPECT_GT(level_zero[1].header.stamp.sec, 1000000000);
    EXPECT_EQ(inplace[1].header.stamp.sec, level_zero[1].header.stamp.sec);
    EXPECT_EQ(level_zero[1].header.frame_id, "");
    EXPECT_EQ(level_zero[2].battery_remain_ratio, 80);
  }

  ASSERT_TRUE(wait_lines("faker_publish", 3));
  const auto requests = lines_of("faker_request");
  ASSERT_EQ(requests.size(), 3u);
  // The failed request earlier does not count, so this line shows seq=1. With no earlier accepted
  // request, interval_ms is 0.0 and rolling_hz is 1.00.
  EXPECT_EQ(requests[0].rfind("[faker] lang=zh event=faker_request seq=1 bytes=" +
    std::to_string(payload.size()) + " changed=true interval_ms=0.0 rolling_hz=1.00 "
    "emergency=0 power=80 digest=", 0), 0u) << requests[0];
  // The same bytes show the same digest, other bytes another; the sender's
  // own numbers of its requests follow.
  const auto digest = [](const std::string & line) {
      const auto at = line.find(" digest=");
      // " digest=" is eight characters long, so at + 8 is where the digest starts; it is eight
      // characters too.
      return at == std::string::npos ? std::string() : line.substr(at + 8, 8);
    };
  EXPECT_EQ(digest(requests[0]).size(), 8u) << requests[0];
  EXPECT_EQ(digest(requests[1]), digest(requests[0])) << requests[1];
  EXPECT_NE(digest(requests[2]), digest(requests[0])) << requests[2];
  const auto client_sequence = [](const std::string & line) {
      const auto at = line.find(" client_seq=");
      // A missing client_seq gives -1, which makes the checks below fail.
      return at == std::string::npos ? -1L : std::strtol(line.c_str() + at + 12, nullptr, 10);
    };
  EXPECT_GT(client_sequence(requests[0]), 0) << requests[0];
  EXPECT_EQ(client_sequence(requests[1]), client_sequence(requests[0]) + 1) << requests[1];
  EXPECT_EQ(client_sequence(requests[2]), client_sequence(requests[1]) + 1) << requests[2];
  // Sending the same payload again gives seq 2 and changed=false; the empty payload after it gives
  // bytes=0 and changed=true.
  EXPECT_NE(requests[1].find(" seq=2 "), std::string::npos);
  EXPECT_NE(requests[1].find(" changed=false "), std::string::npos) << requests[1];
  EXPECT_NE(requests[2].find(" bytes=0 changed=true "), std::string::npos) << requests[2];
  const auto publications = lines_of("faker_publish");
  // A publication made by a request is marked trigger=request.
  EXPECT_EQ(publications[0].rfind("[faker] lang=zh event=faker_publish seq=1 trigger=request "
    "request_age_ms=", 0), 0u) << publications[0];
  EXPECT_NE(publications[2].find(" emergency=0 power=80 发布第 3 次。"), std::string::npos)
    << publications[2];
}

// A client that keeps sending what does not parse: ten warning lines in each
// second at most; once the second has ended, one line says how many were left
// out (at the next failure, or at the next statistics line), and the
// statistics count every failure. The node runs on a clock of the test's.
TEST_F(FakerNodeTest, ParseFailureLinesAreBoundedInRate)
{
  // The node is not spun here. handle_request and log_stats run directly on the test thread, and
  // set_clock makes the node read the local now, so time moves only when the test adds to it.
  node = std::make_shared<RobotInfoUpdateFakerNode>();
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  node->set_clock([&now] {return now;});
  const auto failed_lines = [this] {return lines_of("robot_info_parse_failed").size();};
  const auto left_out_lines = [this] {return lines_of("robot_info_parse_failed_lines_left_out");};
  const auto send_bad = [this](int count) {
      for (int i = 0; i < count; ++i) {
        auto request = std::make_shared<RobotInfoUpdate::Request>();
        request->robot_info = "\x0A\xFF";
        auto response = std::make_shared<RobotInfoUpdate::Response>();
        node->handle_request(request, response);
        EXPECT_EQ(response->result, 1);
      }
    };
  // 53 failures within one second: 10 lines are written and 43 are left out.
  const std::string left_out_line =
    "[faker] lang=zh event=robot_info_parse_failed_lines_left_out left_out=43 per_second=10 "
    "RobotInfo 解析失败过多：43 条日志未写出（每秒最多 10 条）；parse_failures 照常计数。";

  send_bad(53);
  EXPECT_EQ(failed_lines(), 10u);
  // At 999 ms the second has not ended, so nothing is said; the statistics call at exactly 1000 ms
  // writes the left-out line.
  now += 999ms;
  node->log_stats();
  EXPECT_TRUE(left_out_lines().empty()) << "said before its second ended";
  now += 1ms;
  node->log_stats();
  EXPECT_EQ(left_out_lines(), std::vector<std::string>{left_out_line});
  // The statistics count all 53 failures, including those whose lines were left out.
  EXPECT_NE(lines_of("faker_stats").back().find(" parse_failures=53 "), std::string::npos)
    << lines_of("faker_stats").back();

  // A new second: ten more lines; what it leaves out is said at the first
  // failure after it, before that failure's own line, and once only.
  now += 200ms;
  // A new second allows ten lines out of these 16, so 6 are left out.
  send_bad(16);
  EXPECT_EQ(failed_lines(), 20u);
  now += 1s;
  // The first failure after that second ends writes left_out=6 before its own line, which is why
  // the last captured message is a parse_failed line.
  send_bad(1);
  ASSERT_EQ(left_out_lines().size(), 2u);
  EXPECT_NE(left_out_lines().back().find(" left_out=6 per_second=10 "), std::string::npos)
    << left_out_lines().back();
  EXPECT_EQ(failed_lines(), 21u);
  const std::vector<std::string> messages = capture.messages();
  EXPECT_NE(messages.back().find("event=robot_info_parse_failed "), std::string::npos);
  now += 5s;
  // Nothing more was left out, so no third left-out line appears; the failures add up to 53 + 16 +
  // 1 = 70.
  node->log_stats();
  EXPECT_EQ(left_out_lines().size(), 2u);
  EXPECT_NE(lines_of("faker_stats").back().find(" parse_failures=70 "), std::string::npos);
}

TEST_F(FakerNodeTest, PeriodicPublishingStartsWithTheFirstRequest)
{
  // A 10 ms publish period with 60 ms statistics, so publications come fast and statistics lines
  // are less frequent.
  start({rclcpp::Parameter("publish_period_ms", int64_t{10}),
      rclcpp::Parameter("stats_period_ms", int64_t{60}),
      rclcpp::Parameter("log_each_request", true)});
  EXPECT_EQ(lines_of("faker_periodic_enabled"), std::vector<std::string>{
      "[faker] lang=zh event=faker_periodic_enabled period_ms=10 周期发布已使能。"});
  ASSERT_TRUE(wait_lines("faker_stats", 1));
  // Before any request the timer publishes nothing: tx_count is 0 and both topics are empty.
  EXPECT_NE(lines_of("faker_stats").front().find(" tx_count=0 "), std::string::npos);
  EXPECT_EQ(counts(), (std::pair<size_t, size_t>{0, 0}));

  // An empty request starts the timer. Every publish line that follows carries trigger=timer, so
  // in this mode the request does not publish on its own.
  EXPECT_EQ(send(""), 0);
  ASSERT_TRUE(eventually([&] {return counts().first >= 3 && counts().second >= 3;}));
  for (const auto & line : lines_of("faker_publish")) {
    EXPECT_NE(line.find(" trigger=timer "), std::string::npos) << line;
  }
}

TEST(InfofakerProgramTest, ConstructionFailureEndsTheProcessWithItsText)
{
  // The macro holds the program's path, quoted for the shell; 2>&1 sends the error text into the
  // pipe along with the normal output.
  const std::string command = std::string("'") + VELMARIN_INFOFAKER +
    "' --ros-args -p publish_period_ms:=-1 2>&1";
  FILE * pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  // pclose returns the program's wait status; nonzero means it did not exit cleanly.
  const int status = ::pclose(pipe);
  EXPECT_NE(status, 0);
  EXPECT_NE(output.find("publish_period_ms out of range (0-9223372036853): -1"),
    std::string::npos) << output;
}

}  // namespace
}  // namespace velmarin_can_bridge::infofaker
