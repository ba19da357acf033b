// Force-sensor driver: command frames, sample assembly and its rejections and
// time-outs, publishing, and a round trip with a scripted sensor on the
// in-process virtual bus.
#include <gtest/gtest.h>

#include <lely/io2/can.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>
#include <lely/ev/loop.hpp>

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/msg/force_sensor_data.hpp>

#include <velmarin_can_bridge/drivers/force_sensor_driver.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using velmarin_can_bridge::CanFrame;
using velmarin_can_bridge::drivers::ForceSensorDriver;
using SensorData = velmarin_protocol::msg::ForceSensorData;
using namespace std::chrono_literals;

constexpr int32_t kLongTimeoutMs = 60000;

// Builds a measurement frame whose first float fills bytes 0 to 3 and whose second fills bytes 4
// to 7. A len below 8 still writes both floats into data, but the frame is then too short, and the
// driver counts it as rejected.
CanFrame measurement(uint32_t id, float a, float b, uint8_t len = 8)
{
  CanFrame frame;
  frame.id = id;
  frame.len = len;
  std::memcpy(frame.data, &a, 4);  // the test host is little-endian like the sensor
  std::memcpy(frame.data + 4, &b, 4);
  return frame;
}

// Copies only the first len bytes, so comparing against the expected vectors also checks that
// every command frame is 8 bytes long.
std::vector<uint8_t> bytes_of(const CanFrame & frame)
{
  return std::vector<uint8_t>(frame.data, frame.data + frame.len);
}

/// A driver on a node of its own, with a subscription that collects samples
/// and a send function that records frames.
class ForceSensorTest : public ::testing::Test
{
protected:
  // Shuts down any context left by an earlier test, so each test starts rclcpp from a fresh
  // default context.
  void SetUp() override
  {
    rclcpp::shutdown();
    rclcpp::init(0, nullptr);
    node = std::make_shared<rclcpp::Node>("force_sensor_test");
    // The mutex guards samples, which this callback fills while sample_count reads it.
    sub = node->create_subscription<SensorData>(
      "/force_sensor/data", rclcpp::QoS(10), [this](const SensorData & msg) {
        std::lock_guard<std::mutex> lock(mutex);
        samples.push_back(msg);
      });
    // Nothing spins this executor in the background. Samples reach the subscription only when a
    // test calls wait_samples or spins the executor itself.
    executor = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor->add_node(node);
  }

  void TearDown() override
  {
    executor.reset();
    rclcpp::shutdown();
  }

  /// A driver whose samples are timed by the test's clock, `now_ns`.
  ForceSensorDriver make_driver(int32_t timeout_ms = kLongTimeoutMs)
  {
    ForceSensorDriver::Config config;
    config.timeout_ms = timeout_ms;
    // The time function returns now_ns, so the driver's time-outs see only what advance() adds.
    // Real time spent spinning never counts.
    return ForceSensorDriver(config, [this] {return now_ns;});
  }

  // by.count() is in nanoseconds: advance(1ms) adds 1,000,000.
  void advance(std::chrono::nanoseconds by) {now_ns += by.count();}

  void init(ForceSensorDriver & driver)
  {
    // Records every frame and always reports success, so command tests can read sent in the order
    // the frames went out.
    driver.init(node, [this](const CanFrame & frame) {
        sent.push_back(frame);
        return true;
      });
  }

  size_t sample_count()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }

  // Spins in 10 ms slices until count samples are collected or 3 s of real time pass. It returns
  // false on time-out, so an ASSERT stops the test instead of indexing samples that never arrived.
  bool wait_samples(size_t count)
  {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (sample_count() < count) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      executor->spin_once(10ms);
    }
    return true;
  }

  std::shared_ptr<rclcpp::Node> node;
  rclcpp::Subscription<SensorData>::SharedPtr sub;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor;
  std::mutex mutex;
  std::vector<SensorData> samples;
  std::vector<CanFrame> sent;
  int64_t now_ns = 0;  ///< the drivers' steady clock
};

