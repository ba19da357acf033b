/*
 * Runs the hub as a single-threaded epoll loop over a listening socket, an eventfd used to stop,
 * and one ClientSession per connection keyed by its descriptor. Incoming bytes pass through each
 * session's framer to parse_command and execute, which join buses, switch modes and route frames
 * to the other raw-mode members of the sender's bus. Output is queued per session and flushed once
 * per loop pass from to_flush_, so many messages to one client cost one write; clients that fall
 * too far behind are dropped. drop only marks a session, and sessions are erased only in
 * close_finished after each pass, so pointers held during a pass stay valid.
 */
#include "vcan_hub/hub_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <ostream>
#include <stdexcept>

#include "vcan_hub/wire_text.hpp"

namespace velmarin_can_bridge::vcan_hub {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kMaxEvents = 64;

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// "localhost" is mapped by hand because inet_pton accepts only numeric dotted addresses; no name
// lookup happens.
in_addr parse_address(const std::string& text) {
  in_addr address{};
  const std::string numeric = text == "localhost" ? "127.0.0.1" : text;
  if (::inet_pton(AF_INET, numeric.c_str(), &address) != 1) {
    throw std::runtime_error("invalid IPv4 address '" + text + "'");
  }
  return address;
}

bool is_loopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

std::string describe_peer(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

void add_to_epoll(int epoll, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    throw system_error("epoll_ctl");
  }
}

}  // namespace

HubServer::HubServer(HubConfig config, std::ostream* log)
    : config_(std::move(config)), log_(log), read_buffer_(kReadChunk) {
  // The loopback check runs before any socket exists, so a refused address opens nothing.
  const in_addr address = parse_address(config_.bind_address);
  if (!is_loopback(address) && !config_.allow_remote) {
    throw std::runtime_error("refusing to serve on " + config_.bind_address +
                             ", which is not a loopback address, without allow-remote");
  }
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener_.valid()) {
    throw system_error("socket");
  }
  // SO_REUSEADDR lets a restarted hub bind the port again while old connections linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr = address;
  bound.sin_port = htons(config_.port);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    throw system_error("cannot listen on " + config_.bind_address + ":" +
                       std::to_string(config_.port));
  }
  if (::listen(listener_.get(), 64) != 0) {
    throw system_error("listen");
  }
  // getsockname reports the port the kernel picked when config_.port is 0. address_ and port_ are
  // what main prints once the hub is ready.
  socklen_t length = sizeof bound;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
  address_ = text;

  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll_.valid() || !wake_.valid()) {
    throw system_error("epoll");
  }
  // Both are level-triggered read watches, and their fds serve as the epoll data that run compares
  // to tell them apart from sessions.
  add_to_epoll(epoll_.get(), listener_.get(), EPOLLIN);
  add_to_epoll(epoll_.get(), wake_.get(), EPOLLIN);
}

HubServer::~HubServer() = default;

// Does nothing but write to the eventfd, so it can be called from outside the loop, as main's
// signal handler does. run sees the fd readable and leaves after finishing its current batch.
void HubServer::stop() {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop, so a failed write is harmless.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

// wait_timeout_ms returns -1 when nothing waits to flush, or the milliseconds until the earliest
// output hold ends, so held output goes out without other traffic to wake the loop. On EINTR,
// count is negative, no events are handled, and the loop flushes, closes and waits again.
void HubServer::run() {
  epoll_event events[kMaxEvents];
  bool stopping = false;
  while (!stopping) {
    const int count =
        ::epoll_wait(epoll_.get(), events, kMaxEvents, wait_timeout_ms(ClientSession::Clock::now()));
    if (count < 0 && errno != EINTR) {
      throw system_error("epoll_wait");
    }
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      // The eventfd is never read back. Setting stopping ends the loop only after the rest of this
      // batch has been handled.
      if (fd == wake_.get()) {
        stopping = true;
      } else if (fd == listener_.get()) {
        accept_clients();
      } else if (auto found = sessions_.find(fd); found != sessions_.end()) {
        ClientSession& session = *found->second;
        // Hangup and error go through the same read path as data, so receive is what detects the
        // end of the connection.
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          serve_client(session);
        }
        // Writability only puts the session back on to_flush_; the write itself happens in
        // flush_scheduled, the one place that flushes.
        if ((events[i].events & EPOLLOUT) && !session.closing()) {
          schedule_flush(session);
        }
      }
    }
    flush_scheduled(ClientSession::Clock::now());
    close_finished();
  }
  // On stop, pending flushes are abandoned and every session is dropped and then closed, which
  // also takes each one off its bus.
  to_flush_.clear();
  for (auto& [fd, session] : sessions_) {
    drop(*session, "hub stopping");
  }
  close_finished();
}

