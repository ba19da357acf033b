// The CAN channel: a receive queue and the pending reads, fed by the port of
// the bus it is open on. Completions are posted while the channel lock is
// held, so that they reach the executor in the order of the frames.
#include <lely/io2/linux/can.hpp>

#include "can/can_backend.hpp"
#include "io2/can_channel_impl.hpp"
#include "io2/poll_impl.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using lely::ev::detail::TaskQueue;
using lely::io::detail::RxEntry;
using lely::io::detail::RxQueue;
using lely::io::detail::CanBackend;
using lely::io::detail::CanPort;
using lely::io::detail::complete_read;

// Used when the constructor is given a receive queue length of 0.
constexpr std::size_t kDefaultRxLen = 1024;

io_can_chan_read* read_of(ev_task* task) noexcept { return io_can_chan_read_from_task(task); }

// Fills a read from an entry; false if the read does not take it (an error
// indication for a read without an error buffer).
bool fill_read(io_can_chan_read* read, const RxEntry& entry) noexcept {
  // Error entries need an err buffer. A frame is taken even when the read has no msg buffer, in
  // which case it is simply consumed.
  if (entry.is_error) {
    if (!read->err) return false;
    *read->err = entry.err;
  } else if (read->msg) {
    *read->msg = entry.msg;
  }
  if (read->tp) *read->tp = entry.ts;
  return true;
}

}  // namespace

io_can_chan_read* io_can_chan_read_from_task(ev_task* task) noexcept {
  // Recovers the enclosing read from the address of its task member. This is valid only for tasks
  // embedded in an io_can_chan_read.
  return reinterpret_cast<io_can_chan_read*>(reinterpret_cast<char*>(task) -
                                             offsetof(io_can_chan_read, task));
}

namespace lely {
namespace io {
namespace detail {

/// A channel on a bus interface: frames come from the port it is open on.
struct PortChannel final : io_can_chan_t, CanFrameSink {
  // If the context refuses the channel, it starts shut down, and every read submitted to it
  // completes with ECANCELED.
  PortChannel(io_poll_t* poll_, ev_exec_t* exec_, std::size_t rxlen)
      : poll(poll_), exec(exec_), rx(rxlen ? rxlen : kDefaultRxLen) {
    shut_down = !poll->ctx->insert(this);
  }

  // Closing first cancels pending reads and stops the port before the channel leaves the context.
  ~PortChannel() override {
    std::error_code ec;
    close(ec);
    poll->ctx->remove(this);
  }

  io_ctx_t* get_ctx() const noexcept override { return poll->ctx; }
  ev_exec_t* get_exec() const noexcept override { return exec; }

  std::size_t cancel(ev_task* task) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    return cancel_locked(task);
  }

  // The caller must hold mutex. Each removed read completes with -1 and ECANCELED, posted under
  // the lock so the completions keep their order.
  std::size_t cancel_locked(ev_task* task) noexcept {
    TaskQueue removed;
    std::size_t n = reads.remove(task, removed);
    while (ev_task* t = removed.pop()) complete_read(t, -1, ECANCELED);
    return n;
  }

  // Unlike cancel(), aborted reads get no result; each is handed to drop_task after the lock is
  // released.
  std::size_t abort(ev_task* task) noexcept override {
    return lely::ev::detail::remove_tasks(mutex, reads, task, lely::io::detail::drop_task);
  }

  void shutdown() noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    shut_down = true;
    cancel_locked(nullptr);
  }

