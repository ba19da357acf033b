// BottomCompatInterfaces on a plain business node, over a scripted gateway,
// with its inner state opened for tests; an in-process robot-info update
// server that records every payload it receives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp/testing/log_capture.hpp>

#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_interfaces.hpp"
#include "scripted_gateway.hpp"
#include "support/background_spin.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

// Holds nothing but a reference to the interfaces it was built on, so each accessor is valid only
// while that object lives; a test that resets `interfaces` must stop using the access object it
// got from `make`.
class BottomCompatInterfacesTestAccess
{
public:
  using Profile = BottomCompatInterfaces::RobotInfoSourceProfile;
  using State = BottomCompatInterfaces::RobotInfoSourceState;
  using Srv = velmarin_protocol::srv::BottomInteractSrv;

  explicit BottomCompatInterfacesTestAccess(BottomCompatInterfaces & interfaces)
  : i(interfaces) {}

  const BottomCompatConfig & config() const {return i.config;}
  const BottomProtoConfig & proto() const {return i.proto_builder->config();}
  bool has_orchestrator() const {return i.orchestrator != nullptr;}
  // True as soon as any one of the five members is set, so a false result means the service,
  // publisher, client, timer and proto builder are all absent.
  bool has_entities() const
  {
    return i.bottom_operate_service || i.robot_event_publisher || i.robot_info_client ||
           i.timer || i.proto_builder;
  }
  int64_t publish_period_ms() const {return i.robot_info_publish_period_ms;}
  int64_t heartbeat_ms() const {return i.robot_info_heartbeat_period_ms;}
  int64_t claw_retry_period_ms() const {return i.claw_retry_period_ms;}
  bool robot_info_enabled() const {return i.robot_info_update_enabled;}
  const std::string & service_name() const {return i.bottom_operate_service_name;}

  // Runs the timer handler directly on the calling thread, so a test decides exactly when a tick
  // happens.
  void tick() {i.on_timer();}
  // Runs the recovery check on the caller's thread; the claw tests read its events and gateway
  // calls right after it returns.
  void check_claw_recovery() {i.check_pending_claw_recovery();}
  // This and the next two are plain atomic loads that take no lock, so they can be polled while
  // another thread is inside a recovery attempt.
  bool recovery_pending() const {return i.claw_recovery_pending.load();}
  bool recovery_check_queued() const {return i.claw_recovery_check_queued.load();}
  int64_t last_attempt_ns() const {return i.last_claw_recovery_attempt_ns.load();}
  // Assigns the std::function without a lock, so set it before any tick or attempt can read the
  // clock.
  void set_claw_retry_clock(std::function<int64_t()> clock) {i.claw_retry_clock = std::move(clock);}

