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
// Requests submitted (submit_operate, submit_status_control) are taken at
// once and run on lanes of their own (OperationLanes), never on the caller's
// thread: one lane per resource key of a board, so that an operation waiting
// for its key (held by a complex operation, say) holds that lane alone; one
// for the board's operations without a key, one for its status commands.
// While a firmware update of the board waits for the board or runs, its
// operations are refused at once, those of class "emergency" excepted: they
// go ahead of an update that waits.
//
// Threads: any. The mutex guards the board map only; it is never held while
// the node manager, a controller or the sink is called, so a long SDO
// transfer on one board never delays routing to another. set_node_manager,
// set_device_data_sink and set_bilingual are meant for start-up, before
// requests and records arrive; they take no lock.
#pragma once

#include <cstddef>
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
#include "velmarin_can_bridge/service/operation_lanes.hpp"

namespace velmarin_can_bridge
{

class CanOpenNodeManager;

class RequestRouter
{
public:
  using DeviceDataSink = std::function<void (const DeviceData &)>;
  /// Gets the result of a submitted request, once, on a lane's thread or on
  /// the submitter's thread when the request is answered at once.
  using OperateAnswer = std::function<void (const OperateResult &)>;
  using StatusAnswer = std::function<void (bool success, const std::string & message)>;

  /// Requests one lane takes, waiting and running.
  static constexpr std::size_t kLaneCapacity = 64;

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

  /// route_operate on the operation's lane; the answer comes when it has
  /// run, or at once when it is refused: the lane is full ("Too many
  /// requests waiting for <board>/<resource>; ask again later"), the router
  /// has stopped ("CAN bridge is stopping"), or an update of the board waits
  /// or runs ("Board <board> is reserved for a firmware update; ask again
  /// once the update has answered").
  void submit_operate(
    const std::string & board_name, const std::string & device_name,
    const std::string & operation_name, const std::vector<uint8_t> & payload,
    OperateAnswer answer);

  /// route_status_control on the board's status lane, answered likewise.
  void submit_status_control(
    const std::string & board_name, const std::string & command, StatusAnswer answer);

  /// Refuses further submissions, runs what the lanes hold and joins their
  /// threads. Before the controllers and the node manager go.
  void stop_lanes();

  /// Runs "estop_recover" or "error_recover" (exact spelling) on the node the
  /// node manager knows under the board name, registered here or not. Both
  /// are refused while a robot-wide emergency stop is in force.
  /// `message` is overwritten with the outcome on every path.
  bool route_status_control(
    const std::string & board_name, const std::string & command, std::string & message);

private:
  std::shared_ptr<CanOpenNodeController> find_controller(const std::string & board_name);

  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<CanOpenNodeController>> boards;
  DeviceDataSink device_data_sink;
  CanOpenNodeManager * node_manager = nullptr;
  logging::EventLogger event_logger;
  OperationLanes lanes{kLaneCapacity};
};

}  // namespace velmarin_can_bridge
