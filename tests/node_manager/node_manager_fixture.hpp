// A node manager on the scripted master, with the shipped board and
// discovery files, a manual clock, the recorded node events and the captured
// log lines.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rclcpp/logger.hpp>
#include <rclcpp/testing/log_capture.hpp>

#include "fake_node_master.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "support/shipped_config.hpp"
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"

namespace velmarin_can_bridge::testing
{

struct RecordedEvent
{
  uint8_t node;
  NodeEvent event;
  NodeState state;
  EmcyEvent emcy;
};

inline constexpr int64_t kMs = 1000000;

using test_support::load_shipped_config;

class NodeManagerTest : public ::testing::Test
{
protected:
  NodeManagerTest()
  {
    load_shipped_config(config);
    config.discovery_window_ms = 0;
    config.heartbeat_period_ms = 100;
  }

  /// Builds the manager (after the test has adjusted config and master).
  CanOpenNodeManager & manager()
  {
    if (!manager_) {
      NodeManagerOptions options;
      options.clock = [this] {
          clock_reads.fetch_add(1);
          return clock_ns.load();
        };
      options.estop_recovery_timeout = std::chrono::milliseconds(2000);
      options.before_start_settled = [this](uint8_t node) {
          if (before_start_settled) {
            before_start_settled(node);
          }
        };
      options.before_start = before_start;
      options.ready_to_start = ready_to_start;
      options.started = started;
      options.start_failed = start_failed;
      options.complete_configuration_required = complete_configuration_required;
      options.ota_session_started = ota_session_started;
      options.duplicate_identity = duplicate_identity;
      manager_ = std::make_unique<CanOpenNodeManager>(master, config,
          [this](uint8_t node, NodeEvent event, NodeState state, const EmcyEvent & emcy) {
            {
              std::lock_guard<std::mutex> lock(events_mutex);
              events.push_back(RecordedEvent{node, event, state, emcy});
            }
            if (on_event) {
              on_event(node, event, state);
            }
          },
          rclcpp::get_logger("node_manager_test"), bilingual, options);
    }
    return *manager_;
  }

  void advance_ms(int64_t ms) {clock_ns += ms * kMs;}

  /// Drops the manager with its records and any stop, and the captured
  /// traffic, events and lines; the next manager() builds a fresh one on the
  /// same master and scripted boards.
  void restart_manager()
  {
    manager_.reset();
    master.clear_logs();
    take_events();
    log.clear();
  }

  std::vector<RecordedEvent> take_events()
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    std::vector<RecordedEvent> taken;
    taken.swap(events);
    return taken;
  }

  /// Event keys of the captured Chinese event lines ("event=<key>"), in order.
  std::vector<std::string> event_keys() const
  {
    std::vector<std::string> keys;
    for (const auto & line : log.lines()) {
      if (line.message.find("] lang=zh ") == std::string::npos) {
        continue;
      }
      const auto at = line.message.find("event=");
      if (at == std::string::npos) {
        continue;
      }
      const auto end = line.message.find(' ', at);
      keys.push_back(line.message.substr(at + 6, end - at - 6));
    }
    return keys;
  }

  std::size_t count_event(const std::string & key) const
  {
    std::size_t n = 0;
    for (const auto & k : event_keys()) {
      n += k == key;
    }
    return n;
  }

  /// The captured message of the first line with "event=<key>" in `lang`.
  std::string line_of(const std::string & key, const std::string & lang = "zh") const
  {
    for (const auto & line : log.lines()) {
      if (line.message.find("lang=" + lang + " event=" + key + " ") != std::string::npos ||
        line.message == "[canopen] lang=" + lang + " event=" + key)
      {
        return line.message;
      }
    }
    return "";
  }

  /// Scripts a board's manufacturer identity on `node`, as the shipped
  /// discovery file places it.
  void publish_board(uint8_t node, const std::string & name, uint32_t device_type,
    std::vector<std::string> devices = {"a", "b"})
  {
    master.set_object(node, 0x1008, 0, text(name));
    master.set_object(node, 0x1009, 0, text("1.0"));
    master.set_object(node, 0x100A, 0, text("2.3.4"));
    master.set_object(node, 0x2F00, 1, {2});
    master.set_object(node, 0x2F00, 2, {static_cast<uint8_t>(devices.size())});
    for (std::size_t i = 0; i < devices.size(); ++i) {
      master.set_object(node, 0x2F01, static_cast<uint8_t>(1 + i), text(devices[i]));
    }
    if (device_type != 0) {
      master.set_object(node, 0x1000, 0, le(device_type, 4));
    }
  }

  /// The shipped board a node stands for unless a test names one: one node
  /// per board, as a second node with a listed board's identity is held back.
  static std::string board_of(uint8_t node)
  {
    return node == 6 ? "selfclean_board" : node == 7 ? "tools_board" : "power_board";
  }

  /// A configured Working record for `node` as the board `name` (board_of
  /// the node when empty).
  NodeHandlePtr working_node(uint8_t node, std::string name = "")
  {
    if (name.empty()) {
      name = board_of(node);
    }
    publish_board(node, name, config.get_board_config_by_name(name)->device_type);
    NodeHandlePtr handle = manager().init_single_node(node);
    EXPECT_NE(handle, nullptr);
    return handle;
  }

  /// working_node with the events and log lines of getting there dropped.
  NodeHandlePtr ready_node(uint8_t id = 5)
  {
    NodeHandlePtr node = working_node(id);
    take_events();
    log.clear();
    return node;
  }

  /// Sets the state behind the manager's back.
  void force_state(NodeHandle & node, NodeState state)
  {
    std::lock_guard<std::mutex> lock(node.state_mutex);
    node.state = state;
  }

  NodeState state_of(const NodeHandle & node) const
  {
    std::lock_guard<std::mutex> lock(node.state_mutex);
    return node.state;
  }

  rclcpp::testing::LogCapture log;
  ConfigLoader config;
  FakeNodeMaster master;
  std::atomic<int64_t> clock_ns{1000 * kMs};
  /// How often the manager (any of its threads) has read the clock.
  std::atomic<uint64_t> clock_reads{0};
  bool bilingual = true;
  std::function<void(uint8_t, NodeEvent, NodeState)> on_event;
  /// Runs where the manager is about to decide a started node's state.
  std::function<void(uint8_t)> before_start_settled;
  /// The manager's hooks around a node's start (set before manager()).
  std::function<void(NodeHandle &)> before_start;
  std::function<void(NodeHandle &)> ready_to_start;
  std::function<void(NodeHandle &, bool)> started;
  std::function<void(NodeHandle &)> start_failed;
  std::function<bool(const NodeHandle &)> complete_configuration_required;
  std::function<void(NodeHandle &)> ota_session_started;
  std::function<void(uint8_t, uint8_t, const std::string &, bool)> duplicate_identity;
  std::mutex events_mutex;
  std::vector<RecordedEvent> events;
  std::unique_ptr<CanOpenNodeManager> manager_;
};

}  // namespace velmarin_can_bridge::testing
