// The CAN controller and CAN channel of a named bus interface.
#ifndef LELY_IO2_LINUX_CAN_HPP_
#define LELY_IO2_LINUX_CAN_HPP_

#include <lely/io2/can.hpp>
#include <lely/io2/posix/poll.hpp>

#include <cstddef>
#include <system_error>

namespace lely {
namespace io {

namespace detail {
struct PortChannel;
}  // namespace detail

/**
 * A CAN controller: a bus interface opened by name. The name selects the
 * bus, in this order:
 *
 * 1. If the environment variable `VCAN_HUB` is set (host:port), every name
 *    is a bus served by that virtual bus hub (vcan_hub). A channel connects
 *    when opened (failing with the connection error if the hub is not
 *    there); a channel that loses the hub reports bus-off, fails writes with
 *    ENETDOWN, reconnects and reports active again.
 * 2. A name starting with "sim" is an in-process virtual bus.
 * 3. A name that the kernel knows as a network interface is a SocketCAN
 *    interface.
 * 4. A name starting with "vcan" is an in-process virtual bus (a stand-in
 *    for the kernel's virtual CAN driver where the kernel has none).
 * 5. Any other name is looked up as a SocketCAN interface, which fails with
 *    ENODEV ("CanController: No such device") if there is none.
 *
 * All controllers opened with the same virtual-bus name in one process share
 * that bus; the bus exists while a controller (or a test handle) refers to it.
 */
class CanController : public CanControllerBase {
 public:
  /**
   * Opens the bus interface `name`. `txlen` is the length of the transmit
   * queue (0: the default, 128 frames). An interface whose own queue
   * (txqueuelen) is shorter gets it raised to `txlen`, which needs the
   * network-admin capability: without it the controller cannot be opened
   * ("CanController: Operation not permitted"). Virtual interfaces start
   * with a queue of 10 frames, as a Linux CAN driver does; the environment
   * setting VELMARIN_CAN_NET_ADMIN=1 grants the capability over them.
   *
   * @throws std::system_error ("CanController: ...") if it cannot be opened.
   */
  explicit CanController(const char* name, std::size_t txlen = 0);

  CanController(const CanController&) = delete;
  CanController& operator=(const CanController&) = delete;
  CanController(CanController&& other) noexcept;
  CanController& operator=(CanController&& other) noexcept;

  /// Destroys the controller; its channels must be closed or destroyed first.
  ~CanController();

  /// The interface name.
  const char* get_name() const noexcept;

  /// The bus flags the controller supports.
  CanBusFlag get_flags() const noexcept;
};

/**
 * A CAN channel on a poll instance. Read completions are posted to `exec`
 * (or to the executor of each read). Destroying the channel cancels its
 * pending reads; it must be destroyed before its poll instance.
 */
class CanChannel : public CanChannelBase {
 public:
  /**
   * Creates a closed channel. `rxlen` is the length of the receive queue (0:
   * the default, 1024 frames). `txwait` is accepted for compatibility: writes
   * complete when the frame has been handed to the bus.
   *
   * @throws std::system_error ("CanChannel: ...") on failure.
   */
  CanChannel(io_poll_t* poll, ev_exec_t* exec, std::size_t rxlen = 0, bool txwait = true);

  CanChannel(const CanChannel&) = delete;
  CanChannel& operator=(const CanChannel&) = delete;
  CanChannel(CanChannel&& other) noexcept;
  CanChannel& operator=(CanChannel&& other) noexcept;

  ~CanChannel();

  /**
   * Opens the channel on the bus of `ctrl`. A channel that is already open is
   * closed first. With CanBusFlag::ERR the channel also reads error
   * indications.
   *
   * @throws std::system_error ("open: ...") on failure.
   */
  void open(const io_can_ctrl_t* ctrl, CanBusFlag flags, std::error_code& ec) noexcept;
  void open(const io_can_ctrl_t* ctrl, CanBusFlag flags = CanBusFlag::NONE);

  /// Whether the channel is open.
  bool is_open() const noexcept;

  /// Closes the channel: pending reads complete with ECANCELED. Closing a
  /// closed channel does nothing.
  void close(std::error_code& ec) noexcept;
  void close();

 private:
  detail::PortChannel* port_channel() const noexcept;
};

}  // namespace io
}  // namespace lely

#endif  // LELY_IO2_LINUX_CAN_HPP_
