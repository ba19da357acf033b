// The node manager: one record per CANopen node met on the bus, and the
// node's way from first sight to supervised operation.
//
// - Discovery and identification: boot-ups and heartbeats create records;
//   discover_and_init and rescan_uninitialized read each node's identity over
//   SDO, match it to a board configuration, then bring it up (PDOs and
//   heartbeat producer and consumer, then the before-start check, then NMT
//   Start or the hold) or boot it through the master's NMT lifecycle. Every
//   later configuration of a node (after a reboot, a silence, a failed
//   start, the end of a firmware download, on request) is brought up the
//   same way.
// - Supervision: heartbeats, the master's heartbeat-consumer events, the bus
//   status, absence and removal; EMCY history; emergency stop and recovery;
//   the OTA lease that keeps supervision away from a node under firmware
//   download.
// - Robot-wide stop: from emergency_stop_all until the next
//   emergency_recover_all the robot counts as stopped. Meanwhile no node is
//   started (configuration ends with the node's own NMT 0x10 instead of NMT
//   Start, and the node stays Emergency until the robot's recover starts it),
//   a node whose heartbeat is not 0x06 gets the stop again, and a node that
//   beats 0x06 is Emergency whatever it was before.
//
// Records are shared: lookups hand out std::shared_ptr<NodeHandle>, so a
// record a caller holds stays valid after remove_node, which takes it off the
// list; the manager then neither changes its state nor reports events of it.
//
// Node events: every change is queued at the moment it happens (under the
// node's state mutex, so the events of one node keep their order) and
// delivered to the event callback after the manager has released all its
// locks; the callback may call back into the manager. One thread delivers at
// a time; a thread that finds another delivering leaves its events to it.
//
// Threads: the five master callbacks run on the master's event-loop thread;
// the other operations on their callers' threads. Operations that make SDO
// transfers (discovery, rescan, init_single_node, configure_*, error_recover)
// must not run on the event-loop thread.
//
// Lock order, outermost first: recovery_mutex (only to mark a node busy),
// nodes_mutex, ota_mutex, a node's heartbeat_owner_mutex, stop_gate_mutex, a
// node's state_mutex; ignored_log_mutex only after nodes_mutex and alone; the
// event-queue mutex, duplicates_mutex and a node's identity mutex are leaves.
// The master's own locks come after all of these.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <rclcpp/logger.hpp>

#include "velmarin_can_bridge/canopen/callback_guard.hpp"
#include "velmarin_can_bridge/common/bilingual_logger.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "velmarin_can_bridge/common/log_rate_limiter.hpp"
#include "velmarin_can_bridge/node_manager/node_handle.hpp"
#include "velmarin_can_bridge/node_manager/node_master.hpp"
#include "velmarin_can_bridge/node_manager/stop_frame_resender.hpp"

