// What each node's SDO server still owes: the requests seen on the bus that
// no answer has matched yet, and the answers that came for a request the
// client had already given up on.
//
// An expedited answer does not say which request it answers, only which
// object: a late answer to an earlier request of the same object looks like
// the answer to the one just asked. A server answers in order, so an answer
// naming an object matches the oldest request of that object still owed, and
// every request before it is answered or lost. The ledger is fed every SDO
// frame that crosses the bus (the master's requests included, as a second
// channel on the bus sees them) on the stack's event loop; callers of the
// SDO client read it and wait on it from their own threads.
//
// Only initiate requests and their answers (and the server's aborts) are
// kept: each gets exactly one answer. Segments and block transfers are not.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace velmarin_can_bridge
{

class SdoAnswerLedger
{
public:
  /// What a node's server has answered so far.
  struct Counts
  {
    /// Answers to requests still waited for, the server's aborts included.
    uint64_t answered = 0;
    /// The server's aborts among them: requests it refused.
    uint64_t refused = 0;
    /// Answers to requests given up on, and answers to no request seen.
    uint64_t late = 0;
  };

  /// A frame seen on the bus: an SDO request (0x600 + node), an SDO answer
  /// (0x580 + node) or a boot-up (0x700 + node, state 0), whose server
  /// forgets what it owed. Other frames are ignored.
  void observe(uint32_t id, uint8_t len, const uint8_t * data);

  /// The client gave up on every request of `node` seen so far: an answer to
  /// one of them is late.
  void abandon(uint8_t node);

  /// A request of `node` seen on the bus and not answered yet.
  bool owes(uint8_t node) const;
  Counts counts(uint8_t node) const;

  /// Steady-clock time in nanoseconds.
  using Clock = std::function<int64_t()>;
  /// Waits until `done` holds for the node's state, at most `wait_ns` on
  /// `clock`; true when it held.
  bool wait_until(uint8_t node, const std::function<bool(bool owes, const Counts &)> & done,
    int64_t wait_ns, const Clock & clock) const;

private:
  struct Request
  {
    uint16_t index;
    uint8_t sub_index;
    bool abandoned;
    /// A segment of a segmented transfer: it names no object, and the next
    /// segment answer answers it.
    bool segment = false;
  };

  /// Requests kept per node; older ones are dropped (a server that answers
  /// nothing at all).
  static constexpr std::size_t kKept = 32;

  struct Node
  {
    std::deque<Request> owed;
    Counts counts;
    /// A segmented transfer runs: its segment requests are answered too
    /// (the frames of a block transfer, which carry no command, are not).
    bool segmented = false;
  };

  void on_request(Node & node, const uint8_t * data);
  void on_answer(Node & node, const uint8_t * data);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::array<Node, 128> nodes_{};
};

}  // namespace velmarin_can_bridge
