// Chooses the backend of a CAN interface name.
#include "can/can_backend.hpp"
#include "can/vcan_hub_backend.hpp"

#include <net/if.h>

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

}  // namespace

std::shared_ptr<CanBackend> open_can_backend(const std::string& name, std::size_t txlen,
                                             std::error_code& ec) {
  if (const char* hub = vcan_hub_from_environment()) return open_vcan_hub_backend(name, hub, ec);
  if (starts_with(name, "sim")) return open_virtual_can_backend(name, ec);
  if (is_kernel_interface(name)) return open_socketcan_backend(name, txlen, ec);
  if (starts_with(name, "vcan")) return open_virtual_can_backend(name, ec);
  return open_socketcan_backend(name, txlen, ec);
}

}  // namespace detail
}  // namespace io
}  // namespace lely
