// The test-facing handles of a virtual bus: fault injection and taps.
#include <velmarin_can_bridge/vcan/virtual_bus.hpp>

#include "can/virtual_bus.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmarin_can_bridge {
namespace vcan {

// Each handle shares ownership, so the bus and its fault settings persist at least as long as the
// handle.
VirtualBus::VirtualBus(const std::string& name) : bus_(detail::Bus::get(name)) {}

VirtualBus::~VirtualBus() = default;

const std::string& VirtualBus::name() const noexcept { return bus_->name(); }

std::size_t VirtualBus::channel_count() const { return bus_->channel_count(); }

void VirtualBus::drop_frames(std::uint32_t id, std::size_t count) { bus_->drop_frames(id, count); }

void VirtualBus::refuse_frames(std::uint32_t id, std::vector<std::uint8_t> data,
                               std::size_t count) {
  bus_->refuse_frames(id, std::move(data), count);
}

void VirtualBus::delay_frames(std::uint32_t id, std::chrono::nanoseconds delay) {
  bus_->delay_frames(id, delay);
}

void VirtualBus::clear_frame_faults() { bus_->clear_frame_faults(); }

void VirtualBus::set_state(int state, int error) { bus_->set_state(state, error); }

int VirtualBus::state() const { return bus_->get_state(); }

void VirtualBus::error_frame(int error) { bus_->error_frame(error); }

void VirtualBus::fail_writes(std::error_code ec) { bus_->fail_writes(ec); }

void VirtualBus::fail_writes(lely::io::CanChannelBase& chan, std::error_code ec) {
  auto port = lely::io::detail::channel_port(chan);
  // Only ports of a virtual bus can be made to fail; a channel on any other backend raises
  // invalid_argument.
  auto* virtual_port = dynamic_cast<detail::Port*>(port.get());
  if (!virtual_port)
    throw std::invalid_argument("fail_writes: the channel is not open on a virtual bus");
  virtual_port->fail_writes(ec);
}

void VirtualBus::inject(const can_msg& msg) {
  std::error_code ec;
  // With no source port the frame reaches every attached port; drops, delays and taps still apply,
  // but none of the channel write checks do.
  bus_->write(nullptr, msg, ec);
}

// The recorder stays registered for the Tap's lifetime, and the Tap keeps the bus alive, so frames
// are recorded even with no channel open.
Tap::Tap(const VirtualBus& bus) : bus_(bus.bus_), recorder_(std::make_shared<detail::TapRecorder>()) {
  bus_->add_tap(recorder_);
}

Tap::Tap(const std::string& bus_name)
    : bus_(detail::Bus::get(bus_name)), recorder_(std::make_shared<detail::TapRecorder>()) {
  // Looking the bus up by name creates it if it is absent.
  bus_->add_tap(recorder_);
}

Tap::~Tap() { bus_->remove_tap(recorder_.get()); }

namespace {

std::vector<can_msg> messages_of(const std::vector<TappedFrame>& records) {
  std::vector<can_msg> frames;
  frames.reserve(records.size());
  for (const auto& record : records) frames.push_back(record.msg);
  return frames;
}

}  // namespace

// Copies under the recorder lock, so the caller gets a snapshot that later frames do not change.
std::vector<can_msg> Tap::frames() const {
  std::lock_guard<std::mutex> lock(recorder_->mutex);
  return messages_of(recorder_->frames);
}

std::vector<TappedFrame> Tap::records() const {
  std::lock_guard<std::mutex> lock(recorder_->mutex);
  return recorder_->frames;
}

std::size_t Tap::count() const {
  std::lock_guard<std::mutex> lock(recorder_->mutex);
  return recorder_->frames.size();
}

std::size_t Tap::count(std::uint32_t id) const {
  std::lock_guard<std::mutex> lock(recorder_->mutex);
  // Compares the numeric identifier only, so standard and extended frames with the same number are
  // counted together.
  return static_cast<std::size_t>(std::count_if(recorder_->frames.begin(), recorder_->frames.end(),
                                                [id](const TappedFrame& f) { return f.msg.id == id; }));
}

void Tap::clear() {
  std::lock_guard<std::mutex> lock(recorder_->mutex);
  // Later wait_for_count calls count only from what is recorded after this.
  recorder_->frames.clear();
}

bool Tap::wait_for(const std::function<bool(const std::vector<can_msg>&)>& pred,
                   std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(recorder_->mutex);
  // The predicate runs under the recorder lock on a fresh copy of the frames at each wake-up, so
  // it must not use this Tap; on timeout the result is the predicate's last value.
  return recorder_->cv.wait_for(lock, timeout,
                                [&] { return pred(messages_of(recorder_->frames)); });
}

bool Tap::wait_for_count(std::size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(recorder_->mutex);
  // Returns at once if enough frames are already recorded, including those recorded before the
  // call.
  return recorder_->cv.wait_for(lock, timeout, [&] { return recorder_->frames.size() >= n; });
}

bool Tap::wait_for_count(std::uint32_t id, std::size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(recorder_->mutex);
  return recorder_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(recorder_->frames.begin(), recorder_->frames.end(),
                             [id](const TappedFrame& f) { return f.msg.id == id; })) >= n;
  });
}

}  // namespace vcan
}  // namespace velmarin_can_bridge
