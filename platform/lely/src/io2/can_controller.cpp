// The CAN controller: a named bus interface and the backend serving it.
#include <lely/io2/linux/can.hpp>

#include "can/can_backend.hpp"
#include "can/vcan_hub_backend.hpp"

#include <new>
#include <string>
#include <system_error>
#include <utility>

struct io_can_ctrl_t {
  std::string name;
  std::shared_ptr<lely::io::detail::CanBackend> backend;
};

namespace lely {
namespace io {

namespace {

// The library's error ("CanController: <reason>"). For a name that leads to
// no bus, this stand-in adds how it maps names onto buses: such a name may be
// meant for a vcan_hub.
class ControllerError : public std::system_error {
 public:
  explicit ControllerError(std::error_code ec)
      : std::system_error(ec, "CanController"), text_(std::system_error::what()) {
    if (ec != std::errc::no_such_device) return;
    if (const char* hub = detail::vcan_hub_from_environment()) {
      text_ += std::string("; the vcan_hub at ") + hub + " (VCAN_HUB) serves no bus of that name";
    } else {
      text_ += "; VCAN_HUB=host:port opens every interface name as a bus of that vcan_hub";
    }
  }

  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

namespace detail {

std::shared_ptr<CanBackend> controller_backend(const io_can_ctrl_t* ctrl) noexcept {
  return ctrl->backend;
}

}  // namespace detail

CanState CanControllerBase::get_state(std::error_code& ec) const noexcept {
  ec.clear();
  return static_cast<CanState>(ctrl->backend->get_state());
}

CanState CanControllerBase::get_state() const {
  std::error_code ec;
  return get_state(ec);
}

CanController::CanController(const char* name, std::size_t txlen) : CanControllerBase(nullptr) {
  if (!name) util::throw_errc("CanController", EINVAL);
  std::error_code ec;
  std::shared_ptr<detail::CanBackend> backend;
  try {
    backend = detail::open_can_backend(name, txlen, ec);
  } catch (const std::bad_alloc&) {
    ec = util::make_error_code(ENOMEM);
  }
  if (!backend) throw ControllerError(ec ? ec : util::make_error_code(ENODEV));
  ctrl = new io_can_ctrl_t{name, std::move(backend)};
}

CanController::CanController(CanController&& other) noexcept
    : CanControllerBase(std::exchange(other.ctrl, nullptr)) {}

CanController& CanController::operator=(CanController&& other) noexcept {
  std::swap(ctrl, other.ctrl);
  return *this;
}

CanController::~CanController() { delete ctrl; }

const char* CanController::get_name() const noexcept { return ctrl->name.c_str(); }

CanBusFlag CanController::get_flags() const noexcept { return CanBusFlag::ERR; }

}  // namespace io
}  // namespace lely
