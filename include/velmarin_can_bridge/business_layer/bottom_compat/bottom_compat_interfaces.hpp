// The ROS 2 face of the bottom-compat business layer, created on the business
// node: the chassis command service, robot-info reporting to the robot-info
// update service, and the self-clean board's claw emergency supervision.
//
// Threads: on_device_data() runs on the thread that delivers the record (the
// CANopen event-loop thread, or an executor thread for injected records) and
// never waits for a board answer. The command service takes each request at
// once and runs it on a lane of its own (CommandLanes), in the order they
// came, answering it when it is done; the timer runs in the node's default,
// mutually exclusive callback group and hands each due claw recovery to a
// lane of its own, so that a recovery waiting for a board holds no executor
// thread.
#pragma once

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/msg/robot_event.hpp>
#include <velmarin_protocol/srv/bottom_interact_srv.hpp>
#include <velmarin_protocol/srv/robot_info_update.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_config.hpp"
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_orchestrator.hpp"
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_proto_builder.hpp"
#include "velmarin_can_bridge/business_layer/business_params.hpp"
#include "velmarin_can_bridge/business_layer/command_lanes.hpp"
#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"
#include "velmarin_can_bridge/business_layer/shutdown_wait.hpp"
#include "velmarin_can_bridge/common/types.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

class BottomCompatInterfaces
{
public:
  /// One reporting source of robot-info.
  struct RobotInfoSourceProfile
  {
    std::string key;       ///< board + "/" + device
    int64_t max_age_ns = 0;  ///< 0: no age limit
    bool publish_immediately = false;
  };

  /// The latest partial robot-info of one source.
  struct RobotInfoSourceState
  {
    robot::RobotInfo update;
    int64_t received_ns = 0;  ///< node clock
    bool valid = false;
    /// The source's last emergency reading was a stop. It outlives the age
    /// limit: a board that went silent while pressed is still pressed as far
    /// as anyone knows, until it reports the stop released.
    bool emergency_stop_held = false;

    /// Takes a newer state of the source, built at `now_ns` (node clock).
    void take(robot::RobotInfo newer, int64_t now_ns);
  };

  /// Reads every parameter and creates the ROS 2 entities.
  /// @throws rclcpp's parameter type exceptions, std::invalid_argument for a
  ///   negative publish period, and errors of the client library.
  BottomCompatInterfaces(rclcpp::Node & node, std::shared_ptr<IBridgeGateway> gateway);

  BottomCompatInterfaces(const BottomCompatInterfaces &) = delete;
  BottomCompatInterfaces & operator=(const BottomCompatInterfaces &) = delete;

  /// Entry point of every device-data record; never waits for a board.
  void on_device_data(const DeviceData & data);

private:
  friend class BottomCompatInterfacesTestAccess;

  using BottomInteractSrv = velmarin_protocol::srv::BottomInteractSrv;
  using RobotInfoUpdate = velmarin_protocol::srv::RobotInfoUpdate;
  using RobotEvent = velmarin_protocol::msg::RobotEvent;

  void on_bottom_operate(
    const std::shared_ptr<BottomInteractSrv::Request> request,
    std::shared_ptr<BottomInteractSrv::Response> response);
  void on_timer();
  void debug_log(const std::string & text) const;
  void log_event(
    bool warn, const std::string & event, const std::string & fields,
    const std::string & text_zh, const std::string & text_en) const;

  // Settings.
  template<typename T>
  T declare_or_get(const std::string & name, const T & default_value);
  BottomCompatConfig read_config();
  BottomProtoConfig read_proto_config(const BottomCompatConfig & config);

  // Robot-info reporting.
  void initialize_cached_robot_info();
  std::unordered_map<std::string, int64_t> load_source_periods_ms(const BottomProtoConfig & proto);
  std::vector<RobotInfoSourceProfile> build_robot_info_source_profiles(
    const BottomProtoConfig & proto);
  void publish_robot_info_update(const DeviceData & data);
  robot::RobotInfo build_aggregated_robot_info(int64_t now_ns);
  void merge_robot_info_update(
    robot::RobotInfo & target, const std::string & key, const robot::RobotInfo & update) const;
  void publish_current_robot_info_update(const std::string & trigger);
  void flush_pending_robot_info_updates();
  void flush_pending_locked();
  void send_robot_info_update(
    const std::string & trigger, const std::shared_ptr<RobotInfoUpdate::Request> & request);
  void create_robot_info_client();
  /// Forgets the answered requests, and drops (from the client too) and
  /// counts those unanswered for longer than the answer bound and the oldest
  /// beyond the most that are kept. Under flush_mutex.
  void drop_unanswered_robot_info_requests();
  /// Drops and counts every unanswered request of the client that is about
  /// to be replaced. Under flush_mutex.
  void drop_all_robot_info_requests();

