// The transmit queue length (txqueuelen) of a CAN interface, and raising it
// to what a controller asks for. Raising needs the network-admin capability:
// without it the request fails with EPERM, as on Linux.
#ifndef LELY_SRC_CAN_TX_QUEUE_LENGTH_HPP_
#define LELY_SRC_CAN_TX_QUEUE_LENGTH_HPP_

#include <cstddef>
#include <string>
#include <system_error>

namespace lely {
namespace io {
namespace detail {

/// The queue length a controller asks for when given none.
inline constexpr std::size_t kDefaultTxQueueLength = 128;

/// The queue length of a virtual interface until it is raised: that of a
/// Linux CAN driver.
inline constexpr std::size_t kVirtualTxQueueLength = 10;

/// The environment variable that grants this process the network-admin
/// capability over the virtual interfaces ("1").
inline constexpr const char* kNetAdminVariable = "VELMARIN_CAN_NET_ADMIN";

/**
 * Makes the queue of the virtual interface `key` at least `length` frames
 * long. Fails with EPERM when it is shorter and the process lacks the
 * capability. Raised lengths are kept for the life of the process, as an
 * interface keeps its setting.
 */
bool ensure_virtual_tx_queue_length(const std::string& key, std::size_t length,
                                    std::error_code& ec);

/// The same for the kernel interface `name` (SIOCGIFTXQLEN, SIOCSIFTXQLEN).
bool ensure_kernel_tx_queue_length(const std::string& name, std::size_t length,
                                   std::error_code& ec);

}  // namespace detail
}  // namespace io
}  // namespace lely

#endif  // LELY_SRC_CAN_TX_QUEUE_LENGTH_HPP_