  // A frame goes straight to the oldest pending read, otherwise into the ring. With the ring full,
  // e.g. 1024 entries buffered at the default length, the frame is dropped without notice.
  void deliver_frame(const can_msg& msg, const timespec& ts) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!open) return;
    RxEntry entry{false, msg, CAN_ERR_INIT, ts};
    // A read without a msg buffer still consumes the frame and completes with result 1.
    if (ev_task* task = reads.pop()) {
      fill_read(read_of(task), entry);
      complete_read(task, 1, 0);
    } else if (!rx.full()) {
      rx.push(entry);
    }
  }

  void deliver_error(const can_err& err, const timespec& ts) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    // Error indications are kept only when the channel was opened with the error flag.
    if (!open || !(flags & CanBackend::kErrFlag)) return;
    RxEntry entry{true, CAN_MSG_INIT, err, ts};
    // The read takes a result of 0, which tells an error indication apart from a frame's 1.
    if (ev_task* task = reads.front()) {
      // The oldest read takes the indication, or nobody does.
      if (fill_read(read_of(task), entry)) complete_read(reads.pop(), 0, 0);
    } else if (!rx.full()) {
      rx.push(entry);
    }
  }

  int get_flags(std::error_code& ec) const noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!open) {
      ec = util::make_error_code(EBADF);
      return 0;
    }
    ec.clear();
    return flags;
  }

  void submit(io_can_chan_read& read) noexcept override {
    ev_task* task = &read.task;
    // The read is counted as outstanding work on its executor before any path below completes or
    // queues it, so a loop running that executor waits for it.
    if (!task->exec) task->exec = exec;
    task->exec->on_task_init();
    std::lock_guard<std::mutex> lock(mutex);
    // shut_down is checked before open, so a shut-down channel reports ECANCELED even when it is
    // also closed.
    if (shut_down) return complete_read(task, -1, ECANCELED);
    if (!open) return complete_read(task, -1, EBADF);
    // Buffered error entries that this read cannot take are dropped, not kept for later reads. For
    // example, with [error, frame] queued and no err buffer, the error is lost and the read gets
    // the frame with result 1.
    while (!rx.empty()) {
      bool taken = fill_read(&read, rx.front());
      bool is_error = rx.front().is_error;
      rx.pop();
      if (taken) return complete_read(task, is_error ? 0 : 1, 0);
    }
    // Nothing buffered was taken, so the read waits in FIFO order for deliver_frame() or
    // deliver_error().
    reads.push(task);
  }

  void write(const can_msg& msg, int timeout, std::error_code& ec) noexcept override {
    // An oversize frame is rejected before any lock is taken.
    if (msg.len > CAN_MAX_LEN) {
      ec = lely::util::make_error_code(EINVAL);
      return;
    }
    std::shared_ptr<CanPort> target;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (shut_down) {
        ec = lely::util::make_error_code(ECANCELED);
        return;
      }
      // The shared_ptr is copied under the lock, so the port stays alive while it is written to.
      // The possibly blocking write then runs without holding the channel mutex, and deliveries
      // continue meanwhile.
      target = port;
    }
    if (!target) {
      ec = lely::util::make_error_code(EBADF);
      return;
    }
    target->write(msg, timeout, ec);
  }

  void open_on(CanBackend& backend, int new_flags, std::error_code& ec) noexcept {
    // Reopening first closes the channel: pending reads are cancelled and buffered entries are
    // cleared.
    close(ec);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // open is set before open_port(), so frames the port delivers while it is being opened are
      // accepted.
      open = true;
      flags = new_flags;
    }
    std::shared_ptr<CanPort> new_port;
    try {
      // The backend reports failure as a null port, with or without setting ec; bad_alloc is
      // turned into ENOMEM.
      new_port = backend.open_port(*this, new_flags, ec);
    } catch (const std::bad_alloc&) {
      ec = lely::util::make_error_code(ENOMEM);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!new_port) {
      // A null port with no error code becomes EIO, so the caller always sees the failure.
      if (!ec) ec = lely::util::make_error_code(EIO);
      open = false;
      flags = 0;
      rx.clear();
      return;
    }
    // Success is judged by the port alone, so an error code the backend set alongside a port is
    // cleared.
    ec.clear();
    port = std::move(new_port);
  }

  void close(std::error_code& ec) noexcept {
    ec.clear();
    std::shared_ptr<CanPort> old;
    {
      std::lock_guard<std::mutex> lock(mutex);
      old = std::move(port);
      port.reset();
      open = false;
      flags = 0;
      rx.clear();
      cancel_locked(nullptr);
    }
    // Outside the lock: closing the port waits for deliveries under way.
    if (old) old->close();
  }

  io_poll_t* const poll;
  ev_exec_t* const exec;

  mutable std::mutex mutex;
  RxQueue rx;
  TaskQueue reads;
  std::shared_ptr<CanPort> port;
  int flags{0};
  bool open{false};
  bool shut_down{false};
};

// Only a PortChannel has a port; any other channel type yields null. The copy is taken under the
// channel lock.
std::shared_ptr<CanPort> channel_port(io_can_chan_t* chan) noexcept {
  auto* port_channel = dynamic_cast<PortChannel*>(chan);
  if (!port_channel) return nullptr;
  std::lock_guard<std::mutex> lock(port_channel->mutex);
  return port_channel->port;
}

}  // namespace detail

namespace {

io_dev_t* dev_of(io_can_chan_t* chan) noexcept { return chan; }

}  // namespace

CanChannelBase::CanChannelBase(io_can_chan_t* chan_) noexcept
    : Device(chan_ ? dev_of(chan_) : nullptr), chan(chan_) {}

CanBusFlag CanChannelBase::get_flags() const {
  std::error_code ec;
  const int flags = chan->get_flags(ec);
  // A closed channel reports EBADF here, which surfaces as a system_error.
  if (ec) throw std::system_error(ec, "get_flags");
  return static_cast<CanBusFlag>(flags);
}

