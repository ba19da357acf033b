// Robot-info reporting: the latest partial robot state per source, merged
// over a base message into one report, serialized and sent asynchronously to
// the robot-info update service on every timer tick and at once for the power
// board's digital sources; an unchanged report goes out once per heartbeat.
// A source's state leaves the report at its age limit, except an emergency
// stop, which stays until that source reports the button released.
//
// Every report is built, queued, flushed and sent under flush_mutex, from the
// device-data thread or the timer, so a newer report is never overtaken by an
// older one. Payloads are binary (they hold NUL bytes) and are only ever
// handled with their length.
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_interfaces.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "saturating_time.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

namespace
{

/// A request that the service has not answered within this long is dropped:
/// its answer would be ignored anyway, and a service that never answers
/// must not make the client keep every request.
constexpr int64_t kRobotInfoAnswerBoundNs = 5'000'000'000;
/// At most this many requests are kept waiting for their answers.
constexpr std::size_t kMaxRobotInfoRequestsInFlight = 32;

/// One robot-info source before its age limit is read.
struct SourceRow
{
  // Board and device joined with a slash. This is the same key form used by the source states, the
  // source profiles and the period map.
  std::string key;
  // Name of the parameter that may override this source's age limit, in milliseconds.
  const char * age_parameter;
  // Age limit in milliseconds when the board configuration gives this source no transmit period;
  // it is also the floor under three times that period.
  int64_t fallback_ms;
  // Whether a new reading from this source sends a report at once instead of waiting for the next
  // tick.
  bool immediate;
};

}  // namespace

// Resets the base message that every aggregated report is copied from. Each sensor status, each
// presence slot and each button field is set to its None value, so a field that no fresh source
// fills is reported as None rather than left unset.
void BottomCompatInterfaces::initialize_cached_robot_info()
{
  cached_robot_info.Clear();
  auto * sensors = cached_robot_info.mutable_sensor_data();
  sensors->mutable_battery()->set_status(bottom_internal::SensorData_None);
  sensors->mutable_clean_water_can()->set_status(bottom_internal::SensorData_None);
  sensors->mutable_dirty_water_can()->set_status(bottom_internal::SensorData_None);
  sensors->mutable_mop_water_speed()->set_status(bottom_internal::SensorData_None);
  sensors->mutable_dust_box()->set_status(bottom_internal::SensorData_None);
  auto * inplace = sensors->mutable_inplace_data();
  const auto none = bottom_internal::Inplace_Detect_None;
  inplace->set_main_swp(none);
  inplace->set_side_swp(none);
  inplace->set_roll_mop(none);
  inplace->set_squeegee(none);
  inplace->set_filter(none);
  inplace->set_dust_box(none);
  inplace->set_top_cover(none);
  inplace->set_left_cover(none);
  inplace->set_right_cover(none);
  inplace->set_tool_box_slot_1(none);
  inplace->set_tool_box_slot_2(none);
  inplace->set_tool_box_slot_3(none);
  inplace->set_tool_box_slot_4(none);
  inplace->set_dirty_tank(none);
  auto * report = cached_robot_info.mutable_clean_robot_report();
  report->set_emergency_btn(cleaning_component::EmergencyNone);
  report->set_pause_btn(cleaning_component::Nothing);
  report->set_bumper_status(cleaning_component::BumperNone);
  report->set_power_btn(cleaning_component::PowerBTN_None);
}

