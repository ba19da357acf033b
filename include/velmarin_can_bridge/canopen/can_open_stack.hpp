// The system's CANopen master on one CAN interface.
//
// A Lely AsyncMaster does the protocol work (SDO clients, NMT boot-slave,
// heartbeat consumers, EMCY consumer) on one channel; a second channel of the
// same controller reads every frame of the bus for dispatch and capture and
// writes the frames the system sends directly (NMT commands, RPDOs, raw
// frames). One event-loop thread drives both and runs every callback.
//
// Threads and locks:
// - Callbacks run on the event-loop thread, except that on_bus_status and
//   on_bus_error_state also run on a thread that writes a frame (with the write
//   lock held; they must not write frames) and on the thread calling start or
//   stop. No callback may wait for an SDO transfer.
// - Callback members may be installed or cleared while the loop runs; a
//   replaced function may still be finishing a call, so owners wrap their
//   functions with a CallbackGuard and close it before they go away.
// - Lock order, outermost first: a node's SDO mutex; config_threads_mutex,
//   drivers_mutex, heartbeat_mutex; master_mutex; write_mutex.
// - start and stop must not run on the event-loop thread, nor concurrently.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <lely/can/msg.h>
#include <lely/coapp/master.hpp>
#include <lely/ev/loop.hpp>
#include <lely/io2/can/err.h>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>
#include <lely/io2/sys/timer.hpp>

#include "velmarin_can_bridge/canopen/can_frame.hpp"
#include "velmarin_can_bridge/canopen/can_frame_capture.hpp"
#include "velmarin_can_bridge/canopen/ican_open_stack.hpp"
#include "velmarin_can_bridge/canopen/nmt_lifecycle_driver.hpp"
#include "velmarin_can_bridge/canopen/sdo_answer_ledger.hpp"
#include "velmarin_can_bridge/canopen/sdo_cancelling_master.hpp"
#include "velmarin_can_bridge/canopen/stack_callback.hpp"
#include "velmarin_can_bridge/common/types.hpp"

namespace velmarin_can_bridge
{

class CanOpenStack : public ICanOpenStack
{
public:
  using Completion = std::function<void(std::error_code)>;
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;

  /// Consecutive I/O failures after which the bus counts as unusable.
  static constexpr int kFailuresBeforeBusDown = 20;
  /// Longest wait of a frame write.
  static constexpr int kWriteTimeoutMs = 50;
  /// Longest wait of the farewell frame written by stop.
  static constexpr int kStopFrameTimeoutMs = 10;
  /// Identifier of the frame written by stop.
  static constexpr uint32_t kStopFrameId = 0x7FE;
  /// Longest wait of stop for deconfigurations under way.
  static constexpr std::chrono::seconds kDeconfigWait{2};
  /// Transmit queue length the controller is opened with: that of a Linux
  /// CAN driver, so that the interface's is never raised.
  static constexpr std::size_t kTxQueueLength = 10;
  /// Longest wait of stop for the loop to run out of work once the context
  /// is shut down.
  static constexpr std::chrono::seconds kLoopDrainWait{1};

  /// Copies the settings and creates the I/O layer and event loop; no bus
  /// access. @throws std::system_error ("IoGuard", "Context", "Poll", "Loop").
  explicit CanOpenStack(const CanOpenConfig & config);
  /// stop(), then the members in reverse order.
  ~CanOpenStack() override;

  CanOpenStack(const CanOpenStack &) = delete;
  CanOpenStack & operator=(const CanOpenStack &) = delete;

  /// Opens the interface, builds the master from its EDS, resets the network
  /// (NMT Reset Communication to all nodes) and starts the event-loop thread.
  /// May be called again after stop.
  /// @throws std::runtime_error for an invalid master node id or EDS path,
  /// std::system_error for devices that cannot be opened, and the library's
  /// errors while loading the EDS.
  void start(const std::string & interface_name);
  /// Joins the configuration threads, releases the lifecycle drivers, writes
  /// the frame 0x7FE, shuts the I/O context down, releases the master once
  /// the cancelled operations have completed, joins the loop thread and stops
  /// the capture. Idempotent; also run by the destructor.
  void stop();

