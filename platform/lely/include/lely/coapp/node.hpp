// The CANopen node: the local device on a CAN channel, with the NMT states
// and commands, heartbeat consumption and the event hooks shared by every
// node. In this library the only node is the master (lely/coapp/master.hpp).
#ifndef LELY_COAPP_NODE_HPP_
#define LELY_COAPP_NODE_HPP_

#include <lely/coapp/device.hpp>
#include <lely/ev/exec.hpp>
#include <lely/io2/can.hpp>
#include <lely/io2/timer.hpp>
#include <lely/util/mutex.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace lely {
namespace canopen {

/// The NMT command specifiers (CiA 301, 7.2.8.3.1).
enum class NmtCommand {
  /// Start.
  START = 0x01,
  /// Stop.
  STOP = 0x02,
  /// Enter pre-operational.
  ENTER_PREOP = 0x80,
  /// Reset node.
  RESET_NODE = 0x81,
  /// Reset communication.
  RESET_COMM = 0x82
};

/// The NMT states (as sent in heartbeat messages).
enum class NmtState {
  /// Boot-up.
  BOOTUP = 0x00,
  /// Stopped.
  STOP = 0x04,
  /// Operational.
  START = 0x05,
  /// Reset application (a local NMT sub-state).
  RESET_NODE = 0x06,
  /// Reset communication (a local NMT sub-state).
  RESET_COMM = 0x07,
  /// Pre-operational.
  PREOP = 0x7f,
  /// The mask of the toggle bit of node guarding.
  TOGGLE = 0x80
};

constexpr NmtState operator&(NmtState lhs, NmtState rhs) {
  return static_cast<NmtState>(static_cast<int>(lhs) & static_cast<int>(rhs));
}
constexpr NmtState operator|(NmtState lhs, NmtState rhs) {
  return static_cast<NmtState>(static_cast<int>(lhs) | static_cast<int>(rhs));
}
constexpr NmtState operator^(NmtState lhs, NmtState rhs) {
  return static_cast<NmtState>(static_cast<int>(lhs) ^ static_cast<int>(rhs));
}
constexpr NmtState operator~(NmtState lhs) {
  return static_cast<NmtState>(~static_cast<int>(lhs));
}
inline NmtState& operator&=(NmtState& lhs, NmtState rhs) noexcept {
  return lhs = lhs & rhs;
}
inline NmtState& operator|=(NmtState& lhs, NmtState rhs) noexcept {
  return lhs = lhs | rhs;
}
inline NmtState& operator^=(NmtState& lhs, NmtState rhs) noexcept {
  return lhs = lhs ^ rhs;
}

namespace detail {
class NodeCore;

/// Owns the shared state of a node; first base of Node so that the mutex
/// exists before the device description is read.
class NodeCoreHolder : public util::BasicLockable {
 public:
  void lock() override;
  void unlock() override;

 protected:
  NodeCoreHolder();
  ~NodeCoreHolder() override;

  ::std::shared_ptr<NodeCore> core_;
};
}  // namespace detail

/**
 * The base class of CANopen nodes.
 *
 * Threads: the public member functions may be called from any thread. Events
 * are detected on the executor of the node (the loop that runs its channel
 * and timer); the protected virtual functions and the registered hook
 * functions run there, after the internal lock has been released, so they may
 * call back into the node. Every hook function is invoked _after_ the virtual
 * function of the same name. The reports of a received frame or an expired
 * time-out run in the task that handles it; the reports of Reset() run before
 * it returns. An SDO request completes in a task of its own, queued after
 * the reports of the event that ended it.
 */
class Node : protected detail::NodeCoreHolder, public Device {
 public:
  using duration = io::TimerBase::duration;
  using time_point = io::TimerBase::time_point;

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node();

  /// Returns the executor used to process I/O and CANopen events.
  ev::Executor GetExecutor() const noexcept;

  /// Returns the clock of the timer.
  io::Clock GetClock() const noexcept;

  /**
   * (Re)starts the node, as if it received NMT 'reset node': every object
   * returns to the value of the device description, every ongoing SDO request
   * (aborted with SdoErrc::NO_SDO) and boot process ends and the node sends
   * its boot-up message. As NMT master (0x1F80 bit 0) it then sends NMT
   * 'reset communication' to all nodes, or, when some 0x1F81 entry lists a keep-alive slave (0x11), to
   * each listed node without keep-alive only; and it boots the mandatory
   * (0x08) and keep-alive slaves at once. Boots that end without a frame (no
   * 0x1F81 bit 2, no heartbeat to wait for) are reported (OnBoot()) before
   * Reset() returns, as are the NMT commands of the reset (OnCommand()).
   */
  void Reset();

