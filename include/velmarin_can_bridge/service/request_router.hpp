// The bridge's registry of online boards and the one road of per-board
// requests to them.
//
// A board name maps to the board's node controller. Operate requests go to
// that controller; status commands ("estop_recover", "error_recover") go to
// the node manager for the node that carries the board name. Both are refused
// for a node reserved for a firmware download. Every device-data record
// handed to the router goes to one sink.
//
// Controllers are shared: a lookup copies the controller's pointer under the
// router's mutex and calls it after releasing the mutex, so unregistering a
// board (and dropping its last other owner) while a routed operation runs
// destroys the controller only when that operation returns.
//
// Threads: any. The mutex guards the board map only; it is never held while
// the node manager, a controller or the sink is called, so a long SDO
// transfer on one board never delays routing to another. set_node_manager,
// set_device_data_sink and set_bilingual are meant for start-up, before
// requests and records arrive; they take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/common/types.hpp"

namespace velmarin_can_bridge
{

class CanOpenNodeManager;

class RequestRouter
{
public:
  using DeviceDataSink = std::function<void (const DeviceData &)>;

  /// Empty map, no sink, no node manager; logs on "RequestRouter", Chinese only.
  RequestRouter();

  RequestRouter(const RequestRouter &) = delete;
  RequestRouter & operator=(const RequestRouter &) = delete;

  /// Not owned; must outlive every request routed afterwards.
  void set_node_manager(CanOpenNodeManager * manager) {node_manager = manager;}
  void set_device_data_sink(DeviceDataSink sink) {device_data_sink = std::move(sink);}
  void set_bilingual(bool bilingual) {event_logger.bilingual = bilingual;}

  /// Maps the board to the controller, replacing an entry of the same name,
  /// and logs "board_registered".
  void register_board(
    const std::string & board_name, std::shared_ptr<CanOpenNodeController> controller);
  /// Drops the board's entry; an unknown name is no error.
  void unregister_board(const std::string & board_name);

  /// Hands the record to the sink, if one is set. Called on the thread that
  /// delivers the record (the CAN event-loop thread).
  void on_device_data(const DeviceData & data);

  /// Emergency stop of every node through the node manager (nothing is sent
  /// without one); returns the number of registered boards, modulo 256.
  /// `sent`, when given, tells whether the stop command reached the bus.
  uint8_t broadcast_emergency(bool * sent = nullptr);

  /// The board controller's result for the operation, or a refusal: an
  /// unregistered board, or a node reserved for a firmware download.
  /// Exceptions of the controller pass through.
  OperateResult route_operate(
    const std::string & board_name, const std::string & device_name,
    const std::string & operation_name, const std::vector<uint8_t> & payload);

  /// Runs "estop_recover" or "error_recover" (exact spelling) on the node the
  /// node manager knows under the board name, registered here or not. Both
  /// are refused while a robot-wide emergency stop is in force.
  /// `message` is overwritten with the outcome on every path.
  bool route_status_control(
    const std::string & board_name, const std::string & command, std::string & message);

private:
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<CanOpenNodeController>> boards;
  DeviceDataSink device_data_sink;
  CanOpenNodeManager * node_manager = nullptr;
  logging::EventLogger event_logger;
};

}  // namespace velmarin_can_bridge
