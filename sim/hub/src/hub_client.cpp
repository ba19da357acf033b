/*
 * Implements a blocking socketcand client over a connected IPv4 TCP socket. Writes loop until
 * every byte has gone out. Every read first waits with poll against a deadline, so each waiting
 * call ends by its time-out. The handshake answers are read byte for byte, while read_message
 * feeds bytes through a MessageFramer into a queue of whole messages. read_raw, wait_closed and
 * expect_exact read the socket directly, so bytes they consume never reach that queue, and
 * messages already queued are not seen by them.
 */
#include "vcan_hub/hub_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace velmarin_can_bridge::vcan_hub {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: the client reads whatever a test or benchmark provokes.
constexpr std::size_t kClientMessageLimit = 4096;

std::runtime_error client_error(const std::string& what) {
  return std::runtime_error("hub client: " + what);
}

// Rounds up, so a deadline 0.3 ms away waits 1 ms rather than 0, which would make poll return at
// once. A deadline already past gives 0.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Nine bytes hold any 32-bit value in hex plus the terminator. No padding is added, so 5 becomes
// "5" and 0x1A becomes "1A".
void append_hex(std::string& out, unsigned value) {
  char text[9];
  const int n = std::snprintf(text, sizeof text, "%X", value);
  out.append(text, static_cast<std::size_t>(n));
}

}  // namespace

HubClient::HubClient(const std::string& host, std::uint16_t port)
    : framer_(kClientMessageLimit) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Only "localhost" is mapped; no name resolution is done, so any other host name fails
  // inet_pton.
  if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(),
                  &address.sin_addr) != 1) {
    throw client_error("invalid address " + host);
  }
  socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_.valid() ||
      ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw client_error("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                       std::strerror(errno));
  }
  // Disables Nagle's algorithm so each short message is sent at once. The result is not checked.
  const int on = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void HubClient::join(const std::string& bus, Timeout timeout) {
  expect_exact("< hi >", timeout);
  send_text("< open " + bus + " >");
  expect_exact("< ok >", timeout);
  send_text("< rawmode >");
  expect_exact("< ok >", timeout);
}

// Asks recv for no more than the bytes still missing from `expected`, so it never consumes the
// start of a following message. Expecting "< ok >" (6 bytes) after 4 have arrived, it reads at
// most 2 more. Only then is the whole compared.
std::string HubClient::expect_exact(std::string_view expected, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  while (got.size() < expected.size()) {
    if (!wait_readable(deadline)) {
      throw client_error("expected '" + std::string(expected) + "', got '" + got + "'");
    }
    char buffer[64];
    const ssize_t n = ::recv(socket_.get(), buffer,
                             std::min(sizeof buffer, expected.size() - got.size()), 0);
    if (n <= 0) {
      throw client_error("connection closed while expecting '" + std::string(expected) + "'");
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  if (got != expected) {
    throw client_error("expected '" + std::string(expected) + "', got '" + got + "'");
  }
  return got;
}

void HubClient::send_text(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(socket_.get(), text.data(), text.size(), MSG_NOSIGNAL);
    // An interrupted send is retried; any other error, or zero bytes written, throws.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw client_error(std::string("send failed: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HubClient::send_frame(const HubFrame& frame) {
  // Standard ids are written with as few digits as needed. Extended ids are padded to eight, which
  // the hub's parser treats as extended even for small values: extended id 0x123 is sent as
  // "00000123".
  std::string text = frame.remote ? "< sendrtr " : "< send ";
  if (frame.extended) {
    char id[9];
    std::snprintf(id, sizeof id, "%08X", frame.id);
    text.append(id);
  } else {
    append_hex(text, frame.id);
  }
  text.push_back(' ');
  append_hex(text, frame.length);
  // A remote request sends only its length, never data bytes.
  for (std::size_t i = 0; !frame.remote && i < frame.length; ++i) {
    text.push_back(' ');
    append_hex(text, frame.data[i]);
  }
  text.append(" >");
  send_text(text);
}

std::optional<std::string> HubClient::read_message(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  // One read may bring only part of a message, so this loops until one is complete. A read that
  // completes several messages queues them all for later calls.
  while (messages_.empty()) {
    if (!wait_readable(deadline) || !receive_messages()) {
      if (messages_.empty()) {
        return std::nullopt;
      }
    }
  }
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::string HubClient::read_raw(Timeout timeout, Timeout quiet) {
  std::string got;
  auto deadline = Clock::now() + timeout;
  while (wait_readable(deadline)) {
    char buffer[4096];
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
    // Each arrival moves the deadline to `quiet` from now, so reading stops once the stream pauses
    // that long. With quiet at 30 ms, bytes arriving every 10 ms keep it reading past `timeout`.
    deadline = Clock::now() + quiet;
  }
  return got;
}

bool HubClient::wait_closed(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  while (wait_readable(deadline)) {
    char buffer[4096];
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    // A zero-byte read means an orderly close, and any error other than EINTR also counts as
    // closed. Data read meanwhile is dropped and the wait goes on.
    if (n == 0 || (n < 0 && errno != EINTR)) {
      return true;
    }
  }
  return false;
}

bool HubClient::receive_messages() {
  char buffer[16384];
  const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
  if (n <= 0) {
    return false;
  }
  framer_.feed(
      std::string_view(buffer, static_cast<std::size_t>(n)),
      [this](std::string_view content) { messages_.push_back("<" + std::string(content) + ">"); },
      [](std::string_view) {});
  return true;
}

bool HubClient::wait_readable(Clock::time_point deadline) {
  for (;;) {
    pollfd descriptor{socket_.get(), POLLIN, 0};
    // On EINTR the loop polls again with the time left recomputed from the same deadline.
    const int ready = ::poll(&descriptor, 1, remaining_ms(deadline));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

std::string frame_fields(std::string_view message) {
  // "< frame ID SECONDS.MICROS DATA >": keep ID and DATA.
  constexpr std::string_view kPrefix = "< frame ";
  if (message.substr(0, kPrefix.size()) != kPrefix) {
    return std::string(message);
  }
  // For "< frame 123 1.000000 1122 >", rest is "123 1.000000 1122 >". This gives id_end 3,
  // stamp_end 12 and close 17, so the result is "123" plus " " plus "1122".
  std::string_view rest = message.substr(kPrefix.size());
  const std::size_t id_end = rest.find(' ');
  const std::size_t stamp_end = rest.find(' ', id_end + 1);
  const std::size_t close = rest.rfind(" >");
  if (id_end == std::string_view::npos || stamp_end == std::string_view::npos ||
      close == std::string_view::npos || close < stamp_end) {
    return std::string(message);
  }
  std::string fields(rest.substr(0, id_end));
  fields.push_back(' ');
  fields.append(rest.substr(stamp_end + 1, close - stamp_end - 1));
  return fields;
}

}  // namespace velmarin_can_bridge::vcan_hub