// For each configured battery, power and self-clean device, finds the longest transmit period
// among the board's TPDOs that map the device's object base index, keyed as board/device. Empty
// names, unknown boards, unmapped devices and devices with no positive period get no entry.
// Example: two TPDOs, one with period 100 ms and one with event timer 250 ms, give 250. A failure
// while loading is logged, and the entries found so far are returned.
std::unordered_map<std::string, int64_t> BottomCompatInterfaces::load_source_periods_ms(
  const BottomProtoConfig & proto)
{
  std::unordered_map<std::string, int64_t> periods;
  try {
    ConfigLoader loader;
    loader.load_board_configs(node);
    const std::vector<std::pair<std::string, std::vector<std::string>>> wanted = {
      {proto.battery_board_name, {proto.battery_device}},
      {proto.power_board_name,
        {proto.power_analog_device, proto.power_digital_device, proto.power_system_device}},
      {proto.self_clean_board_name,
        {proto.self_clean_analog_device, proto.self_clean_digital_device,
          proto.self_clean_system_device}},
    };
    for (const auto & [board_name, devices] : wanted) {
      if (board_name.empty()) {
        continue;
      }
      const BoardConfig * board = loader.get_board_config_by_name(board_name);
      if (board == nullptr) {
        continue;
      }
      for (const std::string & device : devices) {
        const auto entry = board->device_od_map.find(device);
        if (device.empty() || entry == board->device_od_map.end()) {
          continue;
        }
        int64_t period = 0;
        for (const PdoConfig & pdo : board->pdo_configs) {
          const bool maps_device = std::any_of(
            pdo.mappings.begin(), pdo.mappings.end(),
            [&](const PdoMapping & m) {return m.od_index == entry->second.od_base;});
          if (pdo.direction == "TPDO" && maps_device) {
            // The running period is part of the maximum, so across several TPDOs the largest
            // period or event timer of any of them is kept.
            period = std::max<int64_t>({period, pdo.period_ms, pdo.event_timer_ms});
          }
        }
        if (period > 0) {
          periods[board_name + "/" + device] = period;
        }
      }
    }
  } catch (const std::exception & e) {
    debug_log(std::string("加载板卡配置周期失败：") + e.what());
  }
  return periods;
}

// Builds one age-limit profile per distinct source key. Their order is the merge order of the
// aggregated report, so where two sources fill the same field the later row wins.
std::vector<BottomCompatInterfaces::RobotInfoSourceProfile>
BottomCompatInterfaces::build_robot_info_source_profiles(const BottomProtoConfig & proto)
{
  const auto periods = load_source_periods_ms(proto);
  const std::vector<SourceRow> rows = {
    {proto.battery_board_name + "/" + proto.battery_device,
      "bottom_compat_battery_max_age_ms", 1500, false},
    {proto.power_board_name + "/" + proto.power_analog_device,
      "bottom_compat_power_analog_max_age_ms", 1500, false},
    {proto.self_clean_board_name + "/" + proto.self_clean_analog_device,
      "bottom_compat_self_clean_analog_max_age_ms", 1500, false},
    {proto.self_clean_board_name + "/" + proto.self_clean_system_device,
      "bottom_compat_self_clean_system_max_age_ms", 300, false},
    {proto.self_clean_board_name + "/" + proto.self_clean_digital_device,
      "bottom_compat_self_clean_digital_max_age_ms", 500, false},
    {proto.power_board_name + "/" + proto.power_system_device,
      "bottom_compat_power_system_max_age_ms", 2000, true},
    {proto.power_board_name + "/" + proto.power_digital_device,
      "bottom_compat_power_digital_max_age_ms", 2000, true},
  };
  std::vector<RobotInfoSourceProfile> profiles;
  for (const SourceRow & row : rows) {
    int64_t default_ms = row.fallback_ms;
    const auto period = periods.find(row.key);
    if (period != periods.end() && period->second > 0) {
      // Three transmit periods, never less than the fallback. For the battery, a 200 ms period
      // gives max(600, 1500) = 1500, and an 800 ms period gives 2400.
      default_ms = std::max(detail::saturating_mul(3, period->second), row.fallback_ms);
    }
    // The parameter overrides the derived default. A negative value becomes 0, and an age limit of
    // 0 means the state never expires in aggregation.
    const int64_t ms = std::max<int64_t>(declare_or_get<int64_t>(row.age_parameter, default_ms), 0);
    const int64_t max_age_ns = detail::ms_to_ns(ms);
    auto existing = std::find_if(
      profiles.begin(), profiles.end(),
      [&](const RobotInfoSourceProfile & p) {return p.key == row.key;});
    // Rows sharing a key, as when two configured device names coincide, collapse into one profile.
    // The later row's age limit wins, and the profile is immediate if either row is.
    if (existing != profiles.end()) {
      existing->max_age_ns = max_age_ns;
      existing->publish_immediately = existing->publish_immediately || row.immediate;
    } else {
      profiles.push_back({row.key, max_age_ns, row.immediate});
    }
  }
  return profiles;
}