// Every command goes to id 0x10. Byte 0 is the code (0x8A upload, 0x60 sample rate), bytes 1 and 2
// hold the argument high byte first, and the rest are zero. For example, start_upload(1000) gives
// 0x03 0xE8 because 1000 is 0x03E8, and stop_upload is an upload with argument 0.
TEST_F(ForceSensorTest, CommandFramesCarryTheirLayout)
{
  auto driver = make_driver();
  init(driver);
  ASSERT_TRUE(driver.start_upload(1000));
  ASSERT_TRUE(driver.stop_upload());
  ASSERT_TRUE(driver.set_sample_rate(6));
  // Sent through send_command, a rate argument skips the 1 to 6 check that set_sample_rate
  // applies.
  ASSERT_TRUE(driver.send_command(ForceSensorDriver::Command::SetSampleRate, 0x1FF));
  ASSERT_TRUE(driver.send_command(ForceSensorDriver::Command::Upload, 0x0102));
  ASSERT_EQ(sent.size(), 5u);
  const std::vector<std::vector<uint8_t>> expected = {
    {0x8A, 0x03, 0xE8, 0, 0, 0, 0, 0},
    {0x8A, 0x00, 0x00, 0, 0, 0, 0, 0},
    {0x60, 0x06, 0x00, 0, 0, 0, 0, 0},
    {0x60, 0xFF, 0x00, 0, 0, 0, 0, 0},  // low byte only, no range check
    {0x8A, 0x01, 0x02, 0, 0, 0, 0, 0},
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].id, 0x10u) << i;
    EXPECT_EQ(bytes_of(sent[i]), expected[i]) << i;
  }
}

// Codes 0 and 7 are refused before the send function is ever called. Code 1 is the accepted lower
// bound, and 6 the upper one as shown above.
TEST_F(ForceSensorTest, RateCodesOutsideOneToSixAreRefusedUnsent)
{
  auto driver = make_driver();
  init(driver);
  EXPECT_FALSE(driver.set_sample_rate(0));
  EXPECT_FALSE(driver.set_sample_rate(7));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(driver.set_sample_rate(1));
}

// Before init every command returns false, yet frames still assemble: published_count counts
// completed samples, while the message sequence advances only on an actual publish.
TEST_F(ForceSensorTest, CommandsBeforeInitFailAndSamplesAreNotPublished)
{
  auto driver = make_driver();
  EXPECT_FALSE(driver.start_upload(1000));
  EXPECT_FALSE(driver.stop_upload());
  EXPECT_FALSE(driver.set_sample_rate(2));
  EXPECT_FALSE(driver.send_command(ForceSensorDriver::Command::Upload, 5));
  // One full set of the default measurement ids 0x15 to 0x17.
  for (uint32_t id = 0x15; id <= 0x17; ++id) {
    driver.on_can_frame(measurement(id, 1.0F, 2.0F));
  }
  EXPECT_EQ(driver.published_count(), 1u);  // assembled, but nowhere to publish
  init(driver);
  for (uint32_t id = 0x15; id <= 0x17; ++id) {
    driver.on_can_frame(measurement(id, 1.0F, 2.0F));
  }
  ASSERT_TRUE(wait_samples(1));
  EXPECT_EQ(samples[0].sequence, 0u);  // the unpublished sample took no number
}

// A null node and an empty std::function both throw std::invalid_argument with the same message.
// ADD_FAILURE is reached only if init returns normally.
TEST_F(ForceSensorTest, InitRefusesANullNodeOrAnEmptySendFunction)
{
  ForceSensorDriver driver;
  for (int variant = 0; variant < 2; ++variant) {
    try {
      if (variant == 0) {
        driver.init(nullptr, [](const CanFrame &) {return true;});
      } else {
        driver.init(node, {});
      }
      ADD_FAILURE() << "no exception, variant " << variant;
    } catch (const std::invalid_argument & e) {
      EXPECT_STREQ(e.what(), "ForceSensorDriver::init: node and send_frame must be non-null");
    }
  }
}

