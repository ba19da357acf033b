#include "can/vcan_hub_backend.hpp"
#include "can/io_support.hpp"

#include "can/vcan_hub_port.hpp"
#include "can/vcan_hub_text.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace lely {
namespace io {
namespace detail {

namespace {

class VcanHubBackend final : public CanBackend {
 public:
  explicit VcanHubBackend(HubBusSettings settings) : settings_(std::move(settings)) {}

  std::shared_ptr<CanPort> open_port(CanFrameSink& sink, int flags,
                                     std::error_code& ec) override {
    HubTextReader reader;
    int fd = connect_hub_bus(settings_.endpoint, settings_.bus, settings_.connect_timeout, reader,
                             ec);
    if (fd < 0) return nullptr;
    try {
      state_->store(CAN_STATE_ACTIVE);
      return std::make_shared<VcanHubPort>(sink, (flags & kErrFlag) != 0, settings_, fd,
                                           std::move(reader), state_);
    } catch (const std::system_error& error) {
      ec = error.code();
    } catch (const std::bad_alloc&) {
      ec = errno_code(ENOMEM);
    }
    ::close(fd);
    return nullptr;
  }

  int get_state() const noexcept override { return state_->load(); }

  // A connection that fails names the hub it tried: the library's text names
  // only the interface.
  std::string open_failure_note(const std::error_code& ec) const override {
    if (ec == std::errc::connection_refused) {
      return "; no vcan_hub listens at " + settings_.endpoint.text + " (" + kVcanHubVariable +
             ")";
    }
    return "; connecting to bus " + settings_.bus + " of the vcan_hub at " +
           settings_.endpoint.text + " (" + kVcanHubVariable + ")";
  }

 private:
  const HubBusSettings settings_;
  // Shared with the ports: a channel may outlive its controller.
  const std::shared_ptr<std::atomic<int>> state_ =
      std::make_shared<std::atomic<int>>(CAN_STATE_ACTIVE);
};

// "ID#DATA" or "ID#DATA*N"; null for anything else.
std::shared_ptr<HubWriteRefusal> parse_refusal(const std::string& text) {
  const std::size_t star = text.find('*');
  auto refusal = std::make_shared<HubWriteRefusal>();
  if (!parse_cansend_frame(std::string_view(text).substr(0, star), refusal->frame)) {
    return nullptr;
  }
  int count = 1;
  if (star != std::string::npos) {
    char* end = nullptr;
    const long n = std::strtol(text.c_str() + star + 1, &end, 10);
    if (end == text.c_str() + star + 1 || *end != '\0' || n < 1 || n > 1000000) return nullptr;
    count = static_cast<int>(n);
  }
  refusal->count = count;
  return refusal;
}

}  // namespace

const char* vcan_hub_from_environment() noexcept {
  const char* hub = std::getenv(kVcanHubVariable);
  return hub && *hub ? hub : nullptr;
}

std::shared_ptr<CanBackend> open_vcan_hub_backend(const std::string& name, const std::string& hub,
                                                  std::error_code& ec) {
  HubBusSettings settings;
  if (!parse_hub_endpoint(hub, settings.endpoint)) {
    ec = errno_code(EINVAL);
    return nullptr;
  }
  if (!is_hub_bus_name(name)) {
    ec = errno_code(ENODEV);
    return nullptr;
  }
  settings.bus = name;
  const char* refuse = std::getenv(kVcanHubRefuseVariable);
  if (refuse && *refuse) {
    settings.refusal = parse_refusal(refuse);
    if (!settings.refusal) {
      ec = errno_code(EINVAL);
      return nullptr;
    }
  }
  ec.clear();
  return std::make_shared<VcanHubBackend>(std::move(settings));
}

}  // namespace detail
}  // namespace io
}  // namespace lely