  // Frame output. All return false at once while the bus flag is false.
  bool write_frame(const CanFrame & frame);
  bool write_raw_frame(const CanFrame & frame) override;
  bool send_nmt(NmtCommand command, uint8_t node) override;
  bool send_nmt_emergency_stop() override;
  bool send_nmt_emergency_recover() override;
  bool send_rpdo(uint8_t node, uint8_t pdo_number, const std::array<uint8_t, 8> & data,
    uint8_t length) override;
  /// 0x10 and 0x11 as raw NMT frames (send_nmt); any other specifier through
  /// the master's NMT service. False without a master or when it throws.
  bool command(uint8_t node, NmtCommand command);
  bool is_bus_ok() const override;
  /// True while the frame capture runs (from start to stop, when enabled).
  bool is_capturing() const;
  /// Calls on_tpdo, when installed.
  void handle_tpdo(uint8_t node, uint8_t pdo_number, const CanFrame & frame);

  // SDO transfers (blocking; never on the event-loop thread). Up to
  // sdo_retry_count attempts, each waiting sdo_timeout_ms + 50 ms at most,
  // serialised per node. An attempt given up on is aborted in the library.
  // Before each attempt the node's SDO channel falls quiet (see
  // sdo_read_own_answer), so that an answer that came too late for one
  // attempt costs that attempt only and does not meet the next request; an
  // attempt the library aborted for an answer that named another object is
  // tried again without counting, at most sdo_retry_count times in a call.
  bool sdo_read(uint8_t node, uint16_t index, uint8_t sub_index,
    std::vector<uint8_t> & out) override;
  bool sdo_write(uint8_t node, uint16_t index, uint8_t sub_index,
    const std::vector<uint8_t> & data) override;
  /// A read whose value is the answer to its own request, never a late
  /// answer to an earlier one (an expedited answer does not say which
  /// request it answers). Before each attempt the node's SDO channel falls
  /// quiet: the attempt waits until every answer still owed has come, at
  /// most sdo_timeout_ms. An attempt then reads a fence, one of four objects
  /// every CANopen device has (0x1000:0, 0x1001:0, 0x1018:0, 0x1018:1) in
  /// turn, and the object; it counts only when both answers, as the bus
  /// shows them, are in time and its own (an answer matches the oldest
  /// request of its object still owed: servers answer in order). A
  /// board that answers later than sdo_timeout_ms therefore yields nothing,
  /// whatever the timing of the calls; a single late answer costs one
  /// attempt. False for an object of the communication area (below 0x2000),
  /// which could match a fence. On false, `failure` (when given) says why:
  /// "no SDO answer within <ms> ms", "SDO answers later than <ms> ms",
  /// "SDO abort 0x<code>" (the board refused) or "SDO read failed".
  bool sdo_read_own_answer(uint8_t node, uint16_t index, uint8_t sub_index,
    std::vector<uint8_t> & out, std::string * failure = nullptr);
  bool do_sdo_read_once(uint8_t node, uint16_t index, uint8_t sub_index,
    std::vector<uint8_t> & out);
  bool do_sdo_write_once(uint8_t node, uint16_t index, uint8_t sub_index,
    const std::vector<uint8_t> & data);
  /// Steady-clock time in nanoseconds.
  using SteadyClock = std::function<int64_t()>;
  /// The clock an attempt's wait is measured on (the steady clock when
  /// empty); the library's own time-outs stay on the system clock. Set while
  /// no SDO transfer runs.
  void set_sdo_wait_clock(SteadyClock clock);

  // Heartbeat consumers of the master (its object 0x1016; time 0 ends the
  // supervision). False for an invalid node (0, above 127), without a master,
  // or when the library refuses; times above 65535 ms are clamped, negative
  // ones refused.
  /// Installs on_heartbeat_timeout (node, true: heartbeats missing; false: back).
  void set_heartbeat_timeout_callback(std::function<void(uint8_t, bool)> callback);
  /// Sets the consumer time, unless the node is suspended (then true, no change).
  bool configure_heartbeat_consumer(uint8_t node, std::chrono::milliseconds time);
  /// Ends the supervision and keeps configurations away until resumed or booted.
  bool suspend_heartbeat_consumer(uint8_t node);
  /// Supervises again with 3/2 of the node's producer time (0x1017, read by
  /// SDO; the configured period when that fails or reads 0).
  bool resume_heartbeat_consumer(uint8_t node);
  /// Ends the supervision without suspending the node.
  bool drop_heartbeat_consumer(uint8_t node);
  /// Sets the consumer time without checks or locks.
  bool config_heartbeat_unlocked(uint8_t node, std::chrono::milliseconds time);
  /// Consumer time for a producer period: floor(3p / 2) ms, at most 65535 ms.
  static std::chrono::milliseconds consumer_time_for_period(uint16_t period_ms);

