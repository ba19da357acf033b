// A bridge gateway for tests: records every operation, answers from a script
// (per device and operation, in order; success with empty data once a script
// runs out) and serves device data from a map. Thread-safe.
#pragma once

#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmarin_can_bridge::test_support
{

// One call as seen by the gateway; the == operator compares all four fields, so gtest can compare
// expected calls with recorded ones.
struct RecordedOperation
{
  std::string board;
  std::string device;
  std::string operation;
  std::vector<uint8_t> payload;

  bool operator==(const RecordedOperation & other) const
  {
    return board == other.board && device == other.device && operation == other.operation &&
           payload == other.payload;
  }
};

// Prints a call for gtest failure messages, with its payload as uppercase hex bytes separated by
// spaces; for example, {0x0A, 0xFF} prints as "[0A FF]".
inline std::ostream & operator<<(std::ostream & out, const RecordedOperation & op)
{
  out << op.board << "/" << op.device << "/" << op.operation << " [";
  for (size_t i = 0; i < op.payload.size(); ++i) {
    static const char kHex[] = "0123456789ABCDEF";
    out << (i ? " " : "") << kHex[op.payload[i] >> 4] << kHex[op.payload[i] & 0x0F];
  }
  return out << "]";
}

class RecordingGateway : public business_layer::IBridgeGateway
{
public:
  /// Queues the answer of the next call of device/operation.
  void script(const std::string & device, const std::string & operation, OperateResult answer)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Scripts are keyed by device and operation only, so a script applies to a device of that name
    // on any board.
    scripts_[{device, operation}].push_back(std::move(answer));
  }

  void fail(const std::string & device, const std::string & operation, const std::string & why)
  {
    script(device, operation, OperateResult{false, {}, why});
  }

  /// The next call of device/operation blocks (after being recorded) until
  /// release().
  void hold(const std::string & device, const std::string & operation)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only one hold is kept at a time: a second hold() before a call arrives replaces the first.
    held_ = Key{device, operation};
    released_ = false;
  }

  void release()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This also lets a call that has not yet reached its wait pass straight through, because the
    // wait checks released_ first.
    released_ = true;
    changed_.notify_all();
  }

  void set_device_data(const DeviceData & data)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    data_[{data.board_name, data.device_name}] = data;
  }

  std::vector<RecordedOperation> calls() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the recorded calls are cleared; scripts, data and any hold stay in place.
    calls_.clear();
  }

  /// Waits until at least `count` operations were made.
  bool wait_calls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(3)) const
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {return calls_.size() >= count;});
  }

  /// Waits until a call of device/operation was made.
  bool wait_call(
    const std::string & device, const std::string & operation,
    std::chrono::milliseconds timeout = std::chrono::seconds(3)) const
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
               for (const auto & call : calls_) {
                 if (call.device == device && call.operation == operation) {
                   return true;
                 }
               }
               return false;
             });
  }

  OperateResult operate(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload) override
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The call is recorded and waiters are notified before any hold, so wait_call can see a held
    // call while it is still blocked.
    calls_.push_back({board, device, operation, payload});
    changed_.notify_all();
    if (held_ && *held_ == Key{device, operation}) {
      // The hold is cleared before waiting, so only this one call blocks. The wait releases the
      // mutex, so other calls can still be recorded and answered meanwhile.
      held_.reset();
      changed_.wait(lock, [this] {return released_;});
    }
    // operator[] creates an empty queue for a key that has no script; the call then falls through
    // to the default success answer.
    auto & queue = scripts_[{device, operation}];
    if (queue.empty()) {
      return OperateResult{true, {}, "OK"};
    }
    OperateResult answer = queue.front();
    queue.pop_front();
    return answer;
  }

  std::optional<DeviceData> get_device_data(
    const std::string & board, const std::string & device) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = data_.find({board, device});
    if (it == data_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  bool wait_for_device_data(
    const std::string & board, const std::string & device,
    business_layer::DeviceDataPredicate predicate, std::chrono::milliseconds) override
  {
    // Checks the stored data once, when called; it does not wait for the time-out.
    auto data = get_device_data(board, device);
    return data && predicate(*data);
  }

  // Returns 2 for every board.
  int32_t get_board_state(const std::string &) override {return 2;}

private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<Key, std::deque<OperateResult>> scripts_;
  std::map<Key, DeviceData> data_;
  std::vector<RecordedOperation> calls_;
  std::optional<Key> held_;
  // Starts out true, so no call waits until hold() has been called.
  bool released_ = true;
};

}  // namespace velmarin_can_bridge::test_support
