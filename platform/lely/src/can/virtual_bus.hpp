// The in-process virtual CAN bus: every frame written by one port reaches
// every other port of the same bus name, in order, with injectable faults.
#ifndef LELY_SRC_CAN_VIRTUAL_BUS_HPP_
#define LELY_SRC_CAN_VIRTUAL_BUS_HPP_

#include <velmarin_can_bridge/vcan/virtual_bus.hpp>

#include "can/can_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velmarin_can_bridge {
namespace vcan {
namespace detail {

using lely::io::detail::CanFrameSink;
using lely::io::detail::CanPort;

/// The frames recorded by one Tap.
class TapRecorder {
 public:
  void record(const can_msg& msg, std::chrono::steady_clock::time_point time);

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<TappedFrame> frames;
};

class Bus;

/// One channel's attachment to a virtual bus. Its fields other than the
/// constants are guarded by the bus lock.
class Port final : public CanPort {
 public:
  Port(std::shared_ptr<Bus> bus, CanFrameSink& sink, int flags, std::uint64_t id);
  ~Port() override;

  void write(const can_msg& msg, int timeout, std::error_code& ec) noexcept override;
  void close() noexcept override;

  /// Makes every write of this port fail with `ec` (empty: none).
  void fail_writes(std::error_code ec);

 private:
  friend class Bus;
  const std::shared_ptr<Bus> bus_;
  CanFrameSink& sink_;
  const int flags_;
  const std::uint64_t id_;
  std::error_code write_error_;
  bool attached_{true};
};

class Bus final : public lely::io::detail::CanBackend, public std::enable_shared_from_this<Bus> {
 public:
  /// The bus of `name`, created if it does not exist.
  static std::shared_ptr<Bus> get(const std::string& name);

  explicit Bus(std::string name);
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  std::shared_ptr<CanPort> open_port(CanFrameSink& sink, int flags, std::error_code& ec) override;
  int get_state() const noexcept override;

  const std::string& name() const noexcept { return name_; }
  std::size_t channel_count() const;

  /// Writes a frame from `from` (null: a node without a channel).
  void write(Port* from, const can_msg& msg, std::error_code& ec);
  void detach(Port& port) noexcept;
  void fail_writes(Port& port, std::error_code ec);

  void drop_frames(std::uint32_t id, std::size_t count);
  void refuse_frames(std::uint32_t id, std::vector<std::uint8_t> data, std::size_t count);
  void delay_frames(std::uint32_t id, std::chrono::nanoseconds delay);
  void clear_frame_faults();
  void set_state(int state, int error);
  void error_frame(int error);
  void fail_writes(std::error_code ec);

  void add_tap(std::shared_ptr<TapRecorder> tap);
  void remove_tap(const TapRecorder* tap);

 private:
  struct Refusal {
    std::uint32_t id;
    std::vector<std::uint8_t> data;
    std::size_t left;
  };

  /// Whether the write of `msg` from a channel is refused; counts it.
  bool refuses_locked(const can_msg& msg);

  struct DelayedFrame {
    can_msg msg;
    std::uint64_t from;
  };

  void deliver_locked(const can_msg& msg, std::uint64_t from);
  void indicate_locked(const can_err& err);
  void run_delay_line();

  const std::string name_;
  mutable std::mutex mutex_;
  std::vector<Port*> ports_;
  std::uint64_t next_port_id_{1};
  int state_{CAN_STATE_ACTIVE};
  std::error_code write_error_;
  std::map<std::uint32_t, std::size_t> drops_;
  std::vector<Refusal> refusals_;
  std::map<std::uint32_t, std::chrono::nanoseconds> delays_;
  std::vector<std::shared_ptr<TapRecorder>> taps_;

  std::multimap<std::chrono::steady_clock::time_point, DelayedFrame> delayed_;
  std::condition_variable delay_cv_;
  std::thread delay_thread_;
  bool stopping_{false};
};

}  // namespace detail
}  // namespace vcan
}  // namespace velmarin_can_bridge

#endif  // LELY_SRC_CAN_VIRTUAL_BUS_HPP_
