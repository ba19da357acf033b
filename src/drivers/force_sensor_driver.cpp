/*
 * Assembles one force/torque sample from three consecutive CAN data frames and publishes it on
 * "/force_sensor/data". Frame IDs base, base+1 and base+2 each carry two little-endian floats, and
 * a bit mask records which of the three have arrived. When the mask is full, the six values are
 * published and the mask is cleared. A partial sample older than timeout_ms is dropped, either
 * when the next frame arrives or when check_timeout is called. Commands go out through the
 * send_frame callback, which init() must install before any send can succeed.
 */
#include "velmarin_can_bridge/drivers/force_sensor_driver.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velmarin_can_bridge::drivers
{

namespace
{

// One bit per frame index 0..2, so 0x07 means all three frames of a sample are present.
constexpr uint8_t kAllFrames = 0x07;
constexpr uint8_t kFramesPerSample = 3;
constexpr uint8_t kMeasurementLength = 8;

// Builds the word in little-endian order whatever the host's byte order, then copies the bits into
// a float; bytes 00 00 80 3F give 0x3F800000, which is 1.0f.
float read_float_le(const uint8_t * bytes)
{
  const uint32_t bits = static_cast<uint32_t>(bytes[0]) |
    (static_cast<uint32_t>(bytes[1]) << 8) |
    (static_cast<uint32_t>(bytes[2]) << 16) |
    (static_cast<uint32_t>(bytes[3]) << 24);
  float value = 0.0F;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The length is always 8 even though only the first three data bytes are set here.
CanFrame command_frame(uint32_t id, uint8_t b0, uint8_t b1, uint8_t b2)
{
  CanFrame frame;
  frame.id = id;
  frame.len = 8;
  frame.data[0] = b0;
  frame.data[1] = b1;
  frame.data[2] = b2;
  return frame;
}

int64_t steady_clock_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ForceSensorDriver::ForceSensorDriver()
: ForceSensorDriver(Config{})
{
}

// An empty clock falls back to the steady clock, so timing never calls an empty function.
ForceSensorDriver::ForceSensorDriver(const Config & config, SteadyClock clock)
: config_(config), clock_(clock ? std::move(clock) : SteadyClock(steady_clock_ns))
{
}

// Throws on a null argument. The publisher exists only after this call, so publish_point() does
// nothing before init().
void ForceSensorDriver::init(std::shared_ptr<rclcpp::Node> node, SendFrame send_frame)
{
  if (!node || !send_frame) {
    throw std::invalid_argument("ForceSensorDriver::init: node and send_frame must be non-null");
  }
  node_ = std::move(node);
  send_frame_ = std::move(send_frame);
  publisher_ = node_->create_publisher<velmarin_protocol::msg::ForceSensorData>(
    "/force_sensor/data", rclcpp::QoS(10));
}

bool ForceSensorDriver::send(const CanFrame & frame) const
{
  return send_frame_ ? send_frame_(frame) : false;
}

bool ForceSensorDriver::start_upload(uint16_t rate)
{
  // The rate goes out high byte first: a rate of 1000 (0x03E8) is sent as 0x03, 0xE8.
  return send(command_frame(
      config_.command_can_id, static_cast<uint8_t>(Command::Upload),
      static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate & 0xFF)));
}

bool ForceSensorDriver::stop_upload()
{
  // Stopping is the Upload command with a rate of zero.
  return send(command_frame(config_.command_can_id, static_cast<uint8_t>(Command::Upload), 0, 0));
}

bool ForceSensorDriver::set_sample_rate(uint8_t rate_code)
{
  if (rate_code < 1 || rate_code > 6) {
    return false;
  }
  return send_command(Command::SetSampleRate, rate_code);
}

// Every command other than SetSampleRate is sent as an upload, with value as its rate.
bool ForceSensorDriver::send_command(Command command, uint16_t value)
{
  if (command == Command::SetSampleRate) {
    return send(command_frame(
        config_.command_can_id, static_cast<uint8_t>(Command::SetSampleRate),
        static_cast<uint8_t>(value & 0xFF), 0));
  }
  return start_upload(value);
}

bool ForceSensorDriver::sample_timed_out() const
{
  // Integer division truncates, so 2.9 ms of elapsed time counts as 2.
  const int64_t elapsed_ms = (clock_() - sample_start_ns_) / 1000000;
  // With no partial sample in progress, nothing can time out.
  return received_mask_ != 0 && elapsed_ms >= config_.timeout_ms;
}

void ForceSensorDriver::drop_sample()
{
  received_mask_ = 0;
  timeout_count_.fetch_add(1);
}

void ForceSensorDriver::on_can_frame(const CanFrame & frame)
{
  // Computed in 64 bits so that a base near the top of the range cannot wrap.
  const uint64_t base = config_.data_base_can_id;
  // Accepts only base, base+1 and base+2; any other frame is ignored without being counted.
  if (frame.id < base || frame.id > base + kFramesPerSample - 1) {
    return;
  }
  if (frame.len < kMeasurementLength) {
    rejected_count_.fetch_add(1);
    return;
  }
  // A stale partial sample is dropped first, so this frame starts a fresh sample and resets its
  // start time.
  if (sample_timed_out()) {
    drop_sample();
  }
  if (!parse_and_store(frame.id, frame.data, frame.len)) {
    return;
  }
  // A repeated frame only overwrites its two values, so publishing still waits for all three
  // indices.
  if (received_mask_ == kAllFrames) {
    publish_point();
    received_mask_ = 0;
    published_count_.fetch_add(1);
  }
}

void ForceSensorDriver::check_timeout()
{
  if (sample_timed_out()) {
    drop_sample();
  }
}

bool ForceSensorDriver::parse_and_store(uint32_t can_id, const uint8_t * data, uint8_t length)
{
  // An ID below the base wraps to a large unsigned index and fails the range check.
  const uint32_t index = can_id - config_.data_base_can_id;
  if (index >= kFramesPerSample || data == nullptr || length < kMeasurementLength) {
    rejected_count_.fetch_add(1);
    return false;
  }
  if (received_mask_ == 0) {
    sample_start_ns_ = clock_();
  }
  const float first = read_float_le(data);
  const float second = read_float_le(data + 4);
  // A non-finite value rejects the whole frame, and neither of its values is stored.
  if (!std::isfinite(first) || !std::isfinite(second)) {
    rejected_count_.fetch_add(1);
    return false;
  }
  // Index i fills slots 2i and 2i+1: base gives force x and y, base+1 gives force z and torque x,
  // base+2 gives torque y and z.
  values_[2 * index] = first;
  values_[2 * index + 1] = second;
  received_mask_ = static_cast<uint8_t>(received_mask_ | (1U << index));
  return true;
}

void ForceSensorDriver::publish_point()
{
  if (!publisher_) {
    return;
  }
  velmarin_protocol::msg::ForceSensorData msg;
  msg.header.stamp = node_->now();
  msg.header.frame_id = "force_sensor";
  msg.force_x = values_[0];
  msg.force_y = values_[1];
  msg.force_z = values_[2];
  msg.torque_x = values_[3];
  msg.torque_y = values_[4];
  msg.torque_z = values_[5];
  msg.sequence = sequence_++;
  publisher_->publish(msg);
}

}  // namespace velmarin_can_bridge::drivers
