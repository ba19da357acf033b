// The node manager on the real master, on an in-process virtual bus, with
// the shipped boards simulated from their own configuration files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/testing/log_capture.hpp>

#include "canopen/stack_fixture.hpp"
#include "fake_node_master.hpp"
#include "support/sdo_frames.hpp"
#include "velmarin_can_bridge/canopen/can_open_stack.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"
#include "velmarin_sim/sim_board.hpp"
#include "velmarin_sim/sim_bus.hpp"

namespace velmarin_can_bridge::testing
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint8_t kPower = 0x10;
constexpr uint8_t kSelfClean = 0x11;
constexpr uint8_t kTools = 0x12;
constexpr uint16_t kHeartbeatMs = 200;
/// For tests that never wait for a periodic heartbeat (the boards send one at
/// once on each NMT state change): a heartbeat a loaded machine delays cannot
/// make the master's consumer time out in the middle of such a test.
constexpr uint16_t kSlowHeartbeatMs = 1000;

/// What configuring `board` on `node` must write: each PDO's steps, then the
/// heartbeat producer time.
inline std::vector<SdoWrite> expected_configuration(
  const BoardConfig & board, uint8_t node, uint16_t heartbeat_ms)
{
  std::vector<SdoWrite> writes;
  for (const PdoConfig & pdo : board.pdo_configs) {
    const bool tpdo = pdo.direction == "TPDO";
    const uint16_t comm = static_cast<uint16_t>((tpdo ? 0x1800 : 0x1400) + pdo.pdo_index - 1);
    const uint16_t map = static_cast<uint16_t>(comm + 0x200);
    writes.push_back({node, comm, 1, le(0x80000000u, 4)});
    writes.push_back({node, map, 0, {0}});
    for (std::size_t i = 0; i < pdo.mappings.size(); ++i) {
      const PdoMapping & m = pdo.mappings[i];
      writes.push_back({node, map, static_cast<uint8_t>(i + 1),
          le((uint32_t{m.od_index} << 16) | (uint32_t{m.sub_index} << 8) | m.size_bits, 4)});
    }
    writes.push_back({node, map, 0, {static_cast<uint8_t>(pdo.mappings.size())}});
    writes.push_back({node, comm, 2, {pdo.transmission_type}});
    if (tpdo && pdo.event_timer_ms > 0) {
      writes.push_back({node, comm, 5, le(static_cast<uint32_t>(pdo.event_timer_ms), 2)});
    }
    writes.push_back({node, comm, 1,
        le((tpdo ? 0x180u : 0x200u) + 0x100u * (pdo.pdo_index - 1u) + node, 4)});
  }
  writes.push_back({node, 0x1017, 0, le(heartbeat_ms, 2)});
  return writes;
}

struct Seen
{
  uint8_t node;
  NodeEvent event;
  NodeState state;
};

class NodeManagerBusTest : public ::testing::Test
{
protected:
  NodeManagerBusTest()
  : bus_name(unique_bus_name()), bus(bus_name), tap(bus), boards(bus_name)
  {
    config.load_od_discovery_file(std::string(VELMARIN_SOURCE_DIR) + "/config/od_discovery.yaml");
    const std::string dir = std::string(VELMARIN_SOURCE_DIR) + "/config/boards";
    config.load_board_config_dir(dir);
    config.canopen_master_node_id = 127;
    config.canopen_master_eds = std::string(VELMARIN_SOURCE_DIR) + "/canopen/master_general.eds";
    // A loaded machine may hold a board's answer back for a while; only the
    // silent board of one test waits the time-outs out.
    config.sdo_timeout_ms = kPatientSdoTimeoutMs;
    config.sdo_retry_count = 3;
    config.heartbeat_period_ms = kHeartbeatMs;  // a test may choose kSlowHeartbeatMs
    config.heartbeat_recovery_count = 2;
    config.discovery_window_ms = 300;
    config.absence_timeout_ms = 300;
    config.ota_master_node_id = 126;
    config.ignored_node_ids = {126};
    std::vector<fs::path> files;
    for (const auto & entry : fs::directory_iterator(dir)) {
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path & file : files) {
      sim::BoardSetup setup;
      setup.node_id = *sim::board_file_node_id(file.string());
      setup.layout = sim::IdentityLayout::from(config);
      setup.heartbeat_ms = 100;  // the firmware's power-on producer time
      const BoardConfig * board = config.get_board_config_by_name(file.stem().string());
      sims[setup.node_id] = std::make_unique<sim::SimBoard>(*board, setup);
      boards.add(sims[setup.node_id]->node());
    }
  }

  ~NodeManagerBusTest() override
  {
    if (stack) {
      stack->on_bus_status = nullptr;
    }
    manager.reset();
    stack.reset();
    boards.stop();
  }