// Frame base+k fills two slots: 0x15 gives force_x and force_y, 0x16 gives force_z and torque_x,
// and 0x17 gives torque_y and torque_z. The sample completes on whichever frame fills the last
// empty slot, so each order yields exactly one sample.
TEST_F(ForceSensorTest, ThreeFramesInAnyOrderMakeOneSample)
{
  const std::vector<std::vector<uint32_t>> orders = {
    {0x15, 0x16, 0x17}, {0x17, 0x16, 0x15}, {0x16, 0x15, 0x17}};
  auto driver = make_driver();
  init(driver);
  for (const auto & order : orders) {
    for (uint32_t id : order) {
      // For example, id 0x16 gives a base of 2, so it carries 2.5 and 3.5 into force_z and
      // torque_x.
      const float base = static_cast<float>(id - 0x15) * 2.0F;
      driver.on_can_frame(measurement(id, base + 0.5F, base + 1.5F));
    }
  }
  ASSERT_TRUE(wait_samples(orders.size()));
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto & s = samples[i];
    // Sequence numbers count published samples, starting from 0.
    EXPECT_EQ(s.sequence, i);
    EXPECT_EQ(s.header.frame_id, "force_sensor");
    EXPECT_FLOAT_EQ(s.force_x, 0.5F);
    EXPECT_FLOAT_EQ(s.force_y, 1.5F);
    EXPECT_FLOAT_EQ(s.force_z, 2.5F);
    EXPECT_FLOAT_EQ(s.torque_x, 3.5F);
    EXPECT_FLOAT_EQ(s.torque_y, 4.5F);
    EXPECT_FLOAT_EQ(s.torque_z, 5.5F);
  }
  EXPECT_EQ(driver.published_count(), orders.size());
  EXPECT_EQ(driver.rejected_count(), 0u);
}

// Ids just outside base to base+2 are ignored without counting. In-range frames that are short or
// carry a non-finite float count as rejected. Neither kind completes the sample or discards the
// two frames already kept.
TEST_F(ForceSensorTest, FramesOutsideTheRangeAndBadFramesNeverComplete)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case
  {
    const char * name;
    CanFrame frame;
    // Expected rejected_count after the bad frame alone.
    uint32_t rejected;
  };
  const std::vector<Case> cases = {
    {"below the base", measurement(0x14, 1, 2), 0},
    {"base + 3", measurement(0x18, 1, 2), 0},
    {"7 bytes", measurement(0x17, 1, 2, 7), 1},
    {"NaN first", measurement(0x17, nan, 2), 1},
    {"infinite second", measurement(0x17, 1, -inf), 1},
  };
  for (const auto & c : cases) {
    auto driver = make_driver();
    init(driver);
    driver.on_can_frame(measurement(0x15, 10, 11));
    driver.on_can_frame(measurement(0x16, 12, 13));
    driver.on_can_frame(c.frame);
    EXPECT_EQ(driver.published_count(), 0u) << c.name;
    EXPECT_EQ(driver.rejected_count(), c.rejected) << c.name;
    EXPECT_EQ(driver.timeout_count(), 0u) << c.name;
    // A valid last frame still completes the sample with the kept values.
    driver.on_can_frame(measurement(0x17, 14, 15));
    EXPECT_EQ(driver.published_count(), 1u) << c.name;
  }
  // Each case's driver published once on the shared node, so one sample arrives per case.
  ASSERT_TRUE(wait_samples(cases.size()));
  for (const auto & s : samples) {
    // The values 10, 13 and 15 come from 0x15's first float, 0x16's second and the final valid
    // 0x17's second, which shows the earlier frames survived the bad one.
    EXPECT_FLOAT_EQ(s.force_x, 10);
    EXPECT_FLOAT_EQ(s.torque_x, 13);
    EXPECT_FLOAT_EQ(s.torque_z, 15);
  }
}

// A second 0x15 replaces the first one's values and completes nothing: the last frame received for
// a slot wins.
TEST_F(ForceSensorTest, ARepeatedFrameOverwritesItsValues)
{
  auto driver = make_driver();
  init(driver);
  driver.on_can_frame(measurement(0x15, 1, 2));
  driver.on_can_frame(measurement(0x15, 7, 8));
  driver.on_can_frame(measurement(0x16, 3, 4));
  EXPECT_EQ(driver.published_count(), 0u);
  driver.on_can_frame(measurement(0x17, 5, 6));
  ASSERT_TRUE(wait_samples(1));
  EXPECT_FLOAT_EQ(samples[0].force_x, 7);
  EXPECT_FLOAT_EQ(samples[0].force_y, 8);
}

// With base 0x200 the window is 0x200 to 0x202, so 0x15 to 0x17 and 0x203 are all ignored. This
// driver has no test clock, and the long timeout keeps real elapsed time from mattering.
TEST_F(ForceSensorTest, AConfiguredBaseMovesTheMeasurementWindow)
{
  ForceSensorDriver::Config config;
  config.data_base_can_id = 0x200;
  config.timeout_ms = kLongTimeoutMs;
  ForceSensorDriver driver(config);
  init(driver);
  for (uint32_t id : {0x15u, 0x16u, 0x17u, 0x203u}) {
    driver.on_can_frame(measurement(id, 1, 2));
  }
  EXPECT_EQ(driver.published_count(), 0u);
  for (uint32_t id : {0x200u, 0x201u, 0x202u}) {
    driver.on_can_frame(measurement(id, 1, 2));
  }
  EXPECT_EQ(driver.published_count(), 1u);
}

