/*
 * Carries one channel's frames between a vcan_hub connection and a CanFrameSink. The constructor
 * starts a thread that runs serve_connection, which feeds received bytes through reader_ and
 * delivers the parsed frames. When the connection is lost, the thread runs drop_connection and
 * reconnect, which report bus-off and then active through set_state. Writers call write from their
 * own threads, formatting into send_buffer_ and sending under socket_mutex_, while only the port's
 * thread replaces socket_. close signals the eventfd wake_, which ends both the read loop and the
 * back-off wait, joins the thread, then shuts down and closes the socket.
 */
#include "can/vcan_hub_port.hpp"
#include "can/io_support.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

namespace lely {
namespace io {
namespace detail {

namespace {

// The eventfd is written once by close and never read, so once signalled it stays readable and
// every later poll in serve_connection or woken sees it.
int make_wake_event() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno_code(errno), "eventfd");
  return fd;
}

}  // namespace

// Matches on identifier, length and data bytes only, not flags. The decrement uses
// compare_exchange so channels sharing one refusal each consume exactly one count: with count 2
// the first two matching writes are refused and the third goes through.
bool HubWriteRefusal::refuses(const can_msg& msg) noexcept {
  if (msg.id != frame.id || msg.len != frame.len ||
      std::memcmp(msg.data, frame.data, msg.len) != 0) {
    return false;
  }
  int left = count.load();
  while (left > 0) {
    if (count.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

VcanHubPort::VcanHubPort(CanFrameSink& sink, bool errors, HubBusSettings settings, int fd,
                         HubTextReader reader, std::shared_ptr<std::atomic<int>> state)
    : sink_(sink),
      errors_(errors),
      settings_(std::move(settings)),
      state_(std::move(state)),
      reader_(std::move(reader)),
      wake_(make_wake_event()),
      socket_(fd) {
  thread_ = std::thread(&VcanHubPort::run, this);
}

VcanHubPort::~VcanHubPort() {
  close();
  ::close(wake_);
}

void VcanHubPort::write(const can_msg& msg, int timeout, std::error_code& ec) noexcept {
  if (msg.len > CAN_MAX_LEN) {
    ec = errno_code(EINVAL);
    return;
  }
  // The refusal is checked before the lock is taken, so a refused write never touches the socket,
  // even while disconnected.
  if (settings_.refusal && settings_.refusal->refuses(msg)) {
    ec = errno_code(ENOBUFS);
    return;
  }
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (closed_.load()) {
    ec = errno_code(EBADF);
    return;
  }
  if (socket_ < 0) {
    ec = errno_code(ENETDOWN);  // as a SocketCAN interface that went down
    return;
  }
  send_buffer_.clear();
  append_hub_send(send_buffer_, msg);
  std::size_t sent = 0;
  while (sent < send_buffer_.size()) {
    ssize_t n = ::send(socket_, send_buffer_.data() + sent, send_buffer_.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A frame is written whole or not at all, so once part of it is out
      // the rest waits without limit.
      pollfd pfd{socket_, POLLOUT, 0};
      // With nothing sent yet the caller's timeout applies, and running out reports EAGAIN; a
      // negative poll timeout waits without limit.
      int ready = ::poll(&pfd, 1, sent == 0 ? timeout : -1);
      if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
      ec = errno_code(ready == 0 ? EAGAIN : errno);
      return;
    }
    // The thread notices the loss on its side and reconnects.
    ec = errno_code(ENETDOWN);
    return;
  }
  ec.clear();
}

void VcanHubPort::close() noexcept {
  std::lock_guard<std::mutex> lock(close_mutex_);
  // Only the first call goes on; close_mutex_ makes a concurrent call wait until the first has
  // finished, so the destructor does not close wake_ under a running close.
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  ssize_t written = ::write(wake_, &one, sizeof(one));
  (void)written;
  // Joined before the socket is released, so the thread never polls or replaces a descriptor that
  // close is closing.
  if (thread_.joinable()) thread_.join();
  // A writer waiting for room gives up once the socket is shut down.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  std::lock_guard<std::mutex> socket_lock(socket_mutex_);
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void VcanHubPort::run() noexcept {
  for (;;) {
    serve_connection();
    // On close the socket is left for close itself to shut down and release.
    if (closed_.load()) return;
    drop_connection();
    if (!reconnect()) return;
  }
}

void VcanHubPort::serve_connection() noexcept {
  std::string content;
  can_msg msg = CAN_MSG_INIT;
  char buffer[16384];
  for (;;) {
    // Deliver what is buffered first: the handshake may have read frames.
    while (reader_.next(content)) {
      if (parse_hub_frame(content, msg)) sink_.deliver_frame(msg, reception_time());
    }
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake-up is checked before the socket, so close wins even when data is pending; a failing
    // poll is treated like a lost connection.
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    ssize_t got = ::recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero bytes means the hub closed the connection.
    if (got <= 0) return;
    reader_.append(buffer, static_cast<std::size_t>(got));
  }
}

void VcanHubPort::drop_connection() noexcept {
  // Shut down first: a writer waiting for room holds the lock.
  ::shutdown(socket_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    ::close(socket_);
    socket_ = -1;
  }
  // Partial text from the lost connection is dropped so it cannot join the new connection's
  // stream.
  reader_.clear();
  set_state(CAN_STATE_BUSOFF);
}

bool VcanHubPort::reconnect() noexcept {
  // The wait comes before each attempt and doubles from first_retry up to longest_retry: with the
  // defaults it is 50, 100, 200, 400 and 800 ms, then 1000 ms each time.
  std::chrono::milliseconds delay = settings_.first_retry;
  for (;;) {
    if (woken(static_cast<int>(delay.count()))) return false;
    std::error_code ec;
    // The handshake's leftover bytes go straight into reader_, which only this thread uses.
    int fd = connect_hub_bus(settings_.endpoint, settings_.bus, settings_.connect_timeout, reader_,
                             ec);
    if (fd >= 0) {
      {
        std::lock_guard<std::mutex> lock(socket_mutex_);
        socket_ = fd;
      }
      set_state(CAN_STATE_ACTIVE);
      return true;
    }
    delay = std::min(delay * 2, settings_.longest_retry);
  }
}

void VcanHubPort::set_state(int state) noexcept {
  state_->store(state);
  if (errors_) sink_.deliver_error(can_err{state, 0}, reception_time());
}

bool VcanHubPort::woken(int timeout) noexcept {
  pollfd pfd{wake_, POLLIN, 0};
  for (;;) {
    int n = ::poll(&pfd, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    // A poll error other than EINTR also counts as woken, which ends the thread.
    return n != 0;
  }
}

}  // namespace detail
}  // namespace io
}  // namespace lely
