// Test-facing control of the in-process virtual CAN buses behind
// lely::io::CanController: fault injection and a tap that records frames.
// Production code never includes this header.
#ifndef VELMARIN_CAN_BRIDGE_VCAN_VIRTUAL_BUS_HPP_
#define VELMARIN_CAN_BRIDGE_VCAN_VIRTUAL_BUS_HPP_

#include <lely/can/msg.h>
#include <lely/io2/can.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace velmarin_can_bridge {
namespace vcan {

namespace detail {
class Bus;
class TapRecorder;
}  // namespace detail

/**
 * A handle to the in-process virtual bus of a name: the bus that every
 * lely::io::CanController opened with that name uses (see
 * lely/io2/linux/can.hpp for which names are virtual buses). The handle
 * creates the bus if no controller has opened it yet and keeps it, with its
 * faults, alive while it exists. Every member may be called from any thread.
 */
class VirtualBus {
 public:
  explicit VirtualBus(const std::string& name);
  ~VirtualBus();
  VirtualBus(const VirtualBus&) = delete;
  VirtualBus& operator=(const VirtualBus&) = delete;

  const std::string& name() const noexcept;

  /// The number of channels open on the bus.
  std::size_t channel_count() const;

  /// Lose the next `count` frames with identifier `id` (all of them by
  /// default): their writes succeed, but no channel reads them.
  void drop_frames(std::uint32_t id, std::size_t count = SIZE_MAX);

  /// Refuse the next `count` writes of the frame with identifier `id` and
  /// data `data` (all of them by default; 0 ends it) from any channel: they
  /// fail with ENOBUFS, as a write to a full SocketCAN transmit queue does,
  /// and nothing reads them. Frames put on the bus by inject() are not
  /// refused.
  void refuse_frames(std::uint32_t id, std::vector<std::uint8_t> data,
                     std::size_t count = SIZE_MAX);

  /// Deliver frames with identifier `id` to the readers `delay` after they
  /// were written; frames written meanwhile overtake them.
  void delay_frames(std::uint32_t id, std::chrono::nanoseconds delay);

  /// Removes every drop, refusal and delay fault.
  void clear_frame_faults();

  /**
   * Moves the bus (every controller on it) to `state` (CAN_STATE_ACTIVE,
   * CAN_STATE_PASSIVE or CAN_STATE_BUSOFF) and sends the error indication
   * {state, error} to every channel opened with lely::io::CanBusFlag::ERR.
   * While the bus is off, every write fails with ENETDOWN.
   */
  void set_state(int state, int error = 0);

  /// The state of the bus.
  int state() const;

  /// Sends the error indication {current state, error} (an error frame with
  /// the CAN_ERROR_* flags `error`) to every channel opened with ERR.
  void error_frame(int error);

  /// Makes every write on the bus fail with `ec` (an empty code ends it).
  void fail_writes(std::error_code ec);

  /// Makes every write of `chan` fail with `ec` (an empty code ends it). The
  /// channel must be open on a virtual bus; its writes fail until it is closed.
  static void fail_writes(lely::io::CanChannelBase& chan, std::error_code ec);

  /// Puts a frame on the bus as written by a node without a channel: every
  /// channel reads it (faults apply, the tap records it).
  void inject(const can_msg& msg);

 private:
  friend class Tap;
  std::shared_ptr<detail::Bus> bus_;
};

/// A frame recorded by a Tap.
struct TappedFrame {
  can_msg msg;
  /// When it was written.
  std::chrono::steady_clock::time_point time;
};

/**
 * Records, in order, every frame successfully written on a virtual bus (from
 * the moment the tap is created), including frames that a drop or delay
 * fault then keeps from the readers.
 */
class Tap {
 public:
  explicit Tap(const VirtualBus& bus);
  explicit Tap(const std::string& bus_name);
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  /// The frames recorded so far.
  std::vector<can_msg> frames() const;
  std::vector<TappedFrame> records() const;

  /// The number of frames recorded so far (with identifier `id`).
  std::size_t count() const;
  std::size_t count(std::uint32_t id) const;

  /// Forgets the frames recorded so far.
  void clear();

  /// Waits until `pred(frames())` holds or `timeout` has passed; returns
  /// whether it holds.
  bool wait_for(const std::function<bool(const std::vector<can_msg>&)>& pred,
                std::chrono::nanoseconds timeout) const;

  /// Waits until at least `n` frames (with identifier `id`) have been recorded.
  bool wait_for_count(std::size_t n, std::chrono::nanoseconds timeout) const;
  bool wait_for_count(std::uint32_t id, std::size_t n, std::chrono::nanoseconds timeout) const;

 private:
  std::shared_ptr<detail::Bus> bus_;
  std::shared_ptr<detail::TapRecorder> recorder_;
};

}  // namespace vcan
}  // namespace velmarin_can_bridge

#endif  // VELMARIN_CAN_BRIDGE_VCAN_VIRTUAL_BUS_HPP_