  std::vector<Profile> profiles() const {return i.source_profiles;}
  // The caller supplies the time, so the same states and `now_ns` always build the same aggregate.
  robot::RobotInfo aggregate(int64_t now_ns) {return i.build_aggregated_robot_info(now_ns);}
  robot::RobotInfo base() const {return i.cached_robot_info;}
  void merge(robot::RobotInfo & target, const std::string & key, const robot::RobotInfo & u) const
  {
    i.merge_robot_info_update(target, key, u);
  }
  // Copies the state under `robot_info_mutex`; `std::nullopt` when the source has no entry at all.
  std::optional<State> state(const std::string & key)
  {
    std::lock_guard<std::mutex> lock(i.robot_info_mutex);
    auto it = i.source_states.find(key);
    if (it == i.source_states.end()) {
      return std::nullopt;
    }
    return it->second;
  }
  /// Makes `update` the only state the source has ever had.
  void set_state(const std::string & key, const robot::RobotInfo & update, int64_t received_ns)
  {
    // A fresh State takes the update and then replaces the stored one whole, dropping any earlier
    // history, unlike `report_state` below.
    State state;
    state.take(update, received_ns);
    std::lock_guard<std::mutex> lock(i.robot_info_mutex);
    i.source_states[key] = state;
  }
  /// A newer state of the source, as a record would bring it.
  void report_state(const std::string & key, const robot::RobotInfo & update, int64_t received_ns)
  {
    std::lock_guard<std::mutex> lock(i.robot_info_mutex);
    // `operator[]` creates a default State for an unknown key; otherwise `take` is applied to the
    // existing state and builds on its history.
    i.source_states[key].take(update, received_ns);
  }
  bool has_pending()
  {
    std::lock_guard<std::mutex> lock(i.pending_mutex);
    return i.pending_request != nullptr;
  }
  void publish_current(const std::string & trigger) {i.publish_current_robot_info_update(trigger);}
  std::string last_payload()
  {
    std::lock_guard<std::mutex> lock(i.robot_info_mutex);
    return i.last_payload;
  }
  void flush() {i.flush_pending_robot_info_updates();}
  std::size_t requests_in_flight()
  {
    // Taken under `flush_mutex`, the same lock used for the client count below.
    std::lock_guard<std::mutex> lock(i.flush_mutex);
    return i.in_flight_requests.size();
  }
  uint64_t requests_dropped() const {return i.robot_info_requests_dropped.load();}
  void set_request_clock(std::function<int64_t()> clock)
  {
    i.robot_info_request_clock = std::move(clock);
  }
  /// How many requests the client itself still waits for (it forgets them).
  std::size_t client_pending_requests()
  {
    std::lock_guard<std::mutex> lock(i.flush_mutex);
    // Prunes the client's pending requests while holding `flush_mutex`, and returns the count that
    // `prune_pending_requests` reports.
    return i.robot_info_client->prune_pending_requests();
  }

  Srv::Response operate(const Srv::Request & request)
  {
    // Calls the service handler synchronously with a fresh request copy and response, so no
    // executor or client is involved; the response is copied out.
    auto response = std::make_shared<Srv::Response>();
    i.on_bottom_operate(std::make_shared<Srv::Request>(request), response);
    return *response;
  }

private:
  BottomCompatInterfaces & i;
};

namespace testing
{

using namespace std::chrono_literals;
using RobotInfoUpdate = velmarin_protocol::srv::RobotInfoUpdate;

/// Serves the robot-info update service and keeps every payload received.
class RobotInfoServer
{
public:
  explicit RobotInfoServer(const std::string & name = "/robot_info_update")
  : node(std::make_shared<rclcpp::Node>("robot_info_server"))
  {
    service = node->create_service<RobotInfoUpdate>(
      name, [this](const std::shared_ptr<RobotInfoUpdate::Request> request,
      std::shared_ptr<RobotInfoUpdate::Response> response) {
        robot::RobotInfo parsed;
        // Result 0 when the payload parses as a RobotInfo and 1 when it does not; the raw bytes
        // are recorded either way.
        response->result = parsed.ParseFromString(request->robot_info) ? 0 : 1;
        // The lock guards `payloads` against `wait_for` and `received`, which run on the test
        // thread while this callback runs on the spinner's thread.
        std::lock_guard<std::mutex> lock(mutex);
        payloads.push_back(request->robot_info);
        changed.notify_all();
      });
    executor.add_node(node);
    // Spins on its own executor in the background, so the server answers without the test spinning
    // anything.
    spinner = std::make_unique<velmarin_can_bridge::test_support::BackgroundSpin>(executor);
  }

  ~RobotInfoServer()
  {
    // Members are destroyed in reverse order, which would destroy `payloads`, `changed` and
    // `mutex` before `spinner`; resetting it here first stops the callback before those go.
    spinner.reset();
  }

  /// Waits until at least `count` payloads arrived.
  bool wait_for(
    std::size_t count,
    std::chrono::milliseconds timeout = velmarin_can_bridge::testing::kPatience)
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false on timeout; the count includes payloads that failed to parse.
    return changed.wait_for(lock, timeout, [&]() {return payloads.size() >= count;});
  }

  std::vector<std::string> received()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return payloads;
  }

  std::shared_ptr<rclcpp::Node> node;
  rclcpp::Service<RobotInfoUpdate>::SharedPtr service;
  rclcpp::executors::SingleThreadedExecutor executor;
  std::unique_ptr<velmarin_can_bridge::test_support::BackgroundSpin> spinner;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> payloads;
};

