// Data waits, node states and shut-down of the business logic service.
//
// A wait entry is finished exactly once, by whichever comes first of
// completion (on_device_data), abort (a node state, shut-down) and time-out
// (the waiting worker): each claims it by exchanging `done` under
// waits_mutex, and predicates run only under that mutex on unclaimed entries.
// So a predicate never runs once its waiter has returned.
#include "velmarin_can_bridge/service/business_logic_service.hpp"

#include <algorithm>
#include <chrono>

namespace velmarin_can_bridge
{
namespace
{

/// Longer waits are cut to this, so that the deadline stays representable.
constexpr std::chrono::hours kLongestWait{24 * 365 * 100};

}  // namespace

bool BusinessLogicService::ContextImpl::wait_for_data(
  const std::string & board, const std::string & device, DataPredicate predicate,
  std::chrono::milliseconds timeout)
{
  BusinessLogicService & s = *service;
  if (s.blocked || s.shutting_down) {
    return false;
  }
  auto entry = std::make_shared<WaitEntry>();
  entry->board = board;
  entry->device = device;
  entry->predicate = std::move(predicate);
  std::future<bool> outcome = entry->promise.get_future();
  {
    // Tested again under the mutex: an abort that follows the block sees
    // every entry registered before it.
    std::lock_guard<std::mutex> lock(s.waits_mutex);
    if (s.blocked || s.shutting_down) {
      return false;
    }
    s.waits.push_back(entry);
  }

  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait);
  const auto wait = std::clamp(timeout, std::chrono::milliseconds::zero(), longest);
  if (outcome.wait_until(std::chrono::steady_clock::now() + wait) ==
    std::future_status::ready)
  {
    return outcome.get();
  }

  // Time-out. Data or an abort may have claimed the entry meanwhile; then its
  // answer stands.
  std::lock_guard<std::mutex> lock(s.waits_mutex);
  if (entry->done.exchange(true)) {
    return outcome.get();
  }
  const auto it = std::find(s.waits.begin(), s.waits.end(), entry);
  if (it != s.waits.end()) {
    s.waits.erase(it);
  }
  return false;
}

void BusinessLogicService::on_device_data(const DeviceData & data)
{
  std::lock_guard<std::mutex> lock(waits_mutex);
  for (const std::shared_ptr<WaitEntry> & entry : waits) {
    if (entry->done || entry->board != data.board_name ||
      (!entry->device.empty() && entry->device != data.device_name))
    {
      continue;
    }
    bool met = false;
    try {
      met = entry->predicate(data);
    } catch (...) {
      // A throwing predicate leaves its wait pending.
    }
    if (met && !entry->done.exchange(true)) {
      entry->promise.set_value(true);
    }
  }
  waits.erase(
    std::remove_if(waits.begin(), waits.end(),
    [](const std::shared_ptr<WaitEntry> & entry) {return entry->done.load();}),
    waits.end());
}

void BusinessLogicService::on_node_state_changed(uint8_t node_id, NodeState state)
{
  const bool blocks = state == NodeState::Emergency || state == NodeState::Error;
  const bool clears = state == NodeState::Ready || state == NodeState::Working;
  if (!blocks && !clears) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(node_state_mutex);
    if (node_id == 0) {
      global_blocked = blocks;
    } else if (blocks) {
      blocked_nodes.insert(node_id);
    } else {
      blocked_nodes.erase(node_id);
    }
    blocked = global_blocked || !blocked_nodes.empty();
  }
  if (blocks) {
    abort_all_waits();
  }
}

void BusinessLogicService::abort_all_waits()
{
  std::lock_guard<std::mutex> lock(waits_mutex);
  for (const std::shared_ptr<WaitEntry> & entry : waits) {
    if (!entry->done.exchange(true)) {
      entry->promise.set_value(false);
    }
  }
  waits.clear();
}

void BusinessLogicService::shutdown()
{
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
  shutting_down = true;
  abort_all_waits();
  std::vector<Task> left;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    running = false;
    left.swap(tasks);
  }
  queue_cv.notify_all();
  // What no worker has begun is answered, not run: the boards and the bus it
  // would use are about to go.
  for (Task & task : left) {
    answer_task(task, stopping_refusal());
  }
  // Each worker ends the task it runs.
  for (std::thread & worker : workers) {
    worker.join();
  }
  workers.clear();
  {
    std::lock_guard<std::mutex> lock(node_state_mutex);
    blocked_nodes.clear();
    global_blocked = false;
    blocked = false;
  }
  decltype(boards) released_boards;
  {
    std::lock_guard<std::mutex> lock(boards_mutex);
    released_boards.swap(boards);
    reservation_check = nullptr;
  }
  decltype(operations) released;
  {
    std::lock_guard<std::mutex> lock(operations_mutex);
    released.swap(operations);
  }
  // Controllers and operations are destroyed here, outside the mutexes.
}

BusinessLogicService::~BusinessLogicService()
{
  shutdown();
}

}  // namespace velmarin_can_bridge
