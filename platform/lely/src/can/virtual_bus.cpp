// The in-process virtual CAN bus.
#include "can/virtual_bus.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace velmarin_can_bridge {
namespace vcan {
namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// Both outlive every bus, including buses destroyed during static destruction.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::map<std::string, std::weak_ptr<Bus>>& registry() {
  static auto* buses = new std::map<std::string, std::weak_ptr<Bus>>;
  return *buses;
}

}  // namespace

// Notifies under the lock so that waiters in Tap::wait_for and wait_for_count re-check their
// predicates on every recorded frame.
void TapRecorder::record(const can_msg& msg, Clock::time_point time) {
  std::lock_guard<std::mutex> lock(mutex);
  frames.push_back({msg, time});
  cv.notify_all();
}

Port::Port(std::shared_ptr<Bus> bus, CanFrameSink& sink, int flags, std::uint64_t id)
    : bus_(std::move(bus)), sink_(sink), flags_(flags), id_(id) {}

// Detaching again after an explicit close is harmless: the port is no longer in ports_, and
// attached_ just stays false.
Port::~Port() { close(); }

// The timeout is ignored because delivery is synchronous and never waits for room.
void Port::write(const can_msg& msg, int /*timeout*/, std::error_code& ec) noexcept {
  bus_->write(this, msg, ec);
}

void Port::close() noexcept { bus_->detach(*this); }

void Port::fail_writes(std::error_code ec) { bus_->fail_writes(*this, ec); }

std::shared_ptr<Bus> Bus::get(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  // The registry holds only a weak reference, so a bus lives as long as some port, handle or tap
  // owns it; a name whose bus has died gets a fresh bus with no faults, state or taps.
  auto& entry = registry()[name];
  auto bus = entry.lock();
  if (!bus) {
    bus = std::make_shared<Bus>(name);
    entry = bus;
  }
  return bus;
}

Bus::Bus(std::string name) : name_(std::move(name)) {}

Bus::~Bus() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    delay_cv_.notify_all();
  }
  // Frames still waiting in the delay line are discarded with the bus.
  if (delay_thread_.joinable()) delay_thread_.join();
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(name_);
  // Erased only if still expired, since another get may already have put a new bus under the same
  // name before this destructor took the registry lock.
  if (it != registry().end() && it->second.expired()) registry().erase(it);
}

std::shared_ptr<CanPort> Bus::open_port(CanFrameSink& sink, int flags, std::error_code& ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The port holds the bus through shared_from_this, keeping it alive while open. Ids start at 1,
  // leaving 0 for injected frames.
  auto port = std::make_shared<Port>(shared_from_this(), sink, flags, next_port_id_++);
  ports_.push_back(port.get());
  ec.clear();
  return port;
}

int Bus::get_state() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::size_t Bus::channel_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ports_.size();
}

void Bus::write(Port* from, const can_msg& msg, std::error_code& ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Frames injected with no port skip all these checks, so they arrive even when the bus is off or
  // writes fail.
  if (from) {
    if (!from->attached_) {
      ec = lely::util::make_error_code(EBADF);
      return;
    }
    // The port's own error wins over the bus-wide one, and both over bus-off and refusals, so a
    // refusal is only counted when the write would otherwise succeed.
    if (from->write_error_) {
      ec = from->write_error_;
      return;
    }
    if (write_error_) {
      ec = write_error_;
      return;
    }
    if (state_ == CAN_STATE_BUSOFF) {
      ec = lely::util::make_error_code(ENETDOWN);
      return;
    }
    if (refuses_locked(msg)) {
      ec = lely::util::make_error_code(ENOBUFS);
      return;
    }
  }
  ec.clear();
  auto now = Clock::now();
  // Taps record every accepted frame before drops and delays apply, so a tap also sees frames that
  // no port receives.
  for (auto& tap : taps_) tap->record(msg, now);

  auto drop = drops_.find(msg.id);
  if (drop != drops_.end()) {
    // SIZE_MAX drops forever; otherwise a count of 2 drops the next two frames with that
    // identifier and then removes the rule.
    if (drop->second != SIZE_MAX && --drop->second == 0) drops_.erase(drop);
    return;
  }
  std::uint64_t from_id = from ? from->id_ : 0;
  auto delay = delays_.find(msg.id);
  if (delay != delays_.end()) {
    // The multimap keeps frames ordered by due time, and frames due at the same time in write
    // order. The delivery thread starts with the first delayed frame.
    delayed_.emplace(now + delay->second, DelayedFrame{msg, from_id});
    if (!delay_thread_.joinable()) delay_thread_ = std::thread(&Bus::run_delay_line, this);
    delay_cv_.notify_all();
    return;
  }
  deliver_locked(msg, from_id);
}