// Turns one incoming device record into that source's latest partial state and, for immediate
// sources, sends a report at once. Nothing happens until the builder exists and a client has been
// created.
void BottomCompatInterfaces::publish_robot_info_update(const DeviceData & data)
{
  if (!proto_builder || !robot_info_client_created.load()) {
    return;
  }
  // The cache has merged this record over the device's older fields.
  std::optional<DeviceData> latest =
    gateway ? gateway->get_device_data(data.board_name, data.device_name) : std::nullopt;
  // Without a gateway or a cached entry, only the incoming record is built.
  DeviceData working = latest ? std::move(*latest) : data;
  // A self-clean record that carries the digital input field under another device name is
  // relabelled as the digital device. It is then built by the input builder and stored under the
  // digital source's key.
  if (working.board_name == self_clean_board_name &&
    working.device_name != self_clean_digital_device &&
    !self_clean_digital_input_field.empty() &&
    working.fields.count(self_clean_digital_input_field) != 0)
  {
    working.device_name = self_clean_digital_device;
    working.device_type = "io";
  }
  const std::string key = working.board_name + "/" + working.device_name;
  std::optional<robot::RobotInfo> update = proto_builder->build_from_device_data(working);
  // A record with no mapped field leaves the source's previous state and receive time untouched,
  // so that state still ages out.
  if (!update) {
    debug_log(
      "RobotInfo 上报跳过：无映射字段 source=" + key + " fields=" +
      std::to_string(data.fields.size()));
    return;
  }
  bool immediate = false;
  {
    std::lock_guard<std::mutex> lock(robot_info_mutex);
    // operator[] creates the state on a source's first reading; only the newest built state of
    // each source is kept.
    source_states[key].take(std::move(*update), node.now().nanoseconds());
    const auto profile = source_profile_by_key.find(key);
    immediate = profile != source_profile_by_key.end() && profile->second.publish_immediately;
  }
  // The lock is released first because publishing takes flush_mutex and then robot_info_mutex
  // itself, and std::mutex is not recursive.
  if (immediate) {
    publish_current_robot_info_update(key);
  }
}

// Replaces the source's whole state with the newer reading and stamps it for the age check. Only
// the held-stop flag carries over through readings that have no emergency value.
void BottomCompatInterfaces::RobotInfoSourceState::take(robot::RobotInfo newer, int64_t now_ns)
{
  // A reading that says nothing of the button neither holds nor releases it.
  switch (newer.clean_robot_report().emergency_btn()) {
    case cleaning_component::EmergencyStop:
      emergency_stop_held = true;
      break;
    case cleaning_component::EmergencyResume:
      emergency_stop_held = false;
      break;
    default:
      break;
  }
  update = std::move(newer);
  received_ns = now_ns;
  // Lets the aggregation and the no-valid-source check use this state.
  valid = true;
}