void HubServer::accept_clients() {
  // Accepts until accept4 fails, draining the backlog in one wake. Because the listener is
  // level-triggered, anything left over wakes the loop again. EAGAIN and other unlisted errors end
  // the loop.
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd socket(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: stop watching the listener (it would wake the
        // loop at once, forever) until a client has gone.
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
        // close_finished watches the listener again once any session has been closed.
        listener_paused_ = true;
        log("out of file descriptors: new connections wait");
      }
      return;
    }
    // Over the limit, the client gets one best-effort error message through a non-blocking send
    // that cannot raise SIGPIPE. The UniqueFd goes out of scope at continue.
    if (sessions_.size() >= config_.limits.max_clients) {
      std::string refusal;
      append_error_message(refusal, "too many clients");
      [[maybe_unused]] const ssize_t written =
          ::send(socket.get(), refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      log("refused " + describe_peer(peer) + ": too many clients");
      continue;
    }
    const int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // fd is read before the UniqueFd moves into the session, because it keys both sessions_ and
    // the epoll registration.
    const int fd = socket.get();
    auto session = std::make_unique<ClientSession>(std::move(socket), describe_peer(peer),
                                                   config_.limits.max_message_length,
                                                   config_.limits.max_queued_bytes);
    add_to_epoll(epoll_.get(), fd, EPOLLIN);
    ClientSession& added = *session;
    sessions_.emplace(fd, std::move(session));
    // Mirrors sessions_.size() into an atomic, so the count can be read without touching the map.
    client_count_.store(sessions_.size(), std::memory_order_relaxed);
    send_text(added, kGreeting);
    log("client " + added.peer() + " connected");
  }
}

void HubServer::serve_client(ClientSession& session) {
  if (session.closing()) {
    return;
  }
  // A negative result means the connection ended or failed. Whether the framer was inside a
  // message picks the reason that is logged.
  const std::ptrdiff_t n = session.receive(read_buffer_.data(), read_buffer_.size());
  if (n < 0) {
    drop(session, session.framer().inside_message() ? "connection lost mid-message"
                                                    : "disconnected");
    return;
  }
  // The callbacks run synchronously for each complete message or framing error and may drop the
  // session, which is why handle_message and send_text check closing().
  session.framer().feed(
      std::string_view(read_buffer_.data(), static_cast<std::size_t>(n)),
      [&](std::string_view content) { handle_message(session, content); },
      [&](std::string_view reason) { send_error(session, reason); });
}

void HubServer::handle_message(ClientSession& session, std::string_view content) {
  if (session.closing()) {
    return;
  }
  const ParsedCommand parsed = parse_command(content);
  if (!parsed.ok) {
    send_error(session, parsed.error);
    return;
  }
  execute(session, parsed.command);
}

void HubServer::execute(ClientSession& session, const Command& command) {
  using Mode = ClientSession::Mode;
  // Before a bus is open, only open and echo are accepted; every other command gets "no bus open".
  if (command.kind != CommandKind::kOpen && command.kind != CommandKind::kEcho &&
      session.mode() == Mode::kNoBus) {
    send_error(session, "no bus open");
    return;
  }
  switch (command.kind) {
    case CommandKind::kOpen:
      if (session.mode() != Mode::kNoBus) {
        send_error(session, "bus already open");
        return;
      }
      // An opened session starts in kBcm mode and gets no frames until it asks for raw mode,
      // because route_frame sends only to kRaw members.
      session.set_bus(buses_.join(command.bus, &session));
      session.set_mode(Mode::kBcm);
      send_text(session, kOk);
      log("client " + session.peer() + " opened bus " + command.bus);
      return;
    case CommandKind::kRawMode:
      send_text(session, kOk);
      // Asking for raw mode again while already raw only answers ok and does not renew the hold.
      if (session.mode() != Mode::kRaw) {
        // The answer goes out now; frames wait for the hold to pass.
        if (session.flush() == ClientSession::FlushResult::kFailed) {
          drop(session, "connection lost");
          return;
        }
        session.set_mode(Mode::kRaw);
        // output_held makes flush_scheduled keep the session listed without writing until now +
        // join_hold. Frames routed in the meantime stay queued, counted against max_queued_bytes.
        session.hold_output_until(ClientSession::Clock::now() + config_.limits.join_hold);
      }
      return;
    case CommandKind::kBcmMode:
      session.set_mode(Mode::kBcm);
      send_text(session, kOk);
      return;
    case CommandKind::kSend:
      route_frame(session, command.frame);
      return;
    case CommandKind::kEcho:
      scratch_.clear();
      append_echo_message(scratch_);
      send_text(session, scratch_);
      return;
  }
}

