// Round trip of an empty complex operation through the worker pool: submit,
// run on a worker, result back through the future. Goal: p50 below 20 us.
//
// Latency of a data wait: from a TPDO with the target-reached bit put on the
// virtual bus to the return of the actuator move's wait on its worker (master
// event loop, controller decoding, pool dispatch, predicate, wake-up). Goal:
// p99 below 200 us, a fifth of a 1 ms TPDO period.
#include <benchmark/benchmark.h>

#include <rclcpp/logger.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"
#include "velmarin_can_bridge/canopen/can_open_stack.hpp"
#include "velmarin_can_bridge/service/actuator_move_op.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"

namespace
{

using namespace velmarin_can_bridge;
using Clock = std::chrono::steady_clock;

class EmptyOperation : public IComplexOperation
{
public:
  std::string name() override {return "empty";}
  ActionResult execute(OperationContext &, const OperationRequest &) override
  {
    ActionResult result;
    result.success = true;
    return result;
  }
  int64_t timeout_ms() override {return 1000;}
};

double percentile_us(std::vector<double> samples, double fraction)
{
  if (samples.empty()) {
    return 0.0;
  }
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

// Arguments: pool size; whether the request names a board (then the task
// checks the board and locks its whole-board key).
void BM_SubmitRoundTrip(benchmark::State & state)
{
  BusinessLogicService & service = BusinessLogicService::instance();
  service.init(static_cast<int>(state.range(0)));
  service.register_operation(std::make_unique<EmptyOperation>());
  OperationRequest request;
  request.operation = "empty";
  if (state.range(1) != 0) {
    request.board_name = "board";
    service.register_board("board", nullptr);
  }
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool success = service.submit(request).get().success;
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(success);
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  service.shutdown();
  state.counters["p50_us"] = percentile_us(samples, 0.50);
  state.counters["p99_us"] = percentile_us(samples, 0.99);
}
BENCHMARK(BM_SubmitRoundTrip)->Args({1, 0})->Args({4, 0})->Args({4, 1})->UseRealTime();

constexpr uint8_t kNode = 0x24;
constexpr char kBoard[] = "move_board";

/// One axis whose statusword is the first field of TPDO1.
BoardConfig make_axis_board()
{
  BoardConfig board;
  board.board_name = kBoard;
  DeviceOdEntry axis;
  axis.device_type = "cia402_motor";
  axis.od_base = 0x6040;
  board.device_od_map["axis"] = axis;
  PdoMapping statusword;
  statusword.od_index = 0x6041;
  statusword.size_bits = 16;
  statusword.field_name = "statusword";
  PdoConfig tpdo;
  tpdo.direction = "TPDO";
  tpdo.pdo_index = 1;
  tpdo.mappings = {statusword};
  board.pdo_configs.push_back(tpdo);
  return board;
}

/// Waits once for the target-reached bit, like the actuator move, counting the
/// records it looked at and noting when its wait returned.
class TargetWait : public IComplexOperation
{
public:
  std::string name() override {return "target_wait";}
  ActionResult execute(OperationContext & context, const OperationRequest &) override
  {
    const bool reached = context.wait_for_data(kBoard, "axis", [this](const DeviceData & d) {
          ++looked_at;
          return ActuatorMoveOp::target_reached(d);
        }, std::chrono::milliseconds(2000));
    returned_at = Clock::now();
    ActionResult result;
    result.success = reached;
    return result;
  }
  int64_t timeout_ms() override {return 2000;}

  std::atomic<int> looked_at{0};
  Clock::time_point returned_at;
};

can_msg statusword_frame(uint16_t statusword)
{
  can_msg msg = CAN_MSG_INIT;
  msg.id = 0x180 + kNode;
  msg.len = 2;
  msg.data[0] = static_cast<uint8_t>(statusword);
  msg.data[1] = static_cast<uint8_t>(statusword >> 8);
  return msg;
}

void BM_TargetReachedToWaitReturn(benchmark::State & state)
{
  static int serial = 0;
  const std::string bus_name = "sim_service_bench_" + std::to_string(++serial);
  vcan::VirtualBus bus(bus_name);
  CanOpenConfig config;
  config.sdo_timeout_ms = 100;
  config.sdo_retry_count = 1;
  config.heartbeat_period_ms = 1000;
  config.master_node_id = 1;
  config.master_eds = std::string(VELMARIN_SOURCE_DIR) + "/canopen/master_general.eds";
  CanOpenStack stack(config);
  const BoardConfig board = make_axis_board();
  auto node = std::make_shared<NodeHandle>(kNode);
  node->state = NodeState::Working;
  auto controller = std::make_shared<CanOpenNodeController>(
    node, stack, board, rclcpp::get_logger("service_bench"), false);
  BusinessLogicService & service = BusinessLogicService::instance();
  controller->add_data_callback("bls", [&service](const DeviceData & d) {
      service.on_device_data(d);
    });
  stack.on_tpdo = [&controller](uint8_t id, uint8_t pdo, const CanFrame & frame) {
      if (id == kNode) {
        controller->on_tpdo_received(pdo, frame);
      }
    };
  stack.start(bus_name);
  service.init(1);
  service.register_board(kBoard, controller);
  auto owned = std::make_unique<TargetWait>();
  TargetWait & op = *owned;
  service.register_operation(std::move(owned));
  OperationRequest request;
  request.operation = "target_wait";
  request.board_name = kBoard;

  std::vector<double> samples;
  samples.reserve(1 << 14);
  for (auto _ : state) {
    op.looked_at = 0;
    auto future = service.submit(request);
    // A record without the bit until the wait has looked at one: then it is
    // registered and the next record is the one measured.
    while (op.looked_at == 0) {
      bus.inject(statusword_frame(0x0237));
      const auto until = Clock::now() + std::chrono::milliseconds(1);
      while (op.looked_at == 0 && Clock::now() < until) {
        std::this_thread::yield();
      }
    }
    const auto sent = Clock::now();
    bus.inject(statusword_frame(0x0637));
    const bool reached = future.get().success;
    const double us = std::chrono::duration<double, std::micro>(op.returned_at - sent).count();
    if (!reached) {
      state.SkipWithError("the wait did not see the target reached");
      break;
    }
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  service.shutdown();
  stack.on_tpdo = nullptr;
  stack.stop();
  state.counters["p50_us"] = percentile_us(samples, 0.50);
  state.counters["p99_us"] = percentile_us(samples, 0.99);
}
BENCHMARK(BM_TargetReachedToWaitReturn)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
