/*
 * BasicMaster and AsyncMaster front a shared NodeCore: each public call takes the core's mutex,
 * directly or through locked, and forwards to it, while the core reports network events back
 * through the On... notifications. BasicMaster calls the registered drivers on the notifying
 * thread, whereas AsyncMaster posts each call to the driver's own executor. A driver is found by
 * node-ID together with a registration serial read under the mutex; a deferred call checks that
 * serial again under dispatch_mtx, so a driver erased or replaced in the meantime is skipped.
 * Configuration completions carry a per-boot serial and a weak pointer, so late results are
 * dropped.
 */
#include <lely/coapp/driver.hpp>
#include <lely/coapp/master.hpp>

#include "node_core.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

namespace lely {
namespace canopen {

BasicMaster::BasicMaster(ev_exec_t* exec, io::TimerBase& timer,
                         io::CanChannelBase& chan,
                         const ::std::string& dcf_txt,
                         const ::std::string& dcf_bin, uint8_t id)
    : Node(exec, timer, chan, dcf_txt, dcf_bin, id) {
  core_->attach(this, exec, timer, chan);
}

// ~Node calls detach again; the second call returns at once because the core is already closed.
BasicMaster::~BasicMaster() { core_->detach(); }

bool BasicMaster::Boot(uint8_t id) {
  // Returns false when the core is closed, the master is still initialising, the ID is invalid or
  // the master's own, or a boot of that node is already running.
  return core_->locked([&] { return core_->boot(id); });
}

bool BasicMaster::IsReady(uint8_t id) const {
  ::std::lock_guard<::std::mutex> lock(core_->mtx);
  return core_->is_ready(id);
}

// IDs outside the valid remote range are ignored.
void BasicMaster::IsReady(uint8_t id, bool ready) noexcept {
  ::std::lock_guard<::std::mutex> lock(core_->mtx);
  core_->set_ready(id, ready);
}

bool BasicMaster::IsConfig(uint8_t id) const {
  ::std::lock_guard<::std::mutex> lock(core_->mtx);
  return core_->is_config(id);
}

// Under the mutex, this marks the node not ready and records the driver's serial and executor. If
// there is no driver, the future succeeds at once. The posted task fails the future with
// operation_canceled if the driver has gone or been replaced; otherwise the driver's OnDeconfig
// completion settles it.
ev::Future<void> BasicMaster::AsyncDeconfig(uint8_t id) {
  ev::Promise<void> promise;
  auto future = promise.get_future();
  uint64_t serial = 0;
  ev_exec_t* exec = nullptr;
  {
    ::std::lock_guard<::std::mutex> lock(core_->mtx);
    if (DriverBase* driver = core_->driver(id)) {
      core_->set_ready(id, false);
      serial = core_->driver_serial(id);
      exec = driver->GetExecutor();
    }
  }
  if (!exec) {
    promise.set(util::success());
    return future;
  }
  auto core = core_;
  ev::Executor(exec).post([core, id, serial, promise]() mutable {
    ::std::lock_guard<::std::recursive_mutex> dispatch(core->dispatch_mtx);
    DriverBase* driver = nullptr;
    {
      ::std::lock_guard<::std::mutex> lock(core->mtx);
      // driver_serial returns 0 for an ID with no driver, which does not equal a recorded serial.
      if (core->driver_serial(id) == serial) driver = core->driver(id);
    }
    if (!driver) {
      promise.set(util::failure(
          ::std::make_error_code(::std::errc::operation_canceled)));
      return;
    }
    driver->OnDeconfig([promise](::std::error_code ec) mutable {
      if (ec)
        promise.set(util::failure(ec));
      else
        promise.set(util::success());
    });
  });
  return future;
}

// The future's value is the number of drivers in the snapshot, and each deconfiguration's own
// outcome is ignored. For example, three drivers give the value 3 once all three futures are done,
// even if one of them failed; with no drivers the value is 0 at once.
ev::Future<::std::size_t, void> BasicMaster::AsyncDeconfig() {
  ::std::vector<uint8_t> ids;
  {
    ::std::lock_guard<::std::mutex> lock(core_->mtx);
    ids = core_->driver_ids();
  }
  ev::Promise<::std::size_t, void> promise;
  auto future = promise.get_future();
  if (ids.empty()) {
    promise.set(util::success(::std::size_t{0}));
    return future;
  }
  auto remaining = ::std::make_shared<::std::atomic<::std::size_t>>(ids.size());
  const ::std::size_t count = ids.size();
  for (uint8_t id : ids) {
    AsyncDeconfig(id).submit(core_->exec(), [remaining, promise, count]() mutable {
      // fetch_sub returns the value before the decrement, so with 3 IDs the completions see 3, 2
      // and 1, and only the third sets the promise.
      if (remaining->fetch_sub(1) == 1) promise.set(util::success(count));
    });
  }
  return future;
}

// Only the five listed commands and IDs from 0 to 127 are accepted. A command sent to the master's
// own ID changes the master's own state; any other ID, including 0, is sent in an NMT frame.
void BasicMaster::Command(NmtCommand cs, uint8_t id) {
  switch (cs) {
    case NmtCommand::START:
    case NmtCommand::STOP:
    case NmtCommand::ENTER_PREOP:
    case NmtCommand::RESET_NODE:
    case NmtCommand::RESET_COMM: break;
    default:
      throw ::std::system_error(
          ::std::make_error_code(::std::errc::invalid_argument), "Command");
  }
  if (id > 127)
    throw ::std::system_error(
        ::std::make_error_code(::std::errc::invalid_argument), "Command");
  core_->locked([&] { core_->command(cs, id); });
}

::std::chrono::milliseconds BasicMaster::GetTimeout() const {
  ::std::lock_guard<::std::mutex> lock(core_->mtx);
  return core_->timeout();
}

void BasicMaster::SetTimeout(const ::std::chrono::milliseconds& timeout) {
  ::std::lock_guard<::std::mutex> lock(core_->mtx);
  core_->set_timeout(timeout);
}

::std::error_code BasicMaster::SubmitUploadBytes(
    ev_exec_t* exec, uint8_t id, uint16_t idx, uint8_t subidx, bool block,
    const ::std::chrono::milliseconds& timeout,
    ::std::function<void(::std::error_code, ::std::vector<uint8_t>)> done) {
  // Returns NO_SDO when the node cannot take a request now. Otherwise done is later posted to
  // exec, or to the core's executor if exec is null, after the same event's notifications.
  return core_->locked([&] {
    return core_->submit_upload(exec, id, idx, subidx, block, timeout,
                                ::std::move(done));
  });
}

::std::error_code BasicMaster::SubmitDownloadBytes(
    ev_exec_t* exec, uint8_t id, uint16_t idx, uint8_t subidx,
    ::std::vector<uint8_t> bytes, bool block,
    const ::std::chrono::milliseconds& timeout,
    ::std::function<void(::std::error_code, ::std::vector<uint8_t>)> done) {
  return core_->locked([&] {
    return core_->submit_download(exec, id, idx, subidx, ::std::move(bytes),
                                  block, timeout, ::std::move(done));
  });
}

// Throws out_of_range if the master has been closed, or if the ID is invalid, the master's own, or
// already registered.
void BasicMaster::Insert(DriverBase& driver) {
  core_->locked([&] { core_->insert_driver(driver); });
}

void BasicMaster::Erase(DriverBase& driver) {
  ::std::lock_guard<::std::recursive_mutex> dispatch(core_->dispatch_mtx);
  core_->locked([&] { core_->erase_driver(driver); });
}

void BasicMaster::OnNodeGuarding(
    ::std::function<void(uint8_t, bool)> on_node_guarding) {
  core_->locked(
      [&] { core_->hooks().on_node_guarding = ::std::move(on_node_guarding); });
}

void BasicMaster::OnBoot(
    ::std::function<void(uint8_t, NmtState, char, const ::std::string&)>
        on_boot) {
  core_->locked([&] { core_->hooks().on_boot = ::std::move(on_boot); });
}

void BasicMaster::ConfigResult(uint8_t id, ::std::error_code ec) noexcept {
  try {
    // Serial 0 matches any boot of the node. Exceptions are swallowed to keep this noexcept.
    core_->locked([&] { core_->config_result(id, 0, ec); });
  } catch (...) {
  }
}

void BasicMaster::CancelSdo(uint8_t id) {
  // An id of 0 cancels the SDO requests of every node.
  core_->locked([&] { core_->cancel_sdo(id, SdoErrc::NO_SDO); });
}

// Drivers are collected under the mutex and called without it, so a driver may call back into the
// master. dispatch_mtx stays held throughout, so Erase cannot remove a driver during the calls. An
// id of 0 means every registered driver.
void BasicMaster::ForEachDriver(uint8_t id,
                                const ::std::function<void(DriverBase&)>& f) {
  ::std::lock_guard<::std::recursive_mutex> dispatch(core_->dispatch_mtx);
  ::std::vector<DriverBase*> drivers;
  {
    ::std::lock_guard<::std::mutex> lock(core_->mtx);
    if (id != 0) {
      if (DriverBase* d = core_->driver(id)) drivers.push_back(d);
    } else {
      for (uint8_t n : core_->driver_ids()) drivers.push_back(core_->driver(n));
    }
  }
  for (DriverBase* d : drivers) f(*d);
}

// -- Notifications of BasicMaster: the drivers are called directly. ----------

void BasicMaster::OnCommand(NmtCommand cs) noexcept {
  ForEachDriver(0, [cs](DriverBase& d) { d.OnCommand(cs); });
}

void BasicMaster::OnHeartbeat(uint8_t id, bool occurred) noexcept {
  ForEachDriver(id, [occurred](DriverBase& d) { d.OnHeartbeat(occurred); });
}

void BasicMaster::OnState(uint8_t id, NmtState st) noexcept {
  ForEachDriver(id, [st](DriverBase& d) { d.OnState(st); });
}

void BasicMaster::OnSync(uint8_t cnt, const time_point& t) noexcept {
  ForEachDriver(0, [cnt, t](DriverBase& d) { d.OnSync(cnt, t); });
}

void BasicMaster::OnSyncError(uint16_t eec, uint8_t er) noexcept {
  ForEachDriver(0, [eec, er](DriverBase& d) { d.OnSyncError(eec, er); });
}

void BasicMaster::OnTime(
    const ::std::chrono::system_clock::time_point& abs_time) noexcept {
  ForEachDriver(0, [abs_time](DriverBase& d) { d.OnTime(abs_time); });
}

void BasicMaster::OnEmcy(uint8_t id, uint16_t eec, uint8_t er,
                         uint8_t msef[5]) noexcept {
  // The msef pointer is passed straight through; the calls are synchronous, so the caller's array
  // outlives them.
  ForEachDriver(id, [eec, er, msef](DriverBase& d) { d.OnEmcy(eec, er, msef); });
}

void BasicMaster::OnNodeGuarding(uint8_t id, bool occurred) noexcept {
  ForEachDriver(id, [occurred](DriverBase& d) { d.OnNodeGuarding(occurred); });
}

void BasicMaster::OnBoot(uint8_t id, NmtState st, char es,
                         const ::std::string& what) noexcept {
  ForEachDriver(id, [st, es, &what](DriverBase& d) { d.OnBoot(st, es, what); });
}

namespace {

// The completion of a configuration step, callable from any thread; results
// of an earlier boot of the node are ignored.
::std::function<void(::std::error_code)> config_completion(
    ::std::shared_ptr<detail::NodeCore> core, uint8_t id, uint64_t serial) {
  // The weak pointer keeps a pending completion from holding the core alive; once the core is gone
  // the result is ignored.
  return [weak = ::std::weak_ptr<detail::NodeCore>(core), id,
          serial](::std::error_code ec) {
    if (auto c = weak.lock()) c->locked([&] { c->config_result(id, serial, ec); });
  };
}

}  // namespace

// The serial is read before the driver runs. A completion that arrives after a newer boot has
// raised the serial no longer matches and is ignored. Without a driver, the step succeeds at once.
void BasicMaster::OnConfig(uint8_t id) noexcept {
  uint64_t serial;
  DriverBase* driver;
  {
    ::std::lock_guard<::std::mutex> lock(core_->mtx);
    serial = core_->config_serial(id);
    driver = core_->driver(id);
  }
  auto res = config_completion(core_, id, serial);
  if (!driver) {
    res({});
    return;
  }
  ::std::lock_guard<::std::recursive_mutex> dispatch(core_->dispatch_mtx);
  driver->OnConfig(res);
}

// -- Notifications of AsyncMaster: queued on the drivers' executors. ---------

AsyncMaster::~AsyncMaster() { core_->detach(); }

// missing runs once when no target is found. It also runs once for each target that has vanished
// by the time its posted call runs, so with id 0 it may run several times.
void AsyncMaster::PostToDriver(uint8_t id, ::std::function<void(DriverBase&)> f,
                               ::std::function<void()> missing) {
  struct Target {
    uint8_t id;
    uint64_t serial;
    ev_exec_t* exec;
  };
  ::std::vector<Target> targets;
  {
    // Unregistering a driver takes this lock too, so the drivers found stay
    // registered while their executors are read.
    ::std::lock_guard<::std::mutex> lock(core_->mtx);
    auto add = [&](uint8_t n) {
      DriverBase* d = core_->driver(n);
      // The executor is read under the mutex, which Erase also takes, so the driver cannot be
      // destroyed while it is read.
      if (d) targets.push_back({n, core_->driver_serial(n), d->GetExecutor()});
    };
    if (id != 0) {
      add(id);
    } else {
      for (uint8_t n : core_->driver_ids()) add(n);
    }
  }
  if (targets.empty()) {
    if (missing) missing();
    return;
  }
  auto core = core_;
  for (const Target& t : targets) {
    ev::Executor(t.exec).post([core, t, f, missing] {
      ::std::lock_guard<::std::recursive_mutex> dispatch(core->dispatch_mtx);
      DriverBase* d = nullptr;
      {
        ::std::lock_guard<::std::mutex> lock(core->mtx);
        if (core->driver_serial(t.id) == t.serial) d = core->driver(t.id);
      }
      if (d)
        f(*d);
      else if (missing)
        missing();
    });
  }
}

void AsyncMaster::OnCommand(NmtCommand cs) noexcept {
  PostToDriver(0, [cs](DriverBase& d) { d.OnCommand(cs); });
}

void AsyncMaster::OnHeartbeat(uint8_t id, bool occurred) noexcept {
  PostToDriver(id, [occurred](DriverBase& d) { d.OnHeartbeat(occurred); });
}

void AsyncMaster::OnState(uint8_t id, NmtState st) noexcept {
  PostToDriver(id, [st](DriverBase& d) { d.OnState(st); });
}

void AsyncMaster::OnSync(uint8_t cnt, const time_point& t) noexcept {
  PostToDriver(0, [cnt, t](DriverBase& d) { d.OnSync(cnt, t); });
}

void AsyncMaster::OnSyncError(uint16_t eec, uint8_t er) noexcept {
  PostToDriver(0, [eec, er](DriverBase& d) { d.OnSyncError(eec, er); });
}

void AsyncMaster::OnTime(
    const ::std::chrono::system_clock::time_point& abs_time) noexcept {
  PostToDriver(0, [abs_time](DriverBase& d) { d.OnTime(abs_time); });
}

void AsyncMaster::OnEmcy(uint8_t id, uint16_t eec, uint8_t er,
                         uint8_t msef[5]) noexcept {
  // The bytes are copied because the caller's buffer does not outlive the posted call. The lambda
  // is mutable so that data() yields the non-const pointer OnEmcy takes.
  std::array<uint8_t, 5> bytes{msef[0], msef[1], msef[2], msef[3], msef[4]};
  PostToDriver(id, [eec, er, bytes](DriverBase& d) mutable {
    d.OnEmcy(eec, er, bytes.data());
  });
}

void AsyncMaster::OnNodeGuarding(uint8_t id, bool occurred) noexcept {
  PostToDriver(id, [occurred](DriverBase& d) { d.OnNodeGuarding(occurred); });
}

void AsyncMaster::OnBoot(uint8_t id, NmtState st, char es,
                         const ::std::string& what) noexcept {
  PostToDriver(id, [st, es, what](DriverBase& d) { d.OnBoot(st, es, what); });
}

void AsyncMaster::OnConfig(uint8_t id) noexcept {
  uint64_t serial;
  {
    ::std::lock_guard<::std::mutex> lock(core_->mtx);
    serial = core_->config_serial(id);
  }
  auto res = config_completion(core_, id, serial);
  // As a failed or missing target, the completion reports success; if the core is gone it is
  // dropped.
  PostToDriver(
      id, [res](DriverBase& d) { d.OnConfig(res); },
      // Without a driver (any more) the step succeeds, as in BasicMaster.
      [res] { res({}); });
}

}  // namespace canopen
}  // namespace lely
