// The SocketCAN backend: one raw CAN socket per channel, read by a thread of
// its own that hands frames and error indications to the channel.
#include "can/can_backend.hpp"
#include "can/io_support.hpp"
#include "can/socketcan_frames.hpp"
#include "can/tx_queue_length.hpp"

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace lely {
namespace io {
namespace detail {

namespace {

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Owns one raw CAN socket and one eventfd. The constructor starts the reader thread at once, so
// frames may reach the sink before open_port() has returned. close() stops that thread through the
// eventfd.
class SocketCanPort final : public CanPort {
 public:
  SocketCanPort(CanFrameSink& sink, int socket, int wake, std::shared_ptr<std::atomic<int>> state)
      : sink_(sink), socket_(socket), wake_(wake), state_(std::move(state)) {
    reader_ = std::thread(&SocketCanPort::read_loop, this);
  }

  // close() joins the reader before both descriptors are closed, so the reader never polls a
  // closed or reused descriptor.
  ~SocketCanPort() override {
    close();
    ::close(socket_);
    ::close(wake_);
  }

  // Retries the non-blocking write until it succeeds, fails with another error, or the deadline
  // passes. On EAGAIN it waits for POLLOUT, on ENOBUFS it sleeps up to 1 ms, and on EINTR it
  // retries at once. With a timeout of 0, a full queue returns EAGAIN at once, since
  // remaining_ms() is then 0.
  void write(const can_msg& msg, int timeout, std::error_code& ec) noexcept override {
    if (closed_.load()) {
      ec = std::error_code(EBADF, std::system_category());
      return;
    }
    can_frame frame = to_frame(msg);
    // Unused when the timeout is negative, because wait_ms is then -1 below.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
      if (::write(socket_, &frame, sizeof(frame)) == static_cast<ssize_t>(sizeof(frame))) {
        ec.clear();
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != ENOBUFS) {
        ec = last_error();
        return;
      }
      int wait_ms = timeout < 0 ? -1 : remaining_ms(deadline);
      if (wait_ms == 0) {
        ec = std::error_code(EAGAIN, std::system_category());
        return;
      }
      if (errno == ENOBUFS) {
        // The transmit queue is full, but the socket still polls writable:
        // back off briefly instead of spinning.
        ::poll(nullptr, 0, wait_ms < 0 ? 1 : std::min(wait_ms, 1));
        continue;
      }
      pollfd pfd{socket_, POLLOUT, 0};
      // A poll time-out or EINTR just loops back to the write, which tries again.
      if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) {
        ec = last_error();
        return;
      }
    }
  }

  // The mutex makes a concurrent second caller wait until the first has joined the reader, so
  // every return means the thread has stopped. Later calls return at once through the flag.
  void close() noexcept override {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (closed_.exchange(true)) return;
    std::uint64_t one = 1;
    // Makes the eventfd readable, which the reader's poll takes as the signal to stop; the result
    // is ignored.
    ssize_t written = ::write(wake_, &one, sizeof(one));
    (void)written;
    if (reader_.joinable()) reader_.join();
  }

 private:
  void read_loop() {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Any poll failure other than EINTR, or a wake-up from close(), ends the thread.
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        continue;
      }
      can_frame frame{};
      ssize_t got = ::read(socket_, &frame, sizeof(frame));
      // A short read is dropped, and the next poll round tries again.
      if (got != static_cast<ssize_t>(sizeof(frame))) continue;
      timespec ts = reception_time();
      // Error frames arrive only if open_port() set the error filter. to_err() updates the
      // controller state shared by every port of the backend, and get_state() then reports that
      // state.
      if (frame.can_id & CAN_ERR_FLAG) {
        int state = state_->load();
        can_err err = to_err(frame, state);
        state_->store(state);
        sink_.deliver_error(err, ts);
      } else {
        sink_.deliver_frame(to_msg(frame), ts);
      }
    }
  }

  CanFrameSink& sink_;
  const int socket_;
  const int wake_;
  const std::shared_ptr<std::atomic<int>> state_;
  std::atomic<bool> closed_{false};
  std::mutex close_mutex_;
  std::thread reader_;
};

class SocketCanBackend final : public CanBackend {
 public:
  explicit SocketCanBackend(unsigned int ifindex) : ifindex_(ifindex) {}

  std::shared_ptr<CanPort> open_port(CanFrameSink& sink, int flags,
                                     std::error_code& ec) override {
    int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
      ec = last_error();
      return nullptr;
    }
    // A zero filter asks the kernel to deliver no error frames to this socket.
    can_err_mask_t mask = (flags & kErrFlag) ? CAN_ERR_MASK : 0;
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(ifindex_);
    if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof(mask)) < 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
      ec = last_error();
      ::close(fd);
      return nullptr;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      ec = last_error();
      ::close(fd);
      return nullptr;
    }
    ec.clear();
    return std::make_shared<SocketCanPort>(sink, fd, wake, state_);
  }

  int get_state() const noexcept override { return state_->load(); }

 private:
  const unsigned int ifindex_;
  // Shared with the ports: a channel may outlive its controller.
  const std::shared_ptr<std::atomic<int>> state_ =
      std::make_shared<std::atomic<int>>(CAN_STATE_ACTIVE);
};

}  // namespace

std::shared_ptr<CanBackend> open_socketcan_backend(const std::string& name, std::size_t txlen,
                                                   std::error_code& ec) {
  if (name.empty() || name.size() >= IF_NAMESIZE) {
    ec = std::error_code(ENODEV, std::system_category());
    return nullptr;
  }
  unsigned int ifindex = if_nametoindex(name.c_str());
  if (ifindex == 0) {
    ec = last_error();
    return nullptr;
  }
  // The whole open fails if the queue cannot be raised.
  if (!ensure_kernel_tx_queue_length(name, txlen, ec)) return nullptr;
  return std::make_shared<SocketCanBackend>(ifindex);
}

}  // namespace detail
}  // namespace io
}  // namespace lely