  // NMT lifecycle boot of the nodes listed in nmt_slave_nodes.
  /// Starts the master's boot-slave process for the node with a lifecycle
  /// driver (0x1F81 = 5 first); its configuration step writes the node's
  /// producer heartbeat time and starts its consumer. The outcome arrives
  /// through on_nmt_boot. False when refused (lifecycle off, node not listed,
  /// a boot, configuration or deconfiguration of the node still under way,
  /// stopping) or when the master would not start it.
  /// Waits for the event loop (the driver is built there): never call it
  /// holding a lock that a callback of the stack takes.
  bool boot_node(uint8_t node);
  /// Abandons the node's boot: its configuration result no longer counts, the
  /// master deconfigures it on the loop, the driver is released and 0x1F81 reset.
  void deconfig_node(uint8_t node);
  /// True from boot_node until the node's configuration thread and
  /// deconfiguration have both ended.
  bool has_nmt_driver(uint8_t node);
  /// The master's view: the node's boot has succeeded and it has not booted up since.
  bool is_node_ready(uint8_t node);
  /// Runs the configuration step on a thread of its own; the result reaches
  /// the library on the event loop (an abandoned boot ends with an error).
  /// After stop has begun: completes with EIO at once.
  void run_nmt_config(uint8_t node, Completion completion, CancelFlag flag);
  /// Refuses further configuration steps and joins every configuration thread.
  void join_config_threads();
  void decrement_config_thread_count(uint8_t node);
  /// Routes the master's heartbeat, boot-up and EMCY indications to the callbacks.
  void register_lely_event_handlers();
  /// Configuration threads kept for joining: running ones, and at most the
  /// finished ones since the last configuration step started.
  std::size_t configuration_threads_kept();

  /// Hands an error indication {controller state, error flags} to the read
  /// loop as if the channel had read it. The stack opens its channel without
  /// error reporting, so on a bus it learns of trouble through failed writes;
  /// this is the way to deliver an indication from a diagnostic source (and
  /// from tests). Returns once the loop has handled it (on the event-loop
  /// thread: at once); does nothing unless the loop runs.
  void inject_error_indication(int state, int error_flags);

  // Callbacks (see the file comment for threads). Empty: the event is dropped.
  StackCallback<void(uint8_t node, uint8_t pdo_number, const CanFrame & frame)> on_tpdo;
  StackCallback<void(uint8_t node, uint16_t code, uint8_t error_register,
    const uint8_t * manufacturer_bytes)> on_emcy;
  StackCallback<void(uint8_t node, uint8_t state)> on_heartbeat;

private:
  StackCallback<void(uint8_t node, bool occurred)> on_heartbeat_timeout;

public:
  StackCallback<void(uint8_t node)> on_bootup;
  StackCallback<void(bool ok)> on_bus_status;
  StackCallback<void(int controller_state, int error_flags)> on_bus_error_state;
  StackCallback<void(const CanFrame & frame)> on_raw_frame;
  StackCallback<void(uint8_t node, lely::canopen::NmtState state, char error_status,
    const std::string & description)> on_nmt_boot;

private:
  /// The library's completion of one configuration step and its cancel flag.
  struct ConfigStep
  {
    Completion completion;
    CancelFlag flag;
  };

  struct ConfigThread
  {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;  ///< set after the thread's last step
  };

