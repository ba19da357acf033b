// Driver of the six-axis force sensor on raw CAN frames.
//
// The sensor takes 8-byte command frames on `command_can_id` and answers each
// measurement cycle with three frames on `data_base_can_id` + 0, 1, 2, each
// holding two little-endian IEEE 754 floats. The driver assembles the three
// frames into one sample and publishes it as ForceSensorData on
// "/force_sensor/data".
//
// The driver opens no bus: its owner gives it a node and a function that
// writes one frame (init), feeds it every received frame (on_can_frame) and
// calls check_timeout periodically. on_can_frame and check_timeout take no
// lock and must be called from one thread at a time; the statistics counters
// may be read from any thread.
#pragma once

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/msg/force_sensor_data.hpp>

#include <velmarin_can_bridge/canopen/can_frame.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmarin_can_bridge::drivers
{

class ForceSensorDriver
{
public:
  struct Config
  {
    uint32_t command_can_id = 0x10;
    uint32_t data_base_can_id = 0x15;
    /// Longest time from the first to the last frame of one sample.
    int32_t timeout_ms = 5;
    /// Sample-rate code the sensor is expected to run at; kept for the owner,
    /// the driver itself never reads it.
    int32_t default_rate_code = 2;
  };

  enum class Command : uint8_t
  {
    SetSampleRate = 0x60,
    Upload = 0x8A,
  };

  using SendFrame = std::function<bool (const CanFrame &)>;
  /// Steady-clock time in nanoseconds.
  using SteadyClock = std::function<int64_t()>;

  ForceSensorDriver();
  /// `clock` (the steady clock when empty) times the frames of a sample.
  explicit ForceSensorDriver(const Config & config, SteadyClock clock = SteadyClock());

  /// Keeps the node and the send function and creates the publisher.
  /// @throws std::invalid_argument when either is null or empty.
  void init(std::shared_ptr<rclcpp::Node> node, SendFrame send_frame);

  /// The command frames; each returns what the send function returns, false
  /// before init.
  bool start_upload(uint16_t rate);
  bool stop_upload();
  /// False without sending for a code outside 1 to 6.
  bool set_sample_rate(uint8_t rate_code);
  /// SetSampleRate sends the value's low byte unchecked; Upload starts the
  /// upload at the value as rate.
  bool send_command(Command command, uint16_t value);

  /// Receive entry point for every frame of the bus.
  void on_can_frame(const CanFrame & frame);
  /// Drops a partial sample whose first frame is `timeout_ms` or more old.
  void check_timeout();

  /// Stores the two values of one measurement frame; false when rejected.
  bool parse_and_store(uint32_t can_id, const uint8_t * data, uint8_t length);
  /// Publishes the current sample (only once a publisher exists).
  void publish_point();

  uint32_t published_count() const {return published_count_.load();}
  uint32_t rejected_count() const {return rejected_count_.load();}
  uint32_t timeout_count() const {return timeout_count_.load();}
  const Config & config() const {return config_;}

private:
  bool send(const CanFrame & frame) const;
  bool sample_timed_out() const;
  void drop_sample();

  Config config_;
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::Publisher<velmarin_protocol::msg::ForceSensorData>::SharedPtr publisher_;
  SendFrame send_frame_;
  std::array<float, 6> values_{};
  uint8_t received_mask_ = 0;
  uint32_t sequence_ = 0;
  SteadyClock clock_;
  int64_t sample_start_ns_ = 0;
  std::atomic<uint32_t> published_count_{0};
  std::atomic<uint32_t> rejected_count_{0};
  std::atomic<uint32_t> timeout_count_{0};
};

}  // namespace velmarin_can_bridge::drivers