// Sinks are called with the bus mutex held, so a sink must not call back into this bus. The
// sender's own port is skipped; id 0 matches no port, so injected frames reach them all.
void Bus::deliver_locked(const can_msg& msg, std::uint64_t from) {
  timespec ts = lely::io::detail::reception_time();
  for (Port* port : ports_)
    if (port->id_ != from) port->sink_.deliver_frame(msg, ts);
}

// Only ports opened with kErrFlag receive state changes and error frames.
void Bus::indicate_locked(const can_err& err) {
  timespec ts = lely::io::detail::reception_time();
  for (Port* port : ports_)
    if (port->flags_ & kErrFlag) port->sink_.deliver_error(err, ts);
}

void Bus::run_delay_line() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (delayed_.empty()) {
      delay_cv_.wait(lock);
      continue;
    }
    auto first = delayed_.begin();
    Clock::time_point due = first->first;
    // wait_until returns on a new frame, a stop or the deadline, and the loop re-checks which it
    // was, so an earlier frame queued meanwhile is delivered first.
    if (due > Clock::now()) {
      delay_cv_.wait_until(lock, due);
      continue;
    }
    DelayedFrame frame = first->second;
    delayed_.erase(first);
    deliver_locked(frame.msg, frame.from);
  }
}

void Bus::detach(Port& port) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing attached_ makes later writes through a port that is still referenced fail with EBADF.
  port.attached_ = false;
  ports_.erase(std::remove(ports_.begin(), ports_.end(), &port), ports_.end());
}

void Bus::fail_writes(Port& port, std::error_code ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  port.write_error_ = ec;
}

void Bus::drop_frames(std::uint32_t id, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count == 0)
    drops_.erase(id);
  else
    drops_[id] = count;
}

void Bus::refuse_frames(std::uint32_t id, std::vector<std::uint8_t> data, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An existing rule for the same identifier and data is replaced; a count of 0 only removes it.
  refusals_.erase(std::remove_if(refusals_.begin(), refusals_.end(),
                                 [&](const Refusal& r) { return r.id == id && r.data == data; }),
                  refusals_.end());
  if (count > 0) refusals_.push_back(Refusal{id, std::move(data), count});
}

bool Bus::refuses_locked(const can_msg& msg) {
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    if (it->id != msg.id || it->data.size() != msg.len ||
        !std::equal(it->data.begin(), it->data.end(), msg.data)) {
      continue;
    }
    // Only the first matching rule is consumed; the return right after the erase means the
    // invalidated iterator is never used.
    if (it->left != SIZE_MAX && --it->left == 0) refusals_.erase(it);
    return true;
  }
  return false;
}

void Bus::delay_frames(std::uint32_t id, std::chrono::nanoseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to frames written from now on; frames already queued keep their due time.
  delays_[id] = delay;
}

void Bus::clear_frame_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Port and bus write errors and the bus state are left as they are.
  drops_.clear();
  refusals_.clear();
  delays_.clear();
}

void Bus::set_state(int state, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bus-off stored here makes channel writes fail with ENETDOWN until another state is set.
  state_ = state;
  indicate_locked(can_err{state, error});
}

void Bus::error_frame(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reports an error with the current state and leaves the state unchanged.
  indicate_locked(can_err{state_, error});
}

void Bus::fail_writes(std::error_code ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty error code clears the bus-wide failure.
  write_error_ = ec;
}

void Bus::add_tap(std::shared_ptr<TapRecorder> tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  taps_.push_back(std::move(tap));
}

void Bus::remove_tap(const TapRecorder* tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  taps_.erase(std::remove_if(taps_.begin(), taps_.end(),
                             [tap](const std::shared_ptr<TapRecorder>& t) { return t.get() == tap; }),
              taps_.end());
}

}  // namespace detail
}  // namespace vcan
}  // namespace velmarin_can_bridge

namespace lely {
namespace io {
namespace detail {

std::shared_ptr<CanBackend> open_virtual_can_backend(const std::string& name,
                                                     std::error_code& ec) {
  // The lookup creates the bus if needed, so this never reports an error.
  ec.clear();
  return velmarin_can_bridge::vcan::detail::Bus::get(name);
}

}  // namespace detail
}  // namespace io
}  // namespace lely
