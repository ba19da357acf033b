/*
 * Parses an IPv4 host:port address, checks bus names and opens one hub connection. Opening is a
 * non-blocking TCP connect followed by a text handshake: await "hi", send the open request, await
 * "ok", ask for raw mode, await "ok". Every wait in one connect_hub_bus() call shares a single
 * deadline. The caller's reader keeps any bytes received after the last "ok".
 */
#include "can/vcan_hub_link.hpp"
#include "can/io_support.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace lely {
namespace io {
namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd`; false with `ec` set on time-out or failure.
bool wait_for(int fd, short events, Clock::time_point deadline, std::error_code& ec) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    // Once the deadline has passed, remaining_ms() is 0, so the poll returns at once and the
    // result is ETIMEDOUT.
    int n = ::poll(&pfd, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    ec = errno_code(n == 0 ? ETIMEDOUT : errno);
    return false;
  }
}

bool send_all(int fd, const std::string& text, Clock::time_point deadline, std::error_code& ec) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLOUT, deadline, ec)) return false;
    } else if (errno != EINTR) {
      ec = errno_code(errno);
      return false;
    }
  }
  return true;
}

// Reads until the next message and checks that it is `expected`.
bool expect(int fd, const char* expected, HubTextReader& reader, Clock::time_point deadline,
            std::error_code& ec) {
  std::string content;
  while (!reader.next(content)) {
    if (!wait_for(fd, POLLIN, deadline, ec)) return false;
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // Zero bytes means the hub closed the connection.
    if (n == 0) {
      ec = errno_code(ECONNRESET);
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      ec = errno_code(errno);
      return false;
    }
    reader.append(buffer, static_cast<std::size_t>(n));
  }
  if (content != expected) {
    ec = errno_code(EPROTO);
    return false;
  }
  return true;
}

}  // namespace

bool parse_hub_endpoint(const std::string& text, HubEndpoint& endpoint) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host == "localhost") host = "127.0.0.1";
  unsigned long number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    return false;
  }
  endpoint = HubEndpoint{};
  endpoint.address.sin_family = AF_INET;
  endpoint.address.sin_port = htons(static_cast<std::uint16_t>(number));
  if (::inet_pton(AF_INET, host.c_str(), &endpoint.address.sin_addr) != 1) return false;
  // The text as given, kept for the error notes.
  endpoint.text = text;
  return true;
}

bool is_hub_bus_name(const std::string& name) {
  return !name.empty() && name.size() <= 16 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           // The cast keeps negative char values out of isalnum.
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                  c == '.';
         });
}

int connect_hub_bus(const HubEndpoint& endpoint, const std::string& bus,
                    std::chrono::milliseconds timeout, HubTextReader& reader,
                    std::error_code& ec) noexcept {
  // One deadline covers the connect and the whole handshake, so the timeout bounds the total.
  const Clock::time_point deadline = Clock::now() + timeout;
  reader.clear();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = errno_code(errno);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  bool ok = true;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address),
                sizeof(endpoint.address)) != 0) {
    if (errno != EINPROGRESS) {
      ec = errno_code(errno);
      ok = false;
    } else if (wait_for(fd, POLLOUT, deadline, ec)) {
      int error = 0;
      socklen_t size = sizeof(error);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        ec = errno_code(error);
        ok = false;
      }
    } else {
      ok = false;
    }
  }
  // Stops at the first failed step, which has already set ec.
  ok = ok && expect(fd, "hi", reader, deadline, ec) &&
       send_all(fd, "< open " + bus + " >", deadline, ec) &&
       expect(fd, "ok", reader, deadline, ec) && send_all(fd, "< rawmode >", deadline, ec) &&
       expect(fd, "ok", reader, deadline, ec);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  ec.clear();
  return fd;
}

}  // namespace detail
}  // namespace io
}  // namespace lely
