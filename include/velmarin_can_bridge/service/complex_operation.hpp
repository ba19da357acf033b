// What a complex operation is made of: the request a caller submits, the
// result it gets back, the interface every complex operation implements, and
// the services the business logic service lends an operation while it runs.
//
// A complex operation is a multi-step procedure on one board (several
// configured operations with waits for device data in between) that runs on a
// worker of BusinessLogicService instead of on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"
#include "velmarin_can_bridge/common/types.hpp"

namespace velmarin_can_bridge
{

/// What a caller asks for. The service keeps its own copy while the task is
/// queued and running.
struct OperationRequest
{
  std::string operation;          ///< name the complex operation was registered under
  std::string board_name;         ///< board the operation works on
  std::string device_name;        ///< device of that board
  std::vector<uint8_t> payload;   ///< operation-specific parameters
  /// Time budget the caller grants; 0 or less: the operation's own
  /// IComplexOperation::timeout_ms. Only operations read it.
  int64_t timeout_ms = 10000;
  /// Full keys ("board/resource") to lock besides the operation's own.
  std::vector<std::string> resource_keys;
};

/// What a complex operation returns.
struct ActionResult
{
  bool success = false;
  std::vector<uint8_t> data;
  std::string message;  ///< outcome, or the reason of failure
};

class OperationContext;

/// A complex operation. The service owns registered operations; execute() may
/// run on several workers at once for different requests.
class IComplexOperation
{
public:
  virtual ~IComplexOperation() = default;

  /// The name it is registered and requested under.
  virtual std::string name() = 0;

  /// Runs the operation to its end on the calling worker. The context and the
  /// request are valid only during the call.
  virtual ActionResult execute(OperationContext & context, const OperationRequest & request) = 0;

  /// Default time budget, used when the request gives none.
  virtual int64_t timeout_ms() = 0;

  /// Further full resource keys to lock for this request; none by default.
  virtual std::vector<std::string> resource_keys(const OperationRequest & request) const
  {
    (void)request;
    return {};
  }

  /// Whether the request takes its board alone before its keys: it waits,
  /// holding nothing, until the board's other operations have ended, and none
  /// starts until it has returned (OperationResourceScheduler::lock_board).
  /// For an operation that locks many keys of a board; false by default.
  virtual bool takes_board_alone(const OperationRequest & request) const
  {
    (void)request;
    return false;
  }

  /// Whether a submitted request is taken at all.
  struct Admission
  {
    /// Not empty: the request is answered at once with this failure text.
    std::string refusal;
    /// Held by the service from admission until execute() has returned, or
    /// until the request was answered without it; may be null.
    std::shared_ptr<void> ticket;
  };

  /// Called on the submitter's thread before the request is queued, so that
  /// a request that cannot run does not wait in the queue first. Admits
  /// every request by default.
  virtual Admission admit(const OperationRequest & request)
  {
    (void)request;
    return {};
  }
};

/// What a running complex operation may do.
class OperationContext
{
public:
  using DataPredicate = std::function<bool (const DeviceData &)>;

  virtual ~OperationContext() = default;

  /// Runs one configured operation of a registered board through its node
  /// controller. Keys the worker already holds do not block it.
  virtual OperateResult operate(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload) = 0;

  /// Waits until device data of the board and device (empty: any device of
  /// the board) arriving after the call satisfies the predicate. False on
  /// time-out, on abort (a node or the machine in emergency or error, shut-down)
  /// and when refused at once for the same reasons. The predicate runs on the
  /// CAN event-loop thread: it must be short, must not block and must not call
  /// into the service.
  virtual bool wait_for_data(
    const std::string & board, const std::string & device, DataPredicate predicate,
    std::chrono::milliseconds timeout) = 0;

  /// True once the program was asked to stop: an operation begins nothing
  /// long any more and ends what it runs as soon as it can. May be polled
  /// from any thread while execute() runs.
  virtual bool stop_requested() const {return false;}
};

}  // namespace velmarin_can_bridge