namespace velmarin_can_bridge
{

class CanOpenStack;

/// Settings of the node manager that tests shorten; production keeps the
/// defaults.
struct NodeManagerOptions
{
  /// Time source of every record time (steady-clock nanoseconds, never 0);
  /// steady_now_ns when empty.
  std::function<int64_t()> clock;
  /// How long a broadcast emergency recovery waits for confirmation before it
  /// is resent once.
  std::chrono::milliseconds estop_recovery_timeout{2000};
  /// EMCY log lines of one node per second, at most; the lines past it are
  /// counted and said in one line when the second has ended. The EMCY
  /// history and the node events count every EMCY all the same.
  std::size_t emcy_log_lines_per_second = 10;
  /// Called with the node id on the configuring thread after NMT Start went
  /// to a node, each time before the node's state after the start is
  /// decided, with no manager lock held. A seam for tests that put a stop
  /// there; empty in production.
  std::function<void(uint8_t)> before_start_settled;
  /// Runs for every node once its configuration is complete (PDOs and
  /// heartbeat set), just before it is started or held, while it is still
  /// pre-operational: the bridge reads the emergency inputs there. A batch
  /// of discovery or the rescan runs it for each of its configured nodes
  /// before it starts the first one. A lifecycle node runs it before its
  /// boot begins. It runs on the thread that configures (never the event
  /// loop), with no lock of the manager held, and may call into the
  /// manager; configuration_current tells whether what it read still
  /// belongs to the configuration (a boot-up meanwhile starts it over).
  std::function<void(NodeHandle & node)> before_start;
  /// Runs when a node that before_start has seen is configured and its
  /// start (or hold) is next, with no boot-up since its configuration
  /// began. Same thread and locks as before_start; a stop it causes holds
  /// the node instead of starting it.
  /// For a node booted through the NMT lifecycle it runs once the boot has
  /// succeeded, on the event loop.
  std::function<void(NodeHandle & node)> ready_to_start;
  /// Runs after a node that ready_to_start has seen was started (NMT Start
  /// sent; `held` false) or held by the robot's stop (`held` true); same
  /// thread and locks as ready_to_start.
  std::function<void(NodeHandle & node, bool held)> started;
  /// Runs when a node that before_start has seen could not be started or
  /// held (a configuration step, its start or its boot failed), before it
  /// loses its board name; same thread and locks as before_start.
  std::function<void(NodeHandle & node)> start_failed;
  /// A node for which it returns true is not started with a PDO step
  /// missing: its start fails instead. Others are started all the same.
  std::function<bool(const NodeHandle & node)> complete_configuration_required;
  /// Runs when a node is reserved for a firmware download, before the
  /// download begins, on the thread that reserves it, with no lock of the
  /// manager held.
  std::function<void(NodeHandle & node)> ota_session_started;
  /// Runs when identification finds a node carrying the identity of a board
  /// whose node is live (`present` true: the node is held back, not
  /// onboarded), and when such a node is removed while the board's node is
  /// still live (`present` false). On the thread that identifies or removes
  /// the node, with no lock of the manager held; may call into the manager.
  std::function<void(uint8_t duplicate_id, uint8_t live_id, const std::string & board,
    bool present)> duplicate_identity;
};

class CanOpenNodeManager
{
public:
  using EventCallback =
    std::function<void(uint8_t node_id, NodeEvent event, NodeState state, const EmcyEvent & emcy)>;

  using Options = NodeManagerOptions;

  /// How often a stop broadcast or a release that could not be written is
  /// tried again, after the first retry at once.
  static constexpr std::chrono::milliseconds kStopResendInterval{10};

  /// How a node's configuration ended: failed, node started, or node held
  /// by a robot-wide stop (configured, its start left to the robot's
  /// recover).
  enum class StartOutcome { Failed, Started, Held };

  /// A node reserved for a firmware download; move-only. The reservation
  /// ends when the lease is reset, assigned over or destroyed. The manager
  /// must outlive every lease it granted.
  class OtaSessionLease
  {
  public:
    OtaSessionLease() = default;
    OtaSessionLease(CanOpenNodeManager * manager_in, uint8_t node_id_in)
    : manager(manager_in), node_id(node_id_in) {}
    OtaSessionLease(const OtaSessionLease &) = delete;
    OtaSessionLease & operator=(const OtaSessionLease &) = delete;
    OtaSessionLease(OtaSessionLease && other) noexcept;
    OtaSessionLease & operator=(OtaSessionLease && other);
    /// Releases the reservation; a failing release is logged, never thrown.
    ~OtaSessionLease();

    /// Releases the reservation now, if any, and leaves the lease empty.
    void reset();

    CanOpenNodeManager * manager = nullptr;  ///< null in an empty lease
    uint8_t node_id = 0;                      ///< 0 in an empty lease
  };

  /// Installs the five master callbacks on `stack`. Sends nothing.
  CanOpenNodeManager(CanOpenStack & stack, const ConfigLoader & config,
    EventCallback event_callback, rclcpp::Logger logger, bool bilingual,
    Options options = Options());
  /// The same on any master (tests use stand-ins).
  CanOpenNodeManager(INodeMaster & master, const ConfigLoader & config,
    EventCallback event_callback, rclcpp::Logger logger, bool bilingual,
    Options options = Options());
  /// Uninstalls the master callbacks, waits until none of them runs on
  /// another thread, and delivers no queued event any more.
  ~CanOpenNodeManager();