// Copies the base message and merges each profiled source in profile order. States whose keys have
// no profile are never merged here.
robot::RobotInfo BottomCompatInterfaces::build_aggregated_robot_info(int64_t now_ns)
{
  std::lock_guard<std::mutex> lock(robot_info_mutex);
  robot::RobotInfo aggregate = cached_robot_info;
  for (const RobotInfoSourceProfile & profile : source_profiles) {
    const auto state = source_states.find(profile.key);
    if (state == source_states.end() || !state->second.valid) {
      continue;
    }
    const int64_t age = detail::saturating_add(now_ns, -state->second.received_ns);
    // Example: with a 1500 ms limit, a reading 2 s old is left out. A limit of 0 or less accepts
    // any age.
    if (profile.max_age_ns <= 0 || age <= profile.max_age_ns) {
      merge_robot_info_update(aggregate, profile.key, state->second.update);
    }
    // Checked even for a state past its age limit, so a stop stays in the report until the same
    // source reports a resume.
    if (state->second.emergency_stop_held) {
      // No source's resume overrides a stop, so it goes straight in.
      aggregate.mutable_clean_robot_report()->set_emergency_btn(
        cleaning_component::EmergencyStop);
    }
  }
  return aggregate;
}

// Merges one source's partial state into the report: sensor readings only when marked Valid,
// button fields only when non-zero. Fields the source did not report keep their earlier value.
void BottomCompatInterfaces::merge_robot_info_update(
  robot::RobotInfo & target, const std::string & key, const robot::RobotInfo & update) const
{
  if (update.has_sensor_data()) {
    auto * sensors = target.mutable_sensor_data();
    const auto & from = update.sensor_data();
    const auto valid = bottom_internal::SensorData_Valid;
    // Only battery, clean water and dirty water are taken from sensor data; other sensor entries
    // keep their base values.
    if (from.has_battery() && from.battery().status() == valid) {
      sensors->mutable_battery()->CopyFrom(from.battery());
    }
    if (from.has_clean_water_can() && from.clean_water_can().status() == valid) {
      sensors->mutable_clean_water_can()->CopyFrom(from.clean_water_can());
    }
    if (from.has_dirty_water_can() && from.dirty_water_can().status() == valid) {
      sensors->mutable_dirty_water_can()->CopyFrom(from.dirty_water_can());
    }
    if (from.has_inplace_data()) {
      auto * inplace = sensors->mutable_inplace_data();
      const auto & in = from.inplace_data();
      // The two digital sources each own part of the presence data. Copying the whole message
      // would overwrite the other source's slots, so each sets only its own.
      if (key == self_clean_digital_source_key) {
        inplace->set_tool_box_slot_1(in.tool_box_slot_1());
        inplace->set_tool_box_slot_2(in.tool_box_slot_2());
        inplace->set_tool_box_slot_3(in.tool_box_slot_3());
      } else if (key == power_digital_source_key) {
        inplace->set_dirty_tank(in.dirty_tank());
      } else {
        // Any other source replaces the presence data as a whole.
        inplace->CopyFrom(in);
      }
    }
  }
  if (update.has_clean_robot_report()) {
    auto * report = target.mutable_clean_robot_report();
    const auto & from = update.clean_robot_report();
    // One source's stop is the robot's stop: no other source's resume in the
    // same report hides it.
    if (from.emergency_btn() != 0 &&
      report->emergency_btn() != cleaning_component::EmergencyStop)
    {
      report->set_emergency_btn(from.emergency_btn());
    }
    // A zero value means the source did not report this field.
    if (from.bumper_status() != 0) {
      report->set_bumper_status(from.bumper_status());
    }
    if (from.power_btn() != 0) {
      report->set_power_btn(from.power_btn());
    }
    if (from.pause_btn() != 0) {
      report->set_pause_btn(from.pause_btn());
    }
  }
}

