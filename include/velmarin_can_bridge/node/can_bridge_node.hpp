// The ROS 2 node of the CAN bridge ("can_bridge").
//
// It owns the CANopen side of the process: the configuration, the CANopen
// master, the node manager, the request router and one node controller per
// online board. It offers the bridge's services and topics, onboards and
// offboards boards as they come and go, publishes board reports, board status
// and error reports, and supervises the physical and software emergency stop.
// Other parts of the process reach it through the device-data callback
// registry, route_operate and node_state.
//
// Threads: the constructor runs on the constructing thread; the CANopen
// event-loop thread delivers TPDOs, EMCYs and bus errors from initialisation
// on, while construction goes on. Services run on executor threads in one
// reentrant group and never wait there: the boards' operations and status
// commands run on the router's lanes, complex operations on the worker pool,
// each answered from there; the status and RPDO timers share the default
// (exclusive) group. "/emergency_control" has a reentrant group served by an executor and
// two threads of its own, and the heartbeat and rescan timers an exclusive
// group served by a third: no operation or business callback on the
// program's executor, no rescan and no recover can keep a stop waiting (one
// recover runs at a time, so a stop always finds a thread). Bus
// status changes reach the node manager through a thread of the node's own.
// A power-button press runs on a detached thread of the power board's
// controller. No exception leaves a callback of the node.
//
// The software stop's record is written on a thread of its own, never under
// a lock of the node.
//
// Lock order, outermost first: emergency_sequence_mutex; controllers_mutex;
// board_interfaces_mutex, emergency_mutex, device_data_callbacks_mutex (none
// of these three is held while another lock of the node is taken). The
// emergency mutex is never held while a lock of the router, the node manager
// or a controller is taken; emergency_sequence_mutex is never taken while
// holding the router's mutex, a node-manager lock or the controllers lock.
// A TPDO dispatch finds its controller under the controllers lock (shared)
// and runs the controller after releasing it. The three reader/writer locks
// prefer readers and may be taken shared again by a thread that holds them
// shared.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/msg/board_report.hpp>
#include <velmarin_protocol/msg/boards_status.hpp>
#include <velmarin_protocol/msg/error_report.hpp>
#include <velmarin_protocol/srv/board_operate.hpp>
#include <velmarin_protocol/srv/board_status_control.hpp>
#include <velmarin_protocol/srv/complex_operate.hpp>
#include <velmarin_protocol/srv/emergency_control.hpp>

#include "velmarin_can_bridge/canopen/callback_guard.hpp"
#include "velmarin_can_bridge/canopen/can_frame.hpp"
#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"
#include "velmarin_can_bridge/canopen/can_open_stack.hpp"
#include "velmarin_can_bridge/canopen/lely_diagnostic_log.hpp"
#include "velmarin_can_bridge/common/deferred_answer.hpp"
#include "velmarin_can_bridge/common/types.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "velmarin_can_bridge/node/dedicated_group_executor.hpp"
#include "velmarin_can_bridge/node/emergency_sources.hpp"
#include "velmarin_can_bridge/node/reader_writer_lock.hpp"
#include "velmarin_can_bridge/node/serial_task_thread.hpp"
#include "velmarin_can_bridge/node/software_estop_recorder.hpp"
#include "velmarin_can_bridge/node/software_estop_state_file.hpp"
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"
#include "velmarin_can_bridge/node_manager/node_handle.hpp"
#include "velmarin_can_bridge/service/request_router.hpp"

namespace velmarin_can_bridge
{

/// One error to publish on "/error_report".
struct ErrorInfo
{
  std::string source;      ///< board name, "node_<id>", the CAN interface or "can_bus"
  uint8_t node_id = 0;     ///< 0 for the CAN bus
  uint8_t severity = 0;    ///< 0 info .. 3 fatal
  uint32_t code = 0;       ///< EMCY code or the bridge's own code
  uint8_t error_register = 0;
  std::array<uint8_t, 5> manufacturer_bytes{};
  uint32_t count = 1;      ///< occurrences of this EMCY
  std::string text;
};

/// Text of a device-data field value: decimal integer, "%f" double, or the string.
std::string field_value_to_string(const DeviceFieldValue & value);

class CanBridgeNode : public rclcpp::Node
{
public:
  using BoardReport = velmarin_protocol::msg::BoardReport;
  using BoardsStatus = velmarin_protocol::msg::BoardsStatus;
  using ErrorReport = velmarin_protocol::msg::ErrorReport;
  using BoardOperate = velmarin_protocol::srv::BoardOperate;
  using BoardStatusControl = velmarin_protocol::srv::BoardStatusControl;
  using ComplexOperate = velmarin_protocol::srv::ComplexOperate;
  using EmergencyControl = velmarin_protocol::srv::EmergencyControl;

