#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "vcan_hub/message_framer.hpp"
#include "vcan_hub/unique_fd.hpp"

namespace velmarin_can_bridge::vcan_hub {

struct Bus;

/// One client connection of the hub: its socket, its protocol state, the
/// framer of what it sends and the bounded queue of what it is sent.
///
/// Sessions are driven by the server's loop thread only.
class ClientSession {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Mode {
    kNoBus,  ///< greeted, no bus opened yet
    kBcm,    ///< bus opened: may send, receives no frames
    kRaw,    ///< receives every frame of its bus but its own
  };

  enum class FlushResult { kDone, kPending, kFailed };

  /// `socket` must be non-blocking.
  ClientSession(UniqueFd socket, std::string peer, std::size_t max_message_length,
                std::size_t max_queued_bytes);

  int fd() const { return socket_.get(); }
  const std::string& peer() const { return peer_; }

  Mode mode() const { return mode_; }
  void set_mode(Mode mode) { mode_ = mode; }
  Bus* bus() const { return bus_; }
  void set_bus(Bus* bus) { bus_ = bus; }
  MessageFramer& framer() { return framer_; }

  /// Reads what the socket holds into `buffer`. Returns the number of bytes
  /// read, 0 if nothing was there, -1 once the peer has closed or failed.
  std::ptrdiff_t receive(char* buffer, std::size_t size);

  /// Appends `bytes` to the output queue. Returns false, queueing nothing,
  /// when that would exceed the queue's bound.
  bool queue(std::string_view bytes);
  /// Writes as much of the queue as the socket takes now.
  FlushResult flush();
  bool has_pending_output() const { return sent_ < output_.size(); }
  std::size_t pending_bytes() const { return output_.size() - sent_; }

  /// Keeps queued output back until `until` (see HubLimits::join_hold).
  void hold_output_until(Clock::time_point until) { hold_until_ = until; }
  bool output_held(Clock::time_point now) const { return now < hold_until_; }
  Clock::time_point hold_until() const { return hold_until_; }

  /// Marks the session for removal at the end of the loop iteration.
  void close_later(std::string reason);
  bool closing() const { return closing_; }
  const std::string& close_reason() const { return close_reason_; }

  /// Whether the session sits in the server's list of sessions to flush.
  bool flush_scheduled() const { return flush_scheduled_; }
  void set_flush_scheduled(bool scheduled) { flush_scheduled_ = scheduled; }
  /// Whether the socket is watched for writability.
  bool watching_writable() const { return watching_writable_; }
  void set_watching_writable(bool watching) { watching_writable_ = watching; }

 private:
  UniqueFd socket_;
  std::string peer_;
  MessageFramer framer_;
  std::size_t max_queued_bytes_;
  Mode mode_ = Mode::kNoBus;
  Bus* bus_ = nullptr;
  std::string output_;
  std::size_t sent_ = 0;
  Clock::time_point hold_until_{};
  bool closing_ = false;
  std::string close_reason_;
  bool flush_scheduled_ = false;
  bool watching_writable_ = false;
};

}  // namespace velmarin_can_bridge::vcan_hub
