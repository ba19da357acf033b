// The abstract CAN controller and CAN channel.
#ifndef LELY_IO2_CAN_HPP_
#define LELY_IO2_CAN_HPP_

#include <lely/can/msg.h>
#include <lely/ev/future.hpp>
#include <lely/io2/can/err.hpp>
#include <lely/io2/can/msg.hpp>
#include <lely/io2/dev.hpp>
#include <lely/util/chrono.hpp>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <system_error>
#include <type_traits>
#include <utility>

/// The implementation of a CAN controller.
struct io_can_ctrl_t;
/// The implementation of a CAN channel.
struct io_can_chan_t;

/**
 * A read operation of a CAN channel. When it completes, `msg` (result 1) or
 * `err` (result 0) has been filled in, and `*tp`, if `tp` is not null, holds
 * the system time at which the frame was received; the task is then posted to
 * its executor (the channel's executor if none).
 */
struct io_can_chan_read {
  can_msg* msg;
  can_err* err;
  timespec* tp;
  ev_task task;
  struct {
    /// 1 if a frame was read, 0 for an error indication, -1 on failure.
    int result;
    /// The error number if `result` is -1 (ECANCELED when canceled).
    int errc;
  } r;
};

/// The static initializer of an #io_can_chan_read.
#define IO_CAN_CHAN_READ_INIT(msg, err, tp, exec, func) \
  { (msg), (err), (tp), EV_TASK_INIT(exec, func), { 0, 0 } }

/// The read operation whose task is `task`.
io_can_chan_read* io_can_chan_read_from_task(ev_task* task) noexcept;

namespace lely {
namespace io {

/// The bus flags of a CAN channel.
enum class CanBusFlag : int {
  /// Error indications (controller state changes, error frames) are read.
  ERR = 1,
  NONE = 0,
  MASK = 1
};

constexpr CanBusFlag operator~(CanBusFlag rhs) {
  return static_cast<CanBusFlag>(~static_cast<int>(rhs));
}
constexpr CanBusFlag operator&(CanBusFlag lhs, CanBusFlag rhs) {
  return static_cast<CanBusFlag>(static_cast<int>(lhs) & static_cast<int>(rhs));
}
constexpr CanBusFlag operator^(CanBusFlag lhs, CanBusFlag rhs) {
  return static_cast<CanBusFlag>(static_cast<int>(lhs) ^ static_cast<int>(rhs));
}
constexpr CanBusFlag operator|(CanBusFlag lhs, CanBusFlag rhs) {
  return static_cast<CanBusFlag>(static_cast<int>(lhs) | static_cast<int>(rhs));
}
inline CanBusFlag& operator&=(CanBusFlag& lhs, CanBusFlag rhs) { return lhs = lhs & rhs; }
inline CanBusFlag& operator^=(CanBusFlag& lhs, CanBusFlag rhs) { return lhs = lhs ^ rhs; }
inline CanBusFlag& operator|=(CanBusFlag& lhs, CanBusFlag rhs) { return lhs = lhs | rhs; }

namespace detail {

/// A read operation that calls `f(result, ec)` once, then deletes itself.
template <class F>
class CanChannelReadWrapper : public io_can_chan_read {
 public:
  CanChannelReadWrapper(can_msg* msg, can_err* err, std::chrono::nanoseconds* dp, ev_exec_t* exec,
                        F&& f)
      : io_can_chan_read IO_CAN_CHAN_READ_INIT(msg, err, dp ? &ts_ : nullptr, exec,
                                               &CanChannelReadWrapper::invoke),
        dp_(dp),
        func_(std::forward<F>(f)) {
    task._discard = &CanChannelReadWrapper::discard;
  }

  CanChannelReadWrapper(const CanChannelReadWrapper&) = delete;
  CanChannelReadWrapper& operator=(const CanChannelReadWrapper&) = delete;

 private:
  static void invoke(ev_task* task) noexcept {
    auto self = static_cast<CanChannelReadWrapper*>(io_can_chan_read_from_task(task));
    std::error_code ec;
    if (self->r.result == -1) ec = util::make_error_code(self->r.errc);
    if (self->dp_ && self->r.result >= 0) *self->dp_ = util::from_timespec(self->ts_);
    std::move(self->func_)(self->r.result, ec);
    delete self;
  }

  static void discard(ev_task* task) noexcept {
    delete static_cast<CanChannelReadWrapper*>(io_can_chan_read_from_task(task));
  }

  timespec ts_{0, 0};
  std::chrono::nanoseconds* dp_{nullptr};
  typename std::decay<F>::type func_;
};

}  // namespace detail

/**
 * A read operation owned by the caller, calling `void(int result,
 * std::error_code ec)` on completion or cancellation. It must stay alive
 * while submitted.
 */
class CanChannelRead : public io_can_chan_read {
 public:
  using Signature = void(int, std::error_code);

  template <class F>
  CanChannelRead(can_msg* msg, can_err* err, std::chrono::nanoseconds* dp, ev_exec_t* exec, F&& f)
      : io_can_chan_read IO_CAN_CHAN_READ_INIT(msg, err, dp ? &ts_ : nullptr, exec,
                                               &CanChannelRead::invoke),
        dp_(dp),
        func_(std::forward<F>(f)) {}

  template <class F>
  CanChannelRead(can_msg* msg, can_err* err, std::chrono::nanoseconds* dp, F&& f)
      : CanChannelRead(msg, err, dp, nullptr, std::forward<F>(f)) {}

  CanChannelRead(const CanChannelRead&) = delete;
  CanChannelRead& operator=(const CanChannelRead&) = delete;

