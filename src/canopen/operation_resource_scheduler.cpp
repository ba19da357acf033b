#include "velmarin_can_bridge/canopen/operation_resource_scheduler.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace velmarin_can_bridge
{
namespace
{

std::string board_of(const std::string & key)
{
  return key.substr(0, key.find('/'));
}

/// One level of a board's gate: runs its release when the last owner drops
/// it, once armed. Made before the level is taken, so that taking it cannot
/// fail half-way.
class GateHold
{
public:
  explicit GateHold(std::function<void()> release_in) : release(std::move(release_in)) {}
  ~GateHold()
  {
    if (armed) {
      release();
    }
  }
  GateHold(const GateHold &) = delete;
  GateHold & operator=(const GateHold &) = delete;

  void arm() noexcept {armed = true;}

private:
  std::function<void()> release;
  bool armed = false;
};

}  // namespace

OperationResourceScheduler & OperationResourceScheduler::instance()
{
  static OperationResourceScheduler scheduler;
  return scheduler;
}

std::shared_ptr<std::recursive_mutex> OperationResourceScheduler::mutex_for(
  const std::string & key)
{
  std::lock_guard<std::mutex> guard(mutex);
  auto & entry = resource_mutexes[key];
  if (!entry) {
    entry = std::make_shared<std::recursive_mutex>();
  }
  return entry;
}

std::vector<OperationResourceScheduler::Lock> OperationResourceScheduler::lock_resources(
  std::vector<std::string> keys)
{
  return *lock_resources(std::move(keys), BoardWait::Queue);
}

std::optional<std::vector<OperationResourceScheduler::Lock>>
OperationResourceScheduler::lock_resources(std::vector<std::string> keys, BoardWait wait)
{
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned, and a prefix sorts first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  // Every board's gate before any key: a thread waits at a gate holding no
  // key of that call.
  std::map<std::string, std::shared_ptr<void>> board_holds;
  std::set<std::string> boards_alone;
  for (const std::string & key : keys) {
    const std::string board = board_of(key);
    std::shared_ptr<void> & hold = board_holds[board];
    if (!hold) {
      bool alone = false;
      hold = share_board(board, wait, alone);
      if (!hold) {
        return std::nullopt;  // the gates taken so far go with board_holds
      }
      if (alone) {
        boards_alone.insert(board);
      }
    }
  }

  std::vector<Lock> locks;
  locks.reserve(keys.size());
  for (const std::string & key : keys) {
    const std::string board = board_of(key);
    Lock lock;
    lock.board_hold = board_holds[board];
    lock.mutex = mutex_for(key);
    if (boards_alone.count(board) != 0) {
      // No other thread holds a key of a board taken alone, so the key is
      // free (unless briefly tried by an observer): taken without waiting, it
      // orders none of the board's keys after another.
      lock.lock = std::unique_lock<std::recursive_mutex>(*lock.mutex, std::try_to_lock);
      if (!lock.lock.owns_lock()) {
        lock.lock.lock();
      }
    } else {
      lock.lock = std::unique_lock<std::recursive_mutex>(*lock.mutex);
    }
    locks.push_back(std::move(lock));
  }
  return std::optional<std::vector<Lock>>(std::move(locks));
}

std::shared_ptr<void> OperationResourceScheduler::share_board(
  const std::string & board, BoardWait wait, bool & taken_alone_here)
{
  const std::thread::id self = std::this_thread::get_id();
  auto hold = std::make_shared<GateHold>([this, board, self] {release_shared(board, self);});
  std::unique_lock<std::mutex> lock(gate_mutex);
  Gate & gate = gates[board];
  const auto own = gate.shared_holders.find(self);
  taken_alone_here = gate.taken_alone && gate.alone_holder == self;
  const bool reentered = own != gate.shared_holders.end() || taken_alone_here;
  if (!reentered) {
    // Only a thread that holds nothing yields to a board's waiting lock_board():
    // one that holds keys may be what it waits for.
    const bool holds_nothing = held_by_thread.count(self) == 0;
    const bool yields = holds_nothing && wait != BoardWait::Overtake;
    const auto free = [&gate, yields] {
        return !gate.taken_alone && (!yields || gate.waiting_alone == 0);
      };
    if (wait == BoardWait::Refuse && holds_nothing && !free()) {
      return nullptr;  // `hold` is not armed: nothing to release
    }
    gate_changed.wait(lock, free);
  }
  ++gate.shared_holders[self];
  ++held_by_thread[self];
  hold->arm();
  return hold;
}

void OperationResourceScheduler::release_shared(const std::string & board, std::thread::id thread)
{
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    Gate & gate = gates[board];
    if (--gate.shared_holders[thread] == 0) {
      gate.shared_holders.erase(thread);
    }
    if (--held_by_thread[thread] == 0) {
      held_by_thread.erase(thread);
    }
  }
  gate_changed.notify_all();
}

OperationResourceScheduler::BoardLock OperationResourceScheduler::lock_board(
  const std::string & board)
{
  const std::thread::id self = std::this_thread::get_id();
  auto hold = std::make_shared<GateHold>([this, board, self] {release_alone(board, self);});
  std::unique_lock<std::mutex> lock(gate_mutex);
  if (held_by_thread.count(self) != 0) {
    throw std::logic_error(
            "OperationResourceScheduler: board " + board +
            " taken alone by a thread that holds resources");
  }
  Gate & gate = gates[board];
  ++gate.waiting_alone;
  gate_changed.wait(lock, [&gate] {return !gate.taken_alone && gate.shared_holders.empty();});
  --gate.waiting_alone;
  gate.taken_alone = true;
  gate.alone_holder = self;
  ++held_by_thread[self];
  hold->arm();
  return hold;
}

bool OperationResourceScheduler::board_awaited(const std::string & board)
{
  std::lock_guard<std::mutex> lock(gate_mutex);
  const auto gate = gates.find(board);
  return gate != gates.end() && gate->second.waiting_alone > 0;
}

bool OperationResourceScheduler::board_reserved(const std::string & board)
{
  std::lock_guard<std::mutex> lock(gate_mutex);
  const auto gate = gates.find(board);
  return gate != gates.end() && (gate->second.waiting_alone > 0 || gate->second.taken_alone);
}

void OperationResourceScheduler::release_alone(const std::string & board, std::thread::id thread)
{
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    Gate & gate = gates[board];
    gate.taken_alone = false;
    gate.alone_holder = std::thread::id();
    if (--held_by_thread[thread] == 0) {
      held_by_thread.erase(thread);
    }
  }
  gate_changed.notify_all();
}

}  // namespace velmarin_can_bridge