  static std::string unique_bus_name()
  {
    static int serial = 0;
    return "sim_nm_" + std::string(
      ::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(++serial);
  }

  /// Boards first, then the manager on a new master (so that it hears the
  /// boot-ups the master's network reset causes), then the master.
  void start()
  {
    boards.start();
    stack = std::make_unique<CanOpenStack>(config.get_canopen_config());
    NodeManagerOptions options;
    options.clock = [this] {return steady_now_ns() + offset_ns.load();};
    options.estop_recovery_timeout = estop_timeout;
    manager = std::make_unique<CanOpenNodeManager>(*stack, config,
        [this](uint8_t node, NodeEvent event, NodeState state, const EmcyEvent &) {
          {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.push_back(Seen{node, event, state});
          }
          seen_cv.notify_all();
        },
        rclcpp::get_logger("node_manager_bus_test"), false, options);
    stack->on_bus_status = [this](bool ok) {
        if (manager_ready) {
          manager->on_bus_status_changed(ok);
        }
      };
    stack->start(bus_name);
    manager_ready = true;
  }

  /// Discovery once every board of `sims` and each of `others` has been
  /// heard: the discovery window takes the boards heard within it, and on a
  /// loaded machine their boot-ups may come later than that.
  std::vector<NodeHandlePtr> discover(const std::vector<uint8_t> & others = {})
  {
    std::vector<uint8_t> expected = others;
    for (const auto & entry : sims) {
      expected.push_back(entry.first);
    }
    for (uint8_t id : expected) {
      if (!eventually([&] {return manager->get_node(id) != nullptr;})) {
        ADD_FAILURE() << "node " << int{id} << " never heard on the bus";
      }
    }
    std::vector<NodeHandlePtr> ready = manager->discover_and_init();
    // Another thread may be delivering events as the discovery ends, and then
    // it delivers the discovery's too, later: they are awaited here, so that
    // a test that forgets the events seen so far forgets these as well.
    // And each started node's first heartbeat after its configuration, from
    // which the master's consumer supervises it: before it, a test that
    // skips time would see the node silent.
    for (const NodeHandlePtr & node : ready) {
      if (state_of(node->node_id) != NodeState::Working) {
        continue;
      }
      if (!wait_event(node->node_id, NodeEvent::StateChanged, NodeState::Working)) {
        ADD_FAILURE() << "node " << int{node->node_id} << " Working, but no event says so";
      }
      if (!eventually([&node] {
          std::lock_guard<std::mutex> lock(node->heartbeat_owner_mutex);
          return node->consumer_waits_since_ns == 0;
        }))
      {
        ADD_FAILURE() << "node " << int{node->node_id} << " never beat after its configuration";
      }
    }
    return ready;
  }

  bool wait_event(uint8_t node, NodeEvent event, NodeState state,
    std::chrono::milliseconds timeout = kPatience)
  {
    std::unique_lock<std::mutex> lock(seen_mutex);
    return seen_cv.wait_for(lock, timeout, [&] {
               return std::any_of(seen.begin(), seen.end(), [&](const Seen & s) {
                 return s.node == node && s.event == event && s.state == state;
               });
             });
  }

  void forget_events()
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.clear();
  }

  NodeState state_of(uint8_t node)
  {
    NodeHandlePtr handle = manager->get_node(node);
    std::lock_guard<std::mutex> lock(handle->state_mutex);
    return handle->state;
  }

  bool wait_operational_heartbeat(uint8_t node)
  {
    tap.clear();
    return tap.wait_for([node](const std::vector<can_msg> & frames) {
               return std::any_of(frames.begin(), frames.end(), [node](const can_msg & m) {
                 return m.id == 0x700u + node && m.len == 1 && m.data[0] == 0x05;
               });
             }, kPatience);
  }

  /// Waits until the board's heartbeat says it is held in emergency stop and
  /// the manager has handled that heartbeat, so that no Operational heartbeat
  /// from before the stop is still on its way.
  bool wait_held_heartbeat_handled(uint8_t node)
  {
    std::optional<std::chrono::steady_clock::time_point> held;
    const bool seen = eventually([&] {
          for (const vcan::TappedFrame & r : tap.records()) {
            if (r.msg.id == 0x700u + node && r.msg.len == 1 && r.msg.data[0] == 0x06) {
              held = r.time;
              return true;
            }
          }
          return false;
        });
    if (!seen) {
      return false;
    }
    const int64_t held_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      held->time_since_epoch()).count();
    return eventually([&] {
               return manager->get_node(node)->last_heartbeat_ns >= held_ns;
             });
  }

  /// Moves the manager's clock on by `by`.
  void skip(std::chrono::nanoseconds by) {offset_ns += by.count();}
  void skip_a_second() {skip(1s);}

  /// Runs the bridge node's rescan timer once: supervision, absence with
  /// removal, emergency-recovery check, then the rescan.
  std::vector<NodeHandlePtr> rescan_pass()
  {
    manager->check_heartbeats();
    for (uint8_t id : manager->collect_absent_nodes()) {
      manager->remove_node(id);
    }
    manager->check_emergency_recovery_timeouts();
    return manager->rescan_uninitialized();
  }

  std::vector<uint8_t> ids(const std::vector<NodeHandlePtr> & handles)
  {
    std::vector<uint8_t> out;
    for (const auto & h : handles) {
      out.push_back(h->node_id);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string bus_name;
  vcan::VirtualBus bus;
  vcan::Tap tap;
  sim::SimBus boards;
  ConfigLoader config;
  std::map<uint8_t, std::unique_ptr<sim::SimBoard>> sims;
  std::unique_ptr<CanOpenStack> stack;
  std::unique_ptr<CanOpenNodeManager> manager;
  std::atomic<bool> manager_ready{false};
  std::atomic<int64_t> offset_ns{0};
  std::chrono::milliseconds estop_timeout{200};
  rclcpp::testing::LogCapture log;
  std::mutex seen_mutex;
  std::condition_variable seen_cv;
  std::vector<Seen> seen;
};

}  // namespace velmarin_can_bridge::testing
