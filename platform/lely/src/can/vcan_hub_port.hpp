// One channel's connection to a vcan_hub bus, read by a thread of its own.
#ifndef LELY_SRC_CAN_VCAN_HUB_PORT_HPP_
#define LELY_SRC_CAN_VCAN_HUB_PORT_HPP_

#include "can/can_backend.hpp"
#include "can/vcan_hub_link.hpp"
#include "can/vcan_hub_text.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lely {
namespace io {
namespace detail {

/**
 * A fault for tests across processes: the first `count` writes of one frame
 * (identifier and data) fail with ENOBUFS, as a write to a full SocketCAN
 * transmit queue does, while the hub and every other write stay fine. Shared
 * by the channels of a backend.
 */
struct HubWriteRefusal {
  can_msg frame = CAN_MSG_INIT;
  std::atomic<int> count{0};

  /// Whether this write is refused; counts it.
  bool refuses(const can_msg& msg) noexcept;
};

/// Where a port connects, and how it retries.
struct HubBusSettings {
  HubEndpoint endpoint;
  std::string bus;
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds first_retry{50};
  std::chrono::milliseconds longest_retry{1000};
  /// Null: no write is refused.
  std::shared_ptr<HubWriteRefusal> refusal;
};

/**
 * A channel's attachment to a hub bus. Its thread reads frames from the hub
 * and delivers them; when the connection is lost it delivers bus-off,
 * reconnects with back-off and delivers active again. Writes go straight to
 * the socket from the writer's thread.
 */
class VcanHubPort final : public CanPort {
 public:
  /// Takes over `fd`, connected and in raw mode, with `reader` holding what
  /// arrived after the handshake. `state` is the controller state shared with
  /// the backend.
  VcanHubPort(CanFrameSink& sink, bool errors, HubBusSettings settings, int fd,
              HubTextReader reader, std::shared_ptr<std::atomic<int>> state);
  ~VcanHubPort() override;

  void write(const can_msg& msg, int timeout, std::error_code& ec) noexcept override;
  void close() noexcept override;

 private:
  void run() noexcept;
  /// Delivers what the hub sends until the connection is lost or the port closes.
  void serve_connection() noexcept;
  /// Retries with back-off until connected (true) or closed (false).
  bool reconnect() noexcept;
  void drop_connection() noexcept;
  void set_state(int state) noexcept;
  /// Waits for the wake-up event up to `timeout` ms; true if it came.
  bool woken(int timeout) noexcept;

  CanFrameSink& sink_;
  const bool errors_;
  const HubBusSettings settings_;
  const std::shared_ptr<std::atomic<int>> state_;
  HubTextReader reader_;
  const int wake_;
  std::atomic<bool> closed_{false};
  std::mutex close_mutex_;
  /// Guards the socket for writers; only the port's thread replaces it.
  std::mutex socket_mutex_;
  int socket_;
  std::string send_buffer_;
  std::thread thread_;
};

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_CAN_VCAN_HUB_PORT_HPP_
