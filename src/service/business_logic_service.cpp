// Worker pool, registries, submission and the context's operate() of the
// business logic service. Data waits, node states and shut-down live in
// business_logic_service_waits.cpp.
#include "velmarin_can_bridge/service/business_logic_service.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"

namespace velmarin_can_bridge
{
namespace
{

const char kBoardWideResource[] = "/__board__";

ActionResult failure(std::string message)
{
  ActionResult result;
  result.message = std::move(message);
  return result;
}

/// The board a full resource key belongs to: the text before its first "/",
/// or the whole key.
std::string board_of_key(const std::string & key)
{
  return key.substr(0, key.find('/'));
}

}  // namespace

BusinessLogicService & BusinessLogicService::instance()
{
  static BusinessLogicService service;
  return service;
}

BusinessLogicService::BusinessLogicService()
{
  // Tasks still queued at process exit lock resources while this service is
  // being destroyed: make the scheduler, a static of its own, outlive it.
  OperationResourceScheduler::instance();
}

void BusinessLogicService::init(int thread_count)
{
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
  {
    std::lock_guard<std::mutex> lock(node_state_mutex);
    blocked_nodes.clear();
    global_blocked = false;
    blocked = false;
  }
  shutting_down = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    running = true;
  }
  // A pool without workers would queue requests whose futures never become
  // ready, and would leave the caller blocked for ever.
  const int count = std::max(thread_count, 1);
  for (int i = 0; i < count; ++i) {
    workers.emplace_back([this] {pool_worker();});
  }
}

void BusinessLogicService::register_operation(std::unique_ptr<IComplexOperation> operation)
{
  if (!operation) {
    throw std::invalid_argument("BusinessLogicService: cannot register a null operation");
  }
  std::shared_ptr<IComplexOperation> shared(std::move(operation));
  std::string name = shared->name();
  std::shared_ptr<IComplexOperation> replaced;
  {
    std::lock_guard<std::mutex> lock(operations_mutex);
    std::shared_ptr<IComplexOperation> & slot = operations[std::move(name)];
    replaced = std::move(slot);
    slot = std::move(shared);
  }
  // `replaced` is destroyed here, outside the mutex, unless a task still runs it.
}

void BusinessLogicService::register_board(
  const std::string & board_name, std::shared_ptr<CanOpenNodeController> controller)
{
  auto entry = std::make_unique<BoardEntry>();
  entry->controller = std::move(controller);
  std::unique_ptr<BoardEntry> replaced;
  {
    std::lock_guard<std::mutex> lock(boards_mutex);
    std::unique_ptr<BoardEntry> & slot = boards[board_name];
    replaced = std::move(slot);
    slot = std::move(entry);
  }
  // A controller released by `replaced` is destroyed here, outside the mutex.
}

void BusinessLogicService::set_node_reservation_check(std::function<bool(uint8_t)> check)
{
  std::function<bool(uint8_t)> replaced;
  std::lock_guard<std::mutex> lock(boards_mutex);
  replaced.swap(reservation_check);
  reservation_check = std::move(check);
}

void BusinessLogicService::unregister_board(const std::string & board_name)
{
  std::unique_ptr<BoardEntry> dropped;
  {
    std::lock_guard<std::mutex> lock(boards_mutex);
    const auto it = boards.find(board_name);
    if (it == boards.end()) {
      return;
    }
    dropped = std::move(it->second);
    boards.erase(it);
  }
}

std::future<ActionResult> BusinessLogicService::submit(const OperationRequest & request)
{
  auto promise = std::make_shared<std::promise<ActionResult>>();
  std::future<ActionResult> future = promise->get_future();
  submit(request, [promise](ActionResult result) {promise->set_value(std::move(result));});
  return future;
}

void BusinessLogicService::submit(const OperationRequest & request, Answer answer)
{
  Task task;
  task.answer = std::move(answer);
  if (shutting_down) {
    answer_task(task, stopping_refusal());
    return;
  }
  // An unknown operation is answered by the task, in its turn.
  if (const std::shared_ptr<IComplexOperation> operation = find_operation(request.operation)) {
    try {
      IComplexOperation::Admission admission = operation->admit(request);
      if (!admission.refusal.empty()) {
        answer_task(task, failure(std::move(admission.refusal)));
        return;
      }
      task.ticket = std::move(admission.ticket);
    } catch (const std::exception & e) {
      answer_task(task, failure(std::string("Exception: ") + e.what()));
      return;
    }
  }
  task.request = request;
  {
    std::unique_lock<std::mutex> lock(queue_mutex);
    if (running) {
      tasks.push_back(std::move(task));
      lock.unlock();
      queue_cv.notify_one();
      return;
    }
  }
  answer_task(task, stopping_refusal());
}

