// The user-defined CAN channel: the user puts frames in (on_read) and writes
// go to the user's function. Completions are posted while the channel lock is
// held, so that they reach the executor in the order of the frames.
#include <lely/io2/user/can.hpp>

#include "io2/can_channel_impl.hpp"

#include <lely/util/chrono.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace lely {
namespace io {
namespace detail {
namespace {

using ev::detail::TaskQueue;

// Receive queue length used when rxlen is zero.
constexpr std::size_t kDefaultRxLen = 1024;
// The time-out of asynchronous writes when the user gives none.
constexpr int kDefaultTxTimeout = 10;

class UserChannel final : public io_can_chan_t {
 public:
  UserChannel(io_ctx_t* ctx, ev_exec_t* exec, int flags, std::size_t rxlen, int txtime,
              io_user_can_chan_write_t* func, void* arg)
      : ctx_(ctx),
        exec_(exec),
        flags_(flags),
        txtime_(txtime ? txtime : kDefaultTxTimeout),
        func_(func),
        arg_(arg),
        rx_(rxlen ? rxlen : kDefaultRxLen) {
    // On a context already shut down the channel starts shut down: each read is cancelled at once.
    shut_down_ = !ctx_->insert(this);
  }

  ~UserChannel() override {
    // Leaving the context first means its shutdown can no longer reach this channel; pending reads
    // then complete with ECANCELED.
    ctx_->remove(this);
    cancel(nullptr);
  }

  // -- io_dev_t ----------------------------------------------------------------

  io_ctx_t* get_ctx() const noexcept override { return ctx_; }
  ev_exec_t* get_exec() const noexcept override { return exec_; }

  std::size_t cancel(ev_task* task) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancel_locked(task);
  }

  // Only reads are queued; writes go synchronously to the user's function.
  std::size_t abort(ev_task* task) noexcept override {
    return ev::detail::remove_tasks(mutex_, reads_, task, drop_task);
  }

  // The flag is set under the same lock hold as the cancellation, so no read can be queued in
  // between.
  void shutdown() noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_down_ = true;
    cancel_locked(nullptr);
  }

  // -- io_can_chan_t -------------------------------------------------------------

  int get_flags(std::error_code& ec) const noexcept override {
    ec.clear();
    return flags_;
  }

  void submit(io_can_chan_read& read) noexcept override {
    ev_task* task = &read.task;
    if (!task->exec) task->exec = exec_;
    task->exec->on_task_init();
    std::lock_guard<std::mutex> lock(mutex_);
    // A read on a shut-down channel completes with ECANCELED; otherwise it takes the oldest
    // buffered entry, or queues while rx_ is empty.
    if (shut_down_) return complete_read(task, -1, ECANCELED);
    if (rx_.empty()) {
      reads_.push(task);
      return;
    }
    const int result = fill(read, rx_.front());
    rx_.pop();
    // Taking an entry frees a slot, so put() callers blocked in wait_for_room() are woken.
    room_.notify_all();
    complete_read(task, result, 0);
  }

  void write(const can_msg& msg, int timeout, std::error_code& ec) noexcept override {
    // Frames longer than CAN_MAX_LEN give EINVAL, and a channel without a write function gives
    // ENOSYS.
    if (msg.len > CAN_MAX_LEN) {
      ec = util::make_error_code(EINVAL);
      return;
    }
    if (!func_) {
      ec = util::make_error_code(ENOSYS);
      return;
    }
    // The function reports its error number through set_errc(); the
    // caller's own error number survives the call.
    const int saved = get_errc();
    set_errc(0);
    // A nonzero return from the function is failure, reported with the error number it set.
    if (func_(&msg, timeout, arg_) == 0)
      ec.clear();
    else
      ec = util::make_error_code(get_errc());
    set_errc(saved);
  }

  // Never zero: a zero given at construction became kDefaultTxTimeout, 10.
  int async_write_timeout() const noexcept override { return txtime_; }

  // -- Input from the user ---------------------------------------------------------

