/*
 * Builds the hub backend from the environment: it checks the hub address and bus name, parses and
 * announces an optional write refusal, and keeps the settings in the backend. Each open_port()
 * then makes its own TCP connection and handshake through connect_hub_bus(). It hands the
 * descriptor, the reader holding any bytes already received and the shared state to a VcanHubPort.
 * There is one refusal object per backend, reached by every port through the settings.
 */
#include "can/vcan_hub_backend.hpp"
#include "can/io_support.hpp"

#include "can/vcan_hub_port.hpp"
#include "can/vcan_hub_text.hpp"

#include <unistd.h>

#include <lely/util/diag.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <mutex>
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

  // The state is set to active before each new port, so a fresh connection starts from an active
  // bus. The descriptor passes to the port only once the port is built. If construction throws,
  // the descriptor is closed here and the error code is reported.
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
    // A refused connection is reported as no hub at the address; any other error names the bus as
    // well.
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

// Reads `text` as "ID#DATA" or "ID#DATA*N" into `refusal`: a CAN frame as
// cansend writes it (a standard identifier, at most 7FF, and zero to eight
// data bytes, both hexadecimal) and a count of writes in decimal digits.
// Returns why it is not one, or nothing.
std::string read_refusal(std::string_view text, HubWriteRefusal& refusal) {
  // With no '*', star is npos and frame is the whole text. For example, "123#0102*3" gives
  // identifier 0x123, two data bytes and a count of 3.
  const std::size_t star = text.find('*');
  const std::string_view frame = text.substr(0, star);
  const std::size_t hash = frame.find('#');
  // Checked before parsing only to give a more specific reason.
  if (hash == std::string_view::npos) return "no '#' between the identifier and the data";
  if (!parse_cansend_frame(frame, refusal.frame)) {
    return "the frame " + std::string(frame) +
           " is not ID#DATA (1-3 hexadecimal digits, then 0-8 bytes as pairs of them)";
  }
  if (refusal.frame.id > CAN_MASK_BID) {
    return "the identifier " + std::string(frame.substr(0, hash)) +
           " is above 7FF, the highest standard one";
  }
  int count = 1;
  if (star != std::string_view::npos) {
    const std::string_view digits = text.substr(star + 1);
    // from_chars alone would accept a leading minus sign. The digit check rejects that and an
    // empty count, and the error from from_chars catches values above INT_MAX.
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") ==
                                                   std::string_view::npos;
    const bool fits =
        all_digits &&
        std::from_chars(digits.data(), digits.data() + digits.size(), count).ec == std::errc();
    if (!fits || count < 1) {
      return "the count " + std::string(digits) + " is not a number of writes (1 to " +
             std::to_string(std::numeric_limits<int>::max()) + ")";
    }
  }
  refusal.count = count;
  return {};
}

// The refusal is a test's fault, easily left set: say once for each setting
// that it is in force.
void announce_refusal(const std::string& setting, const HubWriteRefusal& refusal) {
  static std::mutex mutex;
  static std::string announced;
  std::lock_guard<std::mutex> lock(mutex);
  // A new setting is announced again, while the same value on every later open stays silent.
  if (announced == setting) return;
  announced = setting;
  diag(DIAG_WARNING, 0, "%s=%s: the first %d write(s) of the frame %s fail with ENOBUFS",
       kVcanHubRefuseVariable, setting.c_str(), refusal.count.load(),
       setting.substr(0, setting.find('*')).c_str());
}

}  // namespace

std::string vcan_hub_refusal_problem() {
  const char* refuse = std::getenv(kVcanHubRefuseVariable);
  if (!refuse || !*refuse) return {};
  HubWriteRefusal refusal;
  const std::string reason = read_refusal(refuse, refusal);
  if (reason.empty()) return {};
  return std::string(kVcanHubRefuseVariable) + "=\"" + refuse + "\" is not ID#DATA or " +
         "ID#DATA*N: " + reason;
}

const char* vcan_hub_from_environment() noexcept {
  const char* hub = std::getenv(kVcanHubVariable);
  // An empty value counts as unset, so the chooser falls through to the other backends.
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
    auto refusal = std::make_shared<HubWriteRefusal>();
    // The checks run in order: address (EINVAL), bus name (ENODEV), then refusal (EINVAL). The
    // variable is read again on every open.
    if (!read_refusal(refuse, *refusal).empty()) {
      ec = errno_code(EINVAL);
      return nullptr;
    }
    announce_refusal(refuse, *refusal);
    settings.refusal = std::move(refusal);
  }
  ec.clear();
  return std::make_shared<VcanHubBackend>(std::move(settings));
}

}  // namespace detail
}  // namespace io
}  // namespace lely
