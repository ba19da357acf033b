// The bridge node's request services, its device-data callback registry and
// the accessors other parts of the process use.
#include "velmarin_can_bridge/node/can_bridge_node.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "velmarin_can_bridge/service/business_logic_service.hpp"

namespace velmarin_can_bridge
{
namespace
{

// Used when a ComplexOperate request has a timeout_ms of 0.
constexpr int64_t kDefaultComplexTimeoutMs = 10000;

/// The class an operation counts as: configured, else inferred from its
/// kind, else "motion".
std::string effective_class(const OperationConfig & operation)
{
  // For example, an operation with no configured class, whose kind gives no class either, counts
  // as "motion".
  if (!operation.operation_class.empty()) {
    return operation.operation_class;
  }
  const std::string inferred = infer_operation_class(operation.kind);
  return inferred.empty() ? "motion" : inferred;
}

}  // namespace

// Stores the callback under name, replacing any earlier callback with the same name. The exclusive
// lock waits for any notification that is running.
void CanBridgeNode::add_device_data_callback(const std::string & name, DeviceDataCallback callback)
{
  std::unique_lock<ReaderWriterLock> lock(device_data_callbacks_mutex);
  device_data_callbacks[name] = std::move(callback);
}

void CanBridgeNode::remove_device_data_callback(const std::string & name)
{
  std::unique_lock<ReaderWriterLock> lock(device_data_callbacks_mutex);
  device_data_callbacks.erase(name);
}

void CanBridgeNode::notify_device_data_callbacks(const DeviceData & record)
{
  // Every callback runs on the caller's thread, in the map's order, under the shared lock.
  std::shared_lock<ReaderWriterLock> lock(device_data_callbacks_mutex);
  for (const auto & entry : device_data_callbacks) {
    try {
      entry.second(record);  // an empty callback throws std::bad_function_call
    } catch (...) {
      // One subscriber's failure must not keep the record from the others.
    }
  }
}

OperateResult CanBridgeNode::route_operate(
  const std::string & board, const std::string & device, const std::string & operation,
  const std::vector<uint8_t> & payload)
{
  // The router pointer is loaded atomically. Before it is set, the returned OperateResult has only
  // its message filled in.
  RequestRouter * const started = router_ptr.load();
  if (started == nullptr) {
    OperateResult result;
    result.message = "CAN bridge not started";
    return result;
  }
  return started->route_operate(board, device, operation, payload);
}

// Returns PowerOn whenever no state can be found: there is no manager, the board has no node id,
// or that id has no handle.
NodeState CanBridgeNode::node_state(const std::string & board) const
{
  CanOpenNodeManager * manager_now = manager();
  if (manager_now == nullptr) {
    return NodeState::PowerOn;
  }
  const std::optional<uint8_t> node_id = manager_now->find_node_id_by_board(board);
  if (!node_id) {
    return NodeState::PowerOn;
  }
  const NodeHandlePtr handle = manager_now->get_node(*node_id);
  if (!handle) {
    return NodeState::PowerOn;
  }
  std::lock_guard<std::mutex> lock(handle->state_mutex);
  return handle->state;
}

void CanBridgeNode::on_board_operate(
  const std::string & board, const std::shared_ptr<BoardOperate::Request> & request,
  const DeferredAnswer<BoardOperate> & answer)
{
  // The request payload is copied into a plain byte vector for the router. The answer is sent from
  // the router's completion callback, so the service reply waits until the operation ends. The
  // callback holds its own copy of answer so it can run after this call returns.
  const std::vector<uint8_t> payload(request->payload.begin(), request->payload.end());
  router->submit_operate(board, request->device_name, request->operation, payload,
    [answer](const OperateResult & result) {
      BoardOperate::Response response;
      response.success = result.success;
      response.data = result.data;
      response.message = result.message;
      answer(std::move(response));
    });
}

void CanBridgeNode::on_board_status_control(
  const std::string & board, const std::shared_ptr<BoardStatusControl::Request> & request,
  const DeferredAnswer<BoardStatusControl> & answer)
{
  // As with on_board_operate, the reply is sent only when the router calls back with success and
  // message.
  router->submit_status_control(board, request->command,
    [answer](bool success, const std::string & message) {
      BoardStatusControl::Response response;
      response.success = success;
      response.message = message;
      answer(std::move(response));
    });
}

// Builds the resource key "board/key" attached to a complex operation; for example, board "arm"
// with a resolved key "m1" gives "arm/m1". The key is empty when the board is unknown, the device
// has no operations, the named operation is a query, no non-query operation exists, or the
// resolver returns an empty key.
std::string CanBridgeNode::complex_operation_key(const ComplexOperate::Request & request) const
{
  const BoardConfig * board = config_loader.get_board_config_by_name(request.board_name);
  if (board == nullptr) {
    return {};
  }
  // The OD base stays 0 when the device has no entry in device_od_map.
  uint16_t od_base = 0;
  const auto device_entry = board->device_od_map.find(request.device_name);
  if (device_entry != board->device_od_map.end()) {
    od_base = device_entry->second.od_base;
  }
  const auto device_operations = board->operations.find(request.device_name);
  if (device_operations == board->operations.end()) {
    return {};
  }
  const OperationConfig * chosen = nullptr;
  const auto named = device_operations->second.find(request.operation);
  if (named != device_operations->second.end()) {
    // A query named in the request gives no key. It is not replaced by another operation.
    if (effective_class(named->second) == "query") {
      return {};
    }
    chosen = &named->second;
  } else {
    // The first non-query operation in the map's own order.
    for (const auto & entry : device_operations->second) {
      if (effective_class(entry.second) != "query") {
        chosen = &entry.second;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    return {};
  }
  const std::string key = resolve_resource_key(*chosen, od_base, &board->pdo_configs);
  return key.empty() ? std::string() : request.board_name + "/" + key;
}

void CanBridgeNode::on_complex_operate(
  const std::shared_ptr<ComplexOperate::Request> & request,
  const DeferredAnswer<ComplexOperate> & answer)
{
  OperationRequest operation;
  operation.operation = request->operation;
  operation.board_name = request->board_name;
  operation.device_name = request->device_name;
  operation.payload.assign(request->payload.begin(), request->payload.end());
  // A timeout of 0 becomes 10000 ms, and any other value is used as it is; for example, 2500 stays
  // 2500.
  operation.timeout_ms =
    request->timeout_ms == 0 ? kDefaultComplexTimeoutMs : static_cast<int64_t>(request->timeout_ms);
  const std::string key = complex_operation_key(*request);
  // An empty key is not attached, so the operation then carries no resource key.
  if (!key.empty()) {
    operation.resource_keys.push_back(key);
  }
  // Neither the service nor the pool limits the operation's running time;
  // a refusal is answered before submit() returns.
  BusinessLogicService::instance().submit(operation, [answer](ActionResult result) {
      ComplexOperate::Response response;
      response.success = result.success;
      response.data = std::move(result.data);
      response.message = std::move(result.message);
      answer(std::move(response));
    });
}

}  // namespace velmarin_can_bridge