  operator ev_task&() & noexcept { return task; }

  ev::Executor get_executor() const noexcept { return ev::Executor(task.exec); }

 private:
  static void invoke(ev_task* task) noexcept {
    auto self = static_cast<CanChannelRead*>(io_can_chan_read_from_task(task));
    if (self->dp_ && self->r.result >= 0) *self->dp_ = util::from_timespec(self->ts_);
    if (!self->func_) return;
    std::error_code ec;
    if (self->r.result == -1) ec = util::make_error_code(self->r.errc);
    self->func_(self->r.result, ec);
  }

  timespec ts_{0, 0};
  std::chrono::nanoseconds* dp_{nullptr};
  std::function<Signature> func_;
};

/// A reference to a CAN controller (a wrapper around `io_can_ctrl_t*`).
class CanControllerBase {
 public:
  explicit CanControllerBase(io_can_ctrl_t* ctrl_) noexcept : ctrl(ctrl_) {}

  operator io_can_ctrl_t*() const noexcept { return ctrl; }

  /// The state of the controller (its bus).
  CanState get_state(std::error_code& ec) const noexcept;
  CanState get_state() const;

 protected:
  io_can_ctrl_t* ctrl{nullptr};
};

/**
 * A reference to a CAN channel (a wrapper around `io_can_chan_t*`).
 *
 * A channel reads what the other channels on its bus write, in order; it
 * never reads its own frames (a successful write is their confirmation).
 * Error indications reach only a channel opened with CanBusFlag::ERR. Frames
 * that arrive while no read is pending are queued (up to the channel's
 * receive queue length; later frames are lost until reads catch up).
 */
class CanChannelBase : public Device {
 public:
  explicit CanChannelBase(io_can_chan_t* chan_) noexcept;

  operator io_can_chan_t*() const noexcept { return chan; }

  /// The bus flags with which the channel was opened.
  /// @throws std::system_error ("get_flags: ...") if the channel is not open.
  CanBusFlag get_flags() const;

  /**
   * Submits a read operation. It completes, on its executor, with result 1
   * (a frame in `*msg`), 0 (an error indication in `*err`; indications are
   * skipped for reads without `err`) or -1 and an error number: EBADF if the
   * channel is not open, ECANCELED if it is closed, destroyed or its context
   * shut down, or the read canceled.
   */
  void submit_read(io_can_chan_read& read) noexcept;

  /// Submits a read that calls `f(int result, std::error_code ec)` on `exec`
  /// (the channel's executor if null). `*dp`, if `dp` is not null, receives
  /// the system time of reception.
  template <class F>
  void submit_read(can_msg* msg, can_err* err, std::chrono::nanoseconds* dp, ev_exec_t* exec,
                   F&& f) {
    submit_read(*new detail::CanChannelReadWrapper<F>(msg, err, dp, exec, std::forward<F>(f)));
  }

  template <class F>
  void submit_read(can_msg* msg, can_err* err, std::chrono::nanoseconds* dp, F&& f) {
    submit_read(msg, err, dp, nullptr, std::forward<F>(f));
  }

  /// Cancels a pending read: it completes with std::errc::operation_canceled.
  bool cancel_read(io_can_chan_read& read) noexcept { return cancel(read.task); }

  /// Removes a pending read without completing it.
  bool abort_read(io_can_chan_read& read) noexcept { return abort(read.task); }

  /**
   * Submits a read and returns a future holding its result (1 or 0) or its
   * error number. The future becomes ready on `exec` (the channel's executor
   * if null). `msg` and `err` must stay alive until then.
   */
  ev::Future<int, int> async_read(ev_exec_t* exec, can_msg* msg, can_err* err = nullptr,
                                  timespec* tp = nullptr);
  ev::Future<int, int> async_read(can_msg* msg, can_err* err = nullptr, timespec* tp = nullptr) {
    return async_read(nullptr, msg, err, tp);
  }

  /**
   * Writes a frame, waiting at most `timeout` ms (-1: no limit) for room in
   * the transmit queue. On failure `ec` holds the error: EBADF if the channel
   * is not open, ECANCELED after its context was shut down, EINVAL for a
   * frame longer than 8 bytes, or the error of the bus.
   */
  void write(const can_msg& msg, int timeout, std::error_code& ec) noexcept;

  /// As write(msg, timeout, ec); @throws std::system_error ("write: ...").
  void write(const can_msg& msg, int timeout = -1);

  /// Writes a frame and calls `f(std::error_code ec)` with the outcome on
  /// `exec` (the channel's executor if null).
  template <class F>
  void submit_write(const can_msg& msg, ev_exec_t* exec, F&& f) {
    std::error_code ec;
    write(msg, async_write_timeout(), ec);
    ev::Executor(exec ? exec : static_cast<ev_exec_t*>(get_executor()))
        .post([ec, g = typename std::decay<F>::type(std::forward<F>(f))]() mutable {
          std::move(g)(ec);
        });
  }

  template <class F>
  void submit_write(const can_msg& msg, F&& f) {
    submit_write(msg, nullptr, std::forward<F>(f));
  }

  /// Writes a frame; the future, ready on `exec` (the channel's executor if
  /// null), holds the error number of a failed write.
  ev::Future<void, int> async_write(ev_exec_t* exec, const can_msg& msg);
  ev::Future<void, int> async_write(const can_msg& msg) { return async_write(nullptr, msg); }

 protected:
  /// The time-out (ms, -1: none) of the writes of submit_write().
  int async_write_timeout() const noexcept;

  io_can_chan_t* chan{nullptr};
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_CAN_HPP_