  CanOpenNodeManager(const CanOpenNodeManager &) = delete;
  CanOpenNodeManager & operator=(const CanOpenNodeManager &) = delete;

  // --- records and predicates ---

  /// The record of the node, or null.
  NodeHandlePtr get_node(uint8_t node_id) const;
  /// Id of the first record whose board name equals `board_name` exactly.
  std::optional<uint8_t> find_node_id_by_board(const std::string & board_name) const;
  /// Snapshot of the list, in the order the nodes were added.
  std::vector<NodeHandlePtr> get_all_nodes() const;
  bool is_ignored_node(uint8_t node_id) const;
  bool is_lifecycle_node(uint8_t node_id) const;
  bool heartbeat_owned_by_lely(const NodeHandle & node) const;
  /// Who supervises the node's heartbeat from now on; the master's consumer
  /// only from the node's next heartbeat on.
  void set_heartbeat_owner(NodeHandle & node, bool owned_by_lely);
  /// Gives `to`, the listed record of the node, the heartbeat supervision
  /// set up on `from`.
  void copy_heartbeat_owner(const NodeHandle & from, NodeHandle & to) const;
  bool run_prerun_sync(NodeHandle & node);
  /// Ids of every listed node that is not ignored, in list order.
  std::vector<uint8_t> collect_online_nodes();
  void log_ignored_node_once(uint8_t node_id);

  // --- discovery and identification ---

  /// Waits the discovery window, then initialises every online node (lifecycle
  /// nodes last); returns the records that became ready or started booting.
  std::vector<NodeHandlePtr> discover_and_init();
  /// Initialises the unidentified nodes known for at least one second, and
  /// configures again the configured nodes marked for it (a reboot, a
  /// failed start, the end of a firmware download, reconfigure_at_next_rescan;
  /// held while the robot is stopped). Returns the records that became
  /// ready or started booting; a node configured again is among them only
  /// when none of its earlier configurations had come through.
  std::vector<NodeHandlePtr> rescan_uninitialized();
  NodeHandlePtr init_single_node(uint8_t node_id);
  /// Whether `node_id` is held back for carrying the identity of a board
  /// whose node is live.
  bool is_duplicate(uint8_t node_id) const;
  /// Whether a listed node is held back for carrying the identity of the
  /// board at `node_id`.
  bool has_duplicate(uint8_t node_id) const;
  /// A node held back as a duplicate: the board it claims and the live node
  /// that is that board.
  struct Duplicate
  {
    uint8_t live_id = 0;
    std::string board;
  };
  /// What `node_id` claims when it is held back as a duplicate; none
  /// otherwise.
  std::optional<Duplicate> duplicate_of(uint8_t node_id) const;
  /// Reads the node's identity; `out` is replaced only on success.
  bool scan_hardware_info(uint8_t node_id, NodeHardwareInfo & out);
  bool scan_standard_identity(uint8_t node_id, NodeHardwareInfo & info);

  // --- configuration and boot ---

  /// PDOs, heartbeat, the before-start check, NMT Start; the node is Ready on
  /// success. A boot-up meanwhile starts the configuration over. While the robot is stopped the node is held instead (its own
  /// NMT 0x10, state Emergency), which also counts as success. False without
  /// traffic when the node has no board configuration.
  bool configure_node(NodeHandle & node);
  bool configure_pdo(NodeHandle & node, const PdoConfig & pdo);
  bool configure_heartbeat(NodeHandle & node);
  /// True while the node's configuration in progress has heard no boot-up
  /// of the node since it began: what before_start read belongs to it.
  bool configuration_current(const NodeHandle & node) const;

  // --- supervision ---

