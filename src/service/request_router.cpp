/*
 * Routes requests for registered boards to their CanOpenNodeController or to the node manager,
 * running each one as work on an OperationLanes lane. The boards map is read and changed under
 * mutex, and a controller's shared pointer is copied out so calls run without the lock.
 * submit_operate picks the lane and the resource key with route_of, refuses at once what cannot
 * run, and posts work that takes the key and calls route_operate. submit_status_control posts to
 * the board's status lane and calls route_status_control. Each answer callback receives either the
 * refusal or the result.
 */
#include "velmarin_can_bridge/service/request_router.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <rclcpp/logger.hpp>

#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"

namespace velmarin_can_bridge
{
namespace
{

const char kReservedForOta[] = "Node is reserved for firmware OTA";
const char kRobotStopped[] = "Robot emergency stop in force; recover the robot first";

// Builds a result whose only field set here is the message.
OperateResult refusal(std::string message)
{
  OperateResult result;
  result.message = std::move(message);
  return result;
}

std::string reserved_for_update(const std::string & board)
{
  return "Board " + board + " is reserved for a firmware update; ask again once the update "
         "has answered";
}

const char kStopping[] = "CAN bridge is stopping";

/// Where an operation runs and how it meets an update of its board: its
/// resource key's lane, or the board's lane of operations without a key.
struct OperationRoute
{
  std::string lane;
  std::string key;  ///< full key ("board/resource"); empty: none is taken
  bool emergency = false;
};

// Unknown devices or operations fall back to the board's keyless lane. An operation without a
// class takes one inferred from its kind, and "motion" if that is empty too. For board "arm" and a
// resolved key "joint", both lane and key become "arm/joint"; a "query" operation or an empty key
// keeps "arm/(no key)" and takes no key.
OperationRoute route_of(
  const BoardConfig & board, const std::string & board_name, const std::string & device,
  const std::string & operation_name)
{
  OperationRoute route;
  route.lane = board_name + "/(no key)";
  const auto od = board.device_od_map.find(device);
  const auto operations = board.operations.find(device);
  if (od == board.device_od_map.end() || operations == board.operations.end()) {
    return route;  // refused by the controller at once
  }
  const auto operation = operations->second.find(operation_name);
  if (operation == operations->second.end()) {
    return route;
  }
  const OperationConfig & config = operation->second;
  std::string kind_class = config.operation_class.empty() ?
    infer_operation_class(config.kind) : config.operation_class;
  if (kind_class.empty()) {
    kind_class = "motion";
  }
  const std::string key = resolve_resource_key(config, od->second.od_base, &board.pdo_configs);
  if (kind_class == "query" || key.empty()) {
    return route;  // takes no key
  }
  route.key = board_name + "/" + key;
  route.lane = route.key;
  // Only the "emergency" class may overtake a waiting update; every other keyed class is refused
  // by it.
  route.emergency = kind_class == "emergency";
  return route;
}

}  // namespace

RequestRouter::RequestRouter()
: event_logger(rclcpp::get_logger("RequestRouter"), "router", "router", false)
{
}

void RequestRouter::register_board(
  const std::string & board_name, std::shared_ptr<CanOpenNodeController> controller)
{
  std::lock_guard<std::mutex> lock(mutex);
  boards[board_name] = std::move(controller);
  event_logger.info("board_registered", logging::Fields().kv("board", board_name).str(),
    "板卡 " + board_name + " 已注册。", "Board " + board_name + " registered.", true);
}

void RequestRouter::unregister_board(const std::string & board_name)
{
  std::shared_ptr<CanOpenNodeController> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = boards.find(board_name);
    if (it == boards.end()) {
      return;
    }
    dropped = std::move(it->second);
    boards.erase(it);
  }
  // A last reference is released here, outside the mutex.
}

void RequestRouter::on_device_data(const DeviceData & data)
{
  if (device_data_sink) {
    device_data_sink(data);
  }
}

uint8_t RequestRouter::broadcast_emergency(bool * sent)
{
  // sent reports whether the node manager's stop went out, and is false when no node manager is
  // set. The count returned is the number of registered boards, not the number of boards that
  // answered.
  const bool went_out = node_manager != nullptr && node_manager->emergency_stop_all();
  if (sent != nullptr) {
    *sent = went_out;
  }
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted under the mutex because register and unregister may change the map from other
    // threads.
    count = boards.size();
  }
  return static_cast<uint8_t>(count);
}

OperateResult RequestRouter::route_operate(
  const std::string & board_name, const std::string & device_name,
  const std::string & operation_name, const std::vector<uint8_t> & payload)
{
  std::shared_ptr<CanOpenNodeController> controller;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = boards.find(board_name);
    if (it == boards.end()) {
      return refusal("Board not found in router: " + board_name);
    }
    controller = it->second;
  }
  // register_board stores whatever pointer it is given, so a null entry is answered like a missing
  // board.
  if (!controller) {
    return refusal("Board not found in router: " + board_name);
  }
  if (node_manager != nullptr && node_manager->is_ota_session_active(controller->node_id())) {
    return refusal(kReservedForOta);
  }
  return controller->operate(device_name, operation_name, payload);
}

