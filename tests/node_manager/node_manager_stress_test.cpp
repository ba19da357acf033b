// Everything at once: boot-ups, heartbeats, EMCYs, rescans, removals, emergency
// handling, leases and an owner whose callback calls back into the manager.
// Run under ThreadSanitizer it also checks the locking for races. The load
// runs in rounds; between two rounds nothing runs and the reported states are
// checked against the records.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

constexpr uint8_t kStable = 7;     // ids 1..7 are never removed
constexpr uint8_t kHighest = 10;   // ids 8..10 come and go
constexpr unsigned kRounds = 10;
constexpr auto kRoundTime = std::chrono::milliseconds(150);

TEST(NodeManagerStressTest, ConcurrentTrafficKeepsRecordsAndReportedStatesConsistent)
{
  rclcpp::testing::LogCapture quiet;
  ConfigLoader config;
  load_shipped_config(config);
  config.discovery_window_ms = 0;
  config.heartbeat_period_ms = 1;
  config.absence_timeout_ms = 2;
  config.heartbeat_recovery_count = 2;
  FakeNodeMaster master;
  // A board of its own for each node, each like the tools board: a second
  // node with one board's identity would be held back.
  const BoardConfig tools = *config.get_board_config_by_name("tools_board");
  for (uint8_t id = 1; id <= kHighest; ++id) {
    BoardConfig board = tools;
    board.board_name = "tools_board_" + std::to_string(id);
    board.device_type = 0x00F00000u + id;
    BoardConfig & stored = config.board_configs[
      ConfigLoader::board_config_key(board.board_name, board.hw_version)] = board;
    config.board_configs_by_device_type[stored.device_type] = &stored;
    master.set_object(id, 0x1008, 0, text(board.board_name));
    master.set_object(id, 0x1009, 0, text("1.0"));
    master.set_object(id, 0x100A, 0, text("1.0"));
    master.set_object(id, 0x2F00, 2, {0});
    master.set_object(id, 0x1000, 0, le(board.device_type, 4));
  }

  std::mutex delivered_mutex;
  std::map<uint8_t, NodeState> delivered;
  CanOpenNodeManager * self = nullptr;
  std::atomic<uint64_t> callbacks{0};
  auto on_event = [&](uint8_t id, NodeEvent event, NodeState state, const EmcyEvent &) {
      {
        std::lock_guard<std::mutex> lock(delivered_mutex);
        delivered[id] = state;
      }
      ++callbacks;
      // The owner looks the node up and acts on it from inside the callback.
      NodeHandlePtr node = self->get_node(id);
      self->get_all_nodes();
      self->find_node_id_by_board("tools_board");
      if (node && event == NodeEvent::HeartbeatTimeout) {
        self->confirm_emergency_recovery(id);
        self->is_ota_session_active(id);
      }
      if (node && event == NodeEvent::BusLost) {
        self->set_node_state(*node, NodeState::Error);
      }
    };
  NodeManagerOptions options;
  options.estop_recovery_timeout = 1ms;
  CanOpenNodeManager manager(master, config, on_event, rclcpp::get_logger("stress"), false,
    options);
  self = &manager;

  for (uint8_t id = 1; id <= kHighest; ++id) {
    master.bootup(id);
    ASSERT_NE(manager.init_single_node(id), nullptr);
  }
  // Configuration writes give way, so that other threads act on a node while
  // its configuration is under way.
  master.on_write = [](const SdoWrite &) {std::this_thread::yield();};

  std::atomic<bool> stop{false};
  auto worker = [&](unsigned seed, auto body) {
      return std::async(std::launch::async, [&stop, seed, body]() mutable {
               std::mt19937 random(seed);
               while (!stop) {
                 body(random);
               }
             });
    };
  auto any_id = [](std::mt19937 & r) {return static_cast<uint8_t>(r() % (kHighest + 2));};
  auto coming_and_going_id = [](std::mt19937 & r) {
      return static_cast<uint8_t>(kStable + 1 + r() % (kHighest - kStable));
    };
  for (unsigned round = 0; round < kRounds; ++round) {
    stop = false;
    std::vector<std::future<void>> workers;
    // The event loop: boot-ups, heartbeats, consumer events, EMCYs.
    workers.push_back(worker(5 * round + 1, [&](std::mt19937 & r) {
        const uint8_t id = any_id(r);
        switch (r() % 6) {
          case 0: master.bootup(id); break;
          case 1: master.heartbeat(id, 0x7F); break;
          case 2: master.heartbeat_timeout(id, r() % 2 == 0); break;
          case 3: master.emcy(id, r() % 2 ? 0x2310 : 0x3000, 1, {uint8_t(r() % 40)}); break;
          case 4: master.emcy(id, 0, 0); break;
          default: master.nmt_boot(id, 'B'); break;
        }
        for (int i = 0; i < 3; ++i) {
          master.heartbeat(any_id(r), r() % 3 ? 0x05 : 0x06);
        }
      }));
    // The rescan timer: supervision, absence and removal of the coming and going
    // ids, recovery checks, rescans and error recovery.
    workers.push_back(worker(5 * round + 2, [&](std::mt19937 & r) {
        manager.check_heartbeats();
        for (uint8_t id : manager.collect_absent_nodes()) {
          if (id > kStable) {
            manager.remove_node(id);
          }
        }
        manager.check_emergency_recovery_timeouts();
        manager.rescan_uninitialized();
        manager.error_recover(static_cast<uint8_t>(1 + r() % kHighest));
      }));
    // Service threads: emergency handling, bus status, leases, state changes.
    workers.push_back(worker(5 * round + 3, [&](std::mt19937 & r) {
        switch (r() % 7) {
          case 0: manager.emergency_stop_all(); break;
          case 1: manager.emergency_recover_all(); break;
          case 2: manager.emergency_recover(any_id(r)); break;
          case 3: manager.on_bus_status_changed(r() % 2 == 0); break;
          case 4: {
              auto lease = manager.acquire_ota_session(any_id(r));
              std::this_thread::yield();
              break;
            }
          case 5:
            if (NodeHandlePtr node = manager.get_node(any_id(r))) {
              manager.set_node_state(*node, static_cast<NodeState>(r() % 5));
            }
            break;
          default:
            for (const NodeHandlePtr & node : manager.get_all_nodes()) {
              manager.heartbeat_owned_by_lely(*node);
              node->hardware_info();
            }
        }
      }));
    // Requests recovering the nodes that come and go, while the rescan timer
    // and the owner remove them and the event loop lists them again.
    workers.push_back(worker(5 * round + 4, [&](std::mt19937 & r) {
        manager.error_recover(coming_and_going_id(r));
      }));
    workers.push_back(worker(5 * round + 5, [&](std::mt19937 & r) {
        manager.remove_node(coming_and_going_id(r));
        std::this_thread::yield();
      }));

    std::this_thread::sleep_for(kRoundTime);
    stop = true;
    for (auto & w : workers) {
      // A worker ends with its current step, which on a loaded machine may
      // take seconds (each configuration write gives way); a deadlock never ends.
      if (w.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "node manager stress: a worker is stuck (deadlock)\n");
        std::abort();
      }
      w.get();
    }

    // One record per id.
    std::set<uint8_t> ids;
    for (const NodeHandlePtr & node : manager.get_all_nodes()) {
      EXPECT_TRUE(ids.insert(node->node_id).second) << "duplicate record " << int(node->node_id);
    }
    EXPECT_EQ(ids.count(0), 0u);
    EXPECT_EQ(ids.count(127), 0u);
    // For the nodes whose record lived throughout, the last state delivered is
    // the current one.
    std::lock_guard<std::mutex> lock(delivered_mutex);
    for (uint8_t id = 1; id <= kStable; ++id) {
      NodeHandlePtr node = manager.get_node(id);
      ASSERT_NE(node, nullptr);
      std::lock_guard<std::mutex> state_lock(node->state_mutex);
      ASSERT_EQ(delivered.count(id), 1u);
      EXPECT_EQ(delivered[id], node->state) << "node " << int(id) << " round " << round;
    }
    // A node listed again starts as a new record in PowerOn without an event;
    // once it has left PowerOn, its own events come last: nothing a removed
    // record does is reported after them.
    for (uint8_t id = kStable + 1; id <= kHighest; ++id) {
      NodeHandlePtr node = manager.get_node(id);
      if (!node) {
        continue;
      }
      std::lock_guard<std::mutex> state_lock(node->state_mutex);
      if (node->state != NodeState::PowerOn) {
        ASSERT_EQ(delivered.count(id), 1u);
        EXPECT_EQ(delivered[id], node->state) << "node " << int(id) << " round " << round;
      }
    }
  }
  EXPECT_GT(callbacks.load(), 100u);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