  // Claw emergency supervision.
  void update_self_clean_claw_emergency(const DeviceData & data);
  void try_trigger_claw_recovery();
  /// From the timer: queues check_pending_claw_recovery() on the recovery
  /// lane when a recovery may be due and none is queued or running. A check
  /// the lane reaches once the program is stopping starts nothing.
  void queue_claw_recovery_check();
  void check_pending_claw_recovery();
  void apply_release_during_attempt();

  rclcpp::Node & node;
  rclcpp::Logger logger;
  std::string log_tag_zh = "bottom_compat";
  std::string log_tag_en = "bottom_compat";
  bool bilingual_logging = false;
  /// Ends the orchestrator's waits when the node's context shuts down.
  std::shared_ptr<ShutdownWait> shutdown_wait;
  std::unique_ptr<BottomCompatOrchestrator> orchestrator;
  std::unique_ptr<BottomProtoBuilder> proto_builder;
  BottomCompatConfig config;
  std::string bottom_operate_service_name;
  std::string robot_event_topic;
  std::string robot_info_service_name;
  std::string power_digital_source_key;
  std::string self_clean_digital_source_key;
  std::string self_clean_board_name;
  std::string self_clean_digital_device;
  std::string self_clean_digital_input_field;
  bool robot_info_update_enabled = true;
  bool business_debug_enabled = false;
  bool bottom_compat_debug_enabled = false;
  bool claw_monitor_enabled = true;
  std::string emergency_field = "emergency_stop";
  /// Guards the two members below: records arrive from the event loop and
  /// from the injection service.
  std::mutex emergency_mutex;
  bool emergency_last_active = false;
  bool emergency_seen = false;
  std::atomic<bool> claw_recovery_pending{false};
  /// A release seen while a recovery attempt held claw_recovery_mutex; the
  /// attempt applies it before releasing the lock.
  std::atomic<bool> claw_released_during_attempt{false};
  int64_t claw_retry_period_ms = 1000;
  std::atomic<int64_t> last_claw_recovery_attempt_ns{0};
  /// Steady-clock nanoseconds that pace the claw recovery's retries; tests
  /// replace it before the first record arrives.
  std::function<int64_t()> claw_retry_clock = [] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
    };
  std::mutex claw_recovery_mutex;
  /// A check of the recovery is queued on its lane or running there.
  std::atomic<bool> claw_recovery_check_queued{false};
  std::shared_ptr<IBridgeGateway> gateway;
  rclcpp::Service<BottomInteractSrv>::SharedPtr bottom_operate_service;
  rclcpp::Publisher<RobotEvent>::SharedPtr robot_event_publisher;
  rclcpp::Client<RobotInfoUpdate>::SharedPtr robot_info_client;
  /// Whether robot_info_client exists, readable without the flush mutex.
  std::atomic<bool> robot_info_client_created{false};
  rclcpp::TimerBase::SharedPtr timer;
  int64_t robot_info_publish_period_ms = 50;
  int64_t robot_info_heartbeat_period_ms = 1000;
  std::mutex robot_info_mutex;
  robot::RobotInfo cached_robot_info;
  std::vector<RobotInfoSourceProfile> source_profiles;
  std::unordered_map<std::string, RobotInfoSourceProfile> source_profile_by_key;
  std::unordered_map<std::string, RobotInfoSourceState> source_states;
  std::string last_payload;
  int64_t last_sent_ns = 0;
  bool has_sent = false;
  /// Serialises building, queueing, flushing and sending of reports between
  /// the device-data thread and the timer; guards the client members below.
  std::mutex flush_mutex;
  int64_t client_wait_start_ns = 0;
  /// A request sent and not known to be answered, with its steady-clock time.
  struct InFlightRequest
  {
    rclcpp::Client<RobotInfoUpdate>::FutureAndRequestId sent;
    int64_t sent_ns = 0;
  };
  /// Oldest first; at most kMaxRobotInfoRequestsInFlight.
  std::vector<InFlightRequest> in_flight_requests;
  /// Requests dropped unanswered, since construction.
  std::atomic<uint64_t> robot_info_requests_dropped{0};
  /// Steady-clock nanoseconds that time the requests in flight; tests
  /// replace it before the first record arrives.
  std::function<int64_t()> robot_info_request_clock = [] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
    };
  std::mutex pending_mutex;
  std::shared_ptr<RobotInfoUpdate::Request> pending_request;
  std::string pending_trigger;
  /// Last: stopped first when the interfaces go, it answers every command
  /// taken while the orchestrator and the service are still there.
  CommandLanes command_lanes;
};

template<typename T>
T BottomCompatInterfaces::declare_or_get(const std::string & name, const T & default_value)
{
  return declare_or_get_business_param<T>(node, name, default_value);
}

}  // namespace velmarin_can_bridge::business_layer::bottom_compat
