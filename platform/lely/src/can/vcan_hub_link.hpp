// Connecting to a vcan_hub bus: the hub's address, taken from the
// environment, and the socketcand handshake that puts a connection in raw mode.
#ifndef LELY_SRC_CAN_VCAN_HUB_LINK_HPP_
#define LELY_SRC_CAN_VCAN_HUB_LINK_HPP_

#include "can/vcan_hub_text.hpp"

#include <netinet/in.h>

#include <chrono>
#include <string>
#include <system_error>

namespace lely {
namespace io {
namespace detail {

/// The address of a hub, e.g. from "127.0.0.1:29536" or "localhost:29536".
struct HubEndpoint {
  sockaddr_in address{};
  std::string text;
};

/// Parses "host:port" (an IPv4 address or "localhost", a port from 1 to
/// 65535); false if it is not one.
bool parse_hub_endpoint(const std::string& text, HubEndpoint& endpoint);

/// Whether the hub accepts `name` as a bus name.
bool is_hub_bus_name(const std::string& name);

/**
 * Connects to the hub, opens `bus` and switches to raw mode, within
 * `timeout`. Returns the connected socket (non-blocking), with anything
 * received after the handshake left in `reader`; on failure returns -1 and
 * sets `ec` (the connection error, ETIMEDOUT, or EPROTO if the hub answers
 * something else).
 */
int connect_hub_bus(const HubEndpoint& endpoint, const std::string& bus,
                    std::chrono::milliseconds timeout, HubTextReader& reader,
                    std::error_code& ec) noexcept;

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_CAN_VCAN_HUB_LINK_HPP_
