/*
 * Raises transmit queue lengths and never lowers them. Virtual interfaces use a process-wide table
 * keyed by name and depend on the environment capability; kernel interfaces use interface ioctls.
 */
#include "can/tx_queue_length.hpp"
#include "can/io_support.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace lely {
namespace io {
namespace detail {

namespace {

bool has_net_admin() noexcept {
  const char* value = std::getenv(kNetAdminVariable);
  // Only the exact value "1" grants the capability.
  return value && std::strcmp(value, "1") == 0;
}

}  // namespace

bool ensure_virtual_tx_queue_length(const std::string& key, std::size_t length,
                                    std::error_code& ec) {
  static std::mutex mutex;
  static std::map<std::string, std::size_t> raised;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = raised.find(key);
  const std::size_t current = it == raised.end() ? kVirtualTxQueueLength : it->second;
  // A request at or below the current length needs no capability. For example, a new key starts at
  // 10, so asking for 8 succeeds, while asking for 128 needs the capability.
  if (length <= current) {
    ec.clear();
    return true;
  }
  if (!has_net_admin()) {
    ec = errno_code(EPERM);
    return false;
  }
  raised[key] = length;
  ec.clear();
  return true;
}

bool ensure_kernel_tx_queue_length(const std::string& name, std::size_t length,
                                   std::error_code& ec) {
  if (name.empty() || name.size() >= IF_NAMESIZE) {
    ec = errno_code(ENODEV);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = errno_code(errno);
    return false;
  }
  ifreq request{};
  // The length check above leaves room for the terminator that this copies.
  std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
  bool ok = ::ioctl(fd, SIOCGIFTXQLEN, &request) == 0;
  // Sets the length only when it is shorter, so the set ioctl, which needs the capability, is
  // skipped otherwise.
  if (ok && static_cast<std::size_t>(request.ifr_qlen) < length) {
    request.ifr_qlen = static_cast<int>(length);
    ok = ::ioctl(fd, SIOCSIFTXQLEN, &request) == 0;
  }
  if (ok)
    ec.clear();
  else
    ec = errno_code(errno);
  ::close(fd);
  return ok;
}

}  // namespace detail
}  // namespace io
}  // namespace lely
