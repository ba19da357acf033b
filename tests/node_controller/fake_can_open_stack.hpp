// A scripted CANopen master for controller tests: an object dictionary per
// entry, failure switches, and a record of every transfer in call order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velmarin_can_bridge/canopen/ican_open_stack.hpp"

namespace velmarin_can_bridge::testing
{

/// One call made to the master.
struct StackCall
{
  // The enumerator order indexes kNames in operator<<, so both must change together.
  enum class Kind { SdoRead, SdoWrite, SendRpdo } kind;
  uint8_t node = 0;
  uint16_t index = 0;      ///< SDO entry; RPDO number for SendRpdo
  uint8_t sub_index = 0;
  std::vector<uint8_t> data;  ///< bytes written, or the RPDO's first `length` bytes

  // Every field takes part, so tests can compare whole expected call lists exactly.
  bool operator==(const StackCall & other) const
  {
    return kind == other.kind && node == other.node && index == other.index &&
           sub_index == other.sub_index && data == other.data;
  }
};

inline StackCall sdo_read_call(uint8_t node, uint16_t index, uint8_t sub)
{
  return {StackCall::Kind::SdoRead, node, index, sub, {}};
}
inline StackCall sdo_write_call(
  uint8_t node, uint16_t index, uint8_t sub, std::vector<uint8_t> data)
{
  return {StackCall::Kind::SdoWrite, node, index, sub, std::move(data)};
}
inline StackCall rpdo_call(uint8_t node, uint8_t pdo, std::vector<uint8_t> data)
{
  // The RPDO number rides in index and sub_index stays 0.
  return {StackCall::Kind::SendRpdo, node, pdo, 0, std::move(data)};
}

inline std::ostream & operator<<(std::ostream & out, const StackCall & call)
{
  static const char * const kNames[] = {"sdo_read", "sdo_write", "send_rpdo"};
  out << kNames[static_cast<int>(call.kind)] << "(node " << int(call.node) << ", 0x" << std::hex
      << call.index << ":" << std::dec << int(call.sub_index) << ", [";
  for (std::size_t i = 0; i < call.data.size(); ++i) {
    // Bytes print in hex without prefix or padding, separated by spaces: {0x0F, 0x00} prints as "f
    // 0".
    out << (i ? " " : "") << std::hex << int(call.data[i]) << std::dec;
  }
  return out << "])";
}

class FakeCanOpenStack : public ICanOpenStack
{
public:
  using Entry = std::pair<uint16_t, uint8_t>;
  using WriteHook = std::function<void(uint16_t, uint8_t, const std::vector<uint8_t> &)>;
  using ReadHook = std::function<void(uint16_t, uint8_t)>;

  bool sdo_read(uint8_t node, uint16_t index, uint8_t sub, std::vector<uint8_t> & out) override
  {
    // The hook is copied under the lock and run without it, so a hook may call set_entry or other
    // locking members without deadlock; it runs before the read is recorded or looked up.
    ReadHook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = read_hook_;
    }
    if (hook) {
      hook(index, sub);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(sdo_read_call(node, index, sub));
    const auto it = od_.find({index, sub});
    // A scripted failure or a missing entry returns false and leaves out untouched.
    if (failing_reads_.count({index, sub}) != 0 || it == od_.end()) {
      return false;
    }
    out = it->second;
    return true;  // an entry stored empty answers with zero bytes
  }

  bool sdo_write(uint8_t node, uint16_t index, uint8_t sub, const std::vector<uint8_t> & data)
  override
  {
    WriteHook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Each write is recorded, even one that then fails.
      calls_.push_back(sdo_write_call(node, index, sub, data));
      // An empty write always fails; fail_write_of matches only the exact byte sequence given.
      if (data.empty() || failing_writes_.count({index, sub}) != 0 ||
        failing_values_.count({{index, sub}, data}) != 0)
      {
        return false;
      }
      od_[{index, sub}] = data;
      // The hook runs only after a successful write and after the dictionary holds the new bytes.
      hook = write_hook_;
    }
    if (hook) {
      hook(index, sub, data);
    }
    return true;
  }