  /**
   * Configures heartbeat consumption for a node by updating object 0x1016
   * (the entry of that node, else the first unused one). A changed time
   * starts the node's supervision again (from its next heartbeat); the time
   * it already has changes nothing: a running deadline stands, and a timed
   * out node stays timed out until its next heartbeat.
   *
   * @param id the node-ID (1..127).
   * @param ms the consumer time (0 ends the supervision); only its low 16
   *           bits are stored.
   * @param ec the SDO abort code on failure: PARAM_VAL for an invalid
   *           node-ID, PARAM_LO for a negative time, NO_SUB when 0x1016 has
   *           no free entry.
   */
  void ConfigHeartbeat(uint8_t id, const ::std::chrono::milliseconds& ms,
                       ::std::error_code& ec);

  /// As above. @throws #lely::canopen::SdoError on failure.
  void ConfigHeartbeat(uint8_t id, const ::std::chrono::milliseconds& ms);

  /// Registers the function invoked after OnCommand(NmtCommand).
  void OnCommand(::std::function<void(NmtCommand)> on_command);
  /// Registers the function invoked after OnHeartbeat(uint8_t, bool).
  void OnHeartbeat(::std::function<void(uint8_t, bool)> on_heartbeat);
  /// Registers the function invoked after OnState(uint8_t, NmtState).
  void OnState(::std::function<void(uint8_t, NmtState)> on_state);
  /// Registers the function invoked after OnSync(uint8_t, const time_point&).
  void OnSync(::std::function<void(uint8_t, const time_point&)> on_sync);
  /// Registers the function invoked after OnSyncError(uint16_t, uint8_t).
  void OnSyncError(::std::function<void(uint16_t, uint8_t)> on_sync_error);
  /// Registers the function invoked after OnTime().
  void OnTime(
      ::std::function<void(const ::std::chrono::system_clock::time_point&)>
          on_time);
  /// Registers the function invoked after OnEmcy(uint8_t, uint16_t, uint8_t,
  /// uint8_t[5]).
  void OnEmcy(
      ::std::function<void(uint8_t, uint16_t, uint8_t, uint8_t[5])> on_emcy);

 protected:
  /**
   * Creates a node on a timer and a CAN channel, both used by nothing else,
   * from a text EDS or DCF. The node starts in the NMT state
   * 'initialisation' and communicates only after Reset().
   *
   * @param exec the executor of events (the channel's if null).
   * @throws std::system_error if the device description cannot be read,
   * std::invalid_argument for an invalid node-ID.
   */
  Node(ev_exec_t* exec, io::TimerBase& timer, io::CanChannelBase& chan,
       const ::std::string& dcf_txt, const ::std::string& dcf_bin,
       uint8_t id);

  /// Called when the node's own NMT state changes by a command.
  virtual void OnCommand(NmtCommand cs) noexcept;
  /// Called when a heartbeat time-out occurs (true) or is resolved (false).
  virtual void OnHeartbeat(uint8_t id, bool occurred) noexcept;
  /// Called for a boot-up message and for every change of the NMT state that
  /// a remote node reports by heartbeat.
  virtual void OnState(uint8_t id, NmtState st) noexcept;
  /// Called for a SYNC message.
  virtual void OnSync(uint8_t cnt, const time_point& t) noexcept;
  /// Called for a SYNC message of the wrong length.
  virtual void OnSyncError(uint16_t eec, uint8_t er) noexcept;
  /// Called for a TIME message.
  virtual void OnTime(
      const ::std::chrono::system_clock::time_point& abs_time) noexcept;
  /// Called for an EMCY message of a node with a valid entry in 0x1028.
  virtual void OnEmcy(uint8_t id, uint16_t eec, uint8_t er,
                      uint8_t msef[5]) noexcept;

  ::std::error_code OnDictionaryCheck(uint16_t idx, uint8_t subidx,
                                      const uint8_t* p,
                                      ::std::size_t n) noexcept override;
  void OnDictionaryWrite(uint16_t idx, uint8_t subidx) noexcept override;

  friend class detail::NodeCore;
};

}  // namespace canopen
}  // namespace lely

#endif  // LELY_COAPP_NODE_HPP_
