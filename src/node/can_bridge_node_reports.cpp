// Board reports, board status, error reports and node events of the bridge node.
#include "velmarin_can_bridge/node/can_bridge_node.hpp"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "velmarin_can_bridge/canopen/emcy_texts.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"

namespace velmarin_can_bridge
{
namespace
{

// These codes go into ErrorReport.code for events that carry no EMCY code of their own. The
// heartbeat timeout is sent with severity 3, bus-off with 2, degraded with 1 and recovered with 0.
constexpr uint32_t kHeartbeatTimeoutCode = 0x8100;
constexpr uint32_t kBusOffCode = 0xFF04;
constexpr uint32_t kBusDegradedCode = 0x8120;
constexpr uint32_t kBusRecoveredCode = 0x8140;

/// "bit|crc" for the flags 0x05; "none" without a known flag.
std::string bus_error_list(int error_flags)
{
  // Index i of kNames names bit i of error_flags, and only the low six bits are looked at. For
  // example, 0x22 has bits 1 and 5 set and gives "stuff|other", while a flag at bit 6 or above on
  // its own gives "none".
  static const char * const kNames[] = {"bit", "stuff", "crc", "form", "ack", "other"};
  std::string list;
  for (int bit = 0; bit < 6; ++bit) {
    if ((error_flags & (1 << bit)) != 0) {
      if (!list.empty()) {
        list += "|";
      }
      list += kNames[bit];
    }
  }
  // The list is empty when no known bit was set, and that includes error_flags of 0.
  return list.empty() ? "none" : list;
}

}  // namespace

// Text of a field value, chosen by its alternative. Integers are printed in decimal, and doubles
// go through "%f" with six decimals, so 2.5 gives "2.500000". Any other alternative is returned as
// it is.
std::string field_value_to_string(const DeviceFieldValue & value)
{
  return std::visit([](const auto & v) -> std::string {
             using T = std::decay_t<decltype(v)>;
             if constexpr (std::is_same_v<T, int64_t>) {
               return std::to_string(v);
             } else if constexpr (std::is_same_v<T, double>) {
               // "%f" prints every integer digit of the value. Even the largest double has only
               // about 309 of them, so with sign, point and six decimals the text stays well
               // inside 400 characters.
               char text[400];
               std::snprintf(text, sizeof(text), "%f", v);
               return text;
             } else {
               return v;
             }
           }, value);
}

// Publishes one device record on the report publisher of the board the record names. A record for
// an unknown board, or for a board without a report publisher, is dropped silently. The shared
// lock on board_interfaces_mutex is held until after publish, because the iterator and the
// publisher it reaches are used under it.
void CanBridgeNode::publish_board_report(const DeviceData & record)
{
  std::shared_lock<ReaderWriterLock> lock(board_interfaces_mutex);
  const auto it = board_interfaces.find(record.board_name);
  if (it == board_interfaces.end() || !it->second.report_publisher) {
    return;
  }
  BoardReport report;
  report.header.stamp = now();
  report.board_name = record.board_name;
  report.device_name = record.device_name;
  report.device_type = record.device_type;
  // The record gets one KeyValue per field, in the record's own field order.
  report.fields.reserve(record.fields.size());
  for (const auto & field : record.fields) {
    diagnostic_msgs::msg::KeyValue pair;
    pair.key = field.first;
    pair.value = field_value_to_string(field.second);
    report.fields.push_back(std::move(pair));
  }
  it->second.report_publisher->publish(report);
}

// Publishes a BoardsStatus with one entry for each node the manager holds, or with no entries when
// there is no manager. It publishes on every call. Every listed node is marked online, and bus_ok
// is the single bus-wide value, repeated in each entry.
void CanBridgeNode::publish_boards_status()
{
  BoardsStatus status;
  status.header.stamp = now();
  CanOpenNodeManager * manager_now = manager();
  if (manager_now != nullptr) {
    for (const NodeHandlePtr & handle : manager_now->get_all_nodes()) {
      velmarin_protocol::msg::BoardStatus entry;
      entry.board_name = handle->board_name();
      // A node with no board name and no duplicate claim is listed with an empty name.
      if (entry.board_name.empty()) {
        // A node held back for another board's identity is named after the
        // board it claims, marked, so that it reads as neither that board
        // nor a node of no name.
        if (const auto claim = manager_now->duplicate_of(handle->node_id)) {
          // For example, a node claiming board "arm" while node 5 holds it is listed as "arm
          // (duplicate of node 5)".
          entry.board_name = claim->board + " (duplicate of node " +
            std::to_string(claim->live_id) + ")";
        }
      }
      entry.node_id = handle->node_id;
      {
        // The state is read under the node's own state_mutex, the same mutex node_state() takes.
        std::lock_guard<std::mutex> lock(handle->state_mutex);
        entry.state = node_state_name(handle->state);
      }
      entry.online = true;
      entry.bus_ok = can_stack->is_bus_ok();
      status.boards.push_back(std::move(entry));
    }
  }
  boards_status_publisher->publish(status);
}

void CanBridgeNode::publish_error(const ErrorInfo & error)
{
  // The publisher is read as one atomic load, so this can run on any thread before or after the
  // global interfaces are set up.
  rclcpp::Publisher<ErrorReport> * publisher = error_publisher_ptr.load();
  if (publisher == nullptr) {
    return;  // errors before the global interfaces exist are dropped
  }
  ErrorReport report;
  report.header.stamp = now();
  report.source = error.source;
  report.node_id = error.node_id;
  report.severity = error.severity;
  report.code = error.code;
  report.text = error.text;
  // A detail suffix is added only when something beyond the code and text carries information: a
  // nonzero error register, a count above 1, or any nonzero manufacturer byte. For example,
  // register 0x01 with count 3 appends " reg=0x01 mef=<hex of the bytes> count=3".
  bool details = error.error_register != 0 || error.count > 1;
  for (const uint8_t byte : error.manufacturer_bytes) {
    details = details || byte != 0;
  }
  if (details) {
    // The suffix is cut at 96 bytes by snprintf if the manufacturer hex makes it longer.
    char suffix[96];
    std::snprintf(
      suffix, sizeof(suffix), " reg=0x%02X mef=%s count=%" PRIu32,
      static_cast<unsigned>(error.error_register),
      emcy_mef_hex(error.manufacturer_bytes).c_str(), error.count);
    report.text += suffix;
  }
  publisher->publish(report);
}

// Maps the controller state to an error report: 2 is bus-off, 1 is error-passive and 0 is
// error-active; any other value publishes nothing. Node id 0 marks the whole bus rather than one
// node. For example, state 1 with flags 0x04 gives "CAN bus degraded: state=error-passive
// error=crc".
void CanBridgeNode::publish_bus_error(int can_state, int error_flags)
{
  if (error_publisher_ptr.load() == nullptr) {
    return;
  }
  ErrorInfo error;
  // The source is the configured interface name, or "can_bus" when none is set.
  error.source = can_interface.empty() ? "can_bus" : can_interface;
  error.node_id = 0;
  error.count = 1;
  switch (can_state) {
    case 2:
      error.severity = 2;
      error.code = kBusOffCode;
      error.text = "CAN bus off: state=bus-off error=" + bus_error_list(error_flags);
      break;
    case 1:
      error.severity = 1;
      error.code = kBusDegradedCode;
      error.text = "CAN bus degraded: state=error-passive error=" + bus_error_list(error_flags);
      break;
    case 0:
      error.severity = 0;
      error.code = kBusRecoveredCode;
      error.text = "CAN bus recovered: state=error-active";
      break;
    default:
      return;  // the stack reports no other state
  }
  publish_error(error);
}

void CanBridgeNode::on_node_event(
  uint8_t node_id, NodeEvent event, NodeState state, const EmcyEvent & emcy)
{
  // The source starts as "node_<id>". When the manager knows the node, the node's board name
  // replaces it, even when that name is empty.
  std::string source = "node_" + std::to_string(node_id);
  // Only the robot's boards hold the complex operations' waits: a node that
  // is none of them (not identified, or held back as a duplicate) would
  // otherwise block them for good once it left in Error.
  bool robot_board = true;
  // With no manager, or with a node id the manager does not hold, robot_board stays true and the
  // state is still forwarded.
  if (CanOpenNodeManager * manager_now = manager()) {
    if (const NodeHandlePtr handle = manager_now->get_node(node_id)) {
      source = handle->board_name();
      robot_board = !source.empty() && !manager_now->is_duplicate(node_id);
    }
  }
  // Only the Emergency, Error and Working states reach the business logic service; every other
  // state does not.
  if (robot_board &&
    (state == NodeState::Emergency || state == NodeState::Error || state == NodeState::Working))
  {
    BusinessLogicService::instance().on_node_state_changed(node_id, state);
  }
  if (event == NodeEvent::HeartbeatTimeout || event == NodeEvent::Rebooted ||
    event == NodeEvent::StartLost)
  {
    // Each of these three events becomes the matching Loss of its source. Other events do not
    // touch the emergency sources.
    emergency_source_broken_from_event(source,
      event == NodeEvent::HeartbeatTimeout ? EmergencySources::Loss::HeartbeatTimeout :
      event == NodeEvent::Rebooted ? EmergencySources::Loss::UnexpectedBoot :
      EmergencySources::Loss::StartLost);
  }
  // A heartbeat timeout both marks the source as lost above and publishes a report with severity
  // 3.
  if (event == NodeEvent::HeartbeatTimeout) {
    ErrorInfo error;
    error.source = source;
    error.node_id = node_id;
    error.severity = 3;
    error.code = kHeartbeatTimeoutCode;
    error.count = 1;
    error.text = "Heartbeat timeout";
    publish_error(error);
  } else if (event == NodeEvent::Emcy) {
    ErrorInfo error;
    error.source = source;
    error.node_id = node_id;
    // Severity comes from the EMCY code. The register, manufacturer bytes and repeat count are
    // passed on so that publish_error can append them when they carry information.
    error.severity = emcy_severity_from_code(emcy.code);
    error.code = emcy.code;
    error.error_register = emcy.reg;
    error.manufacturer_bytes = emcy.mef;
    error.count = emcy.count;
    error.text = emcy_message(source, emcy.code);
    publish_error(error);
  }
}

}  // namespace velmarin_can_bridge
