// Runtime records of the CANopen nodes met on the bus: life state, node
// events, EMCY details and history, hardware identity, and the per-node
// record NodeHandle that the node manager keeps for each node id.
//
// Times are signed 64-bit nanosecond counts of the monotonic steady clock
// (steady_now_ns); 0 means "not set".
//
// Ownership: the node manager creates every NodeHandle and hands it out as a
// std::shared_ptr; node controllers and the bridge node keep shared pointers,
// so a record stays valid for as long as anyone uses it, even after the
// manager has removed the node from its list.
//
// Lock order wherever several of these are held, outermost first: the
// manager's node-list mutex, its OTA mutex, heartbeat_owner_mutex,
// state_mutex. The identity mutex (hardware info and board configuration) is
// a leaf: nothing else is taken while it is held.
#pragma once

#include "velmarin_can_bridge/common/types.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmarin_can_bridge
{

/// Life state of a node; stored and passed as a 32-bit integer.
enum class NodeState : int32_t
{
  PowerOn = 0,    ///< record exists, node not configured
  Ready = 1,      ///< configuration done and NMT Start sent
  Working = 2,    ///< in service
  Emergency = 3,  ///< emergency stop broadcast; waits for recovery confirmation
  Error = 4,      ///< heartbeat loss, severe EMCY, lost bus, failed boot or configuration
};

/// "PowerOn", "Ready", "Working", "Emergency", "Error"; "Unknown" for any
/// other value.
const char * node_state_name(NodeState state);
std::string to_string(NodeState state);

/// Kind of a node event reported by the node manager; a 32-bit integer.
enum class NodeEvent : int32_t
{
  StateChanged = 0,      ///< the state passed is the new one
  HeartbeatTimeout = 1,  ///< supervision expired; the node was set to Error
  Emcy = 2,              ///< an EMCY condition started, restarted or was reset
  BusLost = 3,           ///< the CAN bus became unavailable; the node was set to Error
  Rebooted = 4,          ///< a configured node booted unexpectedly; it was set to Error
  /// A started node's heartbeat shows it pre-operational or stopped without a
  /// boot-up that reached the master; it was set to Error and is configured
  /// again like a rebooted node.
  StartLost = 5,
};

/// "StateChanged", "HeartbeatTimeout", "Emcy", "BusLost", "Rebooted",
/// "StartLost"; "Unknown" otherwise.
const char * node_event_name(NodeEvent event);

/// Details of one EMCY message. Events other than NodeEvent::Emcy carry an
/// all-zero record (value-initialise: `EmcyEvent{}`).
struct EmcyEvent
{
  uint16_t code = 0;                ///< error code (frame bytes 0-1); 0 = error reset
  uint8_t reg = 0;                  ///< error register (frame byte 2)
  std::array<uint8_t, 5> mef{};     ///< manufacturer-specific bytes 3-7, frame order
  uint32_t count = 0;               ///< occurrences of this code and mef, this one included
  int64_t first_seen_ns = 0;        ///< first occurrence; 0 for an error reset
  int64_t last_seen_ns = 0;         ///< this occurrence
};

/// One row of a node's EMCY history, keyed by code and mef.
struct EmcyHistoryEntry
{
  uint16_t code = 0;
  uint8_t reg = 0;                  ///< register of the occurrence that created the row
  std::array<uint8_t, 5> mef{};
  int64_t first_seen_ns = 0;
  int64_t last_seen_ns = 0;
  uint32_t count = 0;               ///< starts at 1, never reset
  bool active = false;              ///< the condition is current
};

/// Program running on a node, as NodeHardwareInfo::program_mode reports it.
inline constexpr uint8_t kProgramModeBoot = 1;
inline constexpr uint8_t kProgramModeApp = 2;

/// "BOOT" (1), "APP" (2), "UNKNOWN" otherwise.
const char * program_mode_name(uint8_t program_mode);

/// Identity of one node, filled by identification.
struct NodeHardwareInfo
{
  uint8_t node_id = 0;
  /// Board the node is matched to; empty while not identified and after any
  /// failure of identification, configuration or boot.
  std::string board_name;
  std::string hw_version;
  std::string fw_board_name;   ///< board name exactly as read from the node
  std::string fw_hw_version;   ///< hardware version exactly as read from the node
  std::string fw_version;
  uint8_t program_mode = 0;    ///< kProgramModeBoot, kProgramModeApp, else unknown; 0: not read
  uint8_t device_count = 0;
  std::vector<std::string> device_names;
  uint32_t device_type = 0;      ///< object 0x1000:0
  uint32_t vendor_id = 0;        ///< object 0x1018:1
  uint32_t product_code = 0;     ///< object 0x1018:2
  uint32_t revision_number = 0;  ///< object 0x1018:3
};

/// Current time of the monotonic steady clock in nanoseconds; never 0.
int64_t steady_now_ns();

/// Runtime record of one CANopen node. Neither copied nor moved; owned
/// through std::shared_ptr (make_shared<NodeHandle>(node_id)).
///
/// Members that several threads touch are either atomics (times read without
/// a lock), guarded by state_mutex or heartbeat_owner_mutex (see each
/// member), or private behind the identity mutex: hardware info and board
/// configuration are written by identification while operations, reports and
/// TPDO decoding read them, so writers build the new value and assign it
/// whole, and readers get a copy.
class NodeHandle
{
public:
  /// A zero-filled record in NodeState::PowerOn. With `seen_ns` not 0 (created
  /// on a heartbeat or boot-up), last_heartbeat_ns and first_seen_ns start
  /// at that time.
  explicit NodeHandle(uint8_t node_id_in, int64_t seen_ns = 0)
  : node_id(node_id_in), last_heartbeat_ns(seen_ns), first_seen_ns(seen_ns)
  {
  }

  NodeHandle(const NodeHandle &) = delete;
  NodeHandle & operator=(const NodeHandle &) = delete;
  NodeHandle(NodeHandle &&) = delete;
  NodeHandle & operator=(NodeHandle &&) = delete;

  // --- identity (guarded by the identity mutex, a leaf lock) ---

  /// Copy of the identity read from the node.
  NodeHardwareInfo hardware_info() const;
  /// Copy of hardware_info().board_name; empty while not identified.
  std::string board_name() const;
  /// A node counts as identified exactly when its board name is not empty.
  bool is_identified() const;
  /// Replaces the whole identity.
  void set_hardware_info(NodeHardwareInfo info);
  /// Replaces only the board name (empty: no longer identified).
  void set_board_name(std::string name);
  /// The matched board configuration (owned by the configuration loader),
  /// null until the node is matched.
  const BoardConfig * board_config() const;
  void set_board_config(const BoardConfig * config);
  /// Replaces identity and board configuration in one step, so that no
  /// reader sees the one without the other.
  void set_identity(NodeHardwareInfo info, const BoardConfig * config);

  // --- fixed ---

  const uint8_t node_id;

  // --- guarded by state_mutex ---

  mutable std::mutex state_mutex;
  NodeState state = NodeState::PowerOn;
  uint32_t recovery_hb_count = 0;       ///< consecutive Operational heartbeats while in Error
  bool estop_recovery_pending = false;  ///< recovery broadcast, confirmation awaited
  int64_t estop_recovery_sent_ns = 0;   ///< time of that broadcast or its one resend
  bool estop_recovery_resent = false;
  std::vector<EmcyHistoryEntry> emcy_history;  ///< at most kMaxEmcyHistory rows
  /// Configured while a robot-wide stop was in force and held instead of
  /// started: the robot's recover starts it after its 0x11.
  bool start_held = false;
  /// Last time the stop was repeated to this node because its heartbeat
  /// showed it not held.
  int64_t estop_resent_ns = 0;
  /// The configured node is to be configured again at the next rescan: it
  /// booted again and lost its configuration, its configuration failed, or
  /// a firmware download into it ended. Until then nothing makes it Working.
  bool reboot_pending = false;
  /// Boot-ups heard from the node since its record was made.
  uint64_t boots = 0;
  /// `boots` when the node's current configuration began: a boot-up since
  /// then starts that configuration over.
  uint64_t configuration_boots = 0;
  /// Its latest configuration failed (a step, its heartbeat setting or its
  /// start): it keeps its identity and is configured again at the next
  /// rescan; it counts as absent only once its heartbeat falls silent.
  bool start_failed = false;
  /// The step its latest failed configuration or start failed at, as the
  /// robot's recover names it ("PDO 0x1800 step 7 (enable)", "its heartbeat
  /// setting (0x1017)", "its NMT Start", ...); empty before any failure.
  std::string start_failure;
  /// Handed to the caller of discovery or the rescan as ready: its board is
  /// onboarded. A node whose first configuration failed is handed out once
  /// a later one comes through.
  bool handed_out = false;
  /// Its heartbeat showed it stopped: it is asked to enter pre-operational
  /// before it is configured again, as a stopped node answers no SDO.
  bool stopped = false;
  /// The node is being configured (PDOs, heartbeat, start): its heartbeats
  /// show it pre-operational meanwhile, which is no lost start.
  bool configuring = false;
  /// Time of the last NMT Start sent to the node (0: none yet); a heartbeat
  /// sent before the start reached the node may still be on its way.
  int64_t start_sent_ns = 0;
  /// The node's heartbeat timed out and it has not been heard since: a stop
  /// does not count it held.
  bool heartbeat_lost = false;
  /// A firmware download into the node failed: it stays in Error until a
  /// later download succeeds or its application is found running.
  bool failed_download = false;
  /// Set when the manager takes the record off its list. From then on the
  /// manager neither changes its state nor reports events of it: a newer
  /// record may already stand for the node id.
  bool removed = false;

  // --- atomics, read and written without a lock ---

  std::atomic<int64_t> last_heartbeat_ns;   ///< last heartbeat or boot-up message
  std::atomic<int64_t> error_since_ns{0};   ///< start of the current Error or silence
  std::atomic<int64_t> first_seen_ns;       ///< for the rescan of unidentified nodes

  // --- guarded by heartbeat_owner_mutex ---

  mutable std::mutex heartbeat_owner_mutex;
  bool heartbeat_owned_by_lely = false;  ///< true: the master's consumer supervises the node
  /// The master's consumer, configured (or reset by a boot-up) at this time,
  /// supervises the node only from its next heartbeat on; until then the
  /// local check does, counted from here. 0: a heartbeat has come since.
  int64_t consumer_waits_since_ns = 0;

  static constexpr std::size_t kMaxEmcyHistory = 32;

private:
  mutable std::mutex identity_mutex_;
  NodeHardwareInfo hw_info_;
  const BoardConfig * board_config_ = nullptr;
};

using NodeHandlePtr = std::shared_ptr<NodeHandle>;

/// What moves a node from one state to another.
enum class NodeStateTrigger : int32_t
{
  ConfiguredAndStarted,      ///< configuration finished and NMT Start sent
  BootSucceeded,             ///< identification and configuration, or lifecycle boot, succeeded
  EmergencyRecover,          ///< emergency_recover
  ErrorRecoverSucceeded,     ///< error_recover succeeded
  BootFailed,                ///< identification, configuration or boot failed
  LocalHeartbeatTimeout,     ///< the manager's own supervision expired
  LelyHeartbeatTimeout,      ///< the master's heartbeat consumer expired
  BusLost,                   ///< the CAN bus became unavailable
  SevereEmcy,                ///< EMCY of severity 2
  ErrorRecoverFailed,        ///< error_recover failed
  EmergencyStop,             ///< emergency_stop_all
  ErrorRecoverStarted,       ///< first step of error_recover
  RecoveryConfirmed,         ///< heartbeat 0x05 or confirmation while recovery is pending
  OperationalHeartbeats,     ///< enough consecutive 0x05 heartbeats while in Error
  EmcyErrorReset,            ///< EMCY with code 0
  HeldHeartbeat,             ///< heartbeat 0x06: the node is held in emergency stop
};

/// Facts beside the current state that some triggers depend on.
struct NodeStateContext
{
  bool estop_recovery_pending = false;
};

/// The state a trigger leads to from `from`, or nothing when the trigger
/// does not apply in that state (e.g. a local heartbeat time-out of a node
/// already in Emergency, or a recovery confirmation without a pending
/// recovery).
std::optional<NodeState> node_state_transition(
  NodeState from, NodeStateTrigger trigger, const NodeStateContext & context = {});

}  // namespace velmarin_can_bridge