// Formats the frame once, with wall-clock time, into scratch_ and queues the same text to every
// raw-mode member except the sender. A slow member dropped by send_text is only marked, and it
// leaves the bus in close_finished, so the members being iterated do not change here.
void HubServer::route_frame(ClientSession& sender, const HubFrame& frame) {
  timespec stamp{};
  ::clock_gettime(CLOCK_REALTIME, &stamp);
  scratch_.clear();
  append_frame_message(scratch_, frame, stamp);
  for (ClientSession* member : sender.bus()->members) {
    if (member != &sender && member->mode() == ClientSession::Mode::kRaw) {
      send_text(*member, scratch_);
    }
  }
}

void HubServer::send_error(ClientSession& session, std::string_view reason) {
  std::string text;
  append_error_message(text, reason);
  send_text(session, text);
}

// Only queues and schedules. Several sends in one pass therefore coalesce into the next flush, and
// a queue over its limit drops the session and counts a slow-client drop.
void HubServer::send_text(ClientSession& session, std::string_view text) {
  if (session.closing()) {
    return;
  }
  if (!session.queue(text)) {
    drop(session, "too slow: " + std::to_string(session.pending_bytes()) + " bytes left unread");
    slow_client_drops_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  schedule_flush(session);
}

void HubServer::schedule_flush(ClientSession& session) {
  if (!session.flush_scheduled()) {
    session.set_flush_scheduled(true);
    to_flush_.push_back(&session);
  }
}

// Compacts to_flush_ in place. Held sessions are copied to the front at index kept and stay
// listed, closing ones fall out, and the rest are flushed and removed. The flag is cleared before
// flushing so a later send can list the session again.
void HubServer::flush_scheduled(ClientSession::Clock::time_point now) {
  std::size_t kept = 0;
  for (ClientSession* session : to_flush_) {
    if (session->closing()) {
      continue;
    }
    if (session->output_held(now)) {
      to_flush_[kept++] = session;
      continue;
    }
    session->set_flush_scheduled(false);
    switch (session->flush()) {
      case ClientSession::FlushResult::kDone:
        watch_writable(*session, false);
        break;
      case ClientSession::FlushResult::kPending:
        // Output left unwritten turns on EPOLLOUT, so run reschedules the session when the socket
        // drains; kDone turns that watch off again.
        watch_writable(*session, true);
        break;
      case ClientSession::FlushResult::kFailed:
        drop(*session, "connection lost");
        break;
    }
  }
  to_flush_.resize(kept);
}

// Rewrites the whole event mask, always keeping EPOLLIN, and skips the system call when the watch
// already matches.
void HubServer::watch_writable(ClientSession& session, bool watch) {
  if (session.watching_writable() == watch) {
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | (watch ? EPOLLOUT : 0u);
  event.data.fd = session.fd();
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, session.fd(), &event);
  session.set_watching_writable(watch);
}

// A second drop keeps the first reason and does not list the session twice, so close_finished
// erases it only once.
void HubServer::drop(ClientSession& session, std::string reason) {
  if (!session.closing()) {
    session.close_later(std::move(reason));
    to_close_.push_back(&session);
  }
}

void HubServer::close_finished() {
  if (to_close_.empty()) {
    return;
  }
  // The session leaves its bus and epoll before erasing it, because sessions_ owns it and erase
  // destroys it.
  for (ClientSession* session : to_close_) {
    const int fd = session->fd();
    if (session->bus() != nullptr) {
      buses_.leave(session->bus(), session);
    }
    log("client " + session->peer() + " closed: " + session->close_reason());
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    sessions_.erase(fd);
  }
  to_close_.clear();
  client_count_.store(sessions_.size(), std::memory_order_relaxed);
  // Any close frees a descriptor, so a listener paused after EMFILE or ENFILE is watched again; if
  // descriptors are still short, accept fails and pauses it once more.
  if (listener_paused_) {
    add_to_epoll(epoll_.get(), listener_.get(), EPOLLIN);
    listener_paused_ = false;
  }
}

// Rounds up, so a hold 0.3 ms away waits 1 ms instead of spinning at 0, and a hold already passed
// gives 0. For example, holds 40 ms and 15 ms ahead give 15.
int HubServer::wait_timeout_ms(ClientSession::Clock::time_point now) const {
  int timeout = -1;
  for (const ClientSession* session : to_flush_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(session->hold_until() - now);
    const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  return timeout;
}

void HubServer::log(std::string_view text) const {
  if (log_ != nullptr) {
    *log_ << "vcan_hub: " << text << std::endl;
  }
}

}  // namespace velmarin_can_bridge::vcan_hub
