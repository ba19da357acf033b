// The vcan_hub backend: every interface name is a bus of the hub named by the
// environment variable VCAN_HUB (host:port), one hub connection per channel.
#ifndef LELY_SRC_CAN_VCAN_HUB_BACKEND_HPP_
#define LELY_SRC_CAN_VCAN_HUB_BACKEND_HPP_

#include "can/can_backend.hpp"

#include <memory>
#include <string>
#include <system_error>

namespace lely {
namespace io {
namespace detail {

/// The environment variable naming the hub.
inline constexpr const char* kVcanHubVariable = "VCAN_HUB";

/// A test's fault: "ID#DATA" or "ID#DATA*N" (hexadecimal, as cansend writes
/// a frame of a standard identifier; N writes in decimal, 1 by default): the
/// first N writes of that frame through the hub fail with ENOBUFS. Unset or
/// empty: none. Announced once by a warning (diag()) when a bus is opened.
inline constexpr const char* kVcanHubRefuseVariable = "VCAN_HUB_REFUSE_WRITES";

/// The hub address from VCAN_HUB, or null when it is unset or empty.
const char* vcan_hub_from_environment() noexcept;

/// Why VCAN_HUB_REFUSE_WRITES is no refusal, naming the variable and its
/// value; empty when it is one, unset or empty.
std::string vcan_hub_refusal_problem();

/**
 * The bus `name` of the hub at `hub` ("host:port"). Fails with EINVAL if
 * `hub` is not an address or VCAN_HUB_REFUSE_WRITES is set to no refusal,
 * and with ENODEV if the hub cannot serve the name.
 * Channels connect when opened (failing with the connection error if the hub
 * is not there); once connected, a channel that loses its hub reports bus-off
 * through its error indications, fails writes with ENETDOWN, reconnects with
 * back-off and then reports the bus active again.
 */
std::shared_ptr<CanBackend> open_vcan_hub_backend(const std::string& name, const std::string& hub,
                                                  std::error_code& ec);

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_CAN_VCAN_HUB_BACKEND_HPP_
