#include "velmarin_can_bridge/canopen/can_open_stack.hpp"

#include <ament_index_cpp/get_package_share_directory.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace velmarin_can_bridge
{
namespace
{

constexpr const char * kPackageName = "velmarin_can_bridge";

can_msg to_library_frame(const CanFrame & frame)
{
  can_msg msg = CAN_MSG_INIT;
  msg.id = frame.id;
  msg.flags = 0;
  msg.len = frame.len;
  std::memcpy(msg.data, frame.data, std::min<std::size_t>(frame.len, CAN_MAX_LEN));
  return msg;
}

/// An error of the CAN library while it opens an interface, naming the
/// interface: "<what>: CAN interface <name>: <reason>" where the library said
/// "<what>: <reason>".
class CanInterfaceError : public std::system_error
{
public:
  CanInterfaceError(const std::system_error & cause, const std::string & interface_name)
  : std::system_error(cause.code()), text_(cause.what())
  {
    const std::string named = "CAN interface " + interface_name;
    const std::size_t colon = text_.find(": ");
    if (colon == std::string::npos) {
      text_ += ": " + named;
    } else {
      text_.insert(colon + 2, named + ": ");
    }
  }

  const char * what() const noexcept override {return text_.c_str();}

private:
  std::string text_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction, start and stop

CanOpenStack::CanOpenStack(const CanOpenConfig & config)
: config(config),
  capture(std::make_unique<CanFrameCapture>(config.frame_capture))
{
  prepare_event_loop();
}

CanOpenStack::~CanOpenStack()
{
  stop();
}

void CanOpenStack::prepare_event_loop()
{
  loop.reset();
  poll.reset();
  ctx.reset();
  ctx.emplace();
  poll.emplace(*ctx);
  loop.emplace(poll->get_poll(), 1, false);
  loop_needs_renewal = false;
}

void CanOpenStack::destroy_master()
{
  // Taken out under the lock, destroyed outside it: the library's destructor
  // waits for its own dispatch, whose callbacks may call into the stack.
  std::unique_ptr<SdoCancellingMaster> old;
  {
    std::unique_lock<std::shared_mutex> lock(master_mutex);
    old = std::move(master);
  }
  old.reset();
}

// With the context shut down and no loop thread left: runs what is still
// queued, destroys the master with nothing pending in it, then delivers what
// its destruction completed (requests still in flight), so that no caller
// waits on them for ever.
void CanOpenStack::release_master_after_shutdown()
{
  loop->restart();
  loop->poll();
  destroy_master();
  loop->restart();
  loop->poll();
}

void CanOpenStack::close_devices()
{
  timer.reset();
  master_chan.reset();
  {
    std::lock_guard<std::mutex> lock(write_mutex);
    chan.reset();
  }
  ctrl.reset();
}

std::string CanOpenStack::resolve_master_eds() const
{
  namespace fs = std::filesystem;
  const std::string & configured = config.master_eds;
  if (configured.empty()) {
    throw std::runtime_error("CanOpenStack: master_eds is empty");
  }
  const fs::path path(configured);
  std::error_code ec;
  if (path.has_root_directory()) {
    if (fs::is_regular_file(path, ec)) {
      return path.string();
    }
    throw std::runtime_error("CanOpenStack: master EDS not found: " + configured);
  }
  std::vector<fs::path> candidates;
  try {
    const fs::path share(ament_index_cpp::get_package_share_directory(kPackageName));
    candidates.push_back(share / path);
    candidates.push_back(share / "config" / path);
  } catch (...) {
    // Not installed as a package: only the working directory is searched.
  }
  const fs::path cwd = fs::current_path();
  candidates.push_back(cwd / path);
  candidates.push_back(cwd / "config" / path);
  for (const fs::path & candidate : candidates) {
    if (fs::is_regular_file(candidate, ec)) {
      return candidate.string();
    }
  }
  throw std::runtime_error("CanOpenStack: master EDS not found: " + configured);
}

void CanOpenStack::start(const std::string & interface_name)
{
  if (static_cast<int8_t>(config.master_node_id) <= 0) {
    throw std::runtime_error("CanOpenStack: master_node_id must be in range 1..127");
  }
  stopping = false;

  // Objects of an earlier (failed) start go first, dependants before what
  // they depend on.
  destroy_master();
  close_devices();
  if (loop_needs_renewal) {
    // stop shut the context down for good and left the loop stopped.
    prepare_event_loop();
  }

  // An explicit queue length no longer than a CAN interface's own: asking
  // for more makes the library raise the interface's, which needs the
  // network-admin capability this process does not have.
  try {
    ctrl.emplace(interface_name.c_str(), kTxQueueLength);
    {
      std::lock_guard<std::mutex> lock(write_mutex);
      chan.emplace(*poll, loop->get_executor());
      chan->open(*ctrl, lely::io::CanBusFlag::NONE);
    }
    master_chan.emplace(*poll, loop->get_executor());
    master_chan->open(*ctrl, lely::io::CanBusFlag::NONE);
  } catch (const std::system_error & error) {
    throw CanInterfaceError(error, interface_name);
  }
  timer.emplace(*poll, loop->get_executor(), CLOCK_MONOTONIC);

  const std::string eds = resolve_master_eds();
  {
    std::unique_lock<std::shared_mutex> lock(master_mutex);
    master = std::make_unique<SdoCancellingMaster>(
      nullptr, *timer, *master_chan, eds, "", config.master_node_id);
    master->Reset();
    master->SetTimeout(std::chrono::milliseconds(config.sdo_timeout_ms));
  }
  {
    std::lock_guard<std::mutex> lock(heartbeat_mutex);
    suspended_consumers.clear();
  }
  register_lely_event_handlers();

  running = true;
  accepting_config = true;
  set_bus_ok(true);
  try {
    capture->start();
    schedule_async_read();
    loop_alive = true;
    std::promise<void> finished;
    loop_finished = finished.get_future();
    loop_thread = std::thread([this, finished = std::move(finished)]() mutable {
        loop_thread_main();
        finished.set_value();
      });
  } catch (...) {
    // A start that fails leaves the stack stopped, and stop would find
    // nothing running to stop: the capture ends here.
    loop_alive = false;
    running = false;
    set_bus_ok(false);
    capture->stop();
    throw;
  }
}

void CanOpenStack::loop_thread_main()
{
  loop_thread_id = std::this_thread::get_id();
  std::error_code ec;
  loop->run(ec);
  if (ec && running.load()) {
    on_io_failure();
  }
  loop_thread_id = std::thread::id();
  loop_alive = false;
}

bool CanOpenStack::on_loop_thread() const
{
  return loop_thread_id.load() == std::this_thread::get_id();
}

// Runs `work` where no loop task can run at the same time: as a task of the
// loop while its thread lives, else on the calling thread. Returns when it
// has run.
void CanOpenStack::run_on_loop(const std::function<void()> & work)
{
  if (on_loop_thread()) {
    work();
    return;
  }
  struct Job
  {
    std::mutex mutex;
    std::condition_variable cv;
    bool claimed = false;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  auto claim = [job] {
      std::lock_guard<std::mutex> lock(job->mutex);
      const bool mine = !job->claimed;
      job->claimed = true;
      return mine;
    };
  if (loop_alive.load()) {
    try {
      loop->get_executor().post([job, claim, &work]() noexcept {
          if (!claim()) {
            return;
          }
          work();
          std::lock_guard<std::mutex> lock(job->mutex);
          job->done = true;
          job->cv.notify_all();
        });
    } catch (...) {
      // Could not post: run it here once the loop is known to be idle below.
    }
  }
  std::unique_lock<std::mutex> lock(job->mutex);
  while (!job->done) {
    if (!loop_alive.load() && !job->claimed) {
      // The loop thread has ended (or never ran): nothing else runs tasks.
      job->claimed = true;
      lock.unlock();
      work();
      return;
    }
    job->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void CanOpenStack::stop()
{
  stopping = true;
  join_config_threads();

  std::unordered_map<uint8_t, std::unique_ptr<NmtLifecycleDriver>> abandoned;
  {
    std::lock_guard<std::mutex> lock(drivers_mutex);
    abandoned.swap(drivers);
  }
  if (!abandoned.empty()) {
    run_on_loop([&abandoned] {abandoned.clear();});
  }

  std::unordered_map<uint8_t, std::unique_ptr<NmtLifecycleDriver>> unfinished;
  {
    std::unique_lock<std::mutex> lock(drivers_mutex);
    deconfig_cv.wait_for(lock, kDeconfigWait, [this] {return deconfig_markers.empty();});
    if (!deconfig_markers.empty()) {
      std::fprintf(stderr,
        "CanOpenStack::stop: NMT deconfig timeout, forcing shutdown with %zu pending marker(s).\n",
        deconfig_markers.size());
      deconfig_markers.clear();
    }
    unfinished.swap(deconfiguring);
  }

  // Drivers before the master, where no notification of theirs can run.
  if (!unfinished.empty()) {
    run_on_loop([&unfinished] {unfinished.clear();});
  }

  if (running.exchange(false)) {
    {
      std::lock_guard<std::mutex> lock(write_mutex);
      if (chan && chan->is_open()) {
        can_msg farewell = CAN_MSG_INIT;
        farewell.id = kStopFrameId;
        std::error_code ec;
        chan->write(farewell, kStopFrameTimeoutMs, ec);
      }
    }
    // The shutdown cancels every operation pending in the library: the
    // stack's read, the master's read of its channel and its timer wait,
    // and any read resubmitted after it. Once their completions have run the
    // loop is out of work and ends by itself; only then is the master
    // destroyed, with nothing pending and no loop thread left to run into it.
    ctx->shutdown();
    loop_needs_renewal = true;
    if (loop_finished.valid() &&
      loop_finished.wait_for(kLoopDrainWait) != std::future_status::ready)
    {
      loop->stop();  // something still holds work on the loop: give it up
    }
    if (loop_thread.joinable()) {
      loop_thread.join();
    }
    release_master_after_shutdown();
    close_devices();
    set_bus_ok(false);
    capture->stop();
  } else {
    if (loop_thread.joinable()) {
      loop_thread.join();
    }
    if (has_master()) {
      // A start that failed before its loop ran: the same order, with this
      // thread running the completions.
      ctx->shutdown();
      loop_needs_renewal = true;
      release_master_after_shutdown();
    }
  }
  // Every configuration thread has been joined; a count whose decrement was
  // still queued on the loop must not outlive it.
  std::lock_guard<std::mutex> lock(config_threads_mutex);
  config_thread_counts.clear();
}

// ---------------------------------------------------------------------------
// Read loop and dispatch

void CanOpenStack::schedule_async_read()
{
  chan->submit_read(&rx_msg, &rx_err, nullptr,
    [this](int result, std::error_code ec) {on_read_complete(result, ec);});
}

void CanOpenStack::on_read_complete(int result, std::error_code ec)
{
  if (result == 1) {
    on_io_success();
    dispatch(rx_msg);
  } else if (result == 0) {
    handle_bus_error_frame(rx_err.state, rx_err.error);
  } else if (ec != std::errc::operation_canceled) {
    on_io_failure();
  }
  if (running.load()) {
    schedule_async_read();
  }
}

void CanOpenStack::dispatch(const can_msg & msg)
{
  CanFrame frame;
  frame.id = msg.id;
  frame.len = msg.len;
  std::memcpy(frame.data, msg.data, std::min<std::size_t>(msg.len, CAN_MAX_LEN));
  capture->record_rx(frame.id, frame.len, frame.data);

  const uint32_t id = frame.id;
  sdo_ledger.observe(id, frame.len, frame.data);
  if (id >= 0x700 && id <= 0x77F) {
    if (frame.len > 0 && (frame.data[0] & 0x7F) != 0) {
      on_heartbeat(static_cast<uint8_t>(id - 0x700), static_cast<uint8_t>(frame.data[0] & 0x7F));
    }
    return;
  }
  if (id >= 0x081 && id <= 0x0FF) {
    return;  // EMCY: reported by the master
  }
  if (id >= 0x581 && id <= 0x67F) {
    return;  // SDO: handled by the master's clients
  }
  for (std::size_t n = 0; n < kTpdoCobBase.size(); ++n) {
    const uint32_t base = kTpdoCobBase[n];
    if (id > base && id <= base + 0x7F) {
      on_tpdo(static_cast<uint8_t>(id - base), static_cast<uint8_t>(n + 1), frame);
      return;
    }
  }
  on_raw_frame(frame);
}

void CanOpenStack::handle_tpdo(uint8_t node, uint8_t pdo_number, const CanFrame & frame)
{
  on_tpdo(node, pdo_number, frame);
}

void CanOpenStack::inject_error_indication(int state, int error_flags)
{
  if (!running.load() || !loop_alive.load()) {
    return;
  }
  run_on_loop([this, state, error_flags] {handle_bus_error_frame(state, error_flags);});
}

// ---------------------------------------------------------------------------
// Bus health

void CanOpenStack::set_bus_ok(bool value)
{
  if (bus_ok.exchange(value) != value) {
    on_bus_status(value);
  }
}

void CanOpenStack::on_io_failure()
{
  if (io_failure_count.fetch_add(1) >= kFailuresBeforeBusDown - 1 && bus_ok.load()) {
    set_bus_ok(false);
  }
}

void CanOpenStack::on_io_success()
{
  io_failure_count = 0;
  if (!bus_ok.load()) {
    if (last_can_state.load() != 0) {
      on_bus_error_state(0, 0);
    }
    set_bus_ok(true);
  }
}

void CanOpenStack::handle_bus_error_frame(int state, int error_flags)
{
  on_io_failure();
  const int previous = last_can_state.exchange(state);
  if (state == CAN_STATE_BUSOFF) {
    if (previous != CAN_STATE_BUSOFF) {
      on_bus_error_state(CAN_STATE_BUSOFF, error_flags);
      if (bus_ok.load()) {
        set_bus_ok(false);
      }
    }
  } else if (state == CAN_STATE_PASSIVE) {
    if (previous == CAN_STATE_ACTIVE) {
      on_bus_error_state(CAN_STATE_PASSIVE, error_flags);
    }
  } else if (state == CAN_STATE_ACTIVE) {
    if (previous == CAN_STATE_PASSIVE || previous == CAN_STATE_BUSOFF) {
      on_bus_error_state(CAN_STATE_ACTIVE, error_flags);
      if (!bus_ok.load()) {
        set_bus_ok(true);
      }
    }
  }
}

bool CanOpenStack::is_bus_ok() const
{
  return bus_ok.load();
}

bool CanOpenStack::is_capturing() const
{
  return capture->is_running();
}

// ---------------------------------------------------------------------------
// Frame output

bool CanOpenStack::write_frame(const CanFrame & frame)
{
  if (!bus_ok.load() || frame.len > CAN_MAX_LEN) {
    return false;
  }
  const can_msg msg = to_library_frame(frame);
  std::lock_guard<std::mutex> lock(write_mutex);
  if (!chan || !chan->is_open()) {
    return false;
  }
  std::error_code ec;
  chan->write(msg, kWriteTimeoutMs, ec);
  if (ec) {
    on_io_failure();
    return false;
  }
  on_io_success();
  capture->record_tx(frame);
  return true;
}

bool CanOpenStack::write_raw_frame(const CanFrame & frame)
{
  return write_frame(frame);
}

bool CanOpenStack::send_nmt(NmtCommand command, uint8_t node)
{
  return write_frame(make_nmt_frame(command, node));
}

bool CanOpenStack::send_nmt_emergency_stop()
{
  return write_frame(make_nmt_frame(NmtCommand::EmergencyStop, 0));
}

bool CanOpenStack::send_nmt_emergency_recover()
{
  return write_frame(make_nmt_frame(NmtCommand::EmergencyRecover, 0));
}

bool CanOpenStack::send_rpdo(uint8_t node, uint8_t pdo_number,
  const std::array<uint8_t, 8> & data, uint8_t length)
{
  if (pdo_number < 1 || pdo_number > 4 || length > CAN_MAX_LEN) {
    return false;
  }
  CanFrame frame;
  frame.id = kRpdoCobBase[pdo_number - 1] + node;
  frame.len = length;
  std::copy_n(data.begin(), length, frame.data);
  return write_frame(frame);
}

bool CanOpenStack::command(uint8_t node, NmtCommand command)
{
  {
    std::shared_lock<std::shared_mutex> lock(master_mutex);
    if (!master) {
      return false;
    }
    if (command != NmtCommand::EmergencyStop && command != NmtCommand::EmergencyRecover) {
      try {
        master->Command(static_cast<lely::canopen::NmtCommand>(command), node);
        return true;
      } catch (...) {
        return false;
      }
    }
  }
  return send_nmt(command, node);
}

}  // namespace velmarin_can_bridge