  void set_node_state(NodeHandle & node, NodeState new_state);
  void check_heartbeats();
  std::vector<uint8_t> collect_absent_nodes();
  void on_bus_status_changed(bool ok);
  /// Marks a configured node to be configured again at the next rescan, as
  /// after a reboot: a node not heard for a while may have rebooted unseen
  /// and been held by a stop before its heartbeat showed it pre-operational;
  /// a node whose start failed, or whose firmware download failed, is tried
  /// again (the robot's recover asks for it). The node goes to Error until
  /// then. False when it is not listed, not identified, under a firmware
  /// download, or being configured now.
  bool reconfigure_at_next_rescan(uint8_t node_id);
  /// The same for the board's node once a node that had its identity is
  /// gone: configured again, the board is read afresh.
  bool reconfigure_after_duplicate(uint8_t node_id);
  /// The same for a node that beats but sends no process data: its PDOs
  /// are configured again.
  bool reconfigure_without_process_data(uint8_t node_id);
  /// Takes the node off the list and marks its record removed; returns its
  /// board name (empty without a record).
  std::string remove_node(uint8_t node_id);

  // --- EMCY, emergency stop and recovery ---

  /// Stops the robot: NMT 0x10 to all, every node Emergency but those in
  /// Error that are silent or rebooted, which become Emergency when their
  /// heartbeat shows them held. True when the command went out; the stop is
  /// in force either way: a broadcast that could not be written is written
  /// again at once and every kStopResendInterval until it goes out (never
  /// once the robot's recover has ended the stop), and nodes that do not show
  /// it in their heartbeats get it again.
  bool emergency_stop_all();
  /// What became of a release (NMT 0x11 to all).
  enum class ReleaseState
  {
    Sent,     ///< written to the bus
    Owed,     ///< refused by the bus; written again until it goes out
    Dropped,  ///< refused, then a stop came before it could go out: never sent
  };
  /// A release asked by emergency_recover_all, numbered in order.
  struct Release
  {
    uint64_t number = 0;
    ReleaseState state = ReleaseState::Sent;
  };
  /// The robot's recover: ends the robot-wide stop, sends NMT 0x11 to all and
  /// then NMT Start to the nodes that were held instead of started. A 0x11
  /// that the bus refuses is written again at once and every
  /// kStopResendInterval until it goes out, the Starts after it; a stop
  /// before that drops it. The 0x11 and every stop frame are written under
  /// one gate, so no stop frame decided before the release follows it.
  Release emergency_recover_all();
  /// Waits at most `limit` while the release `number` is owed; Sent once it
  /// (or a later one) went out, Dropped when a stop came first.
  ReleaseState wait_for_release(uint64_t number, std::chrono::milliseconds limit);
  /// True from emergency_stop_all until the next emergency_recover_all.
  bool robot_stop_in_force() const;
  bool confirm_emergency_recovery(uint8_t node_id);
  void check_emergency_recovery_timeouts();
  /// False, sending nothing, also while a robot-wide stop is in force; false
  /// too when the bus refused the node's NMT 0x11.
  bool emergency_recover(uint8_t node_id);
  /// False also when the node is removed while its configuration is written,
  /// and when a robot-wide stop held the node instead of starting it (the
  /// node is then Emergency, still identified). One recovery per node at a
  /// time: a second call for the same node waits for the first.
  bool error_recover(uint8_t node_id);

  // --- OTA lease ---

  std::optional<OtaSessionLease> acquire_ota_session(uint8_t node_id);
  void release_ota_session(uint8_t node_id);
  bool is_ota_session_active(uint8_t node_id) const;
  /// The outcome of a firmware download into the node. A failure puts the
  /// node in Error and logs `text`; the node then stays in Error (operational
  /// heartbeats do not bring it back) until a later download succeeds or its
  /// application is found running. A success lifts that mark. Whichever way
  /// it ended, the end of the lease marks the node to be configured again.
  void record_ota_outcome(uint8_t node_id, bool success, const std::string & text);
  /// The end of a firmware download (its lease released): configures the
  /// node again now (configure, read, start or hold), unless a failed
  /// download left it without its application running; then the rescan
  /// tries again. Held by a robot-wide stop counts as configured.
  StartOutcome configure_after_download(uint8_t node_id);

