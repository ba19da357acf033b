#include "node_core.hpp"

#include <lely/coapp/driver.hpp>
#include <lely/util/diag.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace lely {
namespace canopen {
namespace detail {

namespace {

constexpr uint16_t OBJ_CONSUMER_HEARTBEAT = 0x1016;
constexpr uint16_t OBJ_PRODUCER_HEARTBEAT = 0x1017;
constexpr uint16_t OBJ_EMCY_CONSUMER = 0x1028;
constexpr uint16_t OBJ_NMT_STARTUP = 0x1F80;
constexpr uint16_t OBJ_SLAVE_ASSIGNMENT = 0x1F81;

constexpr uint32_t STARTUP_MASTER = 0x01;
constexpr uint32_t STARTUP_NO_OPERATIONAL = 0x04;

constexpr uint32_t ASSIGNMENT_SLAVE = 0x01;
constexpr uint32_t ASSIGNMENT_MANDATORY = 0x08;
constexpr uint32_t ASSIGNMENT_KEEP_ALIVE = 0x10;
constexpr uint32_t ASSIGNMENT_KEEP_ALIVE_SLAVE = ASSIGNMENT_SLAVE | ASSIGNMENT_KEEP_ALIVE;

constexpr uint8_t UNKNOWN_STATE = 0xFF;

// An SDO time-out too long to count in nanoseconds is no time-out.
NodeCore::Time sdo_timeout(::std::chrono::milliseconds ms) noexcept {
  constexpr auto longest =
      ::std::chrono::duration_cast<::std::chrono::milliseconds>(NodeCore::Time::max());
  return ms >= longest ? NodeCore::Time::max() : NodeCore::Time(ms);
}

uint8_t heartbeat_code(NodeCore::Own own) noexcept {
  switch (own) {
    case NodeCore::Own::START: return 0x05;
    case NodeCore::Own::STOP: return 0x04;
    default: return 0x7F;
  }
}

}  // namespace

// -- Life cycle ----------------------------------------------------------------

void NodeCore::attach(BasicMaster* master, ev_exec_t* exec,
                      io::TimerBase& timer, io::CanChannelBase& chan) {
  ::std::lock_guard<::std::mutex> lock(mtx);
  master_ = master;
  exec_ = exec ? exec : static_cast<ev_exec_t*>(chan.get_executor());
  timer_ = &timer;
  chan_ = &chan;
  own_id_ = master->id();
  remote_state_.fill(UNKNOWN_STATE);
  set_time();
  submit_read();
}

void NodeCore::detach() noexcept {
  ::std::lock_guard<::std::recursive_mutex> dispatch(dispatch_mtx);
  ::std::unique_lock<::std::mutex> lock(mtx);
  if (closed_) return;
  closed_ = true;
  // The network's read of the channel and its wait on the timer end only
  // when the I/O context is shut down and the loop has run their
  // completions; a master destroyed before that leaves them behind.
  if (reading_ || wait_pending_)
    diag(DIAG_WARNING, 0, "io_can_net_fini() invoked with pending operations");
  for (auto& b : boot_)
    if (b) b->cancel();
  for (uint8_t id = 1; id <= 127; ++id)
    if (sdo_[id]) sdo_[id]->cancel(SdoErrc::NO_SDO);
  deadlines_.clear();
  drivers_.clear();
  hooks_ = Hooks{};
  // The channel and the timer serve this master alone.
  if (chan_) chan_->cancel_all();
  if (timer_) {
    ::std::error_code ec;
    timer_->settime(io::TimerBase::duration::zero(), {}, ec);
    timer_->cancel_all();
  }
  own_ = Own::INIT;
  master_ = nullptr;
  flush(lock);
}

void NodeCore::flush(::std::unique_lock<::std::mutex>& lock) noexcept {
  try {
    if (!closed_) update_timer();
  } catch (...) {
    // A timer that cannot be armed leaves the deadlines to the next event.
  }
  ::std::vector<Task> tasks;
  tasks.swap(deferred_);
  ev_exec_t* exec = exec_;
  const bool here = ::std::exchange(notify_here_, false);
  lock.unlock();
  if (tasks.empty()) return;
  if (here) {
    run_tasks(tasks);
    return;
  }
  if (!exec) return;
  try {
    ev::Executor(exec).post([tasks = ::std::move(tasks)]() mutable { run_tasks(tasks); });
  } catch (...) {
    // Out of memory: the notifications are lost.
  }
}

void NodeCore::run_tasks(::std::vector<Task>& tasks) noexcept {
  for (auto& task : tasks) {
    try {
      task();
    } catch (...) {
      // Notifications must not throw; one that does is dropped.
    }
  }
}

void NodeCore::defer(Task task) {
  (immediate_mode_ ? immediate_ : deferred_).push_back(::std::move(task));
}

::std::vector<NodeCore::Task> NodeCore::take_immediate() {
  ::std::vector<Task> tasks;
  tasks.swap(immediate_);
  return tasks;
}

thread_local bool NodeCore::reporting_reset = false;

void NodeCore::notify(::std::function<void(BasicMaster&)> f) {
  defer([self = shared_from_this(), f = ::std::move(f)] {
    // Reset()'s own reports run on its caller, which owns the master; the
    // caller may hold locks of its own that a driver's notification takes.
    ::std::unique_lock<::std::recursive_mutex> dispatch(self->dispatch_mtx, ::std::defer_lock);
    if (!reporting_reset) dispatch.lock();
    BasicMaster* master;
    {
      ::std::lock_guard<::std::mutex> lock(self->mtx);
      master = self->master_;
    }
    if (master) f(*master);
  });
}

co::ObjectDictionary& NodeCore::od() const noexcept {
  return static_cast<Node*>(master_)->dictionary();
}

NodeCore::Time NodeCore::now() const { return net_time_; }

void NodeCore::set_time() {
  ::std::error_code ec;
  const auto t = timer_->get_clock().gettime(ec);
  if (!ec) net_time_ = t.time_since_epoch();
}

// -- I/O ---------------------------------------------------------------------

void NodeCore::send(const can_msg& msg) {
  ::std::error_code ec;
  chan_->write(msg, 10, ec);
  // A lost frame shows as a time-out of whatever waits for its answer.
}

void NodeCore::submit_read() {
  if (reading_ || closed_) return;
  reading_ = true;
  read_resets_ = resets_;
  chan_->submit_read(&rx_msg_, nullptr, nullptr, exec_,
                     [self = shared_from_this()](int result,
                                                 ::std::error_code ec) {
                       self->on_read(result, ec);
                     });
}

void NodeCore::on_read(int result, ::std::error_code ec) {
  if (!ec && result == 1) {
    const can_msg msg = rx_msg_;
    // A frame that came while a Reset() ran, or before it, reaches the
    // master after the reset's reports to the drivers, as in the library
    // (which reads it in a task of its own, and reports under its lock).
    bool reset_since_read;
    {
      ::std::lock_guard<::std::mutex> lock(mtx);
      if (resetting_) {
        held_frame_ = msg;  // end_reset() passes it on
        return;
      }
      reset_since_read = read_resets_ != resets_;
    }
    if (reset_since_read) {
      try {
        ev::Executor(exec_).post(
            [self = shared_from_this(), msg] { self->process_frame(msg); });
        return;
      } catch (...) {
        // Out of memory: the frame is processed at once.
      }
    }
    process_frame(msg);
    return;
  }
  locked([&] {
    notify_here_ = true;
    reading_ = false;
    if (closed_) return;
    if (ec && (ec == ::std::errc::operation_canceled ||
               ec == ::std::errc::bad_file_descriptor))
      return;  // the channel is closed for good
    submit_read();
  });
}

void NodeCore::process_frame(const can_msg& msg) {
  locked([&] {
    // The frame's notifications run as it is processed, on the loop.
    notify_here_ = true;
    reading_ = false;
    if (closed_) return;
    // The frame sets the network time, which first fires every timer it
    // has reached: an answer read after its request's time-out finds the
    // request aborted, however early it came in.
    set_time();
    run_due();
    handle_frame(msg);
    submit_read();
  });
}

void NodeCore::update_timer() {
  if (timer_shut_down_) return;
  // The timer follows the earliest deadline, on the clock's own time scale.
  // With no deadline left it stays armed as it was: its expiry finds nothing
  // due and only brings the network time up to date, as in the library.
  const auto next = deadlines_.next();
  if (!next) return;
  // The wait comes first: a timer armed at a time its clock has reached
  // expires at once, and an expiry that finds no wait is lost.
  if (!wait_pending_) {
    wait_pending_ = true;
    timer_->submit_wait(exec_, [self = shared_from_this()](int,
                                                           ::std::error_code ec) {
      self->on_timer(ec);
    });
  }
  if (!programmed_ || *next != *programmed_) {
    timer_->settime(io::Clock::time_point(::std::max(*next, Time(1))));
    programmed_ = next;
  }
}

void NodeCore::on_timer(::std::error_code ec) {
  locked([&] {
    notify_here_ = true;
    wait_pending_ = false;
    programmed_.reset();
    // A wait cancelled by the shutdown of the I/O context: the timer takes
    // no further waits, and the loop may end.
    if (ec == ::std::errc::operation_canceled) timer_shut_down_ = true;
    if (closed_ || timer_shut_down_) return;
    set_time();
    run_due();
  });
}

void NodeCore::run_due() {
  for (uint32_t k : deadlines_.take_due(now())) handle_due(k);
}

void NodeCore::handle_due(uint32_t k) {
  const auto kind = static_cast<Kind>(k >> 8);
  const auto id = static_cast<uint8_t>(k & 0xFF);
  switch (kind) {
    case SDO:
      if (sdo_[id]) sdo_[id]->on_timeout(now());
      break;
    case HEARTBEAT:
      if (heartbeat_.on_timeout(id, now())) {
        diagnose(DIAG_INFO,
                 "NMT: heartbeat time out occurred for node " + ::std::to_string(id));
        notify([id](BasicMaster& m) { m.OnHeartbeat(id, true); });
        if (auto hook = hooks_.on_heartbeat) defer([hook, id] { hook(id, true); });
        // An error control event of a listed slave: reset it.
        if (local_value(OBJ_SLAVE_ASSIGNMENT, id) & 0x01)
          send_nmt(NmtCommand::RESET_NODE, id);
      }
      break;
    case BOOT:
      if (boot_[id]) boot_[id]->on_timeout();
      break;
    case PRODUCER:
      if (own_ != Own::INIT && producer_time_.count() > 0) {
        can_msg msg = CAN_MSG_INIT;
        msg.id = 0x700u + own_id_;
        msg.len = 1;
        msg.data[0] = heartbeat_code(own_);
        send(msg);
        deadlines_.set(key(PRODUCER, 0), now() + producer_time_);
      }
      return;
  }
  sync_deadlines(id);
}

void NodeCore::sync_deadlines(uint8_t id) {
  if (!valid_remote(id)) return;
  deadlines_.set(key(SDO, id), sdo_[id] ? sdo_[id]->deadline() : ::std::nullopt);
  deadlines_.set(key(HEARTBEAT, id), heartbeat_.deadline(id));
  deadlines_.set(key(BOOT, id),
                 boot_[id] ? boot_[id]->deadline() : ::std::nullopt);
}

// -- Frames --------------------------------------------------------------------

void NodeCore::handle_frame(const can_msg& msg) {
  if (own_ == Own::INIT || (msg.flags & CAN_FLAG_RTR)) return;
  if (!(msg.flags & CAN_FLAG_IDE)) {
    const uint32_t id = msg.id;
    if (id > 0x580 && id < 0x600) {
      const auto node = static_cast<uint8_t>(id - 0x580);
      if (sdo_[node]) {
        sdo_[node]->on_frame(msg, now());
        sync_deadlines(node);
      }
      return;
    }
    if (id > 0x700 && id < 0x780) {
      const auto node = static_cast<uint8_t>(id - 0x700);
      if (node == own_id_ || msg.len < 1) return;
      const uint8_t state = msg.data[0] & 0x7F;
      if (state == 0)
        handle_bootup(node);
      else
        handle_heartbeat(node, state);
      sync_deadlines(node);
      return;
    }
  }
  const uint8_t node = emcy_.node_of(msg);
  if (node != 0 && node != own_id_) {
    const co::EmcyMessage emcy = co::decode_emcy(msg);
    notify([node, emcy](BasicMaster& m) {
      uint8_t msef[5];
      ::std::memcpy(msef, emcy.msef, 5);
      m.OnEmcy(node, emcy.eec, emcy.er, msef);
    });
    if (auto hook = hooks_.on_emcy)
      defer([hook, node, emcy] {
        uint8_t msef[5];
        ::std::memcpy(msef, emcy.msef, 5);
        hook(node, emcy.eec, emcy.er, msef);
      });
  }
}

void NodeCore::handle_bootup(uint8_t id) {
  remote_state_[id] = 0;
  co::BootSlave& slave = boot_slave(id);
  // A running boot goes on: its configuration step keeps its transfers, and
  // outside that step the node's SDO channel is the boot's own.
  if (!slave.active()) {
    ready_[id] = false;
    if (sdo_[id]) sdo_[id]->cancel(SdoErrc::NO_SDO);
    start_boot(id);
  }
  notify([id](BasicMaster& m) { m.OnState(id, NmtState::BOOTUP); });
  if (auto hook = hooks_.on_state)
    defer([hook, id] { hook(id, NmtState::BOOTUP); });
}

void NodeCore::handle_heartbeat(uint8_t id, uint8_t state) {
  remote_state_[id] = state;
  // Only a heartbeat consumer reports states (there is no node guarding).
  const bool changed = heartbeat_.on_state(id, state);
  // During its boot the node's heartbeats belong to the boot process: no
  // supervision and no state reports.
  if (boot_[id] && boot_[id]->active()) {
    boot_[id]->on_heartbeat(state);
    return;
  }
  if (heartbeat_.on_heartbeat(id, now())) {
    diagnose(DIAG_INFO, "NMT: heartbeat time out resolved for node " + ::std::to_string(id));
    notify([id](BasicMaster& m) { m.OnHeartbeat(id, false); });
    if (auto hook = hooks_.on_heartbeat) defer([hook, id] { hook(id, false); });
  }
  if (changed) {
    diagnose(DIAG_INFO, "NMT: heartbeat state change occurred for node " + ::std::to_string(id));
    const auto st = static_cast<NmtState>(state);
    notify([id, st](BasicMaster& m) { m.OnState(id, st); });
    if (auto hook = hooks_.on_state) defer([hook, id, st] { hook(id, st); });
  }
}

void NodeCore::diagnose(diag_severity severity, ::std::string text) {
  defer([severity, text = ::std::move(text)] { diag(severity, 0, "%s", text.c_str()); });
}

void NodeCore::send_nmt(NmtCommand cs, uint8_t id) {
  can_msg msg = CAN_MSG_INIT;
  msg.id = 0x000;
  msg.len = 2;
  msg.data[0] = static_cast<uint8_t>(cs);
  msg.data[1] = id;
  send(msg);
}

void NodeCore::notify_command(NmtCommand cs) {
  notify([cs](BasicMaster& m) { m.OnCommand(cs); });
  if (auto hook = hooks_.on_command) defer([hook, cs] { hook(cs); });
}

// -- NMT -----------------------------------------------------------------------

void NodeCore::reset_now() {
  resetting_ = true;
  // A reset counts its time-outs from the present, not from the last frame.
  set_time();
  // The NMT service reports the commands of a reset as they happen, so the
  // master's notifications run before Reset() returns.
  immediate_mode_ = true;
  reset();
  immediate_mode_ = false;
}

void NodeCore::end_reset() {
  ::std::optional<can_msg> held;
  {
    ::std::lock_guard<::std::mutex> lock(mtx);
    resetting_ = false;
    held.swap(held_frame_);
  }
  if (!held) return;
  try {
    ev::Executor(exec_).post(
        [self = shared_from_this(), msg = *held] { self->process_frame(msg); });
  } catch (...) {
    process_frame(*held);  // out of memory: at once
  }
}

void NodeCore::reset(bool application) {
  if (closed_) return;
  ++resets_;
  if (application) diagnose(DIAG_INFO, "NMT: entering reset application state");
  for (auto& b : boot_)
    if (b) b->cancel();
  for (uint8_t id = 1; id <= 127; ++id)
    if (sdo_[id]) sdo_[id]->cancel(SdoErrc::NO_SDO);
  deadlines_.clear();
  ready_.reset();
  remote_state_.fill(UNKNOWN_STATE);
  notify_command(NmtCommand::RESET_NODE);

  od().restore_defaults(0x0000, 0xFFFF);
  heartbeat_.reset();
  rebuild_heartbeat_consumers();
  rebuild_emcy_consumers();
  diagnose(DIAG_INFO, "NMT: entering reset communication state");
  notify_command(NmtCommand::RESET_COMM);
  diagnose(DIAG_INFO, (local_value(OBJ_NMT_STARTUP, 0) & STARTUP_MASTER)
                          ? "NMT: running as master"
                          : "NMT: running as slave");

  // Boot-up of the master itself, then pre-operational.
  can_msg bootup = CAN_MSG_INIT;
  bootup.id = 0x700u + own_id_;
  bootup.len = 1;
  send(bootup);
  enter(Own::PREOP);
  notify_command(NmtCommand::ENTER_PREOP);
  startup();

  producer_time_ = ::std::chrono::milliseconds(
      local_value(OBJ_PRODUCER_HEARTBEAT, 0) & 0xFFFF);
  if (producer_time_.count() > 0)
    deadlines_.set(key(PRODUCER, 0), now() + producer_time_);
}

void NodeCore::enter(Own state) {
  own_ = state;
  switch (state) {
    case Own::PREOP: diagnose(DIAG_INFO, "NMT: entering pre-operational state"); break;
    case Own::START: diagnose(DIAG_INFO, "NMT: entering operational state"); break;
    case Own::STOP: diagnose(DIAG_INFO, "NMT: entering stopped state"); break;
    case Own::INIT: break;
  }
}

void NodeCore::reset_slaves() {
  // Keep-alive slaves keep running: with one of them listed, the others are
  // reset one by one instead of by a broadcast.
  bool keep_alive = false;
  for (uint8_t id = 1; id <= 127 && !keep_alive; ++id)
    keep_alive = (local_value(OBJ_SLAVE_ASSIGNMENT, id) & ASSIGNMENT_KEEP_ALIVE_SLAVE) ==
                 ASSIGNMENT_KEEP_ALIVE_SLAVE;
  if (!keep_alive) {
    send_nmt(NmtCommand::RESET_COMM, 0);
    return;
  }
  for (uint8_t id = 1; id <= 127; ++id) {
    if (id == own_id_) continue;
    if ((local_value(OBJ_SLAVE_ASSIGNMENT, id) & ASSIGNMENT_KEEP_ALIVE_SLAVE) !=
        ASSIGNMENT_KEEP_ALIVE_SLAVE)
      send_nmt(NmtCommand::RESET_COMM, id);
  }
}

void NodeCore::boot_listed_slaves() {
  // Mandatory and keep-alive slaves are booted at once; the reports of boots
  // that end without a frame reach the application before Reset() returns.
  const bool was_immediate = ::std::exchange(immediate_mode_, true);
  for (uint8_t id = 1; id <= 127; ++id) {
    if (id == own_id_) continue;
    const uint32_t assignment = local_value(OBJ_SLAVE_ASSIGNMENT, id);
    if (!(assignment & ASSIGNMENT_SLAVE) ||
        !(assignment & (ASSIGNMENT_MANDATORY | ASSIGNMENT_KEEP_ALIVE)))
      continue;
    start_boot(id);
  }
  immediate_mode_ = was_immediate;
}

void NodeCore::startup() {
  const uint32_t startup = local_value(OBJ_NMT_STARTUP, 0);
  if (startup & STARTUP_MASTER) reset_slaves();
  if (!(startup & STARTUP_NO_OPERATIONAL)) {
    enter(Own::START);
    notify_command(NmtCommand::START);
  }
  if (startup & STARTUP_MASTER) boot_listed_slaves();
}

void NodeCore::start_boot(uint8_t id) {
  heartbeat_.suspend(id, true);
  boot_slave(id).start();
  sync_deadlines(id);
}

void NodeCore::command(NmtCommand cs, uint8_t id) {
  if (closed_) return;
  apply_command(cs, id);
  // Without a caller that runs them at once, reports queue as usual.
  for (auto& task : take_immediate()) deferred_.push_back(::std::move(task));
}

void NodeCore::apply_command(NmtCommand cs, uint8_t id) {
  if (id != own_id_) {
    send_nmt(cs, id);
    return;
  }
  // A command to the master's own node-ID changes its own state instead.
  switch (cs) {
    case NmtCommand::RESET_NODE:
    case NmtCommand::RESET_COMM:
      reset(cs == NmtCommand::RESET_NODE);
      break;
    case NmtCommand::ENTER_PREOP:
      enter(Own::PREOP);
      notify_command(cs);
      startup();
      break;
    case NmtCommand::START:
      enter(Own::START);
      notify_command(cs);
      break;
    case NmtCommand::STOP:
      enter(Own::STOP);
      notify_command(cs);
      break;
    default:
      break;
  }
}

bool NodeCore::boot(uint8_t id) {
  if (closed_ || own_ == Own::INIT || !valid_remote(id) || id == own_id_)
    return false;
  if (boot_slave(id).active()) return false;
  start_boot(id);
  return true;
}

bool NodeCore::is_ready(uint8_t id) const noexcept {
  return valid_remote(id) && ready_[id];
}

void NodeCore::set_ready(uint8_t id, bool ready) noexcept {
  if (valid_remote(id)) ready_[id] = ready;
}

bool NodeCore::is_config(uint8_t id) const noexcept {
  return valid_remote(id) && boot_[id] && boot_[id]->configuring();
}

uint64_t NodeCore::config_serial(uint8_t id) const noexcept {
  return valid_remote(id) ? config_serial_[id] : 0;
}

void NodeCore::config_result(uint8_t id, uint64_t serial, ::std::error_code ec) {
  if (closed_ || !is_config(id)) return;
  if (serial != 0 && serial != config_serial_[id]) return;
  boot_[id]->config_result(ec);
  sync_deadlines(id);
}

// -- Boot slave host ---------------------------------------------------------

uint32_t NodeCore::local_value(uint16_t idx, uint8_t subidx) const {
  if (closed_) return 0;
  return static_cast<uint32_t>(od().get_unsigned(idx, subidx, 0));
}

uint8_t NodeCore::remote_state(uint8_t id) const {
  return valid_remote(id) ? remote_state_[id] : UNKNOWN_STATE;
}

::std::vector<uint8_t> NodeCore::local_bytes(uint16_t idx, uint8_t subidx) const {
  if (closed_) return {};
  const co::SubObject* sub = od().find(idx, subidx);
  return sub ? sub->value : ::std::vector<uint8_t>();
}

void NodeCore::boot_upload(uint8_t id, uint16_t idx, uint8_t subidx,
                           co::BootSlave::UploadDone done) {
  sdo(id).upload(idx, subidx, sdo_timeout(timeout_), ::std::move(done), now());
}

void NodeCore::boot_download(uint8_t id, uint16_t idx, uint8_t subidx,
                             ::std::vector<uint8_t> value,
                             co::BootSlave::UploadDone done) {
  sdo(id).download(idx, subidx, ::std::move(value), sdo_timeout(timeout_),
                   ::std::move(done), now());
}

void NodeCore::boot_block_download(uint8_t id, uint16_t idx, uint8_t subidx,
                                   ::std::vector<uint8_t> value,
                                   co::BootSlave::UploadDone done) {
  sdo(id).download(idx, subidx, ::std::move(value), timeout_, ::std::move(done),
                   now(), true);
}

void NodeCore::boot_configure(uint8_t id) {
  ++config_serial_[id];
  notify([id](BasicMaster& m) { m.OnConfig(id); });
}

::std::chrono::milliseconds NodeCore::consumer_time(uint8_t id) const {
  return heartbeat_.time(id);
}

void NodeCore::boot_start(uint8_t id) { send_nmt(NmtCommand::START, id); }

void NodeCore::boot_reset_comm(uint8_t id) {
  send_nmt(NmtCommand::RESET_COMM, id);
}

void NodeCore::boot_finished(uint8_t id, uint8_t state, char es) {
  ready_[id] = es == 0 || es == 'L';
  // Supervised again from 0x1016, from the next heartbeat on.
  heartbeat_.suspend(id, false);
  const auto st = static_cast<NmtState>(state);
  const ::std::string what = co::boot_error_text(es);
  notify([id, st, es, what](BasicMaster& m) { m.OnBoot(id, st, es, what); });
  if (auto hook = hooks_.on_boot)
    defer([hook, id, st, es, what] { hook(id, st, es, what); });
}

co::BootSlave& NodeCore::boot_slave(uint8_t id) {
  if (!boot_[id]) boot_[id] = ::std::make_unique<co::BootSlave>(id, *this);
  return *boot_[id];
}

// -- SDO -----------------------------------------------------------------------

co::SdoClient& NodeCore::sdo(uint8_t id) {
  if (!sdo_[id])
    sdo_[id] = ::std::make_unique<co::SdoClient>(
        id, [this](const can_msg& msg) { send(msg); });
  return *sdo_[id];
}

bool NodeCore::sdo_available(uint8_t id) const noexcept {
  if (closed_ || !valid_remote(id) || id == own_id_) return false;
  if (own_ != Own::PREOP && own_ != Own::START) return false;
  // The boot process owns the node's SDO client outside its configuration
  // step.
  if (boot_[id] && boot_[id]->active() && !boot_[id]->configuring())
    return false;
  return true;
}

NodeCore::Done NodeCore::wrap(ev_exec_t* exec, Done done) {
  return [this, exec, done = ::std::move(done)](::std::error_code ec,
                                                Bytes bytes) mutable {
    // Called with the lock held: the request completes as a task of its
    // executor, after the notifications of the same event.
    defer([exec = exec ? exec : exec_, done = ::std::move(done), ec,
           bytes = ::std::move(bytes)]() mutable {
      ev::Executor(exec).post(
          [done = ::std::move(done), ec, bytes = ::std::move(bytes)]() mutable {
            done(ec, ::std::move(bytes));
          });
    });
  };
}

::std::error_code NodeCore::submit_upload(ev_exec_t* exec, uint8_t id,
                                          uint16_t idx, uint8_t subidx,
                                          bool block,
                                          ::std::chrono::milliseconds timeout,
                                          Done done) {
  if (!sdo_available(id)) return SdoErrc::NO_SDO;
  // A request counts its time-out from the present, not from the last frame.
  set_time();
  sdo(id).upload(idx, subidx, sdo_timeout(timeout), wrap(exec, ::std::move(done)), now(),
                 block);
  sync_deadlines(id);
  return {};
}

::std::error_code NodeCore::submit_download(ev_exec_t* exec, uint8_t id,
                                            uint16_t idx, uint8_t subidx,
                                            Bytes bytes, bool block,
                                            ::std::chrono::milliseconds timeout,
                                            Done done) {
  if (!sdo_available(id)) return SdoErrc::NO_SDO;
  set_time();
  sdo(id).download(idx, subidx, ::std::move(bytes), sdo_timeout(timeout),
                   wrap(exec, ::std::move(done)), now(), block);
  sync_deadlines(id);
  return {};
}

void NodeCore::cancel_sdo(uint8_t id, ::std::error_code ec) {
  if (closed_) return;
  for (uint8_t n = 1; n <= 127; ++n) {
    if ((id == 0 || n == id) && sdo_[n]) {
      sdo_[n]->cancel(ec);
      sync_deadlines(n);
    }
  }
}

// -- Heartbeat and EMCY consumers ----------------------------------------------

::std::error_code NodeCore::config_heartbeat(uint8_t id,
                                             ::std::chrono::milliseconds ms) {
  if (closed_) return SdoErrc::NO_OD;
  if (!valid_remote(id)) return SdoErrc::PARAM_VAL;
  if (ms.count() < 0) return SdoErrc::PARAM_LO;
  // Only the low 16 bits of the time fit the entry.
  const auto time = static_cast<uint32_t>(ms.count()) & 0xFFFF;
  auto& dict = od();
  const auto count = static_cast<uint8_t>(dict.get_unsigned(OBJ_CONSUMER_HEARTBEAT, 0, 0));
  int target = -1;
  for (int sub = 1; sub <= count; ++sub) {
    const auto value = static_cast<uint32_t>(
        dict.get_unsigned(OBJ_CONSUMER_HEARTBEAT, static_cast<uint8_t>(sub), 0));
    if (((value >> 16) & 0xFF) == id) {
      target = sub;
      break;
    }
    if (target < 0 && value == 0 &&
        dict.find(OBJ_CONSUMER_HEARTBEAT, static_cast<uint8_t>(sub)))
      target = sub;
  }
  if (target < 0) return ms.count() == 0 ? ::std::error_code() : SdoErrc::NO_SUB;
  // A time of 0 ends the supervision; the entry keeps the node-ID.
  const uint32_t value = static_cast<uint32_t>(id) << 16 | time;
  // Writing the value already there changes nothing: the consumer keeps its
  // deadline, or its expiry, or its wait for a first heartbeat.
  if (dict.get_unsigned(OBJ_CONSUMER_HEARTBEAT, static_cast<uint8_t>(target), 0) == value)
    return {};
  const auto bytes = co::encode_le(value, 4);
  if (auto ec = dict.write(OBJ_CONSUMER_HEARTBEAT, static_cast<uint8_t>(target),
                           bytes.data(), bytes.size()))
    return ec;
  rebuild_heartbeat_consumers();
  sync_deadlines(id);
  return {};
}

::std::error_code NodeCore::check_write(uint16_t idx, uint8_t subidx,
                                        const uint8_t* p, ::std::size_t n) const {
  if (closed_ || idx != OBJ_CONSUMER_HEARTBEAT || subidx == 0 || n != 4) return {};
  const uint32_t value = static_cast<uint32_t>(co::decode_unsigned(Bytes(p, p + n)));
  const uint32_t id = (value >> 16) & 0xFF;
  if (id == 0 || (value & 0xFFFF) == 0) return {};
  // A node may have one consumer time only.
  const auto count = static_cast<uint8_t>(od().get_unsigned(OBJ_CONSUMER_HEARTBEAT, 0, 0));
  for (int sub = 1; sub <= count; ++sub) {
    if (sub == subidx) continue;
    const auto other = static_cast<uint32_t>(
        od().get_unsigned(OBJ_CONSUMER_HEARTBEAT, static_cast<uint8_t>(sub), 0));
    if (((other >> 16) & 0xFF) == id && (other & 0xFFFF) != 0) return SdoErrc::PARAM;
  }
  return {};
}

void NodeCore::after_write(uint16_t idx, uint8_t subidx) {
  if (closed_) return;
  if (idx == OBJ_CONSUMER_HEARTBEAT && subidx != 0) {
    rebuild_heartbeat_consumers();
    for (uint8_t n = 1; n <= 127; ++n) sync_deadlines(n);
  } else if (idx == OBJ_EMCY_CONSUMER && subidx != 0) {
    emcy_.configure(subidx, static_cast<uint32_t>(od().get_unsigned(idx, subidx, 0)));
  }
}

void NodeCore::rebuild_heartbeat_consumers() {
  ::std::array<::std::chrono::milliseconds, 128> times{};
  const auto count = static_cast<uint8_t>(od().get_unsigned(OBJ_CONSUMER_HEARTBEAT, 0, 0));
  for (int sub = 1; sub <= count; ++sub) {
    const auto value = static_cast<uint32_t>(
        od().get_unsigned(OBJ_CONSUMER_HEARTBEAT, static_cast<uint8_t>(sub), 0));
    const auto id = static_cast<uint8_t>((value >> 16) & 0xFF);
    if (valid_remote(id) && times[id].count() == 0)
      times[id] = ::std::chrono::milliseconds(value & 0xFFFF);
  }
  // Only a node whose time changed starts its supervision again.
  for (uint8_t id = 1; id <= 127; ++id)
    if (heartbeat_.time(id) != times[id]) heartbeat_.configure(id, times[id]);
}

void NodeCore::rebuild_emcy_consumers() {
  emcy_.clear();
  const auto count = static_cast<uint8_t>(od().get_unsigned(OBJ_EMCY_CONSUMER, 0, 0));
  for (int sub = 1; sub <= count && sub <= 127; ++sub) {
    if (!od().find(OBJ_EMCY_CONSUMER, static_cast<uint8_t>(sub))) continue;
    emcy_.configure(static_cast<uint8_t>(sub),
                    static_cast<uint32_t>(od().get_unsigned(
                        OBJ_EMCY_CONSUMER, static_cast<uint8_t>(sub), 0)));
  }
}

// -- Drivers -------------------------------------------------------------------

void NodeCore::insert_driver(DriverBase& driver) {
  const uint8_t id = driver.id();
  if (closed_) throw ::std::out_of_range("Insert: the master has gone");
  if (!valid_remote(id) || id == own_id_)
    throw ::std::out_of_range("Insert: invalid node-ID " + ::std::to_string(id));
  if (drivers_.count(id))
    throw ::std::out_of_range("Insert: node-ID " + ::std::to_string(id) +
                              " already registered");
  drivers_[id] = DriverEntry{&driver, next_serial_++};
}

void NodeCore::erase_driver(DriverBase& driver) {
  const uint8_t id = driver.id();
  auto it = drivers_.find(id);
  if (it == drivers_.end() || it->second.driver != &driver) return;
  drivers_.erase(it);
  // A configuration step it was running goes on waiting for its completion.
  cancel_sdo(id, SdoErrc::NO_SDO);
}

DriverBase* NodeCore::driver(uint8_t id) const noexcept {
  auto it = drivers_.find(id);
  return it == drivers_.end() ? nullptr : it->second.driver;
}

uint64_t NodeCore::driver_serial(uint8_t id) const noexcept {
  auto it = drivers_.find(id);
  return it == drivers_.end() ? 0 : it->second.serial;
}

::std::vector<uint8_t> NodeCore::driver_ids() const {
  ::std::vector<uint8_t> ids;
  for (const auto& entry : drivers_) ids.push_back(entry.first);
  return ids;
}

}  // namespace detail
}  // namespace canopen
}  // namespace lely
