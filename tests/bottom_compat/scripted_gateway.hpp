// A gateway for the bottom-compat tests: records every operation, answers
// from scripts per "device/operation" (or per operation), reports a settable
// board state and may run a hook (for example a blocking one) before answering.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmarin_can_bridge/business_layer/ibridge_gateway.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat::testing
{

// One recorded operate() call. Equality compares all four fields, so a test can compare a whole
// calls() list with EXPECT_EQ, and operator<< below makes any mismatch readable.
struct GatewayCall
{
  std::string board;
  std::string device;
  std::string operation;
  std::vector<uint8_t> payload;

  bool operator==(const GatewayCall & other) const
  {
    return board == other.board && device == other.device && operation == other.operation &&
           payload == other.payload;
  }
};

// Prints the call as board/device/operation[bytes]. Each byte is cast to int so that uint8_t
// values print as numbers rather than characters; for example, payload {3, 2} prints as "[3 2]".
inline std::ostream & operator<<(std::ostream & out, const GatewayCall & call)
{
  out << call.board << "/" << call.device << "/" << call.operation << "[";
  for (std::size_t i = 0; i < call.payload.size(); ++i) {
    out << (i == 0 ? "" : " ") << static_cast<int>(call.payload[i]);
  }
  return out << "]";
}

// A successful answer whose message is "OK", with optional data.
inline OperateResult answer_ok(std::vector<uint8_t> data = {})
{
  return OperateResult{true, std::move(data), "OK"};
}

// A failed answer that carries no data.
inline OperateResult answer_fail(std::string message)
{
  return OperateResult{false, {}, std::move(message)};
}

class ScriptedGateway : public IBridgeGateway
{
public:
  using Hook = std::function<void (const GatewayCall &)>;

  /// Answers for `key` ("device/operation" or "operation"), used in order;
  /// the last one repeats.
  void script(const std::string & key, std::vector<OperateResult> answers)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier script for this key and drops its unread answers. An empty list leaves
    // the key present, but operate() skips it because the deque is empty, so the lookup falls
    // through to the next key.
    scripts_[key] = std::deque<OperateResult>(answers.begin(), answers.end());
  }

  /// Runs before every answer, outside the gateway's lock.
  void set_hook(Hook hook)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  /// Claws answer their queries like a board: idle and unknown until a motion
  /// command, then the confirmed state of the last one.
  void simulate_claws()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    simulate_claws_ = true;
  }

  void set_device_data(const DeviceData & data)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keyed by "board/device", so setting the same pair again replaces the earlier data.
    device_data_[data.board_name + "/" + data.device_name] = data;
  }

  std::vector<GatewayCall> calls() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can inspect it while other threads keep recording.
    return calls_;
  }

  void clear_calls()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  // Counts by operation name only, across every board and device.
  std::size_t count(const std::string & operation) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const GatewayCall & call : calls_) {
      n += call.operation == operation ? 1 : 0;
    }
    return n;
  }

  OperateResult operate(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload) override
  {
    // The call is recorded before the hook runs. The hook is copied under the lock and invoked
    // after the lock is released, so a blocking hook does not stop other threads from recording
    // calls or reading calls().
    const GatewayCall call{board, device, operation, payload};
    Hook hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      hook = hook_;
    }
    if (hook) {
      hook(call);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The device-specific key is tried first. For example, a script for "claw/claw_home" wins over
    // one for plain "claw_home".
    for (const std::string & key : {device + "/" + operation, operation}) {
      auto it = scripts_.find(key);
      if (it != scripts_.end() && !it->second.empty()) {
        OperateResult answer = it->second.front();
        // The last answer is never popped. A script of {fail, ok} therefore answers fail, then ok,
        // then ok on every later call.
        if (it->second.size() > 1) {
          it->second.pop_front();
        }
        return answer;
      }
    }
    // Claw simulation applies only when no script matched. A motion command stores {3, 2} after
    // extend or {4, 1} after home and itself answers OK with no data. A state query returns the
    // stored bytes, or {0, 0} before any motion.
    if (simulate_claws_) {
      if (operation == "claw_extend" || operation == "claw_home") {
        claw_answers_[device] = operation == "claw_extend" ?
          std::vector<uint8_t>{3, 2} : std::vector<uint8_t>{4, 1};
      } else if (operation == "claw_query_state") {
        auto it = claw_answers_.find(device);
        return answer_ok(it != claw_answers_.end() ? it->second : std::vector<uint8_t>{0, 0});
      }
    }
    return answer_ok();
  }

  std::optional<DeviceData> get_device_data(
    const std::string & board, const std::string & device) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = device_data_.find(board + "/" + device);
    if (it == device_data_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  // Never waits: the timeout is ignored, the current data is checked once, and the result is false
  // when no data is set.
  bool wait_for_device_data(
    const std::string & board, const std::string & device,
    std::function<bool(const DeviceData &)> predicate, std::chrono::milliseconds) override
  {
    const auto data = get_device_data(board, device);
    return data.has_value() && predicate(*data);
  }

  // The board name is ignored, so every board reports the same state.
  int32_t get_board_state(const std::string &) override
  {
    return board_state.load();
  }

  // Public and atomic so a test can change it without the mutex; it starts at 2.
  std::atomic<int32_t> board_state{2};

private:
  // Guards every member below. It is mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<GatewayCall> calls_;
  std::map<std::string, std::deque<OperateResult>> scripts_;
  std::map<std::string, std::vector<uint8_t>> claw_answers_;
  std::map<std::string, DeviceData> device_data_;
  bool simulate_claws_ = false;
  Hook hook_;
};

/// Debug lines and events that the orchestrator sends to its sinks.
class SinkRecorder
{
public:
  struct Event
  {
    std::string level;
    std::string key;
    std::string fields;
    std::string text_zh;
    std::string text_en;
  };

  std::function<void (const std::string &)> debug_sink()
  {
    // The sink captures this, so the recorder must outlive every holder of the returned function.
    return [this](const std::string & line) {
             std::lock_guard<std::mutex> lock(mutex_);
             debug_.push_back(line);
           };
  }

  std::function<void (const std::string &, const std::string &, const std::string &,
    const std::string &)> event_sink(const std::string & level)
  {
    // The level is captured by value, so each event is tagged with the level of the sink that
    // produced it.
    return [this, level](const std::string & key, const std::string & fields,
             const std::string & zh, const std::string & en) {
             std::lock_guard<std::mutex> lock(mutex_);
             events_.push_back({level, key, fields, zh, en});
           };
  }

  std::vector<std::string> debug_lines() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return debug_;
  }

  std::vector<Event> events() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // Works on a copy from events(), so the lock is held only while copying.
  std::vector<std::string> event_keys() const
  {
    std::vector<std::string> keys;
    for (const Event & e : events()) {
      keys.push_back(e.key);
    }
    return keys;
  }

  std::size_t count_event(const std::string & key) const
  {
    std::size_t n = 0;
    for (const Event & e : events()) {
      n += e.key == key ? 1 : 0;
    }
    return n;
  }

  bool has_debug(const std::string & line) const
  {
    for (const std::string & d : debug_lines()) {
      if (d == line) {
        return true;
      }
    }
    return false;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> debug_;
  std::vector<Event> events_;
};

}  // namespace velmarin_can_bridge::business_layer::bottom_compat::testing