  // --- master callbacks (event-loop thread) ---

  void on_bootup(uint8_t node_id);
  void on_heartbeat(uint8_t node_id, uint8_t hb_state);
  void on_heartbeat_timeout(uint8_t node_id, bool occurred);
  void on_emcy(uint8_t node_id, uint16_t code, uint8_t reg, const uint8_t * bytes);
  void on_nmt_boot(uint8_t node_id, lely::canopen::NmtState state, char error_status,
    const std::string & description);

private:
  struct QueuedEvent
  {
    uint8_t node_id;
    NodeEvent event;
    NodeState state;
    EmcyEvent emcy;
  };

  /// Delivers the queued events when it goes out of scope; declared first in
  /// an operation, so that every lock of the operation is released by then.
  class DeliverOnExit
  {
  public:
    explicit DeliverOnExit(CanOpenNodeManager & manager) : manager_(manager) {}
    ~DeliverOnExit() {manager_.deliver_events();}
    DeliverOnExit(const DeliverOnExit &) = delete;
    DeliverOnExit & operator=(const DeliverOnExit &) = delete;

  private:
    CanOpenNodeManager & manager_;
  };

  CanOpenNodeManager(std::unique_ptr<INodeMaster> owned, INodeMaster * master,
    const ConfigLoader & config, EventCallback event_callback, rclcpp::Logger logger,
    bool bilingual, Options options);

  int64_t now() const;
  bool is_own_or_broadcast_id(uint8_t node_id) const;
  NodeHandlePtr find_locked(uint8_t node_id) const;
  /// First steps of a boot-up or heartbeat: drops the broadcast and own ids,
  /// reports ignored nodes, leaves leased nodes alone and lists an unknown
  /// node as new (seen at `now_ns`). Returns the record already listed, or
  /// null when nothing more is to be done.
  NodeHandlePtr record_for_message(uint8_t node_id, int64_t now_ns);
  /// Appends `node` unless a record with its id appeared meanwhile; returns
  /// the listed record.
  NodeHandlePtr append_or_existing(const NodeHandlePtr & node);

  /// Queues an event; the caller holds the node's state_mutex where the
  /// event reports a change of that node.
  void queue_event(uint8_t node_id, NodeEvent event, NodeState state,
    const EmcyEvent & emcy = EmcyEvent{});
  void deliver_events();
  /// set_node_state without delivery (callers deliver on their way out).
  void change_state(NodeHandle & node, NodeState new_state);
  /// The state change of set_node_state on a locked record.
  void change_state_locked(NodeHandle & node, NodeState new_state, int64_t now_ns);
  static void clear_recovery_fields(NodeHandle & node);
  /// False while a failed download marks the node and its program mode does
  /// not show the application running; lifts the mark when it does.
  bool application_running_after_download(NodeHandle & node, bool report = true);

  /// A node matched to its board configuration, not yet started.
  struct IdentifiedNode
  {
    NodeHandlePtr node;  ///< null: skipped, deferred or failed
    bool in_list = false;
    bool lifecycle = false;
  };

