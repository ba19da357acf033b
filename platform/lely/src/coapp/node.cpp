/*
 * Node builds its Device with itself as the lock, and NodeCoreHolder's lock and unlock take the
 * shared core's mutex, which the core's network handling also holds. The node-ID must be from 1 to
 * 127 after the description is loaded. Reset runs the core's reset under the lock, then runs the
 * reports it collected on the calling thread before returning. Hook setters replace handlers under
 * the lock, and dictionary writes pass through the core's check and follow-up.
 */
#include <lely/coapp/node.hpp>

#include "node_core.hpp"

#include <lely/io2/sys/clock.hpp>

namespace lely {
namespace canopen {

namespace detail {

// The core is shared: posted tasks and completions hold their own references to it.
NodeCoreHolder::NodeCoreHolder() : core_(::std::make_shared<NodeCore>()) {}

NodeCoreHolder::~NodeCoreHolder() = default;

void NodeCoreHolder::lock() { core_->mtx.lock(); }

void NodeCoreHolder::unlock() { core_->mtx.unlock(); }

}  // namespace detail

Node::Node(ev_exec_t*, io::TimerBase&, io::CanChannelBase&,
           const ::std::string& dcf_txt, const ::std::string& dcf_bin,
           uint8_t id)
    : Device(dcf_txt, dcf_bin, id, static_cast<util::BasicLockable*>(this)) {
  // This tests the ID read from the description, so 0xff is accepted only if the description
  // provides a valid ID.
  if (Device::id() < 1 || Device::id() > 127)
    throw ::std::invalid_argument("Node: no valid node-ID");
}

// Detaches first, so the core stops calling this object before its members are destroyed.
Node::~Node() { core_->detach(); }

ev::Executor Node::GetExecutor() const noexcept {
  return ev::Executor(core_->exec());
}

io::Clock Node::GetClock() const noexcept {
  // With no timer attached, the monotonic clock is used.
  return core_->timer() ? core_->timer()->get_clock() : io::clock_monotonic;
}

void Node::Reset() {
  // Frames read from the reset on wait until its reports have run, as the
  // library reports under its lock; the reports run on this thread.
  struct Reporting {
    // reporting is declared before the reports run and is destroyed last. The flag therefore stays
    // set while every report runs, and end_reset runs even when the reset throws.
    explicit Reporting(detail::NodeCore& core) : core_(core) {
      detail::NodeCore::reporting_reset = true;
    }
    ~Reporting() {
      detail::NodeCore::reporting_reset = false;
      core_.end_reset();
    }
    detail::NodeCore& core_;
  } reporting(*core_);
  // Reports gathered during the reset are taken out under the lock and run after it is released.
  auto reports = core_->locked([&] {
    core_->reset_now();
    return core_->take_immediate();
  });
  for (auto& report : reports) {
    try {
      report();
    } catch (...) {
      // Notifications must not throw; one that does is dropped.
    }
  }
}

void Node::ConfigHeartbeat(uint8_t id, const ::std::chrono::milliseconds& ms,
                           ::std::error_code& ec) {
  // Errors: NO_OD if the core is closed, PARAM_VAL for an invalid ID, PARAM_LO for a negative
  // time, and NO_SUB when no entry is free (unless the time is 0). Only the low 16 bits of the
  // time are kept, so 70000 ms becomes 4464.
  ec = core_->locked([&] { return core_->config_heartbeat(id, ms); });
}

void Node::ConfigHeartbeat(uint8_t id, const ::std::chrono::milliseconds& ms) {
  ::std::error_code ec;
  ConfigHeartbeat(id, ms, ec);
  // The error names object 0x1016, sub-index 0, and the given node.
  if (ec) throw_sdo_error(id, 0x1016, 0, ec, "ConfigHeartbeat");
}

// Each setter replaces the previous handler. The handlers run as deferred tasks after the event
// that triggers them.
void Node::OnCommand(::std::function<void(NmtCommand)> on_command) {
  core_->locked([&] { core_->hooks().on_command = ::std::move(on_command); });
}

void Node::OnHeartbeat(::std::function<void(uint8_t, bool)> on_heartbeat) {
  core_->locked([&] { core_->hooks().on_heartbeat = ::std::move(on_heartbeat); });
}

void Node::OnState(::std::function<void(uint8_t, NmtState)> on_state) {
  core_->locked([&] { core_->hooks().on_state = ::std::move(on_state); });
}

void Node::OnSync(::std::function<void(uint8_t, const time_point&)> on_sync) {
  core_->locked([&] { core_->hooks().on_sync = ::std::move(on_sync); });
}

void Node::OnSyncError(::std::function<void(uint16_t, uint8_t)> on_sync_error) {
  core_->locked([&] { core_->hooks().on_sync_error = ::std::move(on_sync_error); });
}

void Node::OnTime(
    ::std::function<void(const ::std::chrono::system_clock::time_point&)>
        on_time) {
  core_->locked([&] { core_->hooks().on_time = ::std::move(on_time); });
}

void Node::OnEmcy(
    ::std::function<void(uint8_t, uint16_t, uint8_t, uint8_t[5])> on_emcy) {
  core_->locked([&] { core_->hooks().on_emcy = ::std::move(on_emcy); });
}

void Node::OnCommand(NmtCommand) noexcept {}
void Node::OnHeartbeat(uint8_t, bool) noexcept {}
void Node::OnState(uint8_t, NmtState) noexcept {}
void Node::OnSync(uint8_t, const time_point&) noexcept {}
void Node::OnSyncError(uint16_t, uint8_t) noexcept {}
void Node::OnTime(const ::std::chrono::system_clock::time_point&) noexcept {}
void Node::OnEmcy(uint8_t, uint16_t, uint8_t, uint8_t[5]) noexcept {}

::std::error_code Node::OnDictionaryCheck(uint16_t idx, uint8_t subidx,
                                          const uint8_t* p,
                                          ::std::size_t n) noexcept {
  // Rejects with PARAM a 0x1016 entry whose node already has a non-zero time in another sub-index.
  // For example, writing node 5 with 100 ms to sub 2 fails while sub 1 holds node 5 with a
  // non-zero time.
  return core_->check_write(idx, subidx, p, n);
}

void Node::OnDictionaryWrite(uint16_t idx, uint8_t subidx) noexcept {
  // After a 0x1016 entry changes, the heartbeat consumers and all deadlines are rebuilt; after a
  // 0x1028 entry changes, that EMCY consumer is reconfigured.
  core_->after_write(idx, subidx);
}

}  // namespace canopen
}  // namespace lely