ActionResult BusinessLogicService::stopping_refusal()
{
  return failure("BusinessLogicService is shutting down");
}

void BusinessLogicService::answer_task(Task & task, ActionResult result)
{
  // The ticket goes first: a submitter told the result may ask again at once.
  task.ticket.reset();
  try {
    task.answer(std::move(result));
  } catch (...) {
    // An answer that cannot be delivered has no one else to go to.
  }
}

void BusinessLogicService::request_stop()
{
  shutting_down = true;
  abort_all_waits();
}

void BusinessLogicService::pool_worker()
{
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      queue_cv.wait(lock, [this] {return !running || !tasks.empty();});
      if (tasks.empty()) {
        return;  // stopped, and every queued task has run
      }
      task = std::move(tasks.front());
      tasks.erase(tasks.begin());
    }
    run_request(task);
  }
}

void BusinessLogicService::run_request(Task & task)
{
  const OperationRequest & request = task.request;
  bool answered = false;
  const auto answer = [&task, &answered](ActionResult result) {
      answered = true;
      answer_task(task, std::move(result));
    };
  // Whatever throws, before or after execute(), the submitter gets one result.
  try {
    const std::shared_ptr<IComplexOperation> operation = find_operation(request.operation);
    if (!operation) {
      answer(failure("Unknown operation: " + request.operation));
      return;
    }
    std::vector<std::string> keys = request.resource_keys;
    std::vector<std::string> own_keys = operation->resource_keys(request);
    keys.insert(keys.end(), own_keys.begin(), own_keys.end());
    if (keys.empty() && !request.board_name.empty()) {
      keys.push_back(request.board_name + kBoardWideResource);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    const std::optional<std::string> missing = first_unregistered_board(keys);
    if (missing) {
      answer(failure("Board not registered: " + *missing));
      return;
    }

    // Held until the end of this block: the result is out before the keys
    // are free again. The board taken alone is released last.
    OperationResourceScheduler & scheduler = OperationResourceScheduler::instance();
    OperationResourceScheduler::BoardLock board_alone;
    if (!request.board_name.empty() && operation->takes_board_alone(request)) {
      board_alone = scheduler.lock_board(request.board_name);
    }
    const std::vector<OperationResourceScheduler::Lock> locks = scheduler.lock_resources(keys);
    ContextImpl context(this);
    ActionResult result;
    try {
      result = operation->execute(context, request);
    } catch (const std::exception & e) {
      result = failure(std::string("Exception: ") + e.what());
    } catch (...) {
      result = failure("Unknown exception in operation");
    }
    answer(std::move(result));
  } catch (const std::exception & e) {
    if (!answered) {
      answer(failure(std::string("Exception: ") + e.what()));
    }
  } catch (...) {
    if (!answered) {
      answer(failure("Unknown exception in operation"));
    }
  }
}

std::shared_ptr<IComplexOperation> BusinessLogicService::find_operation(const std::string & name)
{
  std::lock_guard<std::mutex> lock(operations_mutex);
  const auto it = operations.find(name);
  return it != operations.end() ? it->second : nullptr;
}

std::optional<std::string> BusinessLogicService::first_unregistered_board(
  const std::vector<std::string> & sorted_keys)
{
  std::lock_guard<std::mutex> lock(boards_mutex);
  for (const std::string & key : sorted_keys) {
    std::string board = board_of_key(key);
    if (boards.count(board) == 0) {
      return board;
    }
  }
  return std::nullopt;
}

bool BusinessLogicService::ContextImpl::stop_requested() const
{
  return service->shutting_down;
}

OperateResult BusinessLogicService::ContextImpl::operate(
  const std::string & board, const std::string & device, const std::string & operation,
  const std::vector<uint8_t> & payload)
{
  // A copy: the call below runs outside the mutex and keeps the controller
  // alive through a concurrent unregister_board.
  std::shared_ptr<CanOpenNodeController> controller;
  std::function<bool(uint8_t)> reserved;
  {
    std::lock_guard<std::mutex> lock(service->boards_mutex);
    const auto it = service->boards.find(board);
    if (it == service->boards.end()) {
      OperateResult result;
      result.message = "Board not found: " + board;
      return result;
    }
    controller = it->second->controller;
    reserved = service->reservation_check;
  }
  if (controller == nullptr) {
    OperateResult result;
    result.message = "Controller null for board: " + board;
    return result;
  }
  // A firmware download's private master owns the node's SDO channel.
  if (reserved && reserved(controller->node_id())) {
    OperateResult result;
    result.message = "Node is reserved for firmware OTA";
    return result;
  }
  return controller->operate(device, operation, payload);
}

}  // namespace velmarin_can_bridge
