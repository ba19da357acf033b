/*
 * Accepts serialized robot::RobotInfo payloads through a service and merges each successfully
 * parsed one into two persistent messages, a level-zero status and an in-place detection set.
 * Those messages are published either after every accepted request or from a periodic timer, but
 * only once some request has succeeded. A stats timer logs receive and publish rates since its
 * previous tick, a one-second rolling request count, the age of the last request and the
 * parse-failure total. Parse-failure log lines go through a per-second limiter, and lines it holds
 * back are reported either on the next failure or on the next stats tick.
 */
#include "velmarin_can_bridge/infofaker/robot_info_update_faker_node.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "robot/robot.pb.h"
#include "velmarin_can_bridge/common/parameter_range.hpp"

namespace velmarin_can_bridge::infofaker
{

namespace
{

using logging::Fields;

// Only a Valid status lets a reading overwrite the stored field.
bool sensor_valid(int status)
{
  return status == bottom_internal::SensorData_Valid;
}

// 1 present, 0 absent, -1 anything else.
int32_t inplace_value(int detect)
{
  switch (detect) {
    case bottom_internal::Inplace_Detect_Exist:
      return 1;
    case bottom_internal::Inplace_Detect_Not_Exist:
      return 0;
    default:
      return -1;
  }
}

// A short fingerprint of a payload (32-bit FNV-1a), so that a log shows which
// requests carried the same bytes.
std::string payload_digest(const std::string & payload)
{
  // 32-bit FNV-1a offset basis and prime; the wrap-around of the unsigned multiply is part of the
  // hash.
  uint32_t hash = 2166136261u;
  for (const char byte : payload) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 16777619u;
  }
  // Eight hex digits plus the terminating null.
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", hash);
  return text;
}

constexpr int64_t kNsPerSecond = 1000000000;
// The one source of the parse-failure lines' bound.
constexpr uint32_t kParseFailureKey = 0;

// The limiter works in integer nanoseconds of the steady clock.
int64_t nanoseconds_of(std::chrono::steady_clock::time_point time)
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Fractional milliseconds, so sub-millisecond intervals still show up in the logs.
double milliseconds_between(std::chrono::steady_clock::time_point from,
  std::chrono::steady_clock::time_point to)
{
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// The rate window starts at construction, and the limiter allows kParseFailureLinesPerSecond lines
// per one-second period.
RobotInfoUpdateFakerNode::RobotInfoUpdateFakerNode(const rclcpp::NodeOptions & options)
: rclcpp::Node("infofaker", options),
  logger_(get_logger(), "faker", "faker", false),
  window_start_(std::chrono::steady_clock::now()),
  parse_failure_lines_(kParseFailureLinesPerSecond, kNsPerSecond)
{
  // The bilingual switch is read once here, so a later change of the parameter has no effect on
  // this node.
  logger_.bilingual = logging::read_bilingual_enabled(*this);

  service_name_ = declare_parameter<std::string>("service_name", "/robot_info_update");
  level_zero_topic_ = declare_parameter<std::string>(
    "robot_info_level_zero_topic", "/robot_info_level_zero");
  inplace_topic_ = declare_parameter<std::string>(
    "vistrel_inplace_topic", "/vistrel_inplace_data");
  publish_period_ms_ = declare_parameter<int64_t>("publish_period_ms", 0);
  stats_period_ms_ = declare_parameter<int64_t>("stats_period_ms", 1000);
  log_each_request_ = declare_parameter<bool>("log_each_request", false);

  // Periods of wall timers, publish_period_ms 0 meaning "on each request".
  parameter_range::require_in_range(
    "publish_period_ms", publish_period_ms_, 0, parameter_range::kMaxTimerPeriodMs);
  // The stats period must be at least 1 ms, while the publish period may be 0.
  parameter_range::require_in_range(
    "stats_period_ms", stats_period_ms_, 1, parameter_range::kMaxTimerPeriodMs);

  level_zero_publisher_ = create_publisher<RobotInfoLevelZero>(level_zero_topic_, 10);
  inplace_publisher_ = create_publisher<VistrelInplace>(inplace_topic_, 10);
  service_ = create_service<RobotInfoUpdate>(service_name_,
      [this](const std::shared_ptr<rmw_request_id_t> header,
      const std::shared_ptr<RobotInfoUpdate::Request> request,
      std::shared_ptr<RobotInfoUpdate::Response> response) {
        // The client's sequence number is used only in the per-request log line.
        handle_request(request, response, header->sequence_number);
      });

  stats_timer_ = create_wall_timer(std::chrono::milliseconds(stats_period_ms_),
      [this] {log_stats();});
  // The publish timer exists only in periodic mode; with a period of 0, publishing happens inside
  // handle_request.
  if (publish_period_ms_ > 0) {
    publish_timer_ = create_wall_timer(std::chrono::milliseconds(publish_period_ms_),
        [this] {publish_now("timer");});
  }

  logger_.info("faker_ready", Fields()
    .kv("service", service_name_)
    .kv("robot_info_topic", level_zero_topic_)
    .kv("vistrel_topic", inplace_topic_)
    .kv("publish", publish_period_ms_ == 0 ? "on-request" : "periodic")
    .kv("stats_interval_ms", stats_period_ms_).str(),
    "faker 就绪。", "faker ready.", true);
  if (publish_period_ms_ > 0) {
    logger_.info("faker_periodic_enabled", Fields().kv("period_ms", publish_period_ms_).str(),
      "周期发布已使能。", "periodic publication enabled.", true);
  }
}

void RobotInfoUpdateFakerNode::handle_request(
  const std::shared_ptr<RobotInfoUpdate::Request> & request,
  const std::shared_ptr<RobotInfoUpdate::Response> & response, int64_t client_sequence)
{
  // One timestamp serves the rolling window, the last-request time and the limiter.
  const SteadyTime now = steady_now();
  robot::RobotInfo info;
  // On a parse failure the stored state, the rolling window and the publications stay untouched;
  // only the counter and the result code 1 change.
  if (!info.ParseFromString(request->robot_info)) {
    ++parse_failures_;
    response->result = 1;
    // A client that keeps sending what does not parse cannot flood the log.
    const LogRateLimiter::Admission admission =
      parse_failure_lines_.admit(kParseFailureKey, nanoseconds_of(now));
    // Held-back lines are reported before the line for this failure, so the log stays in time
    // order.
    if (admission.left_out > 0) {
      log_parse_failures_left_out(admission.left_out);
    }
    if (admission.write) {
      logger_.warn("robot_info_parse_failed",
        Fields().kv("payload_bytes", request->robot_info.size()).str(),
        "RobotInfo 解析失败。", "robot_info_update parse failed.", true);
    }
    return;
  }

  ++parsed_requests_;
  // Compares the raw bytes with the last successfully parsed payload only; failed requests never
  // replace it.
  const bool changed = request->robot_info != last_payload_;
  last_payload_ = request->robot_info;
  last_request_ = now;
  have_request_ = true;
  rolling_window_.push_back(now);
  // After pruning, the deque holds only the requests of the last second, so its size serves as a
  // requests-per-second figure.
  drop_old_requests(now);

  builtin_interfaces::msg::Time stamp = request->stamp;
  // An all-zero stamp is replaced with the node's current time.
  if (stamp.sec == 0 && stamp.nanosec == 0) {
    stamp = this->now();
  }
  level_zero_.header.stamp = stamp;
  level_zero_.header.frame_id = request->frame_id;
  inplace_.header.stamp = stamp;
  inplace_.header.frame_id = request->frame_id;
  // The merge overwrites only fields that are present and valid, so everything else keeps its
  // value from earlier requests.
  merge(info);

  have_state_ = true;
  response->result = 0;
  // In periodic mode the timer publishes the merged state instead.
  if (publish_period_ms_ == 0) {
    publish_now("request");
  }

  if (log_each_request_) {
    // The first logged request reports an interval of 0.
    const double interval_ms = logged_request_once_ ?
      milliseconds_between(last_logged_request_, now) : 0.0;
    last_logged_request_ = now;
    logged_request_once_ = true;
    logger_.info("faker_request", Fields()
      .kv("seq", parsed_requests_)
      .kv("bytes", request->robot_info.size())
      .kv("changed", changed ? "true" : "false")
      .kv_fixed("interval_ms", interval_ms, 1)
      .kv_fixed("rolling_hz", static_cast<double>(rolling_window_.size()), 2)
      .kv("emergency", level_zero_.emergency_stop ? 1 : 0)
      .kv("power", level_zero_.battery_remain_ratio)
      .kv("digest", payload_digest(request->robot_info))
      .kv("client_seq", client_sequence).str(),
      "请求记录。", "request record.", false);
  }
}

void RobotInfoUpdateFakerNode::merge(const robot::RobotInfo & info)
{
  // A None enum leaves the stored flag as it was; any other value sets the flag true only for Stop
  // or Trig respectively.
  if (info.has_clean_robot_report()) {
    const auto & report = info.clean_robot_report();
    if (report.emergency_btn() != cleaning_component::EmergencyNone) {
      level_zero_.emergency_stop = report.emergency_btn() == cleaning_component::EmergencyStop;
    }
    if (report.bumper_status() != cleaning_component::BumperNone) {
      level_zero_.bumper_triggered = report.bumper_status() == cleaning_component::BumperTrig;
    }
  }
  if (!info.has_sensor_data()) {
    return;
  }
  const auto & sensors = info.sensor_data();
  const bool battery_valid = sensors.has_battery() && sensor_valid(sensors.battery().status());
  // If sensor data is present but carries no valid battery reading, the ratio becomes -1; if
  // sensor data is absent, the merge returns above and the ratio keeps its previous value.
  level_zero_.battery_remain_ratio = battery_valid ? sensors.battery().remain_ratio() : -1;
  if (sensors.has_clean_water_can() && sensor_valid(sensors.clean_water_can().status())) {
    const int32_t value = sensors.clean_water_can().value();
    // The value packs two bytes: 0x0305 gives low 5 and high 3.
    level_zero_.clean_water_level_low = value & 0xFF;
    level_zero_.clean_water_level_high = (value >> 8) & 0xFF;
  }
  if (sensors.has_dirty_water_can() && sensor_valid(sensors.dirty_water_can().status())) {
    level_zero_.dirty_water_level = sensors.dirty_water_can().value();
  }
  if (sensors.has_dust_box() && sensor_valid(sensors.dust_box().status())) {
    level_zero_.dust_box = sensors.dust_box().value();
  }
  if (sensors.has_mop_water_speed() && sensor_valid(sensors.mop_water_speed().status())) {
    level_zero_.mop_water_speed = sensors.mop_water_speed().value();
  }
  // When the battery is not valid, charging, voltage, current and cycles keep their previous
  // values.
  if (battery_valid) {
    const auto & battery = sensors.battery();
    level_zero_.charging = battery.charge_status() == bottom_internal::Charging;
    level_zero_.battery_voltage = battery.voltage();
    level_zero_.battery_current = battery.current();
    level_zero_.battery_charge_cycles = battery.charge_circle();
  }
  // Each in-place field maps to 1, 0 or -1 through inplace_value, and all of them are overwritten
  // together.
  if (sensors.has_inplace_data()) {
    const auto & in = sensors.inplace_data();
    inplace_.main_swp = inplace_value(in.main_swp());
    inplace_.side_swp = inplace_value(in.side_swp());
    inplace_.roll_mop = inplace_value(in.roll_mop());
    inplace_.squeegee = inplace_value(in.squeegee());
    inplace_.filter = inplace_value(in.filter());
    inplace_.dust_box = inplace_value(in.dust_box());
    inplace_.top_cover = inplace_value(in.top_cover());
    inplace_.left_cover = inplace_value(in.left_cover());
    inplace_.right_cover = inplace_value(in.right_cover());
    inplace_.tool_box_slot_1 = inplace_value(in.tool_box_slot_1());
    inplace_.tool_box_slot_2 = inplace_value(in.tool_box_slot_2());
    inplace_.tool_box_slot_3 = inplace_value(in.tool_box_slot_3());
    inplace_.tool_box_slot_4 = inplace_value(in.tool_box_slot_4());
    inplace_.dirty_tank = inplace_value(in.dirty_tank());
  }
}

void RobotInfoUpdateFakerNode::drop_old_requests(SteadyTime now)
{
  // Only entries strictly older than one second are removed; one exactly one second old stays.
  const SteadyTime oldest = now - std::chrono::seconds(1);
  while (!rolling_window_.empty() && rolling_window_.front() < oldest) {
    rolling_window_.pop_front();
  }
}

void RobotInfoUpdateFakerNode::publish_now(const std::string & trigger)
{
  // Until the first successful request, timer ticks publish nothing.
  if (!have_state_) {
    return;
  }
  level_zero_publisher_->publish(level_zero_);
  inplace_publisher_->publish(inplace_);
  ++publications_;
  if (log_each_request_ && have_request_) {
    const std::string count = std::to_string(publications_);
    logger_.info("faker_publish", Fields()
      .kv("seq", publications_)
      .kv("trigger", trigger)
      .kv_fixed("request_age_ms",
        milliseconds_between(last_request_, steady_now()), 1)
      .kv("emergency", level_zero_.emergency_stop ? 1 : 0)
      .kv("power", level_zero_.battery_remain_ratio).str(),
      "发布第 " + count + " 次。", "publish #" + count + ".", false);
  }
}

void RobotInfoUpdateFakerNode::log_parse_failures_left_out(uint64_t left_out)
{
  const std::string count = std::to_string(left_out);
  const std::string bound = std::to_string(kParseFailureLinesPerSecond);
  logger_.warn("robot_info_parse_failed_lines_left_out",
    Fields().kv("left_out", left_out)
    .kv("per_second", static_cast<uint64_t>(kParseFailureLinesPerSecond)).str(),
    "RobotInfo 解析失败过多：" + count + " 条日志未写出（每秒最多 " + bound +
    " 条）；parse_failures 照常计数。",
    "Too many robot_info_update requests failed to parse: " + count +
    " log lines left out (at most " + bound + " a second); parse_failures counts them all "
    "the same.", true);
}

void RobotInfoUpdateFakerNode::log_stats()
{
  const SteadyTime now = steady_now();
  // Lines left out in a second that has ended are said here, when no further
  // failure comes to say them.
  for (const auto & ended : parse_failure_lines_.take_ended(nanoseconds_of(now))) {
    log_parse_failures_left_out(ended.second);
  }
  drop_old_requests(now);
  // The window runs from the previous stats tick, or from construction on the first tick.
  const double window_s = std::chrono::duration<double>(now - window_start_).count();
  // Receive and publish counts are deltas over the window, while parse_failures is a running total
  // that is never reset.
  const uint64_t rx_count = parsed_requests_ - window_start_parsed_;
  const uint64_t tx_count = publications_ - window_start_publications_;
  const auto rate = [window_s](uint64_t count) {
      // Guards against a zero-length window.
      return window_s > 0.0 ? static_cast<double>(count) / window_s : 0.0;
    };
  std::string age = "n/a";
  if (have_request_) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.1fms", milliseconds_between(last_request_, now));
    age = text;
  }
  logger_.info("faker_stats", Fields()
    .kv_fixed("rx_hz", rate(rx_count), 2)
    .kv("rx_count", rx_count)
    .kv_fixed("rx_window_s", window_s, 2)
    .kv("rx_rolling_1s", rolling_window_.size())
    .kv_fixed("tx_hz", rate(tx_count), 2)
    .kv("tx_count", tx_count)
    .kv_fixed("tx_window_s", window_s, 2)
    .kv("last_request_age", age)
    .kv("parse_failures", parse_failures_).str(),
    "统计输出。", "stats output.", false);
  // Starts the next window, so each stats line covers only the time since the one before.
  window_start_ = now;
  window_start_parsed_ = parsed_requests_;
  window_start_publications_ = publications_;
}

}  // namespace velmarin_can_bridge::infofaker