  NodeHandlePtr init_single_node_undelivered(uint8_t node_id);
  /// The one way a node is brought up: configures every node of the batch
  /// (PDOs, heartbeat), then runs the before-start check of each, then
  /// starts or holds each, so that no node starts before every check of the
  /// batch has run and each check follows its node's complete
  /// configuration. A node that boots up meanwhile is configured over again.
  /// The outcomes are in the order of the batch.
  std::vector<StartOutcome> bring_up(const std::vector<NodeHandle *> & batch);
  /// PDOs and heartbeat; false (its start failed) when a step it needs fails.
  bool configure_board(NodeHandle & node, const BoardConfig & board);
  /// configure_pdo; on false, `failed_step` names the step that failed
  /// ("PDO 0x1800 step 7 (enable)").
  bool configure_pdo(NodeHandle & node, const PdoConfig & pdo, std::string & failed_step);
  /// A boot-up since the node's configuration began.
  bool rebooted_during_configuration(const NodeHandle & node) const;
  /// Identification and matching; starts nothing.
  IdentifiedNode identify_node(uint8_t node_id);
  /// Starts the lifecycle boot of an identified lifecycle node.
  NodeHandlePtr boot_identified(IdentifiedNode identified);
  /// Lists, settles and returns an identified node after bring_up.
  NodeHandlePtr finish_identified(IdentifiedNode identified, StartOutcome outcome);
  /// Identifies every node of `ids` (after `announce` of each id), then
  /// brings the ordinary ones up as one batch and boots the lifecycle ones.
  std::vector<NodeHandlePtr> init_nodes(
    const std::vector<uint8_t> & ids, const std::function<void(uint8_t)> & announce);
  void run_before_start(NodeHandle & node);
  void run_ready_to_start(NodeHandle & node);
  void run_started(NodeHandle & node, bool held);
  /// Records `step` as the step the node's start failed at, then tells.
  void run_start_failed(NodeHandle & node, const std::string & step);
  StartOutcome configure_node_undelivered(NodeHandle & node);
  /// NMT Start, or while the robot is stopped the node's own NMT 0x10 with
  /// the node set Emergency and marked start_held.
  StartOutcome start_or_hold(NodeHandle & node);
  /// The state of a node after its NMT Start: `started`, decided under the
  /// stop's gate, so that a stop that came after the start frame wins
  /// (Emergency), an Emergency waits for the recovery's confirmation, and a
  /// node that booted again meanwhile stays as it is.
  void settle_after_start(NodeHandle & node, NodeState started);
  /// Configures again a configured node marked for it; returns it when this
  /// is the first of its configurations to come through.
  NodeHandlePtr reconfigure_rebooted(uint8_t node_id);
  /// Configures a listed node again through bring_up and settles its state;
  /// a failure leaves it in Error, marked to be configured again.
  StartOutcome configure_listed_again(NodeHandle & node);
  /// Repeats the stop to a node whose heartbeat `hb_state` shows it not held,
  /// at most once per heartbeat period. The caller holds the node's
  /// state_mutex; returns whether to send.
  bool restop_due_locked(NodeHandle & node, uint8_t hb_state, int64_t now_ns);
  /// Sends the repeated stop under the stop's gate, unless the robot's
  /// recover has ended the stop since it was decided, and logs it.
  void send_restop(uint8_t node_id, uint8_t hb_state);
  /// The stop broadcast or the release owed, written under the stop's gate:
  /// the stop while the robot's stop is in force, the release while no stop
  /// has come since; true when nothing is owed any more. The resender's
  /// thread only.
  bool resend_owed_frame();
  /// Writes NMT 0x11 to all; on refusal the release is owed.
  /// stop_gate_mutex held.
  bool write_release_locked();
  /// After a release went out: every node in Emergency awaits its
  /// confirmation from `now_ns`, and those held since they joined get NMT
  /// Start. Returns how many await it. nodes_mutex and stop_gate_mutex held.
  std::size_t await_confirmations_locked(int64_t now_ns);
  /// A started node whose heartbeat `hb_state` shows it pre-operational or
  /// stopped has lost its start: it goes to Error and is configured again
  /// like a rebooted node. The caller holds the node's state_mutex; returns
  /// whether the start was lost.
  bool start_lost_locked(NodeHandle & node, uint8_t hb_state, int64_t now_ns);
  /// The state rules of a heartbeat; the caller holds the node's state_mutex.
  void on_heartbeat_locked(NodeHandle & node, uint8_t hb_state, int64_t now_ns);
  /// The node to be configured again at the next rescan (Error until then);
  /// null, changing nothing, where reconfigure_at_next_rescan is false.
  /// `after_failure`: its last configuration or download had failed.
  NodeHandlePtr mark_to_reconfigure(uint8_t node_id, bool * after_failure = nullptr);
  /// The node is in Error, held by nothing, until the next rescan configures
  /// it again; state_mutex held.
  void mark_reboot_pending_locked(NodeHandle & node, int64_t now_ns);
  /// A node with the identity of a board whose node is live at another id:
  /// not onboarded while that node is listed (two nodes cannot both be the
  /// board, and a board that moved leaves its old node to be removed first).
  /// Reports a newly found duplicate; true when `node_id` is one.
  bool held_as_duplicate(uint8_t node_id, const BoardConfig & board);
  /// Whether the rescan leaves `node_id` alone: a duplicate whose board's
  /// node is still listed with that board. Forgets it otherwise.
  bool still_held_duplicate(uint8_t node_id);
  /// Adds to `absent` each duplicate not heard for the absence time-out,
  /// whatever its state: a duplicate is gone when it is silent, not when it
  /// is in Error (it may beat pre-operational all along), and a stop makes
  /// it Emergency, which no silence ends. The caller holds nodes_mutex.
  void append_silent_duplicates_locked(std::vector<uint8_t> & absent, int64_t now_ns);
  /// After `node_id` left the list: forgets it as a duplicate (reporting
  /// that it is gone) and as the live node of duplicates (which the next
  /// rescan identifies afresh).
  void forget_removed_duplicate(uint8_t node_id);
  bool read_string_entry(uint8_t node_id, const OdEntry & entry, std::string & out);
  /// Says how many EMCY log lines of a node the limiter left out.
  void log_emcy_lines_left_out(uint32_t key, uint64_t left_out);
  const BoardConfig * match_board_config(uint8_t node_id, const NodeHardwareInfo & info);

