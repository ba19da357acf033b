// The shared state of a master node: its services, the I/O on its channel
// and timer, and the notifications its events produce. Shared with the
// tasks queued on the executor, so that a task that runs after the master
// has gone finds it closed instead of freed memory.
#ifndef LELY_SRC_COAPP_NODE_CORE_HPP_
#define LELY_SRC_COAPP_NODE_CORE_HPP_

#include <lely/co/boot_slave.hpp>
#include <lely/co/deadline_queue.hpp>
#include <lely/co/emcy_consumer.hpp>
#include <lely/co/heartbeat_consumer.hpp>
#include <lely/co/sdo_client.hpp>
#include <lely/coapp/master.hpp>
#include <lely/util/diag.h>

#include <array>
#include <bitset>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lely {
namespace canopen {
namespace detail {

class NodeCore : public co::BootSlave::Host,
                 public ::std::enable_shared_from_this<NodeCore> {
 public:
  using Time = ::std::chrono::nanoseconds;
  using Task = ::std::function<void()>;
  using Bytes = ::std::vector<uint8_t>;
  using Done = ::std::function<void(::std::error_code, Bytes)>;

  /// The node's own NMT state.
  enum class Own { INIT, PREOP, START, STOP };

  struct Hooks {
    ::std::function<void(NmtCommand)> on_command;
    ::std::function<void(uint8_t, bool)> on_heartbeat;
    ::std::function<void(uint8_t, NmtState)> on_state;
    ::std::function<void(uint8_t, const Node::time_point&)> on_sync;
    ::std::function<void(uint16_t, uint8_t)> on_sync_error;
    ::std::function<void(const ::std::chrono::system_clock::time_point&)>
        on_time;
    ::std::function<void(uint8_t, uint16_t, uint8_t, uint8_t[5])> on_emcy;
    ::std::function<void(uint8_t, bool)> on_node_guarding;
    ::std::function<void(uint8_t, NmtState, char, const ::std::string&)>
        on_boot;
  };

  struct DriverEntry {
    DriverBase* driver;
    uint64_t serial;
  };

  /// Guards everything below. Taken by the node's BasicLockable interface.
  ::std::mutex mtx;
  /// Held while a notification runs in the master or a driver; taken by
  /// detach() and Erase(), so neither disappears during a notification.
  ::std::recursive_mutex dispatch_mtx;

  // -- Life cycle (called by the facades) ----------------------------------

  /// Binds the core to its master and starts reading the channel.
  void attach(BasicMaster* master, ev_exec_t* exec, io::TimerBase& timer,
              io::CanChannelBase& chan);
  /// Unbinds the master: pending requests fail, I/O stops, queued
  /// notifications are dropped. Idempotent.
  void detach() noexcept;

  /// Runs f() with the lock held, then re-arms the timer, releases the lock
  /// and queues the notifications f() produced.
  template <class F>
  auto locked(F&& f) -> decltype(f()) {
    ::std::unique_lock<::std::mutex> lock(mtx);
    struct Flush {
      NodeCore* core;
      ::std::unique_lock<::std::mutex>* lock;
      ~Flush() { core->flush(*lock); }
    } flush{this, &lock};
    return f();
  }

  // -- Called with the lock held --------------------------------------------

  BasicMaster* master() const noexcept { return master_; }
  ev_exec_t* exec() const noexcept { return exec_; }
  io::TimerBase* timer() const noexcept { return timer_; }
  Own own_state() const noexcept { return own_; }
  uint8_t own_id() const noexcept { return own_id_; }
  Hooks& hooks() noexcept { return hooks_; }

  /// Reset() of the node: its notifications are taken by take_immediate().
  /// Until end_reset(), frames read are held back.
  void reset_now();
  /// Called without the lock once Reset()'s notifications have run: passes
  /// on a frame held back meanwhile.
  void end_reset();
  /// The node's reset: of the whole node (<b>application</b>) or of its
  /// communication.
  void reset(bool application = true);
  ::std::error_code config_heartbeat(uint8_t id, ::std::chrono::milliseconds ms);
  ::std::error_code check_write(uint16_t idx, uint8_t subidx, const uint8_t* p,
                                ::std::size_t n) const;
  void after_write(uint16_t idx, uint8_t subidx);

  void command(NmtCommand cs, uint8_t id);
  bool boot(uint8_t id);
  bool is_ready(uint8_t id) const noexcept;
  void set_ready(uint8_t id, bool ready) noexcept;
  bool is_config(uint8_t id) const noexcept;
  /// The result of a configuration step; <b>serial</b> 0 applies to the
  /// current one.
  void config_result(uint8_t id, uint64_t serial, ::std::error_code ec);
  uint64_t config_serial(uint8_t id) const noexcept;
  void cancel_sdo(uint8_t id, ::std::error_code ec);

  ::std::error_code submit_upload(ev_exec_t* exec, uint8_t id, uint16_t idx,
                                  uint8_t subidx, bool block,
                                  ::std::chrono::milliseconds timeout,
                                  Done done);
  ::std::error_code submit_download(ev_exec_t* exec, uint8_t id, uint16_t idx,
                                    uint8_t subidx, Bytes bytes, bool block,
                                    ::std::chrono::milliseconds timeout,
                                    Done done);

  ::std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  void set_timeout(::std::chrono::milliseconds t) noexcept { timeout_ = t; }

  void insert_driver(DriverBase& driver);
  void erase_driver(DriverBase& driver);
  /// The driver of a node, or null.
  DriverBase* driver(uint8_t id) const noexcept;
  /// The serial of a node's registration (0 without a driver).
  uint64_t driver_serial(uint8_t id) const noexcept;
  /// The nodes with a driver.
  ::std::vector<uint8_t> driver_ids() const;

  /// Queues a task on the master's executor (run after the lock is released).
  void defer(Task task);
  /// The notifications that must run before Reset() returns.
  ::std::vector<Task> take_immediate();
  /// Set while Reset() runs its reports on its caller's thread: they run
  /// without the dispatch lock.
  static thread_local bool reporting_reset;
  /// Queues f(master) as a notification of the master: it runs with the
  /// dispatch lock held, and not at all once the master has gone.
  void notify(::std::function<void(BasicMaster&)> f);

  // -- co::BootSlave::Host --------------------------------------------------
  /// The network time: the timer's clock as it read at the last frame, timer
  /// expiry, Reset() or SDO request of the application. Other calls (Boot(),
  /// a configuration step's result, Command()) count their time-outs from
  /// it, however long ago that was.
  Time now() const override;
  uint32_t local_value(uint16_t idx, uint8_t subidx) const override;
  uint8_t remote_state(uint8_t id) const override;
  ::std::vector<uint8_t> local_bytes(uint16_t idx, uint8_t subidx) const override;
  void boot_upload(uint8_t id, uint16_t idx, uint8_t subidx,
                   co::BootSlave::UploadDone done) override;
  void boot_download(uint8_t id, uint16_t idx, uint8_t subidx,
                     ::std::vector<uint8_t> value,
                     co::BootSlave::UploadDone done) override;
  void boot_block_download(uint8_t id, uint16_t idx, uint8_t subidx,
                           ::std::vector<uint8_t> value,
                           co::BootSlave::UploadDone done) override;
  void boot_configure(uint8_t id) override;
  ::std::chrono::milliseconds consumer_time(uint8_t id) const override;
  void boot_start(uint8_t id) override;
  void boot_reset_comm(uint8_t id) override;
  void boot_finished(uint8_t id, uint8_t state, char es) override;

 private:
  enum Kind : uint32_t { SDO = 1, HEARTBEAT = 2, BOOT = 3, PRODUCER = 4 };

  static uint32_t key(Kind kind, uint8_t id) noexcept {
    return static_cast<uint32_t>(kind) << 8 | id;
  }
  static bool valid_remote(uint8_t id) noexcept { return id >= 1 && id <= 127; }

  void flush(::std::unique_lock<::std::mutex>& lock) noexcept;
  /// Brings the network time up to the timer's clock.
  void set_time();
  static void run_tasks(::std::vector<Task>& tasks) noexcept;
  void update_timer();
  void submit_read();
  void on_read(int result, ::std::error_code ec);
  /// Processes a frame read from the channel, then reads the next one.
  void process_frame(const can_msg& msg);
  void on_timer(::std::error_code ec);
  /// Handles every deadline that the network time has reached.
  void run_due();
  void handle_frame(const can_msg& msg);
  void handle_heartbeat(uint8_t id, uint8_t state);
  void handle_bootup(uint8_t id);
  /// Emits a diagnostic message once the lock is released.
  void diagnose(diag_severity severity, ::std::string text);
  void handle_due(uint32_t k);
  /// The NMT master's start-up: resets the slaves' communication, starts
  /// the master unless 0x1F80 says otherwise and boots the slaves that are
  /// booted at once.
  void startup();
  void apply_command(NmtCommand cs, uint8_t id);
  /// Enters the node's own NMT state.
  void enter(Own state);
  void start_boot(uint8_t id);
  void send(const can_msg& msg);
  void send_nmt(NmtCommand cs, uint8_t id);
  void reset_slaves();
  void boot_listed_slaves();
  void notify_command(NmtCommand cs);
  co::SdoClient& sdo(uint8_t id);
  co::BootSlave& boot_slave(uint8_t id);
  bool sdo_available(uint8_t id) const noexcept;
  void sync_deadlines(uint8_t id);
  void rebuild_heartbeat_consumers();
  void rebuild_emcy_consumers();
  Done wrap(ev_exec_t* exec, Done done);
  co::ObjectDictionary& od() const noexcept;

  BasicMaster* master_{nullptr};
  bool closed_{false};
  ev_exec_t* exec_{nullptr};
  io::TimerBase* timer_{nullptr};
  io::CanChannelBase* chan_{nullptr};
  uint8_t own_id_{0};
  Own own_{Own::INIT};

  can_msg rx_msg_ = CAN_MSG_INIT;
  bool reading_{false};
  // Resets so far, and their number when the pending read began.
  uint64_t resets_{0};
  uint64_t read_resets_{0};
  // Set from a Reset() until its notifications have run; a frame read
  // meanwhile waits here.
  bool resetting_{false};
  ::std::optional<can_msg> held_frame_;
  bool wait_pending_{false};
  bool timer_shut_down_{false};
  ::std::optional<Time> programmed_;
  Time net_time_{};

  co::DeadlineQueue deadlines_;
  ::std::array<::std::unique_ptr<co::SdoClient>, 128> sdo_{};
  ::std::array<::std::unique_ptr<co::BootSlave>, 128> boot_{};
  ::std::array<uint64_t, 128> config_serial_{};
  co::HeartbeatConsumer heartbeat_;
  co::EmcyConsumer emcy_;
  ::std::array<uint8_t, 128> remote_state_{};
  ::std::bitset<128> ready_;
  ::std::chrono::milliseconds producer_time_{0};
  ::std::chrono::milliseconds timeout_{100};

  Hooks hooks_;
  ::std::map<uint8_t, DriverEntry> drivers_;
  uint64_t next_serial_{1};

  ::std::vector<Task> deferred_;
  bool immediate_mode_{false};
  // The next flush runs the notifications on the calling (loop) thread.
  bool notify_here_{false};
  ::std::vector<Task> immediate_;
};

}  // namespace detail
}  // namespace canopen
}  // namespace lely

#endif  // LELY_SRC_COAPP_NODE_CORE_HPP_
