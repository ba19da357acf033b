/*
 * Wraps one client's non-blocking socket. receive reads without blocking, queue appends to a
 * bounded output string, and flush writes that string out. An offset of bytes already sent lets a
 * partial write resume later where it stopped.
 */
#include "vcan_hub/client_session.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace velmarin_can_bridge::vcan_hub {

ClientSession::ClientSession(UniqueFd socket, std::string peer, std::size_t max_message_length,
                             std::size_t max_queued_bytes)
    : socket_(std::move(socket)),
      peer_(std::move(peer)),
      framer_(max_message_length),
      max_queued_bytes_(max_queued_bytes) {}

std::ptrdiff_t ClientSession::receive(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer, size, MSG_DONTWAIT);
    if (n > 0) {
      return n;
    }
    // A zero-byte read means the peer closed, so it is reported as -1, the same as a failure.
    if (n == 0) {
      return -1;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

bool ClientSession::queue(std::string_view bytes) {
  if (pending_bytes() + bytes.size() > max_queued_bytes_) {
    return false;
  }
  // Compacts only once at least half the string has been sent, which spreads the cost of the erase
  // over the appends. For example, with 100 bytes held and 60 sent, the 60 are dropped before
  // appending.
  if (sent_ > 0 && sent_ >= output_.size() / 2) {
    output_.erase(0, sent_);
    sent_ = 0;
  }
  output_.append(bytes);
  return true;
}

ClientSession::FlushResult ClientSession::flush() {
  while (sent_ < output_.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    const ssize_t n = ::send(socket_.get(), output_.data() + sent_, output_.size() - sent_,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return FlushResult::kPending;
    }
    return FlushResult::kFailed;
  }
  output_.clear();
  sent_ = 0;
  return FlushResult::kDone;
}

void ClientSession::close_later(std::string reason) {
  if (!closing_) {
    closing_ = true;
    close_reason_ = std::move(reason);
  }
}

}  // namespace velmarin_can_bridge::vcan_hub
