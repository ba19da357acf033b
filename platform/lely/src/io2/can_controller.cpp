// The CAN controller: a named bus interface and the backend serving it.
#include <lely/io2/linux/can.hpp>

#include "can/can_backend.hpp"

#include <new>
#include <string>
#include <utility>

struct io_can_ctrl_t {
  std::string name;
  std::shared_ptr<lely::io::detail::CanBackend> backend;
};

namespace lely {
namespace io {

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
  if (!backend) throw std::system_error(ec ? ec : util::make_error_code(ENODEV), "CanController");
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