inline DeviceData record(
  const std::string & board, const std::string & device,
  std::map<std::string, DeviceFieldValue> fields)
{
  // The fields map is taken by value, so each field name appears once in the record.
  DeviceData data;
  data.board_name = board;
  data.device_name = device;
  data.fields.insert(fields.begin(), fields.end());
  return data;
}

/// Settings that keep the tests short.
inline std::vector<rclcpp::Parameter> fast_parameters()
{
  // The claw tests depend on the 100 ms recovery retry period: an attempt at 1000000000 ns is
  // retried at 1100000000 ns and not 1 ns earlier.
  return {
    rclcpp::Parameter("bottom_compat_pump_valve_delay_ms", int64_t{0}),
    rclcpp::Parameter("bottom_compat_tools_claw_poll_interval_ms", int64_t{10}),
    rclcpp::Parameter("bottom_compat_tools_claw_timeout_ms", int64_t{200}),
    rclcpp::Parameter("bottom_compat_tools_claw_retry_count", int64_t{0}),
    rclcpp::Parameter("bottom_compat_tools_claw_retry_delay_ms", int64_t{0}),
    rclcpp::Parameter("bottom_compat_claw_recovery_retry_period_ms", int64_t{100}),
  };
}

class InterfacesTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Initialised per test because TearDown shuts rclcpp down; tests that shut it down early must
    // init again before `make`.
    rclcpp::init(0, nullptr);
    gateway = std::make_shared<ScriptedGateway>();
  }

  void TearDown() override
  {
    // The interfaces go before the node they were built on, then rclcpp is shut down.
    interfaces.reset();
    node.reset();
    rclcpp::shutdown();
  }

  /// Creates the node "can_bridge_business" with the fast settings and
  /// `overrides` (later ones win), then the interfaces on it.
  BottomCompatInterfacesTestAccess make(std::vector<rclcpp::Parameter> overrides = {})
  {
    std::vector<rclcpp::Parameter> parameters = fast_parameters();
    // Overrides come after the fast settings; a test that passes a 3600000 ms valve delay lists
    // that name twice, and the later value is the one used.
    parameters.insert(parameters.end(), overrides.begin(), overrides.end());
    rclcpp::NodeOptions options;
    options.parameter_overrides(parameters);
    node = std::make_shared<rclcpp::Node>("can_bridge_business", options);
    interfaces = std::make_unique<BottomCompatInterfaces>(*node, gateway);
    return BottomCompatInterfacesTestAccess(*interfaces);
  }

  /// Events of the interfaces' log ("event=<key>") in order.
  std::vector<std::string> event_keys() const
  {
    std::vector<std::string> keys;
    for (const auto & line : log.lines()) {
      // Matching only the "lang=zh" line counts each event once even when bilingual logging also
      // writes a "lang=en" line.
      const auto at = line.message.find("lang=zh event=");
      if (at == std::string::npos) {
        continue;
      }
      const auto start = at + std::string("lang=zh event=").size();
      // The key runs up to the next space or, if there is none, to the end: "lang=zh
      // event=estop_active reason=x" gives "estop_active".
      keys.push_back(line.message.substr(start, line.message.find(' ', start) - start));
    }
    return keys;
  }

  std::size_t count_message(const std::string & text) const
  {
    std::size_t n = 0;
    for (const auto & message : log.messages()) {
      // Counts messages that contain the text, not occurrences, so a message holding it twice adds
      // 1.
      n += message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // Declared first so it is destroyed last, after the interfaces, and still captures what they log
  // while they are torn down.
  rclcpp::testing::LogCapture log;
  std::shared_ptr<ScriptedGateway> gateway;
  std::shared_ptr<rclcpp::Node> node;
  std::unique_ptr<BottomCompatInterfaces> interfaces;
};

}  // namespace testing
}  // namespace velmarin_can_bridge::business_layer::bottom_compat
