// A master on virtual time, as the library's own tests run one: a
// user-defined timer and CAN channel that only the test drives, and a loop
// that the test's thread runs. Time passes only when the test says so; the
// master's frames are recorded with the virtual time they were written at.
#ifndef TESTS_LELY_VIRTUAL_MASTER_RIG_HPP_
#define TESTS_LELY_VIRTUAL_MASTER_RIG_HPP_

#include "lely/coapp_test_support.hpp"

#include <lely/ev/loop.hpp>
#include <lely/io2/user/can.hpp>
#include <lely/io2/user/timer.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace coapp_test {

/// A frame and the virtual time (ms) it was written at.
struct TimedFrame {
  double ms;
  can_msg msg;
};

class VirtualMasterRig {
 public:
  /// A master with the dictionary `eds` and node-ID `id`. Nothing runs yet.
  explicit VirtualMasterRig(uint8_t id = 1, const std::string& eds = master_eds())
      : master(std::make_unique<TestMaster>(timer, chan, eds, "", id)) {}

  ~VirtualMasterRig() {
    master.reset();
    // The master's read and wait complete, cancelled, before the loop goes.
    settle();
  }

  VirtualMasterRig(const VirtualMasterRig&) = delete;
  VirtualMasterRig& operator=(const VirtualMasterRig&) = delete;

  lely::ev::Executor exec() const { return loop.get_executor(); }

  /// The virtual time (ms).
  double now() const { return now_; }

  /// When the timer expires next (ms), if it is armed.
  std::optional<double> timer_due() const { return timer_due_; }

  /// Runs the tasks that are ready, and those they post, until none is.
  void settle() { lely_io_test::run_ready(loop); }

  /// Sets the timer's clock to `ms` (never back), which lets the timer
  /// expire if it is due.
  void set_clock(double ms) {
    now_ = std::max(now_, ms);
    timer.get_clock().settime(lely::io::Clock::time_point(
        std::chrono::nanoseconds(static_cast<int64_t>(std::llround(now_ * 1e6)))));
  }

  /// Lets time pass up to `ms`, with every timer expiry on the way; then
  /// runs the loop.
  void advance_to(double ms) {
    settle();
    while (timer_due_ && *timer_due_ <= ms) {
      set_clock(*timer_due_);
      settle();
    }
    set_clock(ms);
    settle();
  }

  /// Puts in a frame of another node at the current time; does not run the
  /// loop.
  void put(const can_msg& msg) {
    chan.on_read(&msg, std::chrono::nanoseconds(static_cast<int64_t>(std::llround(now_ * 1e6))));
  }

  /// The frames the master wrote.
  const std::vector<TimedFrame>& frames() const { return frames_; }

  /// The frames other nodes answer each frame of the master with, put in
  /// at once.
  void respond(std::function<std::vector<can_msg>(const can_msg&)> f) { responder_ = std::move(f); }

  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::ev::Loop loop;
  lely::io::UserTimer timer{ctx, loop.get_executor(), &VirtualMasterRig::on_next, this};
  lely::io::UserCanChannel chan{ctx,     loop.get_executor(), lely::io::CanBusFlag::NONE, 0, 0,
                                &VirtualMasterRig::on_write, this};
  std::unique_ptr<TestMaster> master;

 private:
  static void on_next(const timespec* tp, void* arg) {
    auto* self = static_cast<VirtualMasterRig*>(arg);
    const double ms = (static_cast<double>(tp->tv_sec) * 1e9 + static_cast<double>(tp->tv_nsec)) / 1e6;
    self->timer_due_ = ms > 0 ? std::optional<double>(ms) : std::nullopt;
  }

  static int on_write(const can_msg* msg, int, void* arg) {
    auto* self = static_cast<VirtualMasterRig*>(arg);
    self->frames_.push_back({self->now_, *msg});
    if (self->responder_)
      for (const can_msg& answer : self->responder_(*msg)) self->put(answer);
    return 0;
  }

  double now_ = 0;
  std::optional<double> timer_due_;
  std::vector<TimedFrame> frames_;
  std::function<std::vector<can_msg>(const can_msg&)> responder_;
};

}  // namespace coapp_test

#endif  // TESTS_LELY_VIRTUAL_MASTER_RIG_HPP_