// The 2 ms limit runs from the sample's first frame, and reaching it exactly already counts: 0x17
// arrives 2 ms after 0x15 and drops the partial sample. That 0x17 starts a new sample at 2 ms.
TEST_F(ForceSensorTest, ALateLastFrameDropsThePartialSampleAndStartsANewOne)
{
  auto driver = make_driver(2);
  init(driver);
  driver.on_can_frame(measurement(0x15, 1, 2));
  advance(1ms);
  driver.on_can_frame(measurement(0x16, 3, 4));
  advance(1ms);  // 2 ms after the sample's first frame
  driver.on_can_frame(measurement(0x17, 5, 6));
  EXPECT_EQ(driver.timeout_count(), 1u);
  EXPECT_EQ(driver.published_count(), 0u);
  // 0x17 began the new sample: the next two complete it in time.
  advance(1ms);
  driver.on_can_frame(measurement(0x15, 1, 2));
  // This puts 0x16 1.999 ms after the new sample's 0x17, just under the limit, so the sample
  // publishes.
  advance(999us);
  driver.on_can_frame(measurement(0x16, 3, 4));
  EXPECT_EQ(driver.timeout_count(), 1u);
  EXPECT_EQ(driver.published_count(), 1u);
}

// check_timeout does nothing when no sample is under way. It drops a partial sample at exactly
// 2000 us, not at 1999 us. A second call finds nothing pending, so the count stays at 1.
TEST_F(ForceSensorTest, CheckTimeoutDropsOnlyAnOldPartialSample)
{
  auto quick = make_driver(2);
  init(quick);
  quick.check_timeout();  // nothing under way
  EXPECT_EQ(quick.timeout_count(), 0u);
  quick.on_can_frame(measurement(0x16, 1, 2));
  advance(1999us);
  quick.check_timeout();
  EXPECT_EQ(quick.timeout_count(), 0u);
  advance(1us);
  quick.check_timeout();
  EXPECT_EQ(quick.timeout_count(), 1u);
  quick.check_timeout();
  EXPECT_EQ(quick.timeout_count(), 1u);

  // With the 60 s timeout the check keeps the partial sample, and the two later frames complete
  // it.
  auto patient = make_driver();
  init(patient);
  patient.on_can_frame(measurement(0x16, 1, 2));
  patient.check_timeout();
  EXPECT_EQ(patient.timeout_count(), 0u);
  patient.on_can_frame(measurement(0x15, 1, 2));
  patient.on_can_frame(measurement(0x17, 1, 2));
  EXPECT_EQ(patient.published_count(), 1u);
}

/// A sensor on its own channel: answers a start-upload command with
/// `samples` cycles of three measurement frames.
class ScriptedSensor
{
public:
  // Uses a context, poll and loop of its own, driven on its own thread, independent of the test's.
  // The thread starts only after the channel is open.
  ScriptedSensor(const std::string & bus, int samples)
  : ctrl_(bus.c_str(), 10), chan_(poll_, loop_.get_executor(), 0), samples_(samples)
  {
    chan_.open(ctrl_);
    thread_ = std::thread([this] {run();});
  }

  // The thread notices stop_ within one 5 ms slice, cancels its read and drains it before join
  // returns.
  ~ScriptedSensor()
  {
    stop_ = true;
    thread_.join();
  }

  std::atomic<bool> answered{false};

private:
  // Keeps at most one read pending. reading_ is cleared in the completion, which runs only inside
  // loop_ on this thread, so it needs no lock.
  void run()
  {
    while (!stop_) {
      if (!reading_) {
        reading_ = true;
        chan_.submit_read(&msg_, nullptr, nullptr, [this](int result, std::error_code) {
            reading_ = false;
            // Answers only an upload command (id 0x10, 8 bytes, code 0x8A) with a non-zero
            // argument. A stop command, whose argument is zero, gets no answer.
            if (result == 1 && msg_.id == 0x10 && msg_.len == 8 && msg_.data[0] == 0x8A &&
            (msg_.data[1] != 0 || msg_.data[2] != 0))
            {
              answer();
            }
          });
      }
      loop_.run_one_for(5ms);
    }
    // Cancelling and then running the loop once lets the canceled read's completion run before the
    // members are destroyed.
    chan_.cancel_all();
    loop_.run_for(0ms);
  }

