// The heartbeat consumer (CiA 301, 7.2.8.3.2.2; object 0x1016 Consumer
// heartbeat time: bits 16-23 node-ID, bits 0-15 time in ms, 0 disables).
//
// Each heartbeat of a supervised node (any state but boot-up) arms its timer
// for the consumer time. When the timer expires the event is reported once;
// the next heartbeat reports its resolution. Reconfiguring a node resets its
// supervision without a report. A node is not supervised during its boot:
// suspending it forgets its timer and an unresolved expiry without a report,
// and its heartbeats are ignored until it is resumed; the first heartbeat
// after that arms the timer again.
//
// A supervised node's state is the consumer's own: its first heartbeat after
// the node was configured, and each one in another state than the last,
// counts as a state change. Nodes without a consumer time have none.
#ifndef LELY_CO_HEARTBEAT_CONSUMER_HPP_
#define LELY_CO_HEARTBEAT_CONSUMER_HPP_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace lely {
namespace co {

class HeartbeatConsumer {
 public:
  using Time = std::chrono::nanoseconds;

  /// Sets the consumer time of node <b>id</b> (1..127); 0 ends supervision.
  void configure(uint8_t id, std::chrono::milliseconds time) noexcept;

  /// The consumer time of node <b>id</b> (0: not supervised).
  std::chrono::milliseconds time(uint8_t id) const noexcept;

  /// Handles a heartbeat of node <b>id</b>. Returns true when it resolves a
  /// reported expiry. Ignored while the node is suspended.
  bool on_heartbeat(uint8_t id, Time now) noexcept;

  /// Records the state of a heartbeat of node <b>id</b> (also while it is
  /// suspended). Returns true when the node is supervised and the state is
  /// its first since configure() or differs from the last one.
  bool on_state(uint8_t id, uint8_t state) noexcept;

  /// Handles the expiry of deadline(id). Returns true when the expiry is to
  /// be reported.
  bool on_timeout(uint8_t id, Time now) noexcept;

  /// When the supervision of node <b>id</b> expires, if it is armed.
  std::optional<Time> deadline(uint8_t id) const noexcept;

  /// Suspends (forgetting the timer and any expiry) or resumes the
  /// supervision of node <b>id</b>.
  void suspend(uint8_t id, bool suspended) noexcept;

  /// Ends the supervision of every node (keeping the consumer times).
  void reset() noexcept;

 private:
  struct Entry {
    std::chrono::milliseconds time{0};
    std::optional<Time> deadline;
    bool expired{false};
    bool suspended{false};
    std::optional<uint8_t> state;
  };

  static bool valid(uint8_t id) noexcept { return id >= 1 && id <= 127; }

  std::array<Entry, 128> entries_{};
};

}  // namespace co
}  // namespace lely

#endif  // LELY_CO_HEARTBEAT_CONSUMER_HPP_
