// ROS 2 interfaces, onboarding, offboarding, the rescan timer and the power
// button of the bridge node.
#include "velmarin_can_bridge/node/can_bridge_node.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "bridge_log.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"

namespace velmarin_can_bridge
{
namespace
{

using bridge_node_detail::bridge_log;
using logging::Fields;
using logging::Level;

constexpr char kPowerOffCommand[] = "sudo systemctl poweroff";
/// The power button is wired on this board only, whatever the emergency
/// source parameters name.
constexpr char kPowerButtonBoard[] = "power_board";
constexpr uint16_t kPowerOffAckIndex = 0x2400;
constexpr uint8_t kPowerOffAckSubIndex = 1;

rclcpp::QoS keep_last_10(bool reliable)
{
  rclcpp::QoS qos(rclcpp::KeepLast(10));
  if (reliable) {
    qos.reliable();
  } else {
    qos.best_effort();
  }
  qos.durability_volatile();
  return qos;
}

/// A service callback that defers its response: `handler` gets the request
/// and the answer to send when its work is done; an exception it throws is
/// answered at once as a failure with "Exception: " and its text: nothing may
/// leave a callback of the executor.
template<typename ServiceT, typename Handler>
auto deferred(Handler handler)
{
  return [handler = std::move(handler)](
    std::shared_ptr<rclcpp::Service<ServiceT>> service, std::shared_ptr<rmw_request_id_t> header,
    std::shared_ptr<typename ServiceT::Request> request) {
           const CanBridgeNode::DeferredAnswer<ServiceT> answer(service, std::move(header));
           std::string failure;
           try {
             handler(request, answer);
             return;
           } catch (const std::exception & error) {
             failure = error.what();
           } catch (...) {
             failure = "unknown exception";
           }
           typename ServiceT::Response response;
           response.message = "Exception: " + failure;
           answer(response);
         };
}

/// A service callback that runs `handler`, answering an exception it throws
/// as deferred() does.
template<typename ServiceT, typename Handler>
auto contained(Handler handler)
{
  return [handler = std::move(handler)](
    const std::shared_ptr<typename ServiceT::Request> request,
    std::shared_ptr<typename ServiceT::Response> response) {
           std::string failure;
           try {
             handler(request, response);
             return;
           } catch (const std::exception & error) {
             failure = error.what();
           } catch (...) {
             failure = "unknown exception";
           }
           *response = typename ServiceT::Response();
           response->message = "Exception: " + failure;
         };
}

std::string node_and_board(uint8_t node_id, const std::string & board)
{
  return std::to_string(node_id) + "（" + board + "）";
}

}  // namespace

void CanBridgeNode::create_global_interfaces()
{
  complex_operate_service = create_service<ComplexOperate>(
    "/complex_operate",
    deferred<ComplexOperate>([this](const auto & request, const auto & answer) {
      on_complex_operate(request, answer);
    }),
    rmw_qos_profile_services_default, service_callback_group);
  emergency_control_service = create_service<EmergencyControl>(
    "/emergency_control",
    contained<EmergencyControl>([this](const auto & request, const auto & response) {
      on_emergency_control(request, response);
    }),
    rmw_qos_profile_services_default, emergency_callback_group);
  error_report_publisher = create_publisher<ErrorReport>("/error_report", keep_last_10(true));
  error_publisher_ptr.store(error_report_publisher.get());
  boards_status_publisher = create_publisher<BoardsStatus>("/boards_status", keep_last_10(true));
}

void CanBridgeNode::create_board_interfaces(const std::string & board)
{
  BoardInterfaces interfaces;
  interfaces.report_publisher =
    create_publisher<BoardReport>("/" + board + "/report", keep_last_10(false));
  interfaces.operate_service = create_service<BoardOperate>(
    "/" + board + "/operate",
    deferred<BoardOperate>([this, board](const auto & request, const auto & answer) {
      on_board_operate(board, request, answer);
    }),
    rmw_qos_profile_services_default, service_callback_group);
  interfaces.status_control_service = create_service<BoardStatusControl>(
    "/" + board + "/status_control",
    deferred<BoardStatusControl>([this, board](const auto & request, const auto & answer) {
      on_board_status_control(board, request, answer);
    }),
    rmw_qos_profile_services_default, service_callback_group);
  {
    std::unique_lock<ReaderWriterLock> lock(board_interfaces_mutex);
    board_interfaces[board] = std::move(interfaces);
  }
  bridge_log(
    *this, Level::Info, "interfaces_created", Fields().kv("board", board).str(),
    "板卡 " + board + " 的 ROS2 接口已创建。", "ROS2 interfaces created for board " + board + ".");
}

void CanBridgeNode::onboard_new_node(const NodeHandlePtr & handle)
{
  if (!handle) {
    throw std::invalid_argument("CanBridgeNode: onboarding without a node record");
  }
  const bool bilingual = logging::read_bilingual_enabled(*this);
  const std::string board = handle->board_name();
  const uint8_t node_id = handle->node_id;
  const BoardConfig * board_config = handle->board_config();
  if (board_config == nullptr) {
    throw std::runtime_error(
            "CanBridgeNode: node " + std::to_string(node_id) + " has no board configuration");
  }

  auto controller = std::make_shared<CanOpenNodeController>(
    handle, *can_stack, *board_config, get_logger(), bilingual);
  controller->add_data_callback("router", [this](const DeviceData & record) {
      router->on_device_data(record);
    });
  controller->add_data_callback("bls", [](const DeviceData & record) {
      BusinessLogicService::instance().on_device_data(record);
    });
  controller->add_data_callback("business_layer_callbacks", [this](const DeviceData & record) {
      update_emergency_from_device_data(record);
      notify_device_data_callbacks(record);
    });

  router->register_board(board, controller);
  BusinessLogicService::instance().register_board(board, controller);
  try {
    bool exists = false;
    {
      std::shared_lock<ReaderWriterLock> lock(board_interfaces_mutex);
      exists = board_interfaces.count(board) != 0;
    }
    if (exists) {
      bridge_log(
        *this, Level::Info, "interfaces_reused", Fields().kv("board", board).str(),
        "板卡 " + board + " 的 ROS2 接口已存在，复用。",
        "ROS2 interfaces for " + board + " already exist, reusing.");
    } else {
      create_board_interfaces(board);
    }
  } catch (...) {
    // A board that ROS refuses (its name is no valid name segment) must not
    // stay registered for requests the node cannot serve.
    router->unregister_board(board);
    BusinessLogicService::instance().unregister_board(board);
    throw;
  }

  if (board == kPowerButtonBoard) {
    // The press runs on a detached thread that may outlive the node: it
    // holds only the gate's admission, never the bare node.
    auto press = power_button_gate.wrap([this, node_id](CommandRunner * runner_out) {
          handle_power_button(node_id);
          std::lock_guard<std::mutex> lock(command_runner_mutex);
          *runner_out = command_runner;
        });
    controller->power_button_callback = [press]() {
        try {
          CommandRunner runner;
          press(&runner);
          if (runner) {
            runner(kPowerOffCommand);
          }
        } catch (...) {
          // The press thread is detached: nothing may leave it.
        }
      };
  }

  {
    std::unique_lock<ReaderWriterLock> lock(controllers_mutex);
    controllers.push_back(controller);
  }
  {
    std::lock_guard<std::mutex> lock(unonboarded_sources_mutex);
    unonboarded_sources.erase(node_id);
  }

  if (const std::optional<SourceId> source = source_of(board)) {
    // Its input was read before it started; the reconciliation waits for
    // process data of both sources again.
    emergency_event([&](EmergencySources & sources, int64_t) {
        return sources.onboarded(*source);
      });
    bridge_log(
      *this, Level::Info, "estop_source_online", Fields().kv("board", board).str(),
      "急停源节点 " + board + " 上线，重新启用状态调和。",
      "Emergency source node " + board + " online; re-enabling startup reconciliation.");
  }

  bridge_log(
    *this, Level::Info, "node_onboarded",
    Fields().kv("node_id", node_id).kv("board", board).str(),
    "节点 " + node_and_board(node_id, board) + "上线完成。",
    "Node " + std::to_string(node_id) + " (" + board + ") onboarded.");
}

void CanBridgeNode::handle_power_button(uint8_t node_id)
{
  const std::string id = std::to_string(node_id);
  bridge_log(
    *this, Level::Warn, "power_button_pressed", Fields().kv("node_id", node_id).str(),
    "节点 " + id + " 电源按钮被按下，开始关机。",
    "Power button pressed on node " + id + "; initiating shutdown.");
  // The board acknowledges the power-off; its answer does not change the course.
  can_stack->sdo_write(node_id, kPowerOffAckIndex, kPowerOffAckSubIndex, {0x01});
  bridge_log(*this, Level::Warn, "system_poweroff", "", "正在执行系统关机。", "Issuing system poweroff...");
}

void CanBridgeNode::offboard_node(uint8_t node_id, const std::string & board)
{
  // Its process data counts no more before its loss does: a frame still on
  // its way cannot report a source board that is being removed released.
  remove_node_controller(node_id);
  {
    std::lock_guard<std::mutex> lock(unonboarded_sources_mutex);
    unonboarded_sources.erase(node_id);
  }
  emergency_source_lost(board, EmergencySources::Loss::Removed);
  if (!board.empty()) {
    router->unregister_board(board);
    BusinessLogicService::instance().unregister_board(board);
    bridge_log(
      *this, Level::Info, "board_offboarded", Fields().kv("board", board).str(),
      "板卡 " + board + " 已下线（接口保留）。",
      "Board " + board + " offboarded (interfaces preserved).");
  }
  node_manager->remove_node(node_id);
}

void CanBridgeNode::remove_node_controller(uint8_t node_id)
{
  std::shared_ptr<CanOpenNodeController> removed;  // released after the lock
  std::unique_lock<ReaderWriterLock> lock(controllers_mutex);
  const auto it = std::find_if(controllers.begin(), controllers.end(),
      [node_id](const std::shared_ptr<CanOpenNodeController> & controller) {
        return controller->node_id() == node_id;
      });
  if (it != controllers.end()) {
    removed = std::move(*it);
    controllers.erase(it);
  }
}

void CanBridgeNode::on_rescan_timer()
{
  // Each board is handled on its own: one that fails leaves the others to
  // their course.
  std::vector<uint8_t> absent;
  std::vector<NodeHandlePtr> booted;
  run_timer_body("rescan", [this, &absent] {
      node_manager->check_heartbeats();
      check_emergency_source_health();
      node_manager->check_emergency_recovery_timeouts();
      absent = node_manager->collect_absent_nodes();
    });
  for (const uint8_t node_id : absent) {
    run_timer_body("rescan", [this, node_id] {
        const NodeHandlePtr handle = node_manager->get_node(node_id);
        const std::string board = handle ? handle->board_name() : std::string();
        if (!board.empty()) {
          bridge_log(
            *this, Level::Warn, "node_offboarding",
            Fields().kv("node_id", node_id).kv("board", board).str(),
            "节点 " + node_and_board(node_id, board) + "缺失，开始下线。",
            "Node " + std::to_string(node_id) + " (" + board + ") absent; offboarding.");
        }
        offboard_node(node_id, board);
      });
  }
  run_timer_body("rescan", [this] {rejoin_sources_after_duplicates();});
  run_timer_body("rescan", [this, &booted] {booted = node_manager->rescan_uninitialized();});
  for (const NodeHandlePtr & handle : booted) {
    run_timer_body("rescan", [this, &handle] {
        const std::string board = handle->board_name();
        bridge_log(
          *this, Level::Info, "node_hotplug_onboarding",
          Fields().kv("node_id", handle->node_id).kv("board", board).str(),
          "节点 " + node_and_board(handle->node_id, board) + "热插拔，开始上线。",
          "Node " + std::to_string(handle->node_id) + " (" + board + ") hot-plugged; onboarding.");
        onboard_new_node(handle);
      });
  }
}

}  // namespace velmarin_can_bridge
