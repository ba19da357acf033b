// The seam between lely::io::CanController/CanChannel and the buses behind
// them. A backend is one bus interface opened by name; a port is one
// channel's attachment to it. To add a backend: implement CanBackend and
// CanPort in new files and add its case to open_can_backend().
#ifndef LELY_SRC_CAN_CAN_BACKEND_HPP_
#define LELY_SRC_CAN_CAN_BACKEND_HPP_

#include <lely/can/msg.h>
#include <lely/io2/can/err.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>

struct io_can_chan_t;
struct io_can_ctrl_t;

namespace lely {
namespace io {
namespace detail {

/// Receives what a bus delivers to one channel. Called on the bus's own
/// threads (or the writer's), one call at a time per port, never after
/// CanPort::close() has returned. Must not block.
class CanFrameSink {
 public:
  /// A frame written by another channel or node; `ts` is the system time of reception.
  virtual void deliver_frame(const can_msg& msg, const timespec& ts) noexcept = 0;
  /// An error indication. Delivered only to ports opened with the error flag.
  virtual void deliver_error(const can_err& err, const timespec& ts) noexcept = 0;

 protected:
  ~CanFrameSink() = default;
};

/// One channel's attachment to a bus.
class CanPort {
 public:
  virtual ~CanPort() = default;

  /**
   * Puts a frame on the bus, waiting at most `timeout` ms (-1: no limit) for
   * room. The frame reaches every other port of the bus, never this one.
   * May be called from any thread, also while frames are being delivered.
   */
  virtual void write(const can_msg& msg, int timeout, std::error_code& ec) noexcept = 0;

  /// Detaches from the bus: once it returns, the sink receives nothing more
  /// and writes fail with EBADF. Idempotent. Must not be called from a sink callback.
  virtual void close() noexcept = 0;
};

/// A bus interface opened by name: what a CanController holds.
class CanBackend {
 public:
  virtual ~CanBackend() = default;

  /// The bit of the channel flags asking for error indications.
  static constexpr int kErrFlag = 1;

  /// Attaches a channel to the bus. `flags` holds kErrFlag if the channel
  /// reads error indications. Returns null and sets `ec` on failure.
  virtual std::shared_ptr<CanPort> open_port(CanFrameSink& sink, int flags,
                                             std::error_code& ec) = 0;

  /// The controller state (CAN_STATE_*) of the bus.
  virtual int get_state() const noexcept = 0;

  /// What the stand-in adds to the error of a port that could not be opened
  /// ("; ..."), where the library's own text would not say where to look.
  virtual std::string open_failure_note(const std::error_code& /*ec*/) const { return {}; }
};

/// The library's error ("<what>: <reason>"), with a note of the stand-in's
/// after it.
class NotedSystemError : public std::system_error {
 public:
  NotedSystemError(std::error_code ec, const char* what, const std::string& note)
      : std::system_error(ec, what), text_(std::system_error::what() + note) {}

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

/**
 * Opens the bus interface `name` (see lely/io2/linux/can.hpp for the rule
 * that picks the backend). Returns null and sets `ec` on failure.
 */
std::shared_ptr<CanBackend> open_can_backend(const std::string& name, std::size_t txlen,
                                             std::error_code& ec);

/// The in-process virtual bus `name`.
std::shared_ptr<CanBackend> open_virtual_can_backend(const std::string& name,
                                                     std::error_code& ec);

/// The SocketCAN interface `name`.
std::shared_ptr<CanBackend> open_socketcan_backend(const std::string& name, std::size_t txlen,
                                                   std::error_code& ec);

/// The backend of a controller.
std::shared_ptr<CanBackend> controller_backend(const io_can_ctrl_t* ctrl) noexcept;

/// The port of an open channel (null if it is closed).
std::shared_ptr<CanPort> channel_port(io_can_chan_t* chan) noexcept;

/// The system time, as stamped on received frames.
inline timespec reception_time() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_CAN_CAN_BACKEND_HPP_