  using DeviceDataCallback = std::function<void (const DeviceData &)>;
  /// Steady-clock time in nanoseconds.
  using SteadyClock = std::function<int64_t()>;
  /// Runs a shell command; returns its status.
  using CommandRunner = std::function<int (const std::string &)>;

  /// An emergency input as a source board's object dictionary shows it.
  using EmergencyInput = EmergencySources::Input;

  /// One board's ROS 2 interfaces; kept for the node's life once created.
  struct BoardInterfaces
  {
    rclcpp::Publisher<BoardReport>::SharedPtr report_publisher;
    rclcpp::Service<BoardOperate>::SharedPtr operate_service;
    rclcpp::Service<BoardStatusControl>::SharedPtr status_control_service;
  };

  /// Constructs and fully initialises the node; throws on any start-up
  /// failure. `clock` (steady_now_ns when empty) is what emergency
  /// supervision reads.
  CanBridgeNode(
    const std::string & node_name, const rclcpp::NodeOptions & options,
    SteadyClock clock = SteadyClock());
  /// Selects the constructor that leaves the start to start().
  struct DeferredStart {};
  /// Constructs the node without touching its parameters or the bus: start()
  /// does the rest, so that device-data callbacks added before it learn what
  /// the start reads. Until the start has wired its router, route_operate
  /// answers that the bridge has not started; until it has made its node
  /// manager, node_state answers PowerOn.
  CanBridgeNode(
    const std::string & node_name, const rclcpp::NodeOptions & options, DeferredStart,
    SteadyClock clock = SteadyClock());
  /// The start of a node built with DeferredStart: configuration, the bus,
  /// discovery, the boards' start, the interfaces and the supervision. Once;
  /// throws on any start-up failure, after stopping what it started.
  void start();
  /// Shuts the worker pool down and stops the router's lanes (every request
  /// taken gets its answer), stops the CANopen stack, waits for a running
  /// power-button press to leave the node and unregisters every board from
  /// the router and the pool; then the members go.
  ~CanBridgeNode() override;

  CanBridgeNode(const CanBridgeNode &) = delete;
  CanBridgeNode & operator=(const CanBridgeNode &) = delete;

  // --- callback registry and gateway accessors (any thread) ---

  /// Stores the callback under the name, replacing one stored there.
  void add_device_data_callback(const std::string & name, DeviceDataCallback callback);
  /// A name that is not registered is no error.
  void remove_device_data_callback(const std::string & name);
  /// Calls every registered callback with the record; exceptions are dropped.
  void notify_device_data_callbacks(const DeviceData & record);
  /// The router's answer, unchanged.
  OperateResult route_operate(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload);
  /// The board's supervised state; PowerOn when no node carries the board.
  NodeState node_state(const std::string & board) const;

  /// Replaces the runner of the power-off command (tests record instead of
  /// powering off). The runner is copied when a press is handled.
  void set_command_runner(CommandRunner runner);

protected:
  // --- initialisation and timers ---
  void initialize();
  void on_heartbeat_timer();
  void on_rescan_timer();
  void on_status_pub_timer();
  void on_rpdo_retransmit_timer();
  /// Runs `body`; an exception is logged as "timer_failed" for `timer`
  /// (heartbeat, rescan, board_status or rpdo_retransmit), and the timer goes on.
  void run_timer_body(const char * timer, const std::function<void()> & body);

  // --- ROS 2 interfaces ---
  void create_global_interfaces();
  void create_board_interfaces(const std::string & board);

  // --- onboarding and offboarding ---
  void onboard_new_node(const NodeHandlePtr & handle);
  void offboard_node(uint8_t node_id, const std::string & board);
  void remove_node_controller(uint8_t node_id);

  // --- services ---
  /// A deferred service's answer (common/deferred_answer.hpp).
  template<typename ServiceT>
  using DeferredAnswer = velmarin_can_bridge::DeferredAnswer<ServiceT>;

