// The process-wide worker pool that runs complex operations.
//
// Callers submit an OperationRequest and get a future of its ActionResult. A
// worker looks the operation up, checks that every board its resource keys
// name is registered, locks the keys through OperationResourceScheduler, runs
// the operation with an OperationContext and fulfils the future. Every future
// gets exactly one result, whatever throws on the way.
//
// Operations can wait for device data: the bridge feeds every decoded record
// to on_device_data() (CAN event-loop thread) and every node state change to
// on_node_state_changed(); while any node, or the whole machine (node id 0), is
// in Emergency or Error, pending waits are aborted and new ones refused.
//
// Threads: submitters (blocking on their futures, or answered through a
// callback), the workers, the CAN
// event-loop thread (device data), the bridge node's threads (registrations,
// node states) and, at process exit, the thread that runs shutdown(). The
// service's own mutexes are never held two at once, never while waiting for
// resource keys and never while an operation runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"
#include "velmarin_can_bridge/common/types.hpp"
#include "velmarin_can_bridge/node_manager/node_handle.hpp"
#include "velmarin_can_bridge/service/complex_operation.hpp"

namespace velmarin_can_bridge
{

class BusinessLogicService
{
public:
  /// The service of the process, created on first use; shut down at exit.
  static BusinessLogicService & instance();

  BusinessLogicService(const BusinessLogicService &) = delete;
  BusinessLogicService & operator=(const BusinessLogicService &) = delete;

  /// Clears the node-state bookkeeping and the stop flags and starts
  /// `thread_count` more workers (at least one). Registries are kept.
  void init(int thread_count);

  /// Stores the operation under its name, replacing (and, once no running
  /// task uses it any more, destroying) an earlier one of that name.
  /// @throws std::invalid_argument for a null operation.
  void register_operation(std::unique_ptr<IComplexOperation> operation);

  /// Maps the board to its controller (null: registered without one),
  /// replacing an entry of the same name. The entry shares the controller:
  /// an operation that is operating it keeps it alive until the call returns,
  /// even when the board is unregistered meanwhile.
  void register_board(
    const std::string & board_name, std::shared_ptr<CanOpenNodeController> controller);
  /// An unknown name is no error.
  void unregister_board(const std::string & board_name);

  /// Tells whether a node is reserved for a firmware download: the context's
  /// operate() then refuses that node's board as the request router does. Set
  /// once the node manager exists; cleared (null) before it is destroyed, and
  /// not while operations may run. Forgotten by shutdown().
  void set_node_reservation_check(std::function<bool(uint8_t node_id)> check);

  /// Gets a request's result, once; on a worker, or on the submitter's
  /// thread when the request is answered at once. What it throws is dropped.
  using Answer = std::function<void (ActionResult)>;

  /// Queues the request. The future is ready at once with a failure when the
  /// service is not running, or when the operation does not admit the
  /// request (IComplexOperation::admit).
  std::future<ActionResult> submit(const OperationRequest & request);
  /// The same with the result handed to `answer`: called before this returns
  /// for a request answered at once, else by the worker that runs it, or by
  /// shutdown() for one still queued then. Every request gets one answer.
  void submit(const OperationRequest & request, Answer answer);

  /// The program is stopping (a signal, the ROS context's shut-down): new
  /// work is refused, pending waits are aborted, and running and queued
  /// operations see OperationContext::stop_requested(). The workers go on
  /// until shutdown(). Any thread; init() clears it.
  void request_stop();

  /// Completes the pending waits this record satisfies. CAN event-loop thread.
  void on_device_data(const DeviceData & data);

  /// Node id 0 stands for the whole machine. Emergency and Error block waits
  /// and abort the pending ones; Ready and Working lift the block for that id.
  void on_node_state_changed(uint8_t node_id, NodeState state);

  /// Refuses new work and waits, aborts pending waits, answers the requests
  /// still queued "BusinessLogicService is shutting down" without running
  /// them, lets the workers end the running ones and joins them, then forgets
  /// the node states, the boards and the operations. A second call does
  /// nothing more; init() starts the service again.
  void shutdown();

  ~BusinessLogicService();

private:
  struct BoardEntry
  {
    std::shared_ptr<CanOpenNodeController> controller;
  };

  struct Task
  {
    OperationRequest request;
    /// The operation's admission ticket (IComplexOperation::Admission).
    std::shared_ptr<void> ticket;
    Answer answer;
  };

  struct WaitEntry
  {
    std::string board;
    std::string device;  ///< empty: any device of the board
    OperationContext::DataPredicate predicate;
    std::promise<bool> promise;  ///< true: predicate met; false: aborted
    /// Set exactly once, by the first of completion, abort and time-out.
    std::atomic<bool> done{false};
  };

  class ContextImpl : public OperationContext
  {
  public:
    explicit ContextImpl(BusinessLogicService * service_in) : service(service_in) {}

    OperateResult operate(
      const std::string & board, const std::string & device, const std::string & operation,
      const std::vector<uint8_t> & payload) override;

    bool wait_for_data(
      const std::string & board, const std::string & device, DataPredicate predicate,
      std::chrono::milliseconds timeout) override;

    bool stop_requested() const override;

  private:
    BusinessLogicService * service;
  };

  BusinessLogicService();

  void pool_worker();
  /// The body of one submitted task; answers it exactly once, and drops the
  /// admission ticket once the operation has returned (before the answer).
  void run_request(Task & task);
  /// "BusinessLogicService is shutting down": what is refused, or left
  /// queued, once the service stops.
  static ActionResult stopping_refusal();
  /// Drops the task's ticket, then gives it its answer.
  static void answer_task(Task & task, ActionResult result);
  /// Null when no operation is registered under the name.
  std::shared_ptr<IComplexOperation> find_operation(const std::string & name);
  /// The first board of the sorted keys that is not registered, if any.
  std::optional<std::string> first_unregistered_board(const std::vector<std::string> & sorted_keys);
  /// Completes every pending wait with false and empties the list.
  void abort_all_waits();

  std::vector<std::thread> workers;
  std::vector<Task> tasks;
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::atomic<bool> running{false};

  std::unordered_map<std::string, std::unique_ptr<BoardEntry>> boards;
  std::function<bool(uint8_t)> reservation_check;  ///< guarded by boards_mutex
  std::mutex boards_mutex;

  // Shared so that a task keeps the operation it runs alive through a
  // concurrent re-registration under the same name.
  std::unordered_map<std::string, std::shared_ptr<IComplexOperation>> operations;
  std::mutex operations_mutex;

  std::vector<std::shared_ptr<WaitEntry>> waits;
  std::mutex waits_mutex;

  std::atomic<bool> blocked{false};
  std::unordered_set<uint8_t> blocked_nodes;
  bool global_blocked = false;
  std::mutex node_state_mutex;

  std::atomic<bool> shutting_down{false};
  /// Guards `workers`: init() and shutdown() (which joins under it) do not
  /// overlap, and two shutdown() calls do not join one thread twice.
  std::mutex lifecycle_mutex;
};

}  // namespace velmarin_can_bridge