  void cancel_sdo_attempt(uint8_t node);
  /// How one attempt ended: an upload's (Value: bytes uploaded) or a
  /// download's (Value: the node confirmed).
  struct AttemptEnd
  {
    enum Kind { Value, Empty, Aborted, TimedOut, Failed } kind = Failed;
    /// Aborted: the SDO abort code (the board's, or the library's own).
    uint32_t abort_code = 0;
  };
  /// One upload attempt (do_sdo_read_once); `out` as there.
  AttemptEnd upload_once(uint8_t node, uint16_t index, uint8_t sub_index,
    std::vector<uint8_t> & out);
  /// One download attempt (do_sdo_write_once).
  AttemptEnd download_once(uint8_t node, uint16_t index, uint8_t sub_index,
    const std::vector<uint8_t> & data);
  /// An attempt whose wait ended before its result: aborted in the
  /// library, its request given up on.
  AttemptEnd given_up(uint8_t node);
  /// An attempt the library ended with an error: `code` is its SDO abort
  /// code, 0 for another error.
  AttemptEnd ended_in_error(uint8_t node, uint32_t code);
  /// The attempts of sdo_read and sdo_write: each after the node's channel
  /// fell quiet, until one ends with a value. The caller holds the node's
  /// SDO mutex.
  bool run_attempts(uint8_t node, const std::function<AttemptEnd()> & attempt);
  /// Waits until the node's SDO channel owes no answer, at most
  /// sdo_timeout_ms on the steady clock (the board's time, as the library's
  /// time-outs are); what it still owes then is given up on. True when it
  /// owes none.
  bool wait_sdo_channel_quiet(uint8_t node);
  /// Whether an attempt's abort came from the library rather than the board:
  /// waits until the node owes no answer or has refused a request since
  /// `before`, at most an attempt's wait.
  bool aborted_by_library(uint8_t node, const SdoAnswerLedger::Counts & before);
  void schedule_async_read();
  void on_read_complete(int result, std::error_code ec);
  void dispatch(const can_msg & msg);
  void set_bus_ok(bool value);
  void on_io_success();
  void on_io_failure();
  void handle_bus_error_frame(int state, int error_flags);
  bool has_master() const;
  bool valid_node(uint8_t node) const;
  bool config_consumer(uint8_t node, std::chrono::milliseconds time);
  bool write_slave_assignment(uint8_t node, uint32_t value);
  bool start_lifecycle_boot(uint8_t node);
  void configuration_thread(uint8_t node, std::shared_ptr<ConfigStep> step,
    std::shared_ptr<std::atomic<bool>> finished);
  void finish_deconfig(uint8_t node);
  bool on_loop_thread() const;
  void run_on_loop(const std::function<void()> & work);
  void loop_thread_main();
  void prepare_event_loop();
  void close_devices();
  void destroy_master();
  void release_master_after_shutdown();
  std::string resolve_master_eds() const;

  CanOpenConfig config;
  std::unique_ptr<CanFrameCapture> capture;
  lely::io::IoGuard io_guard;
  // Replaced by start after stop has shut the context down for good.
  std::optional<lely::io::Context> ctx;
  std::optional<lely::io::Poll> poll;
  std::optional<lely::ev::Loop> loop;
  std::optional<lely::io::CanController> ctrl;
  std::optional<lely::io::CanChannel> chan;
  std::optional<lely::io::CanChannel> master_chan;
  std::optional<lely::io::Timer> timer;
  /// The master; null before start and after stop.
  std::unique_ptr<SdoCancellingMaster> master;
  /// Held shared by caller threads while they use `master`, exclusively while
  /// it is built or taken away. The event-loop thread needs no lock: the
  /// master is destroyed on it (or once it has ended).
  mutable std::shared_mutex master_mutex;

  std::unordered_map<uint8_t, std::unique_ptr<NmtLifecycleDriver>> drivers;
  std::mutex drivers_mutex;
  std::unordered_set<uint8_t> deconfig_markers;
  /// Drivers whose deconfiguration is under way; destroyed on the loop when it
  /// ends, or by stop before the master.
  std::unordered_map<uint8_t, std::unique_ptr<NmtLifecycleDriver>> deconfiguring;
  std::condition_variable deconfig_cv;

  std::thread loop_thread;
  /// Ready once the loop thread of the last start has left the loop.
  std::future<void> loop_finished;
  std::atomic<bool> loop_alive{false};
  std::atomic<std::thread::id> loop_thread_id{};
  bool loop_needs_renewal = false;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  can_msg rx_msg = CAN_MSG_INIT;
  can_err rx_err = CAN_ERR_INIT;
  std::atomic<bool> bus_ok{false};
  std::atomic<int> io_failure_count{0};
  std::atomic<int> last_can_state{0};
  std::mutex write_mutex;

  std::mutex config_threads_mutex;
  std::vector<ConfigThread> config_threads;
  std::unordered_map<uint8_t, uint64_t> config_thread_counts;
  std::atomic<bool> accepting_config{true};

  std::array<std::mutex, 128> sdo_mutexes;
  /// The next fence of sdo_read_own_answer for each node; under its
  /// sdo_mutexes entry.
  std::array<uint8_t, 128> sdo_fence_turns{};
  /// The SDO answers each node still owes, as this stack's channel sees the
  /// bus.
  SdoAnswerLedger sdo_ledger;
  SteadyClock sdo_wait_clock;
  std::mutex heartbeat_mutex;
  std::unordered_set<uint8_t> suspended_consumers;
};

}  // namespace velmarin_can_bridge
