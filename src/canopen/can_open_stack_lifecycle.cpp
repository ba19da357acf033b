// Master event hooks, heartbeat consumers and the NMT lifecycle boot of
// CanOpenStack.
#include "velmarin_can_bridge/canopen/can_open_stack.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace velmarin_can_bridge
{
namespace
{

constexpr uint16_t kSlaveAssignmentIndex = 0x1F81;
constexpr uint32_t kSlaveBootedByMaster = 0x05;  // CiA 302-2: NMT slave, booted by the master
constexpr uint16_t kProducerHeartbeatIndex = 0x1017;
constexpr int64_t kMaxConsumerTimeMs = 0xFFFF;  // 16-bit field of object 0x1016

std::error_code io_error()
{
  return std::error_code(EIO, std::generic_category());
}

uint16_t low_16_bits(int32_t value)
{
  return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
}

}  // namespace

void CanOpenStack::register_lely_event_handlers()
{
  std::shared_lock<std::shared_mutex> lock(master_mutex);
  if (!master) {
    return;
  }
  master->OnHeartbeat([this](uint8_t node, bool occurred) {
      on_heartbeat_timeout(node, occurred);
    });
  master->OnState([this](uint8_t node, lely::canopen::NmtState state) {
      if (state == lely::canopen::NmtState::BOOTUP) {
        on_bootup(node);
      }
    });
  master->OnEmcy([this](uint8_t node, uint16_t code, uint8_t error_register, uint8_t msef[5]) {
      on_emcy(node, code, error_register, msef);
    });
}

void CanOpenStack::set_heartbeat_timeout_callback(std::function<void(uint8_t, bool)> callback)
{
  on_heartbeat_timeout = std::move(callback);
}

std::chrono::milliseconds CanOpenStack::consumer_time_for_period(uint16_t period_ms)
{
  const int64_t time = static_cast<int64_t>(period_ms) * 3 / 2;
  return std::chrono::milliseconds(std::min(time, kMaxConsumerTimeMs));
}

bool CanOpenStack::has_master() const
{
  std::shared_lock<std::shared_mutex> lock(master_mutex);
  return master != nullptr;
}

bool CanOpenStack::valid_node(uint8_t node) const
{
  return static_cast<int8_t>(node) > 0;
}

bool CanOpenStack::config_consumer(uint8_t node, std::chrono::milliseconds time)
{
  if (time.count() < 0) {
    return false;
  }
  // The consumer time is a 16-bit field: clamp instead of letting it wrap.
  const auto clamped =
    std::chrono::milliseconds(std::min<int64_t>(time.count(), kMaxConsumerTimeMs));
  try {
    std::shared_lock<std::shared_mutex> lock(master_mutex);
    if (!master) {
      return false;
    }
    master->ConfigHeartbeat(node, clamped);
    return true;
  } catch (...) {
    return false;
  }
}

bool CanOpenStack::configure_heartbeat_consumer(uint8_t node, std::chrono::milliseconds time)
{
  if (!has_master() || !valid_node(node)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(heartbeat_mutex);
  if (suspended_consumers.count(node) != 0) {
    return true;
  }
  // A consumer configured again with an unchanged time keeps the deadline of
  // its earlier run (the library ignores a write of the value it holds):
  // disabled first, it starts afresh at the node's next heartbeat.
  return config_consumer(node, std::chrono::milliseconds(0)) && config_consumer(node, time);
}

bool CanOpenStack::suspend_heartbeat_consumer(uint8_t node)
{
  if (!has_master() || !valid_node(node)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(heartbeat_mutex);
  suspended_consumers.insert(node);
  return config_consumer(node, std::chrono::milliseconds(0));
}

bool CanOpenStack::resume_heartbeat_consumer(uint8_t node)
{
  if (!has_master() || !valid_node(node)) {
    return false;
  }
  uint16_t period = low_16_bits(config.heartbeat_period_ms);
  std::vector<uint8_t> bytes;
  if (sdo_read(node, kProducerHeartbeatIndex, 0, bytes) && bytes.size() >= 2) {
    const uint16_t read = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    if (read != 0) {
      period = read;
    }
  }
  std::lock_guard<std::mutex> lock(heartbeat_mutex);
  suspended_consumers.erase(node);
  return config_consumer(node, consumer_time_for_period(period));
}

bool CanOpenStack::drop_heartbeat_consumer(uint8_t node)
{
  if (!has_master() || !valid_node(node)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(heartbeat_mutex);
  return config_consumer(node, std::chrono::milliseconds(0));
}

bool CanOpenStack::config_heartbeat_unlocked(uint8_t node, std::chrono::milliseconds time)
{
  return config_consumer(node, time);
}

// ---------------------------------------------------------------------------
// NMT lifecycle boot

bool CanOpenStack::write_slave_assignment(uint8_t node, uint32_t value)
{
  // Caller threads hold master_mutex shared; the loop thread needs none.
  if (!master) {
    return false;
  }
  master->Write(kSlaveAssignmentIndex, node, value);
  return true;
}

bool CanOpenStack::boot_node(uint8_t node)
{
  if (!config.nmt_lifecycle_enabled || !has_master() || !valid_node(node) || stopping.load()) {
    return false;
  }
  const auto & slaves = config.nmt_slave_nodes;
  if (std::find(slaves.begin(), slaves.end(), node) == slaves.end()) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(config_threads_mutex);
    if (config_thread_counts.count(node) != 0) {
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(drivers_mutex);
    if (stopping.load() || deconfig_markers.count(node) != 0 || drivers.count(node) != 0) {
      return false;
    }
    // Reserved: the node counts as booting while its driver is being built.
    drivers[node] = nullptr;
    std::lock_guard<std::mutex> heartbeat_lock(heartbeat_mutex);
    suspended_consumers.erase(node);
  }
  // The library notifies drivers on the event loop, possibly at once (a boot
  // of the node may still be running in it): a driver registered from another
  // thread could be reached half built, before its handlers are set.
  bool started = false;
  run_on_loop([this, node, &started] {started = start_lifecycle_boot(node);});
  if (!started) {
    deconfig_node(node);
    return false;
  }
  return true;
}

// Runs where no notification of the master can run at the same time.
bool CanOpenStack::start_lifecycle_boot(uint8_t node)
{
  std::lock_guard<std::mutex> lock(drivers_mutex);
  auto it = drivers.find(node);
  if (it == drivers.end() || it->second) {
    return false;  // stop or deconfig_node took the reservation
  }
  // Needed only when the loop has ended and this runs on the caller's thread.
  std::shared_lock<std::shared_mutex> master_lock(master_mutex);
  try {
    if (stopping.load() || !master) {
      throw std::logic_error("stopping");
    }
    write_slave_assignment(node, kSlaveBootedByMaster);
    it->second = std::make_unique<NmtLifecycleDriver>(*master, node,
        [this, node](lely::canopen::NmtState state, char error_status,
        const std::string & description) {
          on_nmt_boot(node, state, error_status, description);
        });
  } catch (...) {
    drivers.erase(it);
    return false;
  }
  try {
    NmtLifecycleDriver & driver = *it->second;
    auto flag = std::make_shared<std::atomic<bool>>(true);
    driver.alive = flag;
    driver.config_handler = [this, node, flag](Completion completion) {
        run_nmt_config(node, std::move(completion), flag);
      };
    return master->Boot(node);
  } catch (...) {
    return false;
  }
}

void CanOpenStack::run_nmt_config(uint8_t node, Completion completion, CancelFlag flag)
{
  // The completion stays reachable here until a thread has taken it over.
  auto step = std::make_shared<ConfigStep>(ConfigStep{std::move(completion), std::move(flag)});
  std::vector<std::thread> finished;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(config_threads_mutex);
    if (accepting_config.load()) {
      // Threads past their last step are joined below, outside the lock.
      for (auto it = config_threads.begin(); it != config_threads.end(); ) {
        if (it->finished->load()) {
          finished.push_back(std::move(it->thread));
          it = config_threads.erase(it);
        } else {
          ++it;
        }
      }
      uint64_t * count = nullptr;
      try {
        // Everything that can throw happens before the thread exists, so a
        // started thread is always counted and kept.
        config_threads.reserve(config_threads.size() + 1);
        count = &config_thread_counts[node];
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread(&CanOpenStack::configuration_thread, this, node, step, done);
        ++*count;
        config_threads.push_back(ConfigThread{std::move(thread), std::move(done)});
        started = true;
      } catch (...) {
        if (count != nullptr && *count == 0) {
          config_thread_counts.erase(node);
        }
      }
    }
  }
  for (std::thread & thread : finished) {
    thread.join();
  }
  if (!started && step->completion) {
    step->completion(io_error());
  }
}

void CanOpenStack::configuration_thread(uint8_t node, std::shared_ptr<ConfigStep> step,
  std::shared_ptr<std::atomic<bool>> finished)
{
  bool delivered_on_loop = false;
  try {
    const CancelFlag & flag = step->flag;
    std::error_code result = io_error();
    if (flag && flag->load()) {
      const uint16_t period = low_16_bits(config.heartbeat_period_ms);
      const std::vector<uint8_t> bytes = {
        static_cast<uint8_t>(period & 0xFF), static_cast<uint8_t>(period >> 8)};
      if (sdo_write(node, kProducerHeartbeatIndex, 0, bytes) && flag->load()) {
        result = configure_heartbeat_consumer(node, consumer_time_for_period(period)) ?
          std::error_code(0, std::system_category()) : io_error();
      }
    }
    // An abandoned boot is still ended, with an error: the library has no
    // time-out for this step and would keep the node booting for good. The
    // node counts as configuring until the library has the result.
    loop->get_executor().post([this, node, step, result]() noexcept {
        try {
          const bool valid = step->flag && step->flag->load();
          step->completion(valid ? result : std::make_error_code(std::errc::operation_canceled));
        } catch (...) {
        }
        decrement_config_thread_count(node);
      });
    delivered_on_loop = true;
  } catch (...) {
  }
  if (!delivered_on_loop) {
    decrement_config_thread_count(node);
  }
  finished->store(true);
}

void CanOpenStack::decrement_config_thread_count(uint8_t node)
{
  std::lock_guard<std::mutex> lock(config_threads_mutex);
  auto it = config_thread_counts.find(node);
  if (it == config_thread_counts.end()) {
    return;
  }
  if (it->second > 1) {
    --it->second;
  } else {
    config_thread_counts.erase(it);
  }
}

std::size_t CanOpenStack::configuration_threads_kept()
{
  std::lock_guard<std::mutex> lock(config_threads_mutex);
  return config_threads.size();
}

void CanOpenStack::join_config_threads()
{
  accepting_config = false;
  std::vector<ConfigThread> threads;
  {
    std::lock_guard<std::mutex> lock(config_threads_mutex);
    threads.swap(config_threads);
  }
  for (ConfigThread & entry : threads) {
    if (entry.thread.joinable()) {
      entry.thread.join();
    }
  }
}

void CanOpenStack::deconfig_node(uint8_t node)
{
  if (stopping.load() || !running.load()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(drivers_mutex);
    auto it = drivers.find(node);
    if (it == drivers.end()) {
      return;
    }
    if (!it->second) {
      drivers.erase(it);  // a boot still being set up: called off
      return;
    }
    // From here on no completion of a configuration thread reaches the
    // library for this boot. Invalidated under the lock: once the driver is
    // out of `drivers`, stop may destroy it.
    it->second->invalidate();
    deconfiguring[node] = std::move(it->second);
    drivers.erase(it);
    deconfig_markers.insert(node);
  }
  {
    std::lock_guard<std::mutex> lock(heartbeat_mutex);
    suspended_consumers.insert(node);
  }
  try {
    loop->get_executor().post([this, node]() noexcept {
        try {
          if (!master) {
            finish_deconfig(node);
            return;
          }
          auto future = master->AsyncDeconfig(node);
          if (!future || future.is_ready()) {
            finish_deconfig(node);
            return;
          }
          future.submit(loop->get_executor(), [this, node]() noexcept {finish_deconfig(node);});
        } catch (...) {
          finish_deconfig(node);
        }
      });
  } catch (...) {
    std::unique_ptr<NmtLifecycleDriver> owned;
    {
      std::lock_guard<std::mutex> lock(drivers_mutex);
      auto it = deconfiguring.find(node);
      if (it != deconfiguring.end()) {
        owned = std::move(it->second);
        deconfiguring.erase(it);
      }
      deconfig_markers.erase(node);
    }
    deconfig_cv.notify_all();
  }
}

// Runs on the loop thread once the library has deconfigured the node.
void CanOpenStack::finish_deconfig(uint8_t node)
{
  std::unique_ptr<NmtLifecycleDriver> driver;
  {
    std::lock_guard<std::mutex> lock(drivers_mutex);
    auto it = deconfiguring.find(node);
    if (it == deconfiguring.end()) {
      return;  // stop has taken it over
    }
    driver = std::move(it->second);
    deconfiguring.erase(it);
  }
  driver.reset();
  try {
    write_slave_assignment(node, 0);
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(drivers_mutex);
    deconfig_markers.erase(node);
  }
  deconfig_cv.notify_all();
}

bool CanOpenStack::has_nmt_driver(uint8_t node)
{
  std::lock_guard<std::mutex> threads_lock(config_threads_mutex);
  if (config_thread_counts.count(node) != 0) {
    return true;
  }
  std::lock_guard<std::mutex> lock(drivers_mutex);
  return drivers.count(node) != 0 || deconfig_markers.count(node) != 0;
}

bool CanOpenStack::is_node_ready(uint8_t node)
{
  std::shared_lock<std::shared_mutex> lock(master_mutex);
  if (!master) {
    return false;
  }
  try {
    return master->IsReady(node);
  } catch (...) {
    return false;
  }
}

}  // namespace velmarin_can_bridge
