#include "velmarin_can_bridge/service/request_router.hpp"

#include <optional>
#include <utility>

#include <rclcpp/logger.hpp>

#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"

namespace velmarin_can_bridge
{
namespace
{

const char kReservedForOta[] = "Node is reserved for firmware OTA";
const char kRobotStopped[] = "Robot emergency stop in force; recover the robot first";

OperateResult refusal(std::string message)
{
  OperateResult result;
  result.message = std::move(message);
  return result;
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
  const bool went_out = node_manager != nullptr && node_manager->emergency_stop_all();
  if (sent != nullptr) {
    *sent = went_out;
  }
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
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
  if (!controller) {
    return refusal("Board not found in router: " + board_name);
  }
  if (node_manager != nullptr && node_manager->is_ota_session_active(controller->node_id())) {
    return refusal(kReservedForOta);
  }
  return controller->operate(device_name, operation_name, payload);
}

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