  std::unique_ptr<INodeMaster> owned_master;
  INodeMaster & stack;
  const ConfigLoader & config;
  EventCallback event_callback;
  logging::EventLogger event_logger;
  Options options;

  std::vector<NodeHandlePtr> nodes;
  mutable std::mutex nodes_mutex;
  std::mutex ignored_log_mutex;
  mutable std::mutex ota_mutex;
  std::unordered_map<uint8_t, bool> ota_sessions;
  std::unordered_set<uint8_t> logged_ignored_nodes;
  /// Bounds each node's EMCY log lines: its new conditions under the node
  /// id, its repeated ones (debug lines) under the id plus kRepeatedEmcyKey.
  LogRateLimiter emcy_log_limiter;
  static constexpr uint32_t kRepeatedEmcyKey = 0x100;

  /// Guards robot_stop; held while a node is started or held, and while the
  /// stop is set or ended, so that no start slips between them.
  std::mutex stop_gate_mutex;
  /// Written under stop_gate_mutex; read without it by heartbeats.
  std::atomic<bool> robot_stop{false};
  /// Time of the last stop broadcast; written under stop_gate_mutex.
  std::atomic<int64_t> stop_broadcast_ns{0};
  /// The last stop broadcast could not be written and the robot's stop has
  /// not ended since; stop_gate_mutex.
  bool stop_broadcast_owed = false;
  /// Time of the last recover broadcast (or its resend).
  std::atomic<int64_t> recover_broadcast_ns{0};
  /// The last release could not be written and no stop has come since;
  /// stop_gate_mutex.
  bool release_owed = false;
  /// Releases asked, and the highest number written and dropped;
  /// stop_gate_mutex, waited on through release_cv.
  uint64_t releases_asked = 0;
  uint64_t releases_written = 0;
  uint64_t releases_dropped = 0;
  std::condition_variable release_cv;

  /// Guards duplicates; a leaf lock.
  mutable std::mutex duplicates_mutex;
  std::unordered_map<uint8_t, Duplicate> duplicates;

  /// Ids with an error_recover under way.
  std::mutex recovery_mutex;
  std::condition_variable recovery_cv;
  std::unordered_set<uint8_t> recovering;

  std::mutex events_mutex;
  std::deque<QueuedEvent> pending_events;
  std::atomic<bool> delivering{false};
  std::atomic<bool> destroying{false};

  /// Writes the owed stop broadcast or release; stopped first by the
  /// destructor.
  std::unique_ptr<StopFrameResender> stop_resender;

  /// Declared last: closed first by the destructor.
  CallbackGuard callback_guard;
};

}  // namespace velmarin_can_bridge