  // Sample n, frame i carries a = 10n + 2i and b = a + 1. For n = 2, 0x15 carries 20 and 21 and
  // 0x17 carries 24 and 25, so force_x is 20 and torque_z is 25, matching n*10 and n*10+5 in the
  // test.
  void answer()
  {
    for (int n = 0; n < samples_; ++n) {
      for (uint32_t i = 0; i < 3; ++i) {
        can_msg out = CAN_MSG_INIT;
        out.id = 0x15 + i;
        out.len = 8;
        const float a = static_cast<float>(n * 10 + 2 * i);
        const float b = a + 1.0F;
        std::memcpy(out.data, &a, 4);
        std::memcpy(out.data + 4, &b, 4);
        chan_.write(out);
      }
    }
    answered = true;
  }

  // Declaration order is construction order: the poll needs the context, the loop needs the poll,
  // and the channel needs both the poll and the loop. Destruction runs the other way.
  lely::io::IoGuard guard_;
  lely::io::Context ctx_;
  lely::io::Poll poll_{ctx_};
  lely::ev::Loop loop_{poll_.get_poll()};
  lely::io::CanController ctrl_;
  // Before the channel: a read canceled by its destruction still lands here.
  can_msg msg_ = CAN_MSG_INIT;
  bool reading_ = false;
  lely::io::CanChannel chan_;
  int samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ForceSensorTest, ASensorOnTheVirtualBusAnswersTheStartWithSamples)
{
  static std::atomic<int> counter{0};
  // The counter gives each run within one process a bus name of its own.
  const std::string bus = "sim_force_sensor_" + std::to_string(counter++);
  constexpr int kSamples = 4;

  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::io::Poll poll{ctx};
  lely::ev::Loop loop{poll.get_poll()};
  lely::io::CanController ctrl(bus.c_str(), 10);
  // Before the channel: a read canceled by its destruction still lands here.
  can_msg rx = CAN_MSG_INIT;
  bool reading = false;
  lely::io::CanChannel chan(poll, loop.get_executor(), 0);
  chan.open(ctrl);
  ScriptedSensor sensor(bus, kSamples);

  auto driver = make_driver();
  driver.init(node, [&chan](const CanFrame & frame) {
      can_msg msg = CAN_MSG_INIT;
      msg.id = frame.id;
      msg.len = frame.len;
      std::memcpy(msg.data, frame.data, frame.len);
      std::error_code ec;
      // A write failure comes back through ec instead of an exception and becomes the send
      // function's false.
      chan.write(msg, -1, ec);
      return !ec;
    });

  // The receive side: every frame read on this channel goes to the driver,
  // on this thread only.
  auto pump = [&] {
      // Each pass keeps one read pending and runs the loop up to 5 ms so a completion can hand a
      // frame to the driver. It then spins the executor so published samples reach the
      // subscription.
      if (!reading) {
        reading = true;
        chan.submit_read(&rx, nullptr, nullptr, [&](int result, std::error_code) {
            reading = false;
            if (result == 1) {
              CanFrame frame;
              frame.id = rx.id;
              frame.len = rx.len;
              std::memcpy(frame.data, rx.data, rx.len);
              driver.on_can_frame(frame);
            }
          });
      }
      loop.run_one_for(5ms);
      executor->spin_some();
    };

  // The start command goes out on chan, and the sensor answers with kSamples sets of three
  // measurement frames.
  ASSERT_TRUE(driver.start_upload(1000));
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (sample_count() < static_cast<size_t>(kSamples) && std::chrono::steady_clock::now() < end) {
    pump();
  }
  // Cancels the pending read and runs its completion while rx, reading and the driver still exist.
  chan.cancel_all();
  loop.run_for(0ms);
  // The samples must carry sequences 0 to 3 and the values that answer() computes for each n.
  ASSERT_EQ(sample_count(), static_cast<size_t>(kSamples));
  for (int n = 0; n < kSamples; ++n) {
    EXPECT_EQ(samples[n].sequence, static_cast<uint32_t>(n));
    EXPECT_FLOAT_EQ(samples[n].force_x, static_cast<float>(n * 10));
    EXPECT_FLOAT_EQ(samples[n].torque_z, static_cast<float>(n * 10 + 5));
  }
}

}  // namespace
