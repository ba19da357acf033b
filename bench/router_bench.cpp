// What routing adds to a board operation: RequestRouter::route_operate (map
// lookup under the router's mutex, firmware-reservation check in the node
// manager, shared controller copy) against calling the controller directly,
// on a master that answers at once. Goal: under 1 us added at p50, under 1 %
// of an expedited SDO round trip on a 1 Mbit/s wire (about 250 us).
#include <benchmark/benchmark.h>

#include <rclcpp/logger.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"
#include "velmarin_can_bridge/canopen/can_open_stack.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "velmarin_can_bridge/node_manager/canopen_node_manager.hpp"
#include "velmarin_can_bridge/service/request_router.hpp"

namespace
{

using namespace velmarin_can_bridge;

/// A master that answers every read at once.
class InstantStack : public ICanOpenStack
{
public:
  bool sdo_read(uint8_t, uint16_t, uint8_t, std::vector<uint8_t> & out) override
  {
    out.assign(1, 0);
    return true;
  }
  bool sdo_write(uint8_t, uint16_t, uint8_t, const std::vector<uint8_t> &) override {return true;}
  bool send_rpdo(uint8_t, uint8_t, const std::array<uint8_t, 8> &, uint8_t) override {return true;}
  bool send_nmt(NmtCommand, uint8_t) override {return true;}
  bool send_nmt_emergency_stop() override {return true;}
  bool send_nmt_emergency_recover() override {return true;}
  bool is_bus_ok() const override {return true;}
  bool write_raw_frame(const CanFrame &) override {return true;}
};

BoardConfig make_board(const std::string & name)
{
  BoardConfig board;
  board.board_name = name;
  DeviceOdEntry system;
  system.device_type = "system";
  system.od_base = 0x1000;
  board.device_od_map["system"] = system;
  OperationConfig read;
  read.kind = "sdo_read";
  read.od_index = 0x1001;
  board.operations["system"]["read_error_register"] = read;
  return board;
}

double percentile(std::vector<double> samples, double fraction)
{
  if (samples.empty()) {
    return 0.0;
  }
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

/// Three boards registered with a router that has a node manager (no node
/// of it leased), as in the bridge.
struct Rig
{
  Rig()
  {
    manager = std::make_unique<CanOpenNodeManager>(can_stack, config,
        [](uint8_t, NodeEvent, NodeState, const EmcyEvent &) {},
        rclcpp::get_logger("router_bench"), false);
    router.set_node_manager(manager.get());
    const char * names[] = {"power_board", "selfclean_board", "tools_board"};
    for (int i = 0; i < 3; ++i) {
      boards.push_back(make_board(names[i]));
    }
    for (int i = 0; i < 3; ++i) {
      auto node = std::make_shared<NodeHandle>(static_cast<uint8_t>(0x10 + i));
      node->state = NodeState::Working;
      controllers.push_back(std::make_shared<CanOpenNodeController>(
          node, stack, boards[i], rclcpp::get_logger("router_bench"), false));
      router.register_board(names[i], controllers.back());
    }
  }

  CanOpenStack can_stack{CanOpenConfig{}};  // never started: no bus
  ConfigLoader config;
  std::unique_ptr<CanOpenNodeManager> manager;
  InstantStack stack;
  std::vector<BoardConfig> boards;
  std::vector<std::shared_ptr<CanOpenNodeController>> controllers;
  RequestRouter router;
};

template<typename Call>
void measure(benchmark::State & state, Call call)
{
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const OperateResult result = call();
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(result.success);
    samples.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  state.counters["p50_ns"] = percentile(samples, 0.50);
  state.counters["p99_ns"] = percentile(samples, 0.99);
}

void BM_DirectOperate(benchmark::State & state)
{
  Rig rig;
  CanOpenNodeController & controller = *rig.controllers[2];
  measure(state, [&] {return controller.operate("system", "read_error_register", {});});
}
BENCHMARK(BM_DirectOperate);

void BM_RouteOperate(benchmark::State & state)
{
  Rig rig;
  measure(state, [&] {
      return rig.router.route_operate("tools_board", "system", "read_error_register", {});
    });
}
BENCHMARK(BM_RouteOperate);

}  // namespace

BENCHMARK_MAIN();
