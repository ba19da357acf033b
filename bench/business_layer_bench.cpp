// Costs on the CANopen event-loop thread of the business layer, per record.
// Goals: a cache update of a 4-field record into an existing entry under
// 1 us (below 1 % of the 111 us between frames of a full 1 Mbit/s bus);
// robot-info building of a battery or self-clean input record, and the arm
// tool's status from five 4-field records, each under 2 us.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "velmarin_can_bridge/business_layer/arm_tools/arm_tool_status_builder.hpp"
#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_proto_builder.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"

namespace
{

using velmarin_can_bridge::DeviceData;
using velmarin_can_bridge::business_layer::SensorStateCache;
using velmarin_can_bridge::business_layer::arm_tools::ArmToolStatusBuilder;
using velmarin_can_bridge::business_layer::bottom_compat::BottomProtoBuilder;
using velmarin_can_bridge::business_layer::bottom_compat::BottomProtoConfig;

// Builds a record with the given board and device names and device type "io" and no fields, so
// each benchmark adds its own fields.
DeviceData record(const std::string & board, const std::string & device)
{
  DeviceData data;
  data.board_name = board;
  data.device_name = device;
  data.device_type = "io";
  return data;
}

void BM_CacheUpdateExistingEntry(benchmark::State & state)
{
  SensorStateCache cache;
  DeviceData data = record("power_board", "analog_in");
  data.fields = {{"ai_clean_water_pct", 40.0}, {"ai_dirty_water_pct", 12.5},
    {"ai_ch3", int64_t{7}}, {"ai_ch4", int64_t{9}}};
  // The first update outside the loop creates the entry, so the timed loop measures only updates
  // of an entry that already exists.
  cache.update(data);
  for (auto _ : state) {
    // Each timed update carries a new timestamp, so no two consecutive calls pass the same record.
    ++data.timestamp_ns;
    cache.update(data);
  }
}
BENCHMARK(BM_CacheUpdateExistingEntry);

void BM_RobotInfoFromBattery(benchmark::State & state)
{
  const BottomProtoBuilder builder{BottomProtoConfig{}};
  DeviceData data = record("power_board", "bms_tpdo");
  data.fields = {{"bms_soc", 45.5}, {"bms_voltage", int64_t{24000}}, {"bms_current", -0.4}};
  for (auto _ : state) {
    // DoNotOptimize keeps the built result alive, so the compiler cannot drop the call being
    // timed.
    benchmark::DoNotOptimize(builder.build_from_device_data(data));
  }
}
BENCHMARK(BM_RobotInfoFromBattery);

void BM_RobotInfoFromSelfCleanInputs(benchmark::State & state)
{
  BottomProtoConfig config;
  // Gives the seven inputs the distinct bits 0 to 6 of one digital input word.
  config.tool_slot_1_bit = 0;
  config.tool_slot_2_bit = 1;
  config.tool_slot_3_bit = 2;
  config.dirty_tank_bit = 3;
  config.bumper_bit = 4;
  config.pause_button_bit = 5;
  config.return_button_bit = 6;
  const BottomProtoBuilder builder{config};
  DeviceData data = record("selfclean_board", "digital_in");
  // With the bits above, 0x35 is 0b0110101, so bits 0, 2, 4 and 5 are set (tool_slot_1_bit,
  // tool_slot_3_bit, bumper_bit, pause_button_bit) and bits 1, 3 and 6 are clear.
  data.fields = {{"di_value", int64_t{0x35}}, {"emergency_stop", int64_t{1}}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(builder.build_from_device_data(data));
  }
}
BENCHMARK(BM_RobotInfoFromSelfCleanInputs);

void BM_ArmToolStatusFromFiveRecords(benchmark::State & state)
{
  const ArmToolStatusBuilder builder("di_value", 7, {0, 1, 2, 3, 4, 5, 6, 7}, 0, "motor");
  ArmToolStatusBuilder::Records records;
  // Five records of four field names each, which is the input size the goal names.
  const char * const names[5][4] = {
    {"position_actual", "velocity_actual", "motor_current", "motor_voltage"},
    {"di_value", "di_1", "di_2", "di_3"},
    {"servo0_position", "servo0_speed", "servo1_position", "servo1_speed_fb"},
    {"temperature", "state", "error", "mode"},
    {"fill_light_level", "fill_light_mode", "fill_light_r", "fill_light_g"},
  };
  // Records are built once, before timing, so only build() is measured; each record's four fields
  // get the values 1, 2, 3 and 4 in order.
  for (const auto & device : names) {
    DeviceData data = record("tools_board", "device");
    int64_t value = 1;
    for (const char * name : device) {
      data.fields[name] = value++;
    }
    records.emplace_back(std::move(data));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(builder.build(records));
  }
}
BENCHMARK(BM_ArmToolStatusFromFiveRecords);

}  // namespace

// Supplies main(), which runs every registered benchmark.
BENCHMARK_MAIN();
