#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vcan_hub/bus_registry.hpp"
#include "vcan_hub/client_session.hpp"
#include "vcan_hub/command_parser.hpp"
#include "vcan_hub/unique_fd.hpp"

namespace velmarin_can_bridge::vcan_hub {

/// Bounds on what one client may cost the hub.
struct HubLimits {
  /// Longest message a client may send, between '<' and '>'.
  std::size_t max_message_length = 256;
  /// Output a client may leave unread before it is disconnected.
  std::size_t max_queued_bytes = std::size_t{1} << 20;
  /// Connections served at once; further ones are refused.
  std::size_t max_clients = 256;
  /// After "< ok >" to "rawmode", frames are kept back this long, so that a
  /// client reading the answer with one read sees it alone.
  std::chrono::milliseconds join_hold{50};
};

struct HubConfig {
  /// IPv4 address to listen on ("localhost" means 127.0.0.1).
  std::string bind_address = "127.0.0.1";
  /// TCP port; 0 lets the system pick one (see HubServer::port()).
  std::uint16_t port = 0;
  /// Whether an address outside the loopback network may be served.
  bool allow_remote = false;
  HubLimits limits;
};

/// Serves named virtual CAN buses over TCP with socketcand's raw mode:
/// every frame a client sends reaches every other raw-mode client of its
/// bus, in order.
///
/// One thread calls run(); stop() may be called from any thread or from a
/// signal handler.
class HubServer {
 public:
  /// Binds and listens. Throws std::runtime_error when the address is
  /// invalid, outside the loopback network without `allow_remote`, or taken.
  HubServer(HubConfig config, std::ostream* log = nullptr);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  /// The port actually listened on.
  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }

  /// Serves clients until stop(); closes every connection before returning.
  void run();
  /// Makes run() return. Async-signal-safe.
  void stop();

  /// Clients connected now (any thread).
  std::size_t client_count() const { return client_count_.load(std::memory_order_relaxed); }
  /// Clients dropped so far because they did not read their frames.
  std::uint64_t slow_client_drops() const {
    return slow_client_drops_.load(std::memory_order_relaxed);
  }

 private:
  void accept_clients();
  void serve_client(ClientSession& session);
  void handle_message(ClientSession& session, std::string_view content);
  void execute(ClientSession& session, const Command& command);
  void route_frame(ClientSession& sender, const HubFrame& frame);
  void send_error(ClientSession& session, std::string_view reason);
  void send_text(ClientSession& session, std::string_view text);
  void schedule_flush(ClientSession& session);
  void flush_scheduled(ClientSession::Clock::time_point now);
  void watch_writable(ClientSession& session, bool watch);
  /// Closes `session` at the end of the loop iteration.
  void drop(ClientSession& session, std::string reason);
  void close_finished();
  int wait_timeout_ms(ClientSession::Clock::time_point now) const;
  void log(std::string_view text) const;

  HubConfig config_;
  std::ostream* log_;
  std::string address_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  UniqueFd epoll_;
  UniqueFd wake_;
  BusRegistry buses_;
  std::unordered_map<int, std::unique_ptr<ClientSession>> sessions_;
  std::vector<ClientSession*> to_flush_;
  std::vector<ClientSession*> to_close_;
  std::vector<char> read_buffer_;
  bool listener_paused_ = false;
  std::string scratch_;
  std::atomic<std::size_t> client_count_{0};
  std::atomic<std::uint64_t> slow_client_drops_{0};
};

}  // namespace velmarin_can_bridge::vcan_hub