  bool send_rpdo(uint8_t node, uint8_t pdo, const std::array<uint8_t, 8> & data, uint8_t length)
  override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first length bytes are recorded, and the send is recorded even when rpdo_ok_ makes
    // it fail.
    calls_.push_back(rpdo_call(node, pdo, std::vector<uint8_t>(data.begin(), data.begin() + length)));
    return rpdo_ok_;
  }

  // NMT, bus state and raw frames always succeed and are not recorded.
  bool send_nmt(NmtCommand, uint8_t) override {return true;}
  bool send_nmt_emergency_stop() override {return true;}
  bool send_nmt_emergency_recover() override {return true;}
  bool is_bus_ok() const override {return true;}
  bool write_raw_frame(const CanFrame &) override {return true;}

  // --- scripting ---

  void set_entry(uint16_t index, uint8_t sub, std::vector<uint8_t> bytes)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    od_[{index, sub}] = std::move(bytes);
  }
  std::vector<uint8_t> entry(uint16_t index, uint8_t sub) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = od_.find({index, sub});
    // An absent entry reads back as an empty vector, the same as an entry stored empty.
    return it != od_.end() ? it->second : std::vector<uint8_t>{};
  }
  void fail_read(uint16_t index, uint8_t sub)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_reads_.insert({index, sub});
  }
  void fail_write(uint16_t index, uint8_t sub)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_writes_.insert({index, sub});
  }
  /// Fails only the writes of this value to the entry.
  void fail_write_of(uint16_t index, uint8_t sub, std::vector<uint8_t> data)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_values_.insert({{index, sub}, std::move(data)});
  }
  void set_rpdo_ok(bool ok)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rpdo_ok_ = ok;
  }
  /// Runs before every SDO read, outside the fake's lock.
  void set_read_hook(ReadHook hook)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read_hook_ = std::move(hook);
  }
  /// Runs after every successful SDO write, outside the fake's lock.
  void set_write_hook(WriteHook hook)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    write_hook_ = std::move(hook);
  }

  std::vector<StackCall> calls() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so calls_of, rpdo_sends and effects filter a snapshot without holding the
    // lock.
    return calls_;
  }
  std::vector<StackCall> calls_of(StackCall::Kind kind) const
  {
    std::vector<StackCall> out;
    for (const StackCall & call : calls()) {
      if (call.kind == kind) {
        out.push_back(call);
      }
    }
    return out;
  }
  std::vector<StackCall> rpdo_sends() const {return calls_of(StackCall::Kind::SendRpdo);}
  /// Writes and RPDO sends in call order (reads left out).
  std::vector<StackCall> effects() const
  {
    std::vector<StackCall> out;
    for (const StackCall & call : calls()) {
      if (call.kind != StackCall::Kind::SdoRead) {
        out.push_back(call);
      }
    }
    return out;
  }
  /// Back to an empty dictionary, no failures and no recorded calls.
  void reset()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    od_.clear();
    failing_reads_.clear();
    failing_writes_.clear();
    failing_values_.clear();
    rpdo_ok_ = true;
    write_hook_ = nullptr;
    read_hook_ = nullptr;
    calls_.clear();
  }
  void clear_calls()
  {
    // Keeps the dictionary, failure switches and hooks; only the record of calls is cleared.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

private:
  mutable std::mutex mutex_;
  std::map<Entry, std::vector<uint8_t>> od_;
  std::set<Entry> failing_reads_;
  std::set<Entry> failing_writes_;
  // Keyed by entry plus exact bytes, so the same entry can fail for one value and accept others.
  std::set<std::pair<Entry, std::vector<uint8_t>>> failing_values_;
  bool rpdo_ok_ = true;
  WriteHook write_hook_;
  ReadHook read_hook_;
  std::vector<StackCall> calls_;
};

}  // namespace velmarin_can_bridge::testing