std::shared_ptr<CanOpenNodeController> RequestRouter::find_controller(
  const std::string & board_name)
{
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = boards.find(board_name);
  return it != boards.end() ? it->second : nullptr;
}

void RequestRouter::submit_operate(
  const std::string & board_name, const std::string & device_name,
  const std::string & operation_name, const std::vector<uint8_t> & payload, OperateAnswer answer)
{
  const std::shared_ptr<CanOpenNodeController> controller = find_controller(board_name);
  if (!controller) {
    answer(refusal("Board not found in router: " + board_name));
    return;
  }
  const OperationRoute route =
    route_of(controller->board_config(), board_name, device_name, operation_name);
  // The work runs later on a lane thread, so it captures the names, payload, route and answer by
  // value.
  auto work = [this, board_name, device_name, operation_name, payload, route, answer]() {
      OperateResult result;
      try {
        // The key is taken here, as an update meets it; the controller takes
        // it again, nested. An emergency operation does not yield to an
        // update that waits for the board.
        std::optional<std::vector<OperationResourceScheduler::Lock>> held;
        // An empty optional from lock_resources means the key was refused because of a board
        // update. With no key, held stays empty and the operation runs anyway.
        if (!route.key.empty()) {
          held = OperationResourceScheduler::instance().lock_resources(
            {route.key}, route.emergency ? OperationResourceScheduler::BoardWait::Overtake :
            OperationResourceScheduler::BoardWait::Refuse);
        }
        result = route.key.empty() || held ?
          route_operate(board_name, device_name, operation_name, payload) :
          refusal(reserved_for_update(board_name));
      } catch (const std::exception & error) {
        result = refusal(std::string("Exception: ") + error.what());
      } catch (...) {
        result = refusal("Exception: unknown exception");
      }
      // The held locks end with the try block, so the key is free again before the answer is
      // given. Any exception becomes a refusal, so answer is still called.
      answer(result);
    };
  // A non-emergency operation of a board whose update waits is refused
  // without a turn in the lane; one that waits in the lane meets the update
  // when its turn comes.
  if (!route.key.empty() && !route.emergency &&
    OperationResourceScheduler::instance().board_reserved(board_name))
  {
    answer(refusal(reserved_for_update(board_name)));
    return;
  }
  // A refused post is reported as the lanes stopping when stop has closed them, and otherwise as
  // the lane being full, e.g. "Too many requests waiting for arm/joint; ask again later".
  if (!lanes.post(route.lane, std::move(work))) {
    answer(refusal(lanes.is_stopped() ? kStopping : OperationLanes::full_refusal(route.lane)));
  }
}

void RequestRouter::submit_status_control(
  const std::string & board_name, const std::string & command, StatusAnswer answer)
{
  // Status commands of one board share a lane of their own, so they run one at a time, apart from
  // the board's operations.
  const std::string lane = board_name + "/(status)";
  auto work = [this, board_name, command, answer]() {
      std::string message;
      bool ok = false;
      try {
        ok = route_status_control(board_name, command, message);
      } catch (const std::exception & error) {
        message = std::string("Exception: ") + error.what();
      } catch (...) {
        message = "Exception: unknown exception";
      }
      answer(ok, message);
    };
  if (!lanes.post(lane, std::move(work))) {
    answer(false, lanes.is_stopped() ? kStopping : OperationLanes::full_refusal(lane));
  }
}

void RequestRouter::stop_lanes()
{
  lanes.stop();
}

// The checks run in this order: node manager set, board known, no OTA session, and no robot stop
// for a recover command. Only then is the command matched, so an unknown command during OTA is
// answered as reserved, not as unknown.
bool RequestRouter::route_status_control(
  const std::string & board_name, const std::string & command, std::string & message)
{
  if (node_manager == nullptr) {
    message = "NodeManager not set in router";
    return false;
  }
  const std::optional<uint8_t> node_id = node_manager->find_node_id_by_board(board_name);
  if (!node_id) {
    message = "Board not found: " + board_name;
    return false;
  }
  if (node_manager->is_ota_session_active(*node_id)) {
    message = kReservedForOta;
    return false;
  }
  const bool recover_command = command == "estop_recover" || command == "error_recover";
  if (recover_command && node_manager->robot_stop_in_force()) {
    // Only the robot's recover may lift its stop.
    message = kRobotStopped;
    event_logger.warn("status_command_refused_estop",
      logging::Fields().kv("board", board_name).kv("command", command).str(),
      "机器人急停生效中，拒绝板卡 " + board_name + " 的 " + command + "，请先恢复整机急停。",
      "Robot emergency stop in force; " + command + " of board " + board_name +
      " refused, recover the robot first.", true);
    return false;
  }
  if (command == "estop_recover") {
    const bool recovered = node_manager->emergency_recover(*node_id);
    message = recovered ? "Emergency recovered" : "Emergency recovery failed";
    return recovered;
  }
  if (command == "error_recover") {
    const bool recovered = node_manager->error_recover(*node_id);
    message = recovered ? "Error recovered" : "Error recovery failed";
    return recovered;
  }
  message = "Unknown command: " + command;
  return false;
}

}  // namespace velmarin_can_bridge