// Builds the aggregated report, queues it as the only pending request and flushes. Holding
// flush_mutex from build to flush keeps reports in build order.
void BottomCompatInterfaces::publish_current_robot_info_update(const std::string & trigger)
{
  if (!robot_info_update_enabled || !robot_info_client_created.load()) {
    return;
  }
  std::lock_guard<std::mutex> flush_lock(flush_mutex);
  {
    std::lock_guard<std::mutex> lock(robot_info_mutex);
    const bool any_valid = std::any_of(
      source_states.begin(), source_states.end(),
      [](const auto & entry) {return entry.second.valid;});
    // Until some source has delivered a mapped reading there is nothing to report.
    if (!any_valid) {
      return;
    }
  }
  const rclcpp::Time now = node.now();
  auto request = std::make_shared<RobotInfoUpdate::Request>();
  request->stamp = now;
  request->frame_id.clear();
  const robot::RobotInfo aggregate = build_aggregated_robot_info(now.nanoseconds());
  if (!aggregate.SerializeToString(&request->robot_info)) {
    log_event(
      true, "robot_info_publish_failed", logging::Fields().kv("reason", "serialize_error").str(),
      "整机状态打包成上报数据失败，本次状态上报已丢弃。",
      "RobotInfo serialization failed; this robot-info report was dropped.");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(robot_info_mutex);
    // Compared byte for byte, since the payload is binary.
    const bool changed = request->robot_info != last_payload;
    if (changed) {
      last_payload = request->robot_info;
    }
    const int64_t since_sent = detail::saturating_add(now.nanoseconds(), -last_sent_ns);
    // Example with a 1000 ms heartbeat: an unchanged report 400 ms after the last send is dropped,
    // and one 1000 ms after is sent. A changed report is always sent, and the time counts from the
    // last actual send, not from queueing.
    if (has_sent && since_sent < detail::ms_to_ns(robot_info_heartbeat_period_ms) && !changed) {
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(pending_mutex);
    // A report still waiting from an earlier call is replaced, so only the newest one waits.
    pending_request = request;
    pending_trigger = trigger;
  }
  flush_pending_locked();
}

// Timer entry point. It takes flush_mutex, which flush_pending_locked requires its caller to hold.
void BottomCompatInterfaces::flush_pending_robot_info_updates()
{
  std::lock_guard<std::mutex> flush_lock(flush_mutex);
  flush_pending_locked();
}

// Sends the pending report if the service is ready, otherwise puts it back to wait; the caller
// holds flush_mutex. Replacing the client drops every request still waiting for an answer on the
// old one.
void BottomCompatInterfaces::flush_pending_locked()
{
  // Every tick, so that an unanswered request goes at its bound even while
  // nothing new is sent.
  drop_unanswered_robot_info_requests();
  std::shared_ptr<RobotInfoUpdate::Request> request;
  std::string trigger;
  {
    std::lock_guard<std::mutex> lock(pending_mutex);
    request = std::move(pending_request);
    pending_request.reset();
    trigger = std::move(pending_trigger);
    pending_trigger.clear();
  }
  if (!request) {
    return;
  }
  if (!robot_info_client) {
    create_robot_info_client();
  }
  // A wait start of 0 marks the first send. The client is created afresh and the wait clock
  // starts, even if it was just created above.
  if (client_wait_start_ns == 0) {
    create_robot_info_client();
    client_wait_start_ns = detail::steady_now_ns();
    RCLCPP_DEBUG(logger, "robot_info_update client refreshed before first send");
  }
  if (robot_info_client->service_is_ready()) {
    send_robot_info_update(trigger.empty() ? "aggregate" : trigger, request);
    return;
  }
  RCLCPP_DEBUG(logger, "robot_info_update client not ready: pending=%d", 1);
  const int64_t now = detail::steady_now_ns();
  const int64_t waited = detail::saturating_add(now, -client_wait_start_ns);
  // If the service has stayed unready for more than 999999999 ns (about one second) since the wait
  // started, the client is created again and the wait restarts.
  if (waited > 999999999) {
    RCLCPP_DEBUG(
      logger, "robot_info_update client recreated after %lldms",
      static_cast<long long>(waited / 1000000));
    create_robot_info_client();
    client_wait_start_ns = now;
  }
  std::lock_guard<std::mutex> lock(pending_mutex);
  if (!pending_request) {  // a newer report never waits behind this one
    pending_request = std::move(request);
    pending_trigger = std::move(trigger);
  }
}

// Sends asynchronously and records the future with its send time on the request clock. The answer
// itself is never read; only whether it has arrived matters.
void BottomCompatInterfaces::send_robot_info_update(
  const std::string & trigger, const std::shared_ptr<RobotInfoUpdate::Request> & request)
{
  const std::string & payload = request->robot_info;
  RCLCPP_DEBUG(
    logger, "robot_info_update send: source=%s bytes=%zu first=0x%02x client_ready=%d",
    trigger.c_str(), payload.size(),
    payload.empty() ? 0u : static_cast<unsigned>(static_cast<unsigned char>(payload[0])),
    robot_info_client->service_is_ready() ? 1 : 0);
  debug_log("RobotInfo 已上报：source=" + trigger + " bytes=" + std::to_string(payload.size()));
  in_flight_requests.push_back(
    InFlightRequest{robot_info_client->async_send_request(request), robot_info_request_clock()});
  // Runs right after the push so the count cap holds at once.
  drop_unanswered_robot_info_requests();
  std::lock_guard<std::mutex> lock(robot_info_mutex);
  // Heartbeat time uses the node clock and is read under robot_info_mutex when publishing; answer
  // ages use the request clock.
  last_sent_ns = node.now().nanoseconds();
  has_sent = true;
}

// First forgets answered requests. Then it drops unanswered ones from the front while more than 32
// remain or the front one is older than 5 s, asking the client to forget each. It stops at the
// first entry within both bounds, relying on send order; for example, 34 fresh requests lose the 2
// oldest.
void BottomCompatInterfaces::drop_unanswered_robot_info_requests()
{
  const int64_t now = robot_info_request_clock();
  const auto answered = [](const InFlightRequest & request) {
      return request.sent.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
  in_flight_requests.erase(
    std::remove_if(in_flight_requests.begin(), in_flight_requests.end(), answered),
    in_flight_requests.end());
  std::size_t dropped = 0;
  while (dropped < in_flight_requests.size()) {
    const InFlightRequest & oldest = in_flight_requests[dropped];
    const bool too_many = in_flight_requests.size() - dropped > kMaxRobotInfoRequestsInFlight;
    if (!too_many && detail::saturating_add(now, -oldest.sent_ns) <= kRobotInfoAnswerBoundNs) {
      break;
    }
    robot_info_client->remove_pending_request(oldest.sent.request_id);
    ++dropped;
  }
  if (dropped == 0) {
    return;
  }
  in_flight_requests.erase(
    in_flight_requests.begin(), in_flight_requests.begin() + static_cast<std::ptrdiff_t>(dropped));
  // fetch_add returns the earlier count, so adding this batch gives the new total.
  const uint64_t total = robot_info_requests_dropped.fetch_add(dropped) + dropped;
  RCLCPP_DEBUG(
    logger, "robot_info_update requests left unanswered: dropped=%zu total=%llu", dropped,
    static_cast<unsigned long long>(total));
}

// Releases every still-unanswered request on the current client and empties the list; answered
// ones are simply discarded.
void BottomCompatInterfaces::drop_all_robot_info_requests()
{
  std::size_t dropped = 0;
  for (const InFlightRequest & request : in_flight_requests) {
    if (request.sent.future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      robot_info_client->remove_pending_request(request.sent.request_id);
      ++dropped;
    }
  }
  in_flight_requests.clear();
  robot_info_requests_dropped.fetch_add(dropped);
}

// In-flight request ids belong to the old client, so they are released on it before it is
// replaced.
void BottomCompatInterfaces::create_robot_info_client()
{
  if (robot_info_client) {
    drop_all_robot_info_requests();
  }
  robot_info_client = node.create_client<RobotInfoUpdate>(
    robot_info_service_name, rmw_qos_profile_services_default);
  // Both publish paths return early until this flag is set.
  robot_info_client_created.store(true);
}

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
