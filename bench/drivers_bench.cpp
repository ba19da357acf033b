// Force-sensor driver, per received frame, with publishing.
// Goal: 20 times the 9,009 frames/s of a full 1 Mbit/s bus (180,000 frames/s,
// about 5.5 us per frame) on one core.
#include <benchmark/benchmark.h>

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/msg/force_sensor_data.hpp>

#include <cstring>
#include <memory>

#include "velmarin_can_bridge/drivers/force_sensor_driver.hpp"

namespace
{

using velmarin_can_bridge::CanFrame;
using velmarin_can_bridge::drivers::ForceSensorDriver;

void BM_ForceSensorOnCanFrame(benchmark::State & state)
{
  // Shuts down any context left from an earlier call of this function, so init always starts from
  // a fresh one.
  rclcpp::shutdown();
  rclcpp::init(0, nullptr);
  {
    auto node = std::make_shared<rclcpp::Node>("force_sensor");
    auto listener = std::make_shared<rclcpp::Node>("listener");
    // A subscription on the driver's topic, so its publishing has a matching subscriber.
    auto sub = listener->create_subscription<velmarin_protocol::msg::ForceSensorData>(
      "/force_sensor/data", rclcpp::QoS(10),
      [](const velmarin_protocol::msg::ForceSensorData &) {});
    ForceSensorDriver::Config config;
    config.timeout_ms = 60000;
    ForceSensorDriver driver(config);
    // The send callback always reports success.
    driver.init(node, [](const CanFrame &) {return true;});
    CanFrame frames[3];
    // Frames 0x15 to 0x17 each carry two floats in host byte order, in bytes 0–3 and 4–7; for i =
    // 1 these are 1.5 and 1.75.
    for (uint32_t i = 0; i < 3; ++i) {
      frames[i].id = 0x15 + i;
      frames[i].len = 8;
      const float a = 1.5F * static_cast<float>(i);
      const float b = a + 0.25F;
      std::memcpy(frames[i].data, &a, 4);
      std::memcpy(frames[i].data + 4, &b, 4);
    }
    uint32_t next = 0;
    for (auto _ : state) {
      driver.on_can_frame(frames[next]);
      // Cycles through the three frames in turn.
      next = next == 2 ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["samples"] = driver.published_count();
  }
  rclcpp::shutdown();
}
BENCHMARK(BM_ForceSensorOnCanFrame);

}  // namespace

BENCHMARK_MAIN();
