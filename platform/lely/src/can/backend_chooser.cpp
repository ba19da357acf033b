// Chooses the backend of a CAN interface name.
#include "can/can_backend.hpp"
#include "can/tx_queue_length.hpp"
#include "can/vcan_hub_backend.hpp"

#include <net/if.h>

#include <functional>

namespace lely {
namespace io {
namespace detail {

namespace {

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool is_kernel_interface(const std::string& name) {
  return !name.empty() && name.size() < IF_NAMESIZE && if_nametoindex(name.c_str()) != 0;
}

// A virtual interface, then its queue, as for a kernel interface: a name that
// cannot be opened fails with its own error rather than EPERM.
std::shared_ptr<CanBackend> open_virtual(const std::string& key, std::size_t txlen,
                                         std::error_code& ec,
                                         const std::function<std::shared_ptr<CanBackend>()>& open) {
  std::shared_ptr<CanBackend> backend = open();
  if (!backend || !ensure_virtual_tx_queue_length(key, txlen, ec)) return nullptr;
  return backend;
}

}  // namespace

std::shared_ptr<CanBackend> open_can_backend(const std::string& name, std::size_t txlen,
                                             std::error_code& ec) {
  if (txlen == 0) txlen = kDefaultTxQueueLength;
  if (const char* hub = vcan_hub_from_environment()) {
    const std::string address(hub);
    return open_virtual("hub " + address + " " + name, txlen, ec,
                        [&] { return open_vcan_hub_backend(name, address, ec); });
  }
  const auto in_process = [&] { return open_virtual_can_backend(name, ec); };
  if (starts_with(name, "sim")) return open_virtual(name, txlen, ec, in_process);
  if (is_kernel_interface(name)) return open_socketcan_backend(name, txlen, ec);
  if (starts_with(name, "vcan")) return open_virtual(name, txlen, ec, in_process);
  return open_socketcan_backend(name, txlen, ec);
}

}  // namespace detail
}  // namespace io
}  // namespace lely
