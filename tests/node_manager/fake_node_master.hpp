// A scripted master for node-manager tests: a dictionary per node answers
// SDO reads, every write and command is recorded, and the callbacks the
// manager installs can be fired from the test.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "velmarin_can_bridge/node_manager/node_master.hpp"

namespace velmarin_can_bridge::testing
{

struct SdoWrite
{
  uint8_t node;
  uint16_t index;
  uint8_t sub;
  std::vector<uint8_t> data;
  bool operator==(const SdoWrite & other) const
  {
    return std::tie(node, index, sub, data) ==
           std::tie(other.node, other.index, other.sub, other.data);
  }
};

inline std::ostream & operator<<(std::ostream & out, const SdoWrite & w)
{
  char text[48];
  std::snprintf(text, sizeof(text), "%u:%04X:%u[", w.node, w.index, w.sub);
  out << text;
  for (uint8_t b : w.data) {
    std::snprintf(text, sizeof(text), " %02X", b);
    out << text;
  }
  return out << " ]";
}

inline std::vector<uint8_t> le(uint32_t value, std::size_t width)
{
  std::vector<uint8_t> bytes(width);
  for (std::size_t i = 0; i < width; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return bytes;
}

inline std::vector<uint8_t> text(const std::string & s)
{
  return std::vector<uint8_t>(s.begin(), s.end());
}

class FakeNodeMaster : public INodeMaster
{
public:
  using Key = std::tuple<uint8_t, uint16_t, uint8_t>;

  // --- script ---
  void set_object(uint8_t node, uint16_t index, uint8_t sub, std::vector<uint8_t> value)
  {
    std::lock_guard<std::mutex> lock(mutex);
    objects[Key{node, index, sub}] = std::move(value);
  }
  void fail_write(uint8_t node, uint16_t index, uint8_t sub)
  {
    std::lock_guard<std::mutex> lock(mutex);
    failing_writes.insert(Key{node, index, sub});
  }
  void heal_write(uint8_t node, uint16_t index, uint8_t sub)
  {
    std::lock_guard<std::mutex> lock(mutex);
    failing_writes.erase(Key{node, index, sub});
  }
  std::vector<SdoWrite> writes() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return write_log;
  }
  std::vector<std::pair<NmtCommand, uint8_t>> nmt() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return nmt_log;
  }
  /// The NMT frames and commands the bus took, in order: those of nmt()
  /// that were not refused.
  std::vector<std::pair<NmtCommand, uint8_t>> nmt_sent() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return sent_log;
  }
  std::vector<std::string> calls() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return call_log;
  }
  void clear_logs()
  {
    std::lock_guard<std::mutex> lock(mutex);
    write_log.clear();
    nmt_log.clear();
    sent_log.clear();
    call_log.clear();
    reads = 0;
  }
  std::size_t read_count() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return reads;
  }

  // --- ICanOpenStack ---
  bool sdo_read(uint8_t node, uint16_t index, uint8_t sub, std::vector<uint8_t> & out) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++reads;
    auto it = objects.find(Key{node, index, sub});
    if (it == objects.end() || it->second.empty()) {
      return false;
    }
    out = it->second;
    return true;
  }
  bool sdo_write(uint8_t node, uint16_t index, uint8_t sub,
    const std::vector<uint8_t> & data) override
  {
    std::function<void(const SdoWrite &)> hook;
    bool ok = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      write_log.push_back(SdoWrite{node, index, sub, data});
      ok = failing_writes.count(Key{node, index, sub}) == 0;
      hook = on_write;
    }
    if (hook) {
      hook(SdoWrite{node, index, sub, data});
    }
    return ok;
  }
  bool send_rpdo(uint8_t, uint8_t, const std::array<uint8_t, 8> &, uint8_t) override
  {
    return true;
  }
  bool send_nmt(NmtCommand command, uint8_t node) override
  {
    const bool taken = nmt_result;
    if (before_nmt) {
      before_nmt(command, node, taken);
    }
    std::lock_guard<std::mutex> lock(mutex);
    nmt_log.emplace_back(command, node);
    if (taken) {
      sent_log.emplace_back(command, node);
    }
    return taken;
  }
  bool send_nmt_emergency_stop() override {return send_nmt(NmtCommand::EmergencyStop, 0);}
  bool send_nmt_emergency_recover() override {return send_nmt(NmtCommand::EmergencyRecover, 0);}
  bool is_bus_ok() const override {return true;}
  bool write_raw_frame(const CanFrame &) override {return true;}

  // --- INodeMaster ---
  bool command(uint8_t node, NmtCommand command) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    nmt_log.emplace_back(command, node);
    if (command_result) {
      sent_log.emplace_back(command, node);
    }
    return command_result;
  }
  bool boot_node(uint8_t node) override
  {
    const bool result = record("boot_node " + std::to_string(node), boot_result);
    if (during_boot_node) {
      during_boot_node(node);
    }
    return result;
  }
  void deconfig_node(uint8_t node) override
  {
    record("deconfig_node " + std::to_string(node), true);
  }
  bool has_nmt_driver(uint8_t node) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    return drivers.count(node) != 0;
  }
  bool configure_heartbeat_consumer(uint8_t node, std::chrono::milliseconds time) override
  {
    return record("consumer " + std::to_string(node) + " " + std::to_string(time.count()),
             consumer_result);
  }
  bool suspend_heartbeat_consumer(uint8_t node) override
  {
    return record("suspend " + std::to_string(node), suspend_result);
  }
  bool resume_heartbeat_consumer(uint8_t node) override
  {
    return record("resume " + std::to_string(node), resume_result);
  }
  bool drop_heartbeat_consumer(uint8_t node) override
  {
    return record("drop " + std::to_string(node), true);
  }
  void install_callbacks(NodeMasterCallbacks installed) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    callbacks = std::move(installed);
    call_log.push_back("install");
  }
  void clear_callbacks() override
  {
    std::lock_guard<std::mutex> lock(mutex);
    callbacks = NodeMasterCallbacks{};
    call_log.push_back("clear");
  }

  // --- firing the installed callbacks, as the event loop would ---
  NodeMasterCallbacks installed() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return callbacks;
  }
  void bootup(uint8_t node) const
  {
    if (auto f = installed().on_bootup) {f(node);}
  }
  void heartbeat(uint8_t node, uint8_t state) const
  {
    if (auto f = installed().on_heartbeat) {f(node, state);}
  }
  void heartbeat_timeout(uint8_t node, bool occurred) const
  {
    if (auto f = installed().on_heartbeat_timeout) {f(node, occurred);}
  }
  void emcy(uint8_t node, uint16_t code, uint8_t reg, std::array<uint8_t, 5> mef = {}) const
  {
    if (auto f = installed().on_emcy) {f(node, code, reg, mef.data());}
  }
  void nmt_boot(uint8_t node, char es, const std::string & what = "") const
  {
    if (auto f = installed().on_nmt_boot) {f(node, lely::canopen::NmtState::START, es, what);}
  }

  // Results of the master's operations (set before use).
  bool command_result = true;
  /// Of the raw NMT frames (send_nmt and the broadcasts); a thread of the
  /// manager may send while the test changes it.
  std::atomic<bool> nmt_result{true};
  bool boot_result = true;
  bool consumer_result = true;
  bool suspend_result = true;
  bool resume_result = true;
  std::set<uint8_t> drivers;
  /// Runs inside boot_node, outside the fake's lock (a boot result that the
  /// event loop delivers before boot_node has returned).
  std::function<void(uint8_t)> during_boot_node;
  /// Runs after each recorded SDO write, outside the fake's lock.
  std::function<void(const SdoWrite &)> on_write;
  /// Runs before each raw NMT frame (send_nmt and the broadcasts) is
  /// recorded, once it is known whether the bus takes it (`taken`), on the
  /// writer's thread, outside the fake's lock; set while no thread of the
  /// manager writes.
  std::function<void(NmtCommand, uint8_t, bool taken)> before_nmt;

private:
  bool record(const std::string & call, bool result)
  {
    std::lock_guard<std::mutex> lock(mutex);
    call_log.push_back(call);
    return result;
  }

  mutable std::mutex mutex;
  std::map<Key, std::vector<uint8_t>> objects;
  std::set<Key> failing_writes;
  std::vector<SdoWrite> write_log;
  std::vector<std::pair<NmtCommand, uint8_t>> nmt_log;
  std::vector<std::pair<NmtCommand, uint8_t>> sent_log;
  std::vector<std::string> call_log;
  std::size_t reads = 0;
  NodeMasterCallbacks callbacks;
};

}  // namespace velmarin_can_bridge::testing