int CanChannelBase::async_write_timeout() const noexcept { return chan->async_write_timeout(); }

void CanChannelBase::submit_read(io_can_chan_read& read) noexcept { chan->submit(read); }

ev::Future<int, int> CanChannelBase::async_read(ev_exec_t* exec, can_msg* msg, can_err* err,
                                                timespec* tp) {
  ev::Promise<int, int> promise;
  auto future = promise.get_future();
  // The callback turns an error code into its int value alone, dropping the category, and
  // otherwise passes on the read's result (1 for a frame, 0 for an error indication).
  auto* read = new detail::CanChannelReadWrapper<std::function<void(int, std::error_code)>>(
      msg, err, nullptr, exec, [promise](int result, std::error_code ec) mutable {
        if (ec)
          promise.set(util::failure(ec.value()));
        else
          promise.set(util::success(result));
      });
  // The timestamp target is set after construction, because the wrapper is built with nullptr for
  // it.
  read->tp = tp;
  submit_read(*read);
  return future;
}

void CanChannelBase::write(const can_msg& msg, int timeout, std::error_code& ec) noexcept {
  chan->write(msg, timeout, ec);
}

void CanChannelBase::write(const can_msg& msg, int timeout) {
  std::error_code ec;
  write(msg, timeout, ec);
  if (ec) throw std::system_error(ec, "write");
}

ev::Future<void, int> CanChannelBase::async_write(ev_exec_t* exec, const can_msg& msg) {
  ev::Promise<void, int> promise;
  auto future = promise.get_future();
  // Only the error code's int value reaches the future; success carries no value.
  submit_write(msg, exec, [promise](std::error_code ec) mutable {
    if (ec)
      promise.set(util::failure(ec.value()));
    else
      promise.set(util::success());
  });
  return future;
}

CanChannel::CanChannel(io_poll_t* poll, ev_exec_t* exec, std::size_t rxlen, bool /*txwait*/)
    : CanChannelBase(nullptr) {
  // Both the poll and the executor are required; a null one throws EINVAL.
  if (!poll || !exec) util::throw_errc("CanChannel", EINVAL);
  try {
    chan = new detail::PortChannel(poll, exec, rxlen);
  } catch (const std::bad_alloc&) {
    util::throw_errc("CanChannel", ENOMEM);
  } catch (const std::length_error&) {
    util::throw_errc("CanChannel", EINVAL);  // a receive queue longer than memory allows
  }
  // The base class was built with null, so dev is set once the channel exists.
  dev = chan;
}

CanChannel::CanChannel(CanChannel&& other) noexcept
    : CanChannelBase(std::exchange(other.chan, nullptr)) {
  // The moved-from object keeps neither pointer, so its destructor deletes nothing.
  other.dev = nullptr;
}

CanChannel& CanChannel::operator=(CanChannel&& other) noexcept {
  // After the swap, other owns this object's former channel and deletes it in its destructor.
  std::swap(chan, other.chan);
  std::swap(dev, other.dev);
  return *this;
}

CanChannel::~CanChannel() { delete chan; }

void CanChannel::open(const io_can_ctrl_t* ctrl, CanBusFlag flags, std::error_code& ec) noexcept {
  // Any flag bit outside MASK is rejected before the channel is touched.
  if (!ctrl || (static_cast<int>(flags) & ~static_cast<int>(CanBusFlag::MASK))) {
    ec = util::make_error_code(EINVAL);
    return;
  }
  port_channel()->open_on(*detail::controller_backend(ctrl), static_cast<int>(flags), ec);
}

void CanChannel::open(const io_can_ctrl_t* ctrl, CanBusFlag flags) {
  std::error_code ec;
  open(ctrl, flags, ec);
  if (!ec) return;
  // The backend's note is fetched only when a controller was given; a null controller throws
  // EINVAL with an empty note.
  const std::string note = ctrl ? detail::controller_backend(ctrl)->open_failure_note(ec) : "";
  throw detail::NotedSystemError(ec, "open", note);
}

bool CanChannel::is_open() const noexcept {
  // open is read under the channel mutex, because open_on() and close() change it under that lock.
  std::lock_guard<std::mutex> lock(port_channel()->mutex);
  return port_channel()->open;
}

void CanChannel::close(std::error_code& ec) noexcept { port_channel()->close(ec); }

detail::PortChannel* CanChannel::port_channel() const noexcept {
  return static_cast<detail::PortChannel*>(chan);
}

void CanChannel::close() {
  std::error_code ec;
  close(ec);
  if (ec) throw std::system_error(ec, "close");
}

}  // namespace io
}  // namespace lely
