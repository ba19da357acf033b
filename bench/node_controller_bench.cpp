// Cost of the node controller's hot paths against a full 1 Mbit/s bus (about
// 9,009 frames/s of 8 data bytes): a TPDO decoded into DeviceData and handed
// to the data callbacks, and an RPDO operation from operate() to the frame.
#include <benchmark/benchmark.h>

#include <rclcpp/logger.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"

namespace
{

using namespace velmarin_can_bridge;

constexpr double kFullBusFramesPerSecond = 9009.0;

/// A master that accepts every transfer at once.
class NullStack : public ICanOpenStack
{
public:
  bool sdo_read(uint8_t, uint16_t, uint8_t, std::vector<uint8_t> & out) override
  {
    out.assign(1, 0);
    return true;
  }
  bool sdo_write(uint8_t, uint16_t, uint8_t, const std::vector<uint8_t> &) override {return true;}
  bool send_rpdo(uint8_t, uint8_t, const std::array<uint8_t, 8> & data, uint8_t) override
  {
    benchmark::DoNotOptimize(data.data());
    return true;
  }
  bool send_nmt(NmtCommand, uint8_t) override {return true;}
  bool send_nmt_emergency_stop() override {return true;}
  bool send_nmt_emergency_recover() override {return true;}
  bool is_bus_ok() const override {return true;}
  bool write_raw_frame(const CanFrame &) override {return true;}
};

PdoMapping mapping(uint16_t index, uint8_t sub, uint8_t bits, const char * name)
{
  PdoMapping m;
  m.od_index = index;
  m.sub_index = sub;
  m.size_bits = bits;
  m.field_name = name;
  return m;
}

/// A board like the shipped ones: several devices, a TPDO of 8 bytes with four
/// fields (1, 2, 1 and 4 bytes) and an RPDO with an LED layout.
BoardConfig make_board()
{
  BoardConfig board;
  board.board_name = "power_board";
  for (const auto & [name, base] : std::vector<std::pair<std::string, uint16_t>>{
      {"system", 0x1000}, {"digital_in", 0x2000}, {"power_control", 0x2100},
      {"left_light", 0x2200}, {"right_light", 0x2300}, {"bms", 0x2600}})
  {
    DeviceOdEntry entry;
    entry.device_type = name;
    entry.od_base = base;
    board.device_od_map[name] = entry;
  }
  PdoConfig tpdo;
  tpdo.direction = "TPDO";
  tpdo.pdo_index = 1;
  tpdo.mappings = {mapping(0x2000, 1, 8, "di_ch1"), mapping(0x2000, 3, 16, "di_value"),
    mapping(0x2000, 2, 8, "di_ch2"), mapping(0x2600, 1, 32, "bms_voltage")};
  board.pdo_configs.push_back(tpdo);
  PdoConfig rpdo;
  rpdo.direction = "RPDO";
  rpdo.pdo_index = 2;
  rpdo.mappings = {mapping(0x2200, 1, 8, "left_r"), mapping(0x2200, 2, 8, "left_g"),
    mapping(0x2200, 3, 8, "left_b"), mapping(0x2200, 4, 8, "left_mode"),
    mapping(0x2200, 5, 16, "left_period")};
  board.pdo_configs.push_back(rpdo);
  OperationConfig set_led;
  set_led.kind = "led_write";
  set_led.led_operation = "set_led";
  set_led.pdo_index = 2;
  set_led.fields = {"left_r", "left_g", "left_b", "left_mode", "left_period"};
  board.operations["left_light"]["set_led"] = set_led;
  return board;
}

struct Rig
{
  Rig()
  : board(make_board()), node(std::make_shared<NodeHandle>(0x10)),
    controller(node, stack, board, rclcpp::get_logger("bench"), false)
  {
    node->state = NodeState::Working;
  }
  BoardConfig board;
  std::shared_ptr<NodeHandle> node;
  NullStack stack;
  CanOpenNodeController controller;
};

CanFrame full_tpdo()
{
  CanFrame frame;
  frame.id = 0x190;
  frame.len = 8;
  const uint8_t bytes[8] = {0x81, 0x34, 0x12, 0x02, 0x10, 0x27, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) {
    frame.data[i] = bytes[i];
  }
  return frame;
}

/// Times the benchmark loop itself, so that the ratio to a full bus prints as
/// a plain number: how many full buses one thread could keep up with.
class CostReport
{
public:
  explicit CostReport(benchmark::State & state)
  : state_(state), begin_(std::chrono::steady_clock::now()) {}
  ~CostReport()
  {
    const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
    const double rate = seconds > 0 ? static_cast<double>(state_.iterations()) / seconds : 0.0;
    state_.counters["per_s"] = rate;
    state_.counters["x_full_bus"] = rate / kFullBusFramesPerSecond;
  }

private:
  benchmark::State & state_;
  std::chrono::steady_clock::time_point begin_;
};

// A TPDO frame decoded and handed to three callbacks (as the bridge installs
// them); the callbacks only read a field.
void BM_TpdoToCallbacks(benchmark::State & state)
{
  Rig rig;
  int64_t sum = 0;
  for (const char * key : {"router", "bls", "business_layer_callbacks"}) {
    rig.controller.add_data_callback(key, [&sum](const DeviceData & d) {
        sum += std::get<int64_t>(d.fields.at("di_value"));
      });
  }
  const CanFrame frame = full_tpdo();
  CostReport report(state);
  for (auto _ : state) {
    rig.controller.on_tpdo_received(1, frame);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_TpdoToCallbacks);

// Decoding alone.
void BM_ParseTpdo(benchmark::State & state)
{
  Rig rig;
  const CanFrame frame = full_tpdo();
  CostReport report(state);
  for (auto _ : state) {
    DeviceData data = rig.controller.parse_tpdo(1, frame);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_ParseTpdo);

// An LED operation through operate(): lookup, resource lock, state gate,
// checks, re-dispatch, shadow patch and RPDO send.
void BM_OperateLedWrite(benchmark::State & state)
{
  Rig rig;
  const std::vector<uint8_t> payload{10, 20, 30, 1, 0, 0};
  CostReport report(state);
  for (auto _ : state) {
    OperateResult result = rig.controller.operate("left_light", "set_led", payload);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_OperateLedWrite);

// The 10 ms resend pass of a board with one due RPDO.
void BM_FlushPeriodicRpdo(benchmark::State & state)
{
  Rig rig;
  rig.board.pdo_configs[1].retransmit_period_ms = 1;
  rig.controller.operate("left_light", "set_led", {1, 2, 3, 1, 0, 0});
  int64_t now = steady_now_ns();
  CostReport report(state);
  for (auto _ : state) {
    now += 2000000;
    rig.controller.flush_periodic_rpdo(now);
  }
}
BENCHMARK(BM_FlushPeriodicRpdo);

}  // namespace

BENCHMARK_MAIN();