  // Each takes its request at once and answers it when its work is done, on
  // a thread of the router's lanes or of the worker pool.
  void on_board_operate(
    const std::string & board, const std::shared_ptr<BoardOperate::Request> & request,
    const DeferredAnswer<BoardOperate> & answer);
  void on_board_status_control(
    const std::string & board, const std::shared_ptr<BoardStatusControl::Request> & request,
    const DeferredAnswer<BoardStatusControl> & answer);
  void on_complex_operate(
    const std::shared_ptr<ComplexOperate::Request> & request,
    const DeferredAnswer<ComplexOperate> & answer);
  void on_emergency_control(
    const std::shared_ptr<EmergencyControl::Request> & request,
    const std::shared_ptr<EmergencyControl::Response> & response);

  // --- reports ---
  void publish_board_report(const DeviceData & record);
  void publish_boards_status();
  void publish_error(const ErrorInfo & error);
  void publish_bus_error(int can_state, int error_flags);
  void on_node_event(
    uint8_t node_id, NodeEvent event, NodeState state, const EmcyEvent & emcy);

  // --- emergency supervision ---
  // Every event of a source board goes to emergency_sources, which decides
  // what follows; the node carries it out (emergency_event).

  /// A record of process data; a source's reading in it may stop or release
  /// the robot.
  void update_emergency_from_device_data(const DeviceData & record);
  /// Runs before a board is started or held: a source board joins and its
  /// emergency input is read by SDO. Configuring thread only (never the
  /// event loop).
  void check_emergency_input_before_start(const NodeHandle & node);
  /// The emergency input of a source board, read by SDO at the object that
  /// the board's configuration maps the parameters' field to; `object` gets
  /// "0xIIII:S" (empty when the configuration names none) and `reason` why it
  /// could not be read.
  EmergencyInput read_emergency_input(
    const NodeHandle & node, std::string & object, std::string & reason,
    DeviceData * record = nullptr) const;
  /// A source board joins (its configuration begins) with `input` read
  /// before its start. Pressed or unreadable stops the robot.
  void emergency_source_joined(
    const std::string & board, EmergencyInput input, const std::string & object,
    const std::string & reason);
  /// A source board is configured and its start (or hold) is next.
  void emergency_source_started(const std::string & board);
  /// A source board was started (`held` false) or held by the robot's stop.
  void emergency_source_settled(const std::string & board, bool held);
  /// A break in a source board's life: the source is lost until its board
  /// is configured and reads released. Any other board is no source: nothing
  /// happens.
  /// A failed start names the step that failed in `failed_step`.
  void emergency_source_lost(const std::string & board, EmergencySources::Loss cause,
    const std::string & failed_step = std::string());
  /// A node with the identity of a board live at another node (`present`),
  /// or such a node gone again: reported on /error_report; a source board's
  /// duplicate stops the robot until one of the two is gone.
  void on_duplicate_identity(
    uint8_t duplicate_id, uint8_t live_id, const std::string & board, bool present);
  /// Rescan timer: a source board lost to a duplicate that is gone is
  /// configured again, and read.
  void rejoin_sources_after_duplicates();
  /// At a source board's start: while a node with its identity is listed,
  /// the board is lost instead (true), so that no reading of it releases.
  bool source_held_by_duplicate(const NodeHandle & node);
  /// The same for a break a node event reports: the source's new epoch
  /// begins at once, under the emergency mutex alone (the event may come on
  /// a thread inside an emergency sequence); the stop and its log follow on
  /// the source-loss thread.
  void emergency_source_broken_from_event(const std::string & board, EmergencySources::Loss cause);
  /// The heartbeat timer's work: a started source silent beyond the time-out
  /// is lost.
  void check_emergency_source_silence();
  /// A source lost by its heartbeat's time-out whose board beats again is
  /// configured again at the next rescan: it may have rebooted unseen. So
  /// is a started source lost by the silence of its process data while its
  /// board beats on.
  void check_returned_emergency_sources();
  /// For a source lost by the silence of its process data: whether its
  /// board has sent a heartbeat since the loss was first looked at in
  /// `epoch` (false at that first look). True for any other loss.
  bool heard_since_silence(EmergencySources::Source source, const NodeHandle & node,
    uint64_t epoch);
  /// Calls `visit` for each source down by `loss` whose board the manager
  /// lists, with the source's epoch as it was read (emergency_mutex free).
  void for_each_source_down_by(EmergencySources::Loss loss,
    const std::function<void(EmergencySources::Source, CanOpenNodeManager &,
    const NodeHandlePtr &, uint64_t epoch)> & visit);
  /// The same for each source whose state `lost` picks.
  void for_each_lost_source(
    const std::function<bool(const EmergencySources::SourceState &)> & lost,
    const std::function<void(EmergencySources::Source, CanOpenNodeManager &,
    const NodeHandlePtr &, uint64_t epoch)> & visit);
  /// The board is the power or the self-clean source.
  bool is_emergency_source(const std::string & board) const;
  void check_emergency_source_health();
  /// A source without a reading in its board's epoch, or pressed and silent
  /// beyond the time-out; emergency_mutex held.
  bool emergency_source_offline_locked() const;
  /// bottom_compat_emergency_source_timeout_ms in nanoseconds, saturated.
  int64_t emergency_source_timeout_ns() const;
  /// `sent`, when given, tells whether the stop reached the bus; `recorded`,
  /// when given, how its record ends (it is written after the call returns).
  uint8_t request_software_emergency_stop(
    bool * sent = nullptr, std::future<SoftwareEstopRecorder::Outcome> * recorded = nullptr);
  /// Why the robot's recover was refused.
  enum class RecoverRefusal
  {
    None,
    Sources,     ///< a source blocks it; `refusal` names each ("board: reason")
    Overtaken,   ///< a stop was asked while it ran
    InProgress,  ///< another recover is running
    /// granted, but the bus refused its NMT 0x11: the node manager writes it
    /// again until it goes out, unless a stop comes first
    NotSent,
  };
  /// `refusal`, when given, gets why a recover refused by its sources was
  /// refused ("board: reason"); `why`, when given, what refused it. Never
  /// waits on the bus for a configuration: a source whose start failed, or
  /// that beats without its process data, is only handed to the node
  /// manager, and the recover is refused until it is back.
  bool request_software_emergency_recover(
    int & count, std::string * refusal = nullptr, RecoverRefusal * why = nullptr);
  void invalidate_all_node_rpdo_shadows();
  /// Replaces what writes the software stop's record (tests slow it down or
  /// make it fail); a failure is still logged.
  void set_software_estop_writer(SoftwareEstopRecorder::Writer write);

private:
  using EmergencySequence = EmergencySources::Sequence;
  using SourceId = EmergencySources::Source;

