/*
 * Base for a driver bound to one remote node-ID. The constructor registers the driver with the
 * master through Insert, and the destructor unregisters it through Erase, so the master must
 * outlive its drivers. Every notification handler does nothing by default. OnConfig and OnDeconfig
 * report success at once, so a boot or deconfiguration that reaches a plain driver never waits.
 */
#include <lely/coapp/driver.hpp>

namespace lely {
namespace canopen {

BasicDriver::BasicDriver(ev_exec_t* exec, BasicMaster& master_, uint8_t id)
    : master(master_), exec_(exec), id_(id) {
  master.Insert(*this);
}

BasicDriver::~BasicDriver() { master.Erase(*this); }

ev::Executor BasicDriver::GetExecutor() const noexcept {
  // A driver built with a null executor uses the master's executor instead.
  return exec_ ? ev::Executor(exec_) : master.GetExecutor();
}

uint8_t BasicDriver::netid() const noexcept { return master.netid(); }

void BasicDriver::OnCanState(io::CanState, io::CanState) noexcept {}
void BasicDriver::OnCanError(io::CanError) noexcept {}
void BasicDriver::OnRpdoWrite(uint16_t, uint8_t) noexcept {}
void BasicDriver::OnCommand(NmtCommand) noexcept {}
void BasicDriver::OnHeartbeat(bool) noexcept {}
void BasicDriver::OnState(NmtState) noexcept {}
void BasicDriver::OnSync(uint8_t, const time_point&) noexcept {}
void BasicDriver::OnSyncError(uint16_t, uint8_t) noexcept {}
void BasicDriver::OnTime(const ::std::chrono::system_clock::time_point&) noexcept {}
void BasicDriver::OnEmcy(uint16_t, uint8_t, uint8_t[5]) noexcept {}
void BasicDriver::OnNodeGuarding(bool) noexcept {}
void BasicDriver::OnBoot(NmtState, char, const ::std::string&) noexcept {}

void BasicDriver::OnConfig(
    ::std::function<void(::std::error_code ec)> res) noexcept {
  if (res) res({});
}

void BasicDriver::OnDeconfig(
    ::std::function<void(::std::error_code ec)> res) noexcept {
  if (res) res({});
}

}  // namespace canopen
}  // namespace lely
