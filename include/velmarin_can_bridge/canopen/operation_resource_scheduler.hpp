// Process-wide locks over named operation resources.
//
// Operations name the resources they use by keys (a board name, a slash and a
// resource such as "pdo:4", "sdo:8193", "admin" or "__board__"); the key's
// board is the text before its first slash (the whole key when it has none).
// One call takes all its keys in ascending byte order. Keys are recursive: a
// thread that holds a key may take it again (a complex operation calling its
// board's own operations), each nested lock releasing one level. There is no
// time-out.
//
// Keys taken by a nested call are not ordered against the keys the thread
// already holds, so a thread that holds every key of a board (a firmware
// update) could wait for ever on one that holds a key and waits for another.
// Each board therefore has a gate: every call takes the gate of each board it
// locks keys of, shared, before the keys, and lock_board() takes it alone.
// The one who takes a board alone holds nothing else while it waits, and
// while it holds the gate no other thread holds or takes a key of the board.
// A thread that holds no key waits behind a board's waiting lock_board() (an
// update is not starved); a thread that already holds keys does not (its
// nested calls never wait on a holder that waits on it).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmarin_can_bridge
{

class OperationResourceScheduler
{
public:
  /// One held level of one key; releases it on destruction.
  struct Lock
  {
    std::shared_ptr<void> board_hold;  ///< the board's shared gate; released last
    std::shared_ptr<std::recursive_mutex> mutex;  ///< keeps the key's mutex alive
    std::unique_lock<std::recursive_mutex> lock;  ///< released before `mutex` is dropped
  };

  /// A board taken alone; released on destruction.
  using BoardLock = std::shared_ptr<void>;

  /// How a call that holds nothing meets a board taken alone, or awaited by
  /// a lock_board() that waits.
  enum class BoardWait
  {
    Queue,     ///< waits behind it (lock_resources)
    Refuse,    ///< takes nothing and gives up at once
    Overtake,  ///< goes ahead of an awaited board; waits only while it is taken
  };

  /// The scheduler of the process, created on first use.
  static OperationResourceScheduler & instance();

  /// Locks every distinct key, in ascending byte order, and returns one lock per
  /// key in that order. Blocks until the calling thread holds all of them.
  /// The resources stay locked until the returned vector is destroyed.
  /// Throws std::system_error or std::bad_alloc; locks taken by this call are
  /// released on the way out.
  std::vector<Lock> lock_resources(std::vector<std::string> keys);
  /// The same, meeting a board taken alone or awaited as `wait` says; with
  /// BoardWait::Refuse, nothing when one of the keys' boards is. A thread that
  /// holds keys of this scheduler never waits behind an awaited board anyway.
  std::optional<std::vector<Lock>> lock_resources(std::vector<std::string> keys, BoardWait wait);

  /// Takes the board alone: waits, holding nothing, until no other thread
  /// holds a key of the board; until the result is destroyed other threads'
  /// lock_resources() of the board's keys wait. The calling thread may then
  /// take the board's keys itself. Throws std::logic_error when the calling
  /// thread holds keys or a board of this scheduler (it would wait on itself).
  BoardLock lock_board(const std::string & board);

  /// Whether a lock_board() of the board waits now (for tests).
  bool board_awaited(const std::string & board);
  /// Whether the board is taken alone, or a lock_board() of it waits.
  bool board_reserved(const std::string & board);

  OperationResourceScheduler() = default;
  OperationResourceScheduler(const OperationResourceScheduler &) = delete;
  OperationResourceScheduler & operator=(const OperationResourceScheduler &) = delete;

private:
  /// Who holds one board's gate.
  struct Gate
  {
    bool taken_alone = false;
    std::thread::id alone_holder;
    int waiting_alone = 0;
    std::unordered_map<std::thread::id, int> shared_holders;  ///< levels per thread
  };

  std::shared_ptr<std::recursive_mutex> mutex_for(const std::string & key);
  /// One shared level of the board's gate, or null when `wait` refuses it;
  /// `taken_alone_here` tells whether the calling thread holds the board alone.
  std::shared_ptr<void> share_board(
    const std::string & board, BoardWait wait, bool & taken_alone_here);
  void release_shared(const std::string & board, std::thread::id thread);
  void release_alone(const std::string & board, std::thread::id thread);

  /// One mutex per key ever requested; entries are never removed.
  std::unordered_map<std::string, std::shared_ptr<std::recursive_mutex>> resource_mutexes;
  /// Guards `resource_mutexes` only; never held while waiting for a key.
  std::mutex mutex;

  /// One gate per board ever locked; entries are never removed.
  std::unordered_map<std::string, Gate> gates;
  /// Gate levels held per thread, over every board.
  std::unordered_map<std::thread::id, int> held_by_thread;
  /// Guards `gates` and `held_by_thread`; released while waiting on `gate_changed`.
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
};

}  // namespace velmarin_can_bridge
