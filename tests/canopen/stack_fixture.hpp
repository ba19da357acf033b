// A CANopen master on an in-process virtual bus with simulated boards, and a
// log of the master's callbacks for the tests to wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "velmarin_can_bridge/canopen/can_open_stack.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"
#include "velmarin_sim/sim_bus.hpp"
#include "velmarin_sim/slave_node.hpp"

namespace velmarin_can_bridge::testing
{

using namespace std::chrono_literals;

/// Thread-safe list of event texts ("heartbeat 1 5", "tpdo 127 1", ...).
class EventLog
{
public:
  void add(std::string event)
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }

  std::vector<std::string> all() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::size_t count(const std::string & event) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto & e : events_) {
      n += e == event ? 1 : 0;
    }
    return n;
  }

  /// Waits until `event` has been logged `times` times (at least).
  bool wait_for(const std::string & event, std::chrono::milliseconds timeout = kPatience,
    std::size_t times = 1) const
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
               std::size_t n = 0;
               for (const auto & e : events_) {
                 n += e == event ? 1 : 0;
               }
               return n >= times;
             });
  }

  /// Waits until an event that starts with `prefix` has been logged; returns
  /// it (empty on time-out).
  std::string wait_for_prefix(const std::string & prefix,
    std::chrono::milliseconds timeout = kPatience) const
  {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
        for (const auto & e : events_) {
          if (e.rfind(prefix, 0) == 0) {
            found = e;
            return true;
          }
        }
        return false;
      });
    return found;
  }

  std::size_t count_prefix(const std::string & prefix) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto & e : events_) {
      n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }

  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

inline std::string hex(uint32_t value)
{
  char text[16];
  std::snprintf(text, sizeof(text), "0x%03X", static_cast<unsigned>(value));
  return text;
}

inline can_msg make_msg(uint32_t id, std::vector<uint8_t> data)
{
  can_msg msg = CAN_MSG_INIT;
  msg.id = id;
  msg.len = static_cast<uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size() && i < 8; ++i) {
    msg.data[i] = data[i];
  }
  return msg;
}

inline std::vector<uint8_t> payload(const can_msg & msg)
{
  return std::vector<uint8_t>(msg.data, msg.data + msg.len);
}

/// An SDO time-out that no answer of a simulated board reaches, however
/// loaded the machine: for tests whose transfers must be answered at the first
/// attempt. Tests of time-outs set short ones of their own.
constexpr int32_t kPatientSdoTimeoutMs = 2000;

inline CanOpenConfig fast_config()
{
  CanOpenConfig config;
  config.sdo_timeout_ms = 100;
  config.sdo_retry_count = 3;
  config.heartbeat_period_ms = 50;
  config.master_node_id = 1;
  config.master_eds = "canopen/master_general.eds";
  return config;
}

class StackTest : public ::testing::Test
{
protected:
  StackTest()
  : bus_name(unique_bus_name()), bus(bus_name), tap(bus), boards(bus_name)
  {
  }

  ~StackTest() override
  {
    stack.reset();
    boards.stop();
  }

  static std::string unique_bus_name()
  {
    const ::testing::TestInfo * info = ::testing::UnitTest::GetInstance()->current_test_info();
    static int serial = 0;
    return std::string("sim_") + info->name() + "_" + std::to_string(++serial);
  }

  /// A simulated board on the bus (powered on when the boards start).
  std::shared_ptr<sim::SlaveNode> add_board(uint8_t id, sim::NodeOptions options = {})
  {
    auto node = std::make_shared<sim::SlaveNode>(id,
        sim::communication_objects(id, options.communication), options);
    boards.add(node);
    return node;
  }

  /// Builds the stack, logs every callback and starts it; the boards start
  /// first so that the network reset reaches them.
  void start_stack()
  {
    if (!boards.running()) {
      boards.start();
    }
    events.clear();  // what an earlier stack logged says nothing about this one
    stack = std::make_unique<CanOpenStack>(config);
    log_callbacks(*stack);
    stack->start(bus_name);
    // The master's network reset comes back through the stack's own channel.
    ASSERT_TRUE(events.wait_for("raw 0x000"));
  }

  void log_callbacks(CanOpenStack & s)
  {
    s.on_tpdo = [this](uint8_t node, uint8_t n, const CanFrame & frame) {
        events.add("tpdo " + std::to_string(node) + " " + std::to_string(n) + " " + hex(frame.id));
      };
    s.on_heartbeat = [this](uint8_t node, uint8_t state) {
        events.add("heartbeat " + std::to_string(node) + " " + std::to_string(state));
      };
    s.set_heartbeat_timeout_callback([this](uint8_t node, bool occurred) {
        events.add("hb_timeout " + std::to_string(node) + (occurred ? " on" : " off"));
      });
    s.on_bootup = [this](uint8_t node) {events.add("bootup " + std::to_string(node));};
    s.on_emcy = [this](uint8_t node, uint16_t code, uint8_t reg, const uint8_t * mef) {
        events.add("emcy " + std::to_string(node) + " " + hex(code) + " " + std::to_string(reg) +
          " " + std::to_string(mef[0]) + std::to_string(mef[4]));
      };
    s.on_bus_status = [this](bool ok) {events.add(ok ? "bus ok" : "bus down");};
    s.on_bus_error_state = [this](int state, int flags) {
        events.add("bus_state " + std::to_string(state) + " " + std::to_string(flags));
      };
    s.on_raw_frame = [this](const CanFrame & frame) {events.add("raw " + hex(frame.id));};
    s.on_nmt_boot = [this](uint8_t node, lely::canopen::NmtState state, char es,
        const std::string &) {
        events.add("nmt_boot " + std::to_string(node) + " " +
          std::to_string(static_cast<int>(state)) + " " + (es ? std::string(1, es) : "ok"));
      };
  }

  /// Retries an SDO read until the node answers (its boot, started by the
  /// network reset, refuses SDO requests while it runs).
  bool wait_sdo_ready(uint8_t node, std::chrono::milliseconds timeout = kPatience)
  {
    return eventually([&] {
               std::vector<uint8_t> out;
               return stack->sdo_read(node, 0x1000, 0, out);
             }, timeout);
  }

  /// Waits for the boot-up that the network reset caused, then for an SDO
  /// answer. A boot-up that the master takes while a request is on its way
  /// cancels that request, and the board's late answer would then complete the
  /// next request of the same object: a test that counts the board's transfers
  /// starts only once the boot-up is behind it.
  bool wait_booted_and_sdo_ready(uint8_t node)
  {
    return events.wait_for("bootup " + std::to_string(node)) && wait_sdo_ready(node);
  }

  std::string bus_name;
  CanOpenConfig config = fast_config();
  vcan::VirtualBus bus;
  vcan::Tap tap;
  sim::SimBus boards;
  EventLog events;
  std::unique_ptr<CanOpenStack> stack;
};

}  // namespace velmarin_can_bridge::testing