  void put(const RxEntry& entry, int timeout, std::error_code& ec) noexcept {
    // Error indications are accepted only if the channel was created with CanBusFlag::ERR.
    if (entry.is_error && !(flags_ & static_cast<int>(CanBusFlag::ERR))) {
      ec = util::make_error_code(EINVAL);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A full queue blocks the caller; when the timeout runs out first, the entry is refused with
    // EAGAIN.
    if (!wait_for_room(lock, timeout)) {
      ec = util::make_error_code(EAGAIN);
      return;
    }
    ec.clear();
    // A queued read takes the entry directly, so under the lock rx_ holds entries only while no
    // read is queued.
    if (ev_task* task = reads_.pop()) {
      const int result = fill(*io_can_chan_read_from_task(task), entry);
      complete_read(task, result, 0);
    } else {
      rx_.push(entry);
    }
  }

 private:
  // Matching reads are moved out first, then each completes with ECANCELED; returns how many.
  std::size_t cancel_locked(ev_task* task) noexcept {
    TaskQueue removed;
    const std::size_t n = reads_.remove(task, removed);
    while (ev_task* t = removed.pop()) complete_read(t, -1, ECANCELED);
    return n;
  }

  // A negative timeout waits without limit; otherwise it counts milliseconds, e.g. 0 only checks
  // for room and returns false at once on a full queue.
  bool wait_for_room(std::unique_lock<std::mutex>& lock, int timeout) {
    const auto has_room = [this] { return !rx_.full(); };
    if (timeout < 0) {
      room_.wait(lock, has_room);
      return true;
    }
    return room_.wait_for(lock, std::chrono::milliseconds(timeout), has_room);
  }

  // Fills a read from an entry and returns its result: 1 for a frame, 0 for
  // an error indication (whether or not the read has room for it).
  static int fill(io_can_chan_read& read, const RxEntry& entry) noexcept {
    // msg and err may be null: the read then gets only its result and the time stamp.
    if (!entry.is_error && read.msg) *read.msg = entry.msg;
    if (entry.is_error && read.err) *read.err = entry.err;
    if (read.tp) *read.tp = entry.ts;
    return entry.is_error ? 0 : 1;
  }

  io_ctx_t* const ctx_;
  ev_exec_t* const exec_;
  const int flags_;
  const int txtime_;
  io_user_can_chan_write_t* const func_;
  void* const arg_;

  std::mutex mutex_;
  std::condition_variable room_;
  RxQueue rx_;
  TaskQueue reads_;
  bool shut_down_{false};
};

RxEntry frame_entry(const can_msg& msg, const std::chrono::nanoseconds& d) noexcept {
  // d becomes the entry's time stamp; the unused half holds its initialiser value.
  return RxEntry{false, msg, CAN_ERR_INIT, util::to_timespec(d)};
}

RxEntry error_entry(const can_err& err, const std::chrono::nanoseconds& d) noexcept {
  return RxEntry{true, CAN_MSG_INIT, err, util::to_timespec(d)};
}

// The UserCanChannel constructor stores a UserChannel in chan, so this downcast matches it.
UserChannel* user_channel(io_can_chan_t* chan) noexcept { return static_cast<UserChannel*>(chan); }

}  // namespace
}  // namespace detail

UserCanChannel::UserCanChannel(io_ctx_t* ctx, ev_exec_t* exec, CanBusFlag flags,
                               std::size_t rxlen, int txtime, io_user_can_chan_write_t* func,
                               void* arg)
    : CanChannelBase(nullptr) {
  // Flags outside CanBusFlag::MASK give EINVAL.
  if (!ctx || !exec || (static_cast<int>(flags) & ~static_cast<int>(CanBusFlag::MASK)))
    util::throw_errc("UserCanChannel", EINVAL);
  try {
    chan = new detail::UserChannel(ctx, exec, static_cast<int>(flags), rxlen, txtime, func, arg);
  } catch (const std::bad_alloc&) {
    util::throw_errc("UserCanChannel", ENOMEM);
  } catch (const std::length_error&) {
    util::throw_errc("UserCanChannel", EINVAL);  // a receive queue longer than memory allows
  }
  // dev points to the same object, so the Device operations reach the channel.
  dev = chan;
}

UserCanChannel::UserCanChannel(UserCanChannel&& other) noexcept
    : CanChannelBase(std::exchange(other.chan, nullptr)) {
  // Both handles move, so the moved-from channel holds neither.
  other.dev = nullptr;
}

UserCanChannel& UserCanChannel::operator=(UserCanChannel&& other) noexcept {
  std::swap(chan, other.chan);
  std::swap(dev, other.dev);
  return *this;
}

UserCanChannel::~UserCanChannel() { delete chan; }

void UserCanChannel::on_read(const can_msg* msg, const std::chrono::nanoseconds& d, int timeout,
                             std::error_code& ec) noexcept {
  // msg is dereferenced, so it must not be null.
  detail::user_channel(chan)->put(detail::frame_entry(*msg, d), timeout, ec);
}

void UserCanChannel::on_read(const can_msg* msg, const std::chrono::nanoseconds& d, int timeout) {
  std::error_code ec;
  on_read(msg, d, timeout, ec);
  // E.g. a full receive queue that stays full past the timeout throws with EAGAIN.
  if (ec) throw std::system_error(ec, "on_read");
}

void UserCanChannel::on_read(const can_msg* msg, int timeout, std::error_code& ec) noexcept {
  // Without a time stamp the entry gets zero, a timespec of {0, 0}.
  on_read(msg, std::chrono::nanoseconds::zero(), timeout, ec);
}

void UserCanChannel::on_read(const can_msg* msg, int timeout) {
  on_read(msg, std::chrono::nanoseconds::zero(), timeout);
}

void UserCanChannel::on_read(const can_err* err, const std::chrono::nanoseconds& d, int timeout,
                             std::error_code& ec) noexcept {
  // err is dereferenced, so it must not be null.
  detail::user_channel(chan)->put(detail::error_entry(*err, d), timeout, ec);
}

void UserCanChannel::on_read(const can_err* err, const std::chrono::nanoseconds& d, int timeout) {
  std::error_code ec;
  on_read(err, d, timeout, ec);
  if (ec) throw std::system_error(ec, "on_read");
}

void UserCanChannel::on_read(const can_err* err, int timeout, std::error_code& ec) noexcept {
  on_read(err, std::chrono::nanoseconds::zero(), timeout, ec);
}

void UserCanChannel::on_read(const can_err* err, int timeout) {
  on_read(err, std::chrono::nanoseconds::zero(), timeout);
}

}  // namespace io
}  // namespace lely
