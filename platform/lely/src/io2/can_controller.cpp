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
// meant for a vcan_hub; for a hub's test fault that it cannot read, which
// setting it is.
detail::NotedSystemError controller_error(std::error_code ec) {
  std::string note;
  if (ec == std::errc::invalid_argument && detail::vcan_hub_from_environment()) {
    const std::string problem = detail::vcan_hub_refusal_problem();
    if (!problem.empty()) note = "; " + problem;
  }
  if (ec == std::errc::no_such_device) {
    if (const char* hub = detail::vcan_hub_from_environment()) {
      note = std::string("; the vcan_hub at ") + hub + " (VCAN_HUB) serves no bus of that name";
    } else {
      note = "; VCAN_HUB=host:port opens every interface name as a bus of that vcan_hub";
    }
  }
  return detail::NotedSystemError(ec, "CanController", note);
}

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
  if (!backend) throw controller_error(ec ? ec : util::make_error_code(ENODEV));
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
