// Construction, initialisation, the four timers and teardown of the bridge node.
#include "velmarin_can_bridge/node/can_bridge_node.hpp"

#include <chrono>
#include <exception>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "bridge_log.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/node/shell_command.hpp"
#include "velmarin_can_bridge/service/actuator_move_op.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"
#include "velmarin_can_bridge/service/firmware_update_op.hpp"
#include "velmarin_can_bridge/service/lely_cia3023_ota_client.hpp"

namespace velmarin_can_bridge
{
namespace
{

using bridge_node_detail::bridge_log;
using logging::Fields;
using logging::Level;

rclcpp::NodeOptions without_global_arguments(const rclcpp::NodeOptions & options)
{
  rclcpp::NodeOptions copy = options;
  copy.use_global_arguments(false);
  return copy;
}

int64_t checked_range(const std::string & parameter, int64_t value, int64_t min, int64_t max)
{
  if (value < min || value > max) {
    throw std::runtime_error(
            "CanBridgeNode: " + parameter + " out of range (" + std::to_string(min) + "-" +
            std::to_string(max) + "): " + std::to_string(value));
  }
  return value;
}

/// The bit parameters address one bit of a 64-bit reading.
int64_t checked_bit(const std::string & parameter, int64_t value)
{
  return checked_range(parameter, value, 0, 63);
}

}  // namespace

CanBridgeNode::CanBridgeNode(
  const std::string & node_name, const rclcpp::NodeOptions & options, SteadyClock clock_in)
: CanBridgeNode(node_name, options, DeferredStart{}, std::move(clock_in))
{
  start();
}

CanBridgeNode::CanBridgeNode(
  const std::string & node_name, const rclcpp::NodeOptions & options, DeferredStart,
  SteadyClock clock_in)
: rclcpp::Node(node_name, without_global_arguments(options)),
  clock(std::move(clock_in)),
  command_runner(run_shell_command)
{
  service_callback_group = create_callback_group(rclcpp::CallbackGroupType::Reentrant, true);
  emergency_callback_group = create_callback_group(rclcpp::CallbackGroupType::Reentrant, false);
  supervision_callback_group =
    create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
  watch_callback_group =
    create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
}

void CanBridgeNode::start()
{
  const logging::EventLogger start_logger(
    get_logger(), "bridge", "bridge", logging::read_bilingual_enabled(*this));
  start_logger.info("node_starting", "", "CanBridgeNode 启动中。", "CanBridgeNode starting...", true);
  try {
    initialize();
  } catch (...) {
    // The stack's loop and the pool may already use members that are about
    // to go: stop them before the exception releases the members.
    shut_down_bridge();
    throw;
  }
  start_logger.info("node_ready", "", "CanBridgeNode 就绪。", "CanBridgeNode ready.", true);
}

CanBridgeNode::~CanBridgeNode()
{
  shut_down_bridge();
}

void CanBridgeNode::shut_down_bridge()
{
  if (bridge_shut_down.exchange(true)) {
    return;
  }
  stopping_bus.store(true);
  if (emergency_executor) {
    emergency_executor->stop();  // its callbacks use everything below
  }
  if (watch_executor) {
    watch_executor->stop();
  }
  if (supervision_executor) {
    supervision_executor->stop();
  }
  // Every request taken is answered while the bus and the boards are still
  // there: the pool answers what it has not begun ("BusinessLogicService is
  // shutting down") and lets the running operations end (their waits end at
  // once, a move still sends its disable); then the lanes run what they hold.
  BusinessLogicService::instance().shutdown();
  if (router) {
    router->stop_lanes();
  }
  if (can_stack) {
    can_stack->stop();  // no stack callback runs after this; SDO transfers fail at once
  }
  if (bus_status_thread) {
    bus_status_thread->stop();
  }
  if (source_read_thread) {
    source_read_thread->stop();
  }
  if (source_loss_thread) {
    source_loss_thread->stop();
  }
  if (stop_pool_on_shutdown) {
    get_node_base_interface()->get_context()->remove_on_shutdown_callback(*stop_pool_on_shutdown);
  }
  power_button_gate.close();
  error_publisher_ptr.store(nullptr);
  {
    std::shared_lock<ReaderWriterLock> lock(board_interfaces_mutex);
    for (const auto & entry : board_interfaces) {
      if (router) {
        router->unregister_board(entry.first);
      }
      BusinessLogicService::instance().unregister_board(entry.first);
    }
  }
}

void CanBridgeNode::initialize()
{
  const bool bilingual = logging::read_bilingual_enabled(*this);
  // The library reports into the event log from here on, the stack's start
  // and the firmware downloads included.
  lely_diagnostics = std::make_unique<LelyDiagnosticLog>(
    logging::EventLogger(get_logger(), "canopen", "canopen", bilingual));
  config_loader.load(*this);
  declare_emergency_parameters();
  const SoftwareEstopStateFile::Reading recorded = declare_software_estop_state_file();

  can_stack = std::make_unique<CanOpenStack>(config_loader.get_canopen_config());
  bus_status_thread = std::make_unique<SerialTaskThread>();
  source_loss_thread = std::make_unique<SerialTaskThread>();
  source_read_thread = std::make_unique<SerialTaskThread>();

  router = std::make_unique<RequestRouter>();
  router->set_bilingual(bilingual);
  router->set_device_data_sink([this](const DeviceData & record) {publish_board_report(record);});

  BusinessLogicService::instance().init(config_loader.complex_op_thread_pool_size);
  BusinessLogicService::instance().register_operation(std::make_unique<ActuatorMoveOp>());
  stop_pool_on_shutdown = get_node_base_interface()->get_context()->add_on_shutdown_callback(
    [] {BusinessLogicService::instance().request_stop();});

  install_stack_callbacks();

  // The manager exists before the stack starts: the master's network reset
  // makes every board boot up at once, and those boot-ups must find the
  // manager's callbacks in place.
  CanOpenNodeManager::Options manager_options;
  manager_options.before_start = [this](NodeHandle & node) {
      check_emergency_input_before_start(node);
    };
  manager_options.ready_to_start = [this](NodeHandle & node) {
      if (!source_held_by_duplicate(node)) {
        emergency_source_started(node.board_name());
      }
    };
  manager_options.started = [this](NodeHandle & node, bool held) {
      emergency_source_settled(node.board_name(), held);
    };
  manager_options.start_failed = [this](NodeHandle & node) {
      std::string step;
      {
        std::lock_guard<std::mutex> lock(node.state_mutex);
        step = node.start_failure;
      }
      emergency_source_lost(node.board_name(), EmergencySources::Loss::StartFailed, step);
    };
  manager_options.complete_configuration_required = [this](const NodeHandle & node) {
      return is_emergency_source(node.board_name());
    };
  manager_options.ota_session_started = [this](NodeHandle & node) {
      emergency_source_lost(node.board_name(), EmergencySources::Loss::FirmwareUpdate);
    };
  manager_options.duplicate_identity =
    [this](uint8_t duplicate_id, uint8_t live_id, const std::string & board, bool present) {
      on_duplicate_identity(duplicate_id, live_id, board, present);
    };
  node_manager = std::make_unique<CanOpenNodeManager>(
    *can_stack, config_loader,
    [this](uint8_t node_id, NodeEvent event, NodeState state, const EmcyEvent & emcy) {
      try {
        on_node_event(node_id, event, state, emcy);
      } catch (...) {
        // An event that cannot be published must not stop the manager's delivery.
      }
    },
    get_logger(), bilingual, std::move(manager_options));
  node_manager_ptr.store(node_manager.get());
  router->set_node_manager(node_manager.get());
  router_ptr.store(router.get());

  can_interface = config_loader.can_device;
  can_stack->start(can_interface);
  bridge_log(
    *this, Level::Info, "can_started", Fields().kv("interface", can_interface).str(),
    "CAN 接口 " + can_interface + " 已启动。", "CAN interface " + can_interface + " started.");

  register_firmware_update_operation();

  // A stop the operator has not recovered holds the bus before discovery
  // boots any board.
  const bool stop_restored = restore_software_estop(recorded);

  const std::vector<NodeHandlePtr> handles = node_manager->discover_and_init();
  const std::string count = std::to_string(handles.size());
  bridge_log(
    *this, Level::Info, "discovery_complete", Fields().kv("count", handles.size()).str(),
    "节点发现完成，" + count + " 块板卡在线。", "Discovery complete, " + count + " board(s) online.");

  create_global_interfaces();
  for (const NodeHandlePtr & handle : handles) {
    onboard_new_node(handle);
  }
  if (stop_restored && !handles.empty()) {
    // Holds every discovered board, also one that discovery has started.
    broadcast_stop();
  }

  using std::chrono::milliseconds;
  heartbeat_timer = create_wall_timer(
    milliseconds(config_loader.heartbeat_period_ms / 2), [this] {on_heartbeat_timer();},
    watch_callback_group);
  rescan_timer = create_wall_timer(
    milliseconds(config_loader.rescan_period_ms), [this] {on_rescan_timer();},
    supervision_callback_group);
  status_timer = create_wall_timer(milliseconds(1000), [this] {on_status_pub_timer();});
  rpdo_retransmit_timer = create_wall_timer(
    milliseconds(10), [this] {on_rpdo_retransmit_timer();});
  start_supervision_executor();
}

void CanBridgeNode::start_supervision_executor()
{
  const auto on_failure = [this](const std::string & reason) {
      try {
        bridge_log(
          *this, Level::Fatal, "supervision_executor_failed", Fields().kv("reason", reason).str(),
          "急停与监控线程异常退出：" + reason, "Emergency and supervision threads ended: " + reason);
      } catch (...) {
        // Nothing more can be reported.
      }
    };
  // The stop has threads of its own: a rescan booting a board never holds
  // them, and a recover (one at a time) holds at most one of the two.
  emergency_executor = std::make_unique<DedicatedGroupExecutor>(get_context(), 2);
  emergency_executor->add(emergency_callback_group, get_node_base_interface());
  emergency_executor->start(on_failure);
  // The watch never waits behind the rescan, whose configurations wait for
  // the boards' SDO answers: a source's loss is seen within its time-out
  // whatever a board's configuration does.
  watch_executor = std::make_unique<DedicatedGroupExecutor>(get_context(), 1);
  watch_executor->add(watch_callback_group, get_node_base_interface());
  watch_executor->start(on_failure);
  supervision_executor = std::make_unique<DedicatedGroupExecutor>(get_context(), 1);
  supervision_executor->add(supervision_callback_group, get_node_base_interface());
  supervision_executor->start(on_failure);
}

void CanBridgeNode::declare_emergency_parameters()
{
  // Declared first, all of them, then read in the same order.
  if (!has_parameter("bottom_compat_power_board_name")) {
    declare_parameter<std::string>("bottom_compat_power_board_name", power_board_name);
  }
  if (!has_parameter("bottom_compat_power_digital_device")) {
    declare_parameter<std::string>("bottom_compat_power_digital_device", power_digital_device);
  }
  if (!has_parameter("bottom_compat_power_digital_input_field")) {
    declare_parameter<std::string>(
      "bottom_compat_power_digital_input_field", power_digital_input_field);
  }
  if (!has_parameter("bottom_compat_power_emergency_bit")) {
    declare_parameter<int64_t>("bottom_compat_power_emergency_bit", power_emergency_bit);
  }
  if (!has_parameter("bottom_compat_power_emergency_active_low")) {
    declare_parameter<bool>(
      "bottom_compat_power_emergency_active_low", power_emergency_active_low);
  }
  if (!has_parameter("bottom_compat_self_clean_board_name")) {
    declare_parameter<std::string>("bottom_compat_self_clean_board_name", self_clean_board_name);
  }
  if (!has_parameter("bottom_compat_emergency_field")) {
    declare_parameter<std::string>("bottom_compat_emergency_field", emergency_field);
  }
  if (!has_parameter("bottom_compat_self_clean_emergency_bit")) {
    declare_parameter<int64_t>(
      "bottom_compat_self_clean_emergency_bit", self_clean_emergency_bit);
  }
  if (!has_parameter("bottom_compat_emergency_source_timeout_ms")) {
    declare_parameter<int64_t>(
      "bottom_compat_emergency_source_timeout_ms", emergency_source_timeout_ms);
  }

  power_board_name = get_parameter("bottom_compat_power_board_name").as_string();
  power_digital_device = get_parameter("bottom_compat_power_digital_device").as_string();
  power_digital_input_field =
    get_parameter("bottom_compat_power_digital_input_field").as_string();
  power_emergency_bit = checked_bit(
    "bottom_compat_power_emergency_bit",
    get_parameter("bottom_compat_power_emergency_bit").as_int());
  power_emergency_active_low =
    get_parameter("bottom_compat_power_emergency_active_low").as_bool();
  self_clean_board_name = get_parameter("bottom_compat_self_clean_board_name").as_string();
  emergency_field = get_parameter("bottom_compat_emergency_field").as_string();
  self_clean_emergency_bit = checked_bit(
    "bottom_compat_self_clean_emergency_bit",
    get_parameter("bottom_compat_self_clean_emergency_bit").as_int());
  emergency_source_timeout_ms =
    get_parameter("bottom_compat_emergency_source_timeout_ms").as_int();
}

SoftwareEstopStateFile::Reading CanBridgeNode::declare_software_estop_state_file()
{
  if (!has_parameter("software_estop_state_file")) {
    declare_parameter<std::string>("software_estop_state_file", "");
  }
  if (!has_parameter("software_estop_record_wait_ms")) {
    declare_parameter<int64_t>("software_estop_record_wait_ms", software_estop_record_wait.count());
  }
  software_estop_state =
    SoftwareEstopStateFile(get_parameter("software_estop_state_file").as_string());
  software_estop_record_wait = std::chrono::milliseconds(checked_range(
    "software_estop_record_wait_ms", get_parameter("software_estop_record_wait_ms").as_int(), 0,
    10000));

  // Writing the record back as it reads proves, before the bus is touched,
  // that its folder exists and that a file in it can be created and renamed
  // over the record. One that cannot be written does not stop the bridge:
  // with no master the boards of an earlier run would go on unsupervised.
  // The robot is held instead, since a stop could not be kept.
  const SoftwareEstopStateFile::Reading reading = software_estop_state.read();
  software_estop_unwritable.clear();
  software_estop_state.write(reading.stop_in_force, software_estop_unwritable);
  const SoftwareEstopStateFile file = software_estop_state;
  software_estop_recorder = std::make_unique<SoftwareEstopRecorder>(logged_software_estop_writer(
    [file](bool stop_in_force, std::string & write_error) {
      return file.write(stop_in_force, write_error);
    }), software_estop_unwritable);
  return reading;
}

void CanBridgeNode::install_stack_callbacks()
{
  // The stack reports the bus status on a thread that holds its frame-write
  // lock; the manager's locks and events must not run there.
  can_stack->on_bus_status = [this](bool ok) {
      // Read when the stack reports, not when the task runs: a loss reported
      // before the stop began is still a loss.
      const bool stopped_on_purpose = !ok && stopping_bus.load();
      bus_status_thread->post([this, ok, stopped_on_purpose] {
          if (stopped_on_purpose) {
            bridge_log(
              *this, Level::Info, "can_bus_stopped", "", "CAN 总线已按请求停止。",
              "CAN bus stopped on request.");
            return;
          }
          if (CanOpenNodeManager * manager_now = manager()) {
            manager_now->on_bus_status_changed(ok);
          }
        });
    };
  can_stack->on_bus_error_state = [this](int can_state, int error_flags) {
      try {
        publish_bus_error(can_state, error_flags);
      } catch (...) {
        // A failed publication must not reach the stack's loop.
      }
    };
  can_stack->on_tpdo = [this](uint8_t node_id, uint8_t pdo, const CanFrame & frame) {
      try {
        dispatch_tpdo(node_id, pdo, frame);
      } catch (...) {
        // The controller contains its own callbacks' failures; only a lock
        // failure can end here, and the loop must go on.
      }
    };
}

void CanBridgeNode::register_firmware_update_operation()
{
  // One download client for the process, shared by every bridge node built
  // in it; it keeps no state between runs.
  static LelyCia3023OtaClient ota_client;
  auto update = std::make_unique<FirmwareUpdateOp>(*node_manager, config_loader, ota_client);
  update->set_stop_release_text([this] {return stop_release_text();});
  BusinessLogicService::instance().register_operation(std::move(update));
  // Complex operations keep off a node under a firmware download, as routed
  // requests do; the service's shutdown() forgets the check before the node
  // manager goes.
  CanOpenNodeManager * manager = node_manager.get();
  BusinessLogicService::instance().set_node_reservation_check(
    [manager](uint8_t node_id) {return manager->is_ota_session_active(node_id);});
}

void CanBridgeNode::dispatch_tpdo(uint8_t node_id, uint8_t pdo, const CanFrame & frame)
{
  // The controller is shared: it stays alive for this frame even if it is
  // offboarded meanwhile. Its data callbacks run without the controllers
  // lock, because an emergency sequence they start takes
  // emergency_sequence_mutex, which software stops and recovers hold while
  // they take the controllers lock.
  std::shared_ptr<CanOpenNodeController> target;
  {
    std::shared_lock<ReaderWriterLock> lock(controllers_mutex);
    for (const auto & controller : controllers) {
      if (controller->node_id() == node_id) {
        target = controller;
        break;
      }
    }
  }
  if (target) {
    target->on_tpdo_received(pdo, frame);
    return;
  }
  // A source board started before its batch is onboarded: its input is
  // watched from its start on.
  const BoardConfig * source_board = nullptr;
  {
    std::lock_guard<std::mutex> lock(unonboarded_sources_mutex);
    const auto it = unonboarded_sources.find(node_id);
    if (it != unonboarded_sources.end()) {
      source_board = it->second;
    }
  }
  if (source_board != nullptr) {
    // The reconciliation waits for the data of onboarded sources.
    update_emergency_from_device_data(decode_tpdo(*source_board, pdo, frame));
  }
}

void CanBridgeNode::run_timer_body(const char * timer, const std::function<void()> & body)
{
  std::string reason;
  try {
    body();
    return;
  } catch (const std::exception & error) {
    reason = error.what();
  } catch (...) {
    reason = "unknown exception";
  }
  try {
    bridge_log(
      *this, Level::Error, "timer_failed", Fields().kv("timer", timer).kv("reason", reason).str(),
      "定时任务失败：" + reason, "Timer task failed: " + reason);
  } catch (...) {
    // Nothing more to do; the timer keeps running.
  }
}

void CanBridgeNode::on_heartbeat_timer()
{
  run_timer_body("heartbeat", [this] {
      node_manager->check_heartbeats();
      check_emergency_source_silence();
      check_returned_emergency_sources();
    });
}

void CanBridgeNode::on_status_pub_timer()
{
  run_timer_body("board_status", [this] {publish_boards_status();});
}

void CanBridgeNode::on_rpdo_retransmit_timer()
{
  run_timer_body("rpdo_retransmit", [this] {
      const int64_t now_ns = steady_now_ns();
      std::shared_lock<ReaderWriterLock> lock(controllers_mutex);
      for (const auto & controller : controllers) {
        controller->flush_periodic_rpdo(now_ns);
      }
    });
}

void CanBridgeNode::set_command_runner(CommandRunner runner)
{
  std::lock_guard<std::mutex> lock(command_runner_mutex);
  command_runner = std::move(runner);
}

int64_t CanBridgeNode::steady_now() const
{
  return clock ? clock() : steady_now_ns();
}

}  // namespace velmarin_can_bridge