  bool power_input_pressed(int64_t value) const;
  bool self_clean_input_pressed(int64_t value) const;
  /// The source the board is, if any.
  std::optional<SourceId> source_of(const std::string & board) const;
  const std::string & source_board(SourceId source) const;
  /// Hands an event to emergency_sources under the emergency mutex and
  /// carries out its decision, all under emergency_sequence_mutex, so that
  /// decisions reach the bus in their order. Reads it asks for are queued
  /// for the source-read thread.
  void emergency_event(
    const std::function<EmergencySources::Decision(EmergencySources &, int64_t now_ns)> & event);
  /// What a decision asks, emergency_sequence_mutex held: the lost sources
  /// logged, the sequence run, the reads queued. A release decided under an
  /// older stop number than the current one is dropped.
  void carry_out(const EmergencySources::Decision & decision, uint64_t decided_under);
  /// A decision's stop counts as a stop asked; emergency_mutex held. Returns
  /// the stop number the decision was taken under.
  uint64_t count_stop(const EmergencySources::Decision & decision);
  /// Reads a source's input as `request` asks and hands the answer back,
  /// logged as "estop_source_input_reread".
  void answer_source_read(const EmergencySources::ReadRequest & request);
  /// Asks the node manager to configure the source's board again at its
  /// next rescan (a returned board, or the robot's recover's request).
  void ask_configured_again(SourceId source);
  /// NMT 0x10 to every board through the router; a broadcast that could not
  /// be written, the node manager writes again. Returns the router's count.
  uint8_t broadcast_stop(bool * sent = nullptr);
  /// The blocking sources of a stop that are lost or unreadable ("board:
  /// cause", joined by "; "); empty when only pressed inputs stop it.
  /// emergency_mutex held.
  std::string stop_cause_locked() const;
  /// What releases the robot's stop in force, for the answer of an update
  /// whose board it holds: "until the robot is recovered", or the sources
  /// that hold it and that it releases by itself once they read released.
  std::string stop_release_text() const;
  void declare_emergency_parameters();
  /// Reads the parameters `software_estop_state_file` (empty: not recorded)
  /// and `software_estop_record_wait_ms`, and returns what the record says.
  /// A record that cannot be written leaves its reason in
  /// `software_estop_unwritable`; the bridge still starts.
  SoftwareEstopStateFile::Reading declare_software_estop_state_file();
  /// Applies a software stop recorded by an earlier run, or holds the robot
  /// when the record cannot be written: sets the stop in force and stops the
  /// bus. Returns whether it did. Warns when nothing is recorded.
  bool restore_software_estop(const SoftwareEstopStateFile::Reading & reading);
  /// What an answer adds while the record cannot be written: empty, or that
  /// the decision may not survive a restart, and why.
  std::string software_estop_record_warning() const;
  /// Queues the software stop's state for its record; a failure is logged.
  std::future<SoftwareEstopRecorder::Outcome> record_software_estop(bool active);
  /// `write`, logging each failure.
  SoftwareEstopRecorder::Writer logged_software_estop_writer(SoftwareEstopRecorder::Writer write);
  /// Serves the emergency and supervision groups on their own threads.
  void start_supervision_executor();
  void install_stack_callbacks();
  void register_firmware_update_operation();
  void dispatch_tpdo(uint8_t node_id, uint8_t pdo, const CanFrame & frame);
  void handle_power_button(uint8_t node_id);
  /// Resolves the extra resource key of a complex operation; empty: none.
  std::string complex_operation_key(const ComplexOperate::Request & request) const;
  /// The release's NMT 0x11 (by the node manager), the RPDO shadows, the
  /// worker pool; returns the node manager's release.
  CanOpenNodeManager::Release run_recovery_steps();
  /// The recovery steps of a release decided under stop number
  /// `decided_under`; nothing when a stop was asked since.
  void release_unless_overtaken(uint64_t decided_under);
  /// `decided_under`: the stop number of the decision; a release of an
  /// older number is dropped.
  void run_emergency_sequence(EmergencySequence sequence, uint64_t decided_under);
  /// What the destructor does before the members go; also run when the
  /// constructor fails after the stack was built.
  void shut_down_bridge();
  CanOpenNodeManager * manager() const {return node_manager_ptr.load();}
  int64_t steady_now() const;

protected:
  // Members, in the order in which they are built (and released in reverse).
  /// Routes the Lely library's diagnostics into the event log; released last.
  std::unique_ptr<LelyDiagnosticLog> lely_diagnostics;
  ConfigLoader config_loader;
  std::unique_ptr<CanOpenStack> can_stack;
  std::unique_ptr<CanOpenNodeManager> node_manager;
  std::unique_ptr<RequestRouter> router;
  std::string can_interface;
  std::unordered_map<std::string, BoardInterfaces> board_interfaces;
  mutable ReaderWriterLock board_interfaces_mutex;
  std::vector<std::shared_ptr<CanOpenNodeController>> controllers;
  mutable ReaderWriterLock controllers_mutex;
  std::unordered_map<std::string, DeviceDataCallback> device_data_callbacks;
  mutable ReaderWriterLock device_data_callbacks_mutex;
  rclcpp::CallbackGroup::SharedPtr service_callback_group;
  /// "/emergency_control" alone; reentrant (a stop runs beside a recover),
  /// not added with the node.
  rclcpp::CallbackGroup::SharedPtr emergency_callback_group;
  /// The rescan timer, which configures boards; exclusive, not added with
  /// the node.
  rclcpp::CallbackGroup::SharedPtr supervision_callback_group;
  /// The heartbeat timer, the watch of the boards' heartbeats and the
  /// sources' process data; exclusive, not added with the node: no
  /// configuration's SDO exchange ever holds its thread.
  rclcpp::CallbackGroup::SharedPtr watch_callback_group;
  rclcpp::Service<ComplexOperate>::SharedPtr complex_operate_service;
  rclcpp::Service<EmergencyControl>::SharedPtr emergency_control_service;
  rclcpp::Publisher<ErrorReport>::SharedPtr error_report_publisher;
  rclcpp::Publisher<BoardsStatus>::SharedPtr boards_status_publisher;
  rclcpp::TimerBase::SharedPtr heartbeat_timer;
  rclcpp::TimerBase::SharedPtr rescan_timer;
  rclcpp::TimerBase::SharedPtr status_timer;
  rclcpp::TimerBase::SharedPtr rpdo_retransmit_timer;
  /// Held from the decision of an emergency change until its sequence ends,
  /// so that stops, releases and recoveries reach the bus in decision order.
  std::mutex emergency_sequence_mutex;
  /// Stops asked so far (software stops when asked, physical stops when
  /// decided); changed under emergency_mutex. A release carries the number
  /// it was decided under and is dropped when a stop came since.
  std::atomic<uint64_t> stop_generation{0};
  /// One robot's recover at a time; a second one is refused at once, so that
  /// recovers never hold every thread of the emergency group.
  std::mutex recover_mutex;
  mutable std::mutex emergency_mutex;
  /// The two sources and the robot's stop they decide; emergency_mutex.
  EmergencySources emergency_sources;
  /// Source boards whose input was read but that have no controller yet (a
  /// batch is still being configured): their TPDOs are watched for the input
  /// meanwhile. Leaf lock.
  std::unordered_map<uint8_t, const BoardConfig *> unonboarded_sources;
  mutable std::mutex unonboarded_sources_mutex;
  int64_t emergency_source_timeout_ms = 2000;
  bool offline_lock_reported = false;
  /// A source lost by the silence of its process data beats on only once a
  /// heartbeat newer than the one its board had sent when the loss was first
  /// looked at has come: the epoch of that look and that heartbeat's time.
  /// emergency_mutex.
  struct SilenceMark
  {
    uint64_t epoch = 0;
    int64_t heartbeat_ns = 0;
  };
  std::array<std::optional<SilenceMark>, 2> silence_marks;
  std::string power_board_name = "power_board";
  std::string power_digital_device = "digital_in";
  std::string power_digital_input_field = "di_ch1";
  int64_t power_emergency_bit = 4;
  bool power_emergency_active_low = true;
  std::string self_clean_board_name = "selfclean_board";
  std::string emergency_field = "emergency_stop";
  int64_t self_clean_emergency_bit = 0;
  SoftwareEstopStateFile software_estop_state;
  /// Why the record could not be written at start; empty when it could.
  std::string software_estop_unwritable;
  /// How long a stop's answer waits to tell how its record ended.
  std::chrono::milliseconds software_estop_record_wait{500};
  /// How long the recover's answer waits, with no lock held, for a release
  /// that the bus refused to go out.
  std::chrono::milliseconds release_answer_wait{250};
  /// Writes the record off the stop's path; joined when the node goes.
  std::unique_ptr<SoftwareEstopRecorder> software_estop_recorder;

private:
  SteadyClock clock;
  /// Read by stack and node-manager callbacks that may run while the
  /// constructor is still assigning the members they use.
  std::atomic<CanOpenNodeManager *> node_manager_ptr{nullptr};
  /// The router once it is wired to the node manager: operations of the
  /// business layer may come while the node starts.
  std::atomic<RequestRouter *> router_ptr{nullptr};
  std::atomic<rclcpp::Publisher<ErrorReport> *> error_publisher_ptr{nullptr};
  std::mutex command_runner_mutex;
  CommandRunner command_runner;
  /// Delivers bus-status changes to the node manager, in order.
  std::unique_ptr<SerialTaskThread> bus_status_thread;
  /// Acts on the loss of a source board that a node event reports: events
  /// may be delivered by a thread inside an emergency sequence, which a loss
  /// must not wait for.
  std::unique_ptr<SerialTaskThread> source_loss_thread;
  /// Reads source inputs by SDO that a decision asks for: the event loop,
  /// which delivers the answers, must never wait for one.
  std::unique_ptr<SerialTaskThread> source_read_thread;
  /// shut_down_bridge has run: it runs once, from a failed start or the
  /// destructor.
  std::atomic<bool> bridge_shut_down{false};
  /// Set before the node stops the stack: the bus going down then is the
  /// stop itself, not a lost bus.
  std::atomic<bool> stopping_bus{false};
  /// Power-button presses use the node only while admitted; the destructor
  /// closes it and waits for the one that is inside.
  CallbackGuard power_button_gate;
  /// Runs the emergency group; stopped first on teardown.
  std::unique_ptr<DedicatedGroupExecutor> emergency_executor;
  /// Runs the watch group; stopped next.
  std::unique_ptr<DedicatedGroupExecutor> watch_executor;
  /// Runs the supervision group; stopped next.
  std::unique_ptr<DedicatedGroupExecutor> supervision_executor;
  /// Tells the worker pool that the program is stopping as soon as the
  /// node's ROS context shuts down (a signal included), before the executor
  /// waits for the service calls that wait for operations.
  std::optional<rclcpp::OnShutdownCallbackHandle> stop_pool_on_shutdown;
};

}  // namespace velmarin_can_bridge
