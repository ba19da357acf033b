/*
 * Keeps weak references to nodes and to separately added callback groups, and turns them into
 * runnable work for the spin methods. collect() snapshots every live entity together with its
 * callback group, and take_from() claims the first ready one, marking a mutually exclusive group
 * busy until execute_any_executable() releases it. get_next_executable() lets one thread at a time
 * scan and sleep on the shared activity signal, passing the turn on through wait_mutex_ and
 * idle_cv_. SpinGuard allows only one spin call at a time through the spinning flag, which
 * cancel() clears to stop every loop.
 */
#include "rclcpp/executor.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "rclcpp/detail/activity.hpp"

namespace rclcpp
{
namespace
{

using SteadyClock = std::chrono::steady_clock;

// Turns a relative timeout into an absolute steady-clock deadline. Any negative timeout means wait
// forever, and a timeout too large to add to now saturates at time_point::max() instead of
// overflowing.
SteadyClock::time_point deadline_after(std::chrono::nanoseconds timeout)
{
  if (timeout < std::chrono::nanoseconds::zero()) {
    return SteadyClock::time_point::max();
  }
  const auto now = SteadyClock::now();
  // Comparing against the headroom max() - now keeps the check itself from overflowing; for
  // example, nanoseconds::max() always takes this branch.
  if (timeout > SteadyClock::time_point::max() - now) {
    return SteadyClock::time_point::max();
  }
  return now + timeout;
}

bool exclusive(const CallbackGroup::SharedPtr & group)
{
  return group->type() == CallbackGroupType::MutuallyExclusive;
}

}  // namespace

// Without a context in the options, the executor uses the process-wide default context, and
// keep_spinning stops once that context is no longer valid.
Executor::Executor(const ExecutorOptions & options)
: context_(options.context ? options.context : contexts::get_global_default_context())
{}

// Clears the association flag of every node and group that is still alive, so they can be added to
// another executor; expired entries are skipped.
Executor::~Executor()
{
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  for (const auto & weak : nodes_) {
    if (auto node = weak.lock()) {
      node->get_associated_with_executor_atomic().store(false);
    }
  }
  for (const auto & added : added_groups_) {
    if (auto group = added.group.lock()) {
      group->get_associated_with_executor_atomic().store(false);
    }
  }
}

void Executor::add_node(std::shared_ptr<Node> node_ptr, bool notify)
{
  if (!node_ptr) {
    throw std::invalid_argument("node must not be null");
  }
  // exchange sets the flag and returns its old value in one atomic step, so two executors racing
  // to add the same node cannot both succeed.
  if (node_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error(
      std::string("Node '") + node_ptr->get_fully_qualified_name() +
      "' has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    // Only a weak reference is kept; a destroyed node drops out of collect and is erased by the
    // next remove_node.
    nodes_.push_back(node_ptr);
  }
  if (notify) {
    detail::Activity::instance().notify();
  }
}

void Executor::add_callback_group(
  CallbackGroup::SharedPtr group_ptr, node_interfaces::NodeBaseInterface::SharedPtr node_ptr,
  bool notify)
{
  if (!group_ptr || !node_ptr) {
    throw std::invalid_argument("callback group and node must not be null");
  }
  // The set flag also makes collect skip this group when it walks the node's groups, so its
  // entities are offered once, from added_groups_.
  if (group_ptr->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error("Callback group has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    // The node is held weakly next to the group; collect ignores the group once its node is gone,
    // even if the group itself is still alive.
    added_groups_.push_back(AddedGroup{group_ptr, node_ptr});
  }
  if (notify) {
    detail::Activity::instance().notify();
  }
}

void Executor::remove_node(std::shared_ptr<Node> node_ptr, bool notify)
{
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    // Every expired entry is erased along the way, but found is set only by a real match, so an
    // unknown node throws below.
    for (auto it = nodes_.begin(); it != nodes_.end(); ) {
      auto node = it->lock();
      if (!node || node == node_ptr) {
        found = found || node == node_ptr;
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!found) {
    throw std::runtime_error("Node needs to be associated with this executor.");
  }
  node_ptr->get_associated_with_executor_atomic().store(false);
  if (notify) {
    detail::Activity::instance().notify();
  }
}

// The node is added without a wakeup and removed again on both normal and exceptional exit;
// add_node throws if the node already belongs to an executor.
void Executor::spin_node_once(std::shared_ptr<Node> node, std::chrono::nanoseconds timeout)
{
  add_node(node, false);
  try {
    spin_once(timeout);
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

void Executor::spin_node_some(std::shared_ptr<Node> node)
{
  add_node(node, false);
  try {
    spin_some();
  } catch (...) {
    remove_node(node, false);
    throw;
  }
  remove_node(node, false);
}

// The constructor claims the flag atomically, so a second spin on the same executor throws while
// the first is running.
Executor::SpinGuard::SpinGuard(Executor & executor)
: executor_(executor)
{
  if (executor_.spinning.exchange(true)) {
    throw std::runtime_error("spin() called while already spinning");
  }
}

Executor::SpinGuard::~SpinGuard()
{
  executor_.spinning.store(false);
}

bool Executor::keep_spinning() const
{
  return spinning.load() && context_->is_valid();
}

// Taking wait_mutex_ briefly before notifying ensures that a thread which has just evaluated the
// idle_cv_ predicate is already waiting, so it does not miss this wakeup.
void Executor::cancel()
{
  spinning.store(false);
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
  }
  idle_cv_.notify_all();
  detail::Activity::instance().notify();
}

// Groups added on their own are listed first, then each node's automatically added groups that no
// executor has claimed. Entities are gathered outside nodes_mutex_, from shared pointers copied
// under it.
std::vector<Executor::Candidate> Executor::collect()
{
  std::vector<std::shared_ptr<Node>> nodes;
  std::vector<CallbackGroup::SharedPtr> added_groups;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    for (const auto & weak : nodes_) {
      if (auto node = weak.lock()) {
        nodes.push_back(std::move(node));
      }
    }
    for (const auto & added : added_groups_) {
      auto group = added.group.lock();
      if (group && !added.node.expired()) {
        added_groups.push_back(std::move(group));
      }
    }
  }
  std::vector<Candidate> candidates;
  std::vector<std::shared_ptr<detail::Executable>> entities;
  for (const auto & group : added_groups) {
    entities.clear();
    group->collect_entities(entities);
    for (auto & entity : entities) {
      candidates.push_back(Candidate{std::move(entity), group});
    }
  }
  for (const auto & node : nodes) {
    node->for_each_callback_group(
      [&](const CallbackGroup::SharedPtr & group) {
        // A group added to an executor on its own is that executor's alone.
        if (!group->automatically_add_to_executor_with_node() ||
          group->get_associated_with_executor_atomic().load())
        {
          return;
        }
        entities.clear();
        group->collect_entities(entities);
        for (auto & entity : entities) {
          candidates.push_back(Candidate{std::move(entity), group});
        }
      });
  }
  return candidates;
}

// Claims the first ready candidate in list order. take_mutex_ makes the busy check and the claim
// of an exclusive group one step across this executor's threads. Each candidate with nothing ready
// lowers next_deadline to its own next deadline, so the caller can sleep until the earliest one.
bool Executor::take_from(
  const std::vector<Candidate> & candidates, AnyExecutable & out,
  SteadyClock::time_point & next_deadline)
{
  std::lock_guard<std::mutex> lock(take_mutex_);
  const auto now = SteadyClock::now();
  for (const auto & candidate : candidates) {
    // A busy exclusive group is skipped; freeing it wakes the waiters.
    if (exclusive(candidate.group) && !candidate.group->can_be_taken_from().load()) {
      continue;
    }
    // All candidates are judged against one captured instant.
    auto work = candidate.entity->take_ready(now);
    if (work) {
      // The group is marked busy before take_mutex_ is released; Release in execute_any_executable
      // sets it free again.
      if (exclusive(candidate.group)) {
        candidate.group->can_be_taken_from().store(false);
      }
      out = AnyExecutable{candidate.entity, candidate.group, std::move(work)};
      return true;
    }
    next_deadline = std::min(next_deadline, candidate.entity->next_deadline());
  }
  return false;
}

// Returns true with out filled once work is claimed; returns false on reaching the deadline, on
// cancel, or on context shutdown.
bool Executor::get_next_executable(AnyExecutable & out, SteadyClock::time_point deadline)
{
  // One thread of this executor at a time looks for work and sleeps on the
  // activity signal; the others wait for its turn to end. So a message wakes
  // one thread per executor instead of all of them.
  {
    std::unique_lock<std::mutex> lock(wait_mutex_);
    const bool my_turn = idle_cv_.wait_until(
      lock, deadline, [&] {return !waiter_present_ || !keep_spinning();});
    if (!my_turn || !keep_spinning()) {
      idle_cv_.notify_one();  // pass a stop on along the waiting threads
      return false;
    }
    waiter_present_ = true;
  }
  // The destructor gives up the turn on every return path and wakes one waiting thread to take it
  // over.
  struct EndTurn
  {
    Executor & executor;
    ~EndTurn()
    {
      {
        std::lock_guard<std::mutex> lock(executor.wait_mutex_);
        executor.waiter_present_ = false;
      }
      executor.idle_cv_.notify_one();
    }
  } end_turn{*this};

  auto & activity = detail::Activity::instance();
  for (;;) {
    // Read before looking, so that work arriving meanwhile is not slept through.
    const uint64_t seen = activity.generation();
    if (!keep_spinning()) {
      return false;
    }
    // Each pass starts again from the caller's deadline, so a deadline found in an earlier pass
    // does not cut the next sleep short.
    auto next_deadline = deadline;
    if (take_from(collect(), out, next_deadline)) {
      return true;
    }
    if (SteadyClock::now() >= deadline) {
      return false;
    }
    activity.wait_until(seen, next_deadline);
  }
}

// Release also runs when the work throws, so an exclusive group is never left busy; the notify
// wakes threads that skipped the group.
void Executor::execute_any_executable(AnyExecutable & any_exec)
{
  struct Release
  {
    AnyExecutable & exec;
    ~Release()
    {
      if (exclusive(exec.group)) {
        exec.group->can_be_taken_from().store(true);
        detail::Activity::instance().notify();
      }
    }
  } release{any_exec};
  any_exec.work();
}

// Offers each candidate of one snapshot once, with zero meaning no time limit. Work that becomes
// ready after the snapshot waits for a later call.
void Executor::spin_some(std::chrono::nanoseconds max_duration)
{
  if (max_duration < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("max_duration must be greater than or equal to 0");
  }
  SpinGuard guard(*this);
  const auto start = SteadyClock::now();
  for (const auto & candidate : collect()) {
    if (!keep_spinning() ||
      (max_duration.count() > 0 && SteadyClock::now() - start >= max_duration))
    {
      break;
    }
    AnyExecutable any_exec;
    auto ignored = SteadyClock::time_point::max();
    // The deadline is unused because spin_some never sleeps.
    if (take_from({candidate}, any_exec, ignored)) {
      execute_any_executable(any_exec);
    }
  }
}

// Repeats passes over fresh snapshots until a pass runs nothing, spinning stops, or the duration
// runs out. The time is checked only between passes, so a pass can overrun it.
void Executor::spin_all(std::chrono::nanoseconds max_duration)
{
  if (max_duration < std::chrono::nanoseconds::zero()) {
    throw std::invalid_argument("max_duration must be greater than or equal to 0");
  }
  SpinGuard guard(*this);
  const auto start = SteadyClock::now();
  bool worked = true;
  while (worked && keep_spinning() &&
    (max_duration.count() == 0 || SteadyClock::now() - start < max_duration))
  {
    worked = false;
    for (const auto & candidate : collect()) {
      AnyExecutable any_exec;
      auto ignored = SteadyClock::time_point::max();
      if (take_from({candidate}, any_exec, ignored)) {
        execute_any_executable(any_exec);
        worked = true;
      }
    }
  }
}

void Executor::spin_once(std::chrono::nanoseconds timeout)
{
  SpinGuard guard(*this);
  AnyExecutable any_exec;
  if (get_next_executable(any_exec, deadline_after(timeout))) {
    execute_any_executable(any_exec);
  }
}

FutureReturnCode Executor::spin_until_complete_impl(
  const std::function<bool()> & is_complete, std::chrono::nanoseconds timeout)
{
  // Checking completion before taking the SpinGuard lets an already finished future return SUCCESS
  // even while another spin is running.
  if (is_complete()) {
    return FutureReturnCode::SUCCESS;
  }
  const auto end = deadline_after(timeout);
  SpinGuard guard(*this);
  while (keep_spinning()) {
    // Bounded waits notice a future completed outside this executor.
    const auto now = SteadyClock::now();
    // For example, with a 1 s timeout and no work, each wait lasts at most 100 ms, so completion
    // is checked about ten times.
    const auto wait_end = std::min(end, now + std::chrono::milliseconds(100));
    AnyExecutable any_exec;
    if (get_next_executable(any_exec, wait_end)) {
      execute_any_executable(any_exec);
    }
    if (is_complete()) {
      return FutureReturnCode::SUCCESS;
    }
    if (SteadyClock::now() >= end) {
      return FutureReturnCode::TIMEOUT;
    }
  }
  return FutureReturnCode::INTERRUPTED;
}

std::ostream & operator<<(std::ostream & os, const FutureReturnCode & future_return_code)
{
  return os << to_string(future_return_code);
}

// A value outside the three enumerators yields "UNKNOWN".
std::string to_string(const FutureReturnCode & future_return_code)
{
  switch (future_return_code) {
    case FutureReturnCode::SUCCESS: return "SUCCESS (0)";
    case FutureReturnCode::INTERRUPTED: return "INTERRUPTED (1)";
    case FutureReturnCode::TIMEOUT: return "TIMEOUT (2)";
  }
  return "UNKNOWN";
}

}  // namespace rclcpp
