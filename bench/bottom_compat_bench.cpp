// Costs of the bottom-compat interfaces. Goals: the event-loop work of one
// device-data record (a battery record: cache read, robot-info building and
// the source's state) under 5 us, a twentieth of the time between two TPDOs
// of one board on a full 1 Mbit/s bus; one timer tick with six valid sources
// (aggregate, serialize, compare with the last report) under 50 us, a
// thousandth of the 50 ms period.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include <rclcpp/rclcpp.hpp>

#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_interfaces.hpp"
#include "velmarin_can_bridge/business_layer/sensor_state_cache.hpp"
#include "velmarin_can_bridge/business_layer/simulated_bridge_gateway.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{

/// Reaches the timer's work, which the node's executor would otherwise run.
class BottomCompatInterfacesTestAccess
{
public:
  static void tick(BottomCompatInterfaces & interfaces) {interfaces.on_timer();}
  static std::size_t valid_sources(BottomCompatInterfaces & interfaces)
  {
    std::lock_guard<std::mutex> lock(interfaces.robot_info_mutex);
    return static_cast<std::size_t>(std::count_if(
      interfaces.source_states.begin(), interfaces.source_states.end(),
      [](const auto & entry) {return entry.second.valid;}));
  }
};

namespace
{

DeviceData record(
  const std::string & board, const std::string & device, const std::string & field,
  DeviceFieldValue value)
{
  DeviceData data;
  data.board_name = board;
  data.device_name = device;
  data.fields.emplace(field, std::move(value));
  return data;
}

/// The business node with the interfaces over the simulated gateway, and a
/// robot-info update service that accepts every request.
class Rig
{
public:
  Rig()
  {
    const char * argv[] = {"bottom_compat_bench"};
    rclcpp::init(1, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    rclcpp::NodeOptions options;
    // No age limits: every source stays in the report however long a
    // benchmark runs.
    options.parameter_overrides({
        rclcpp::Parameter("bottom_compat_robot_info_heartbeat_publish_period_ms",
        int64_t{1000000}),
        rclcpp::Parameter("bottom_compat_battery_max_age_ms", int64_t{0}),
        rclcpp::Parameter("bottom_compat_power_analog_max_age_ms", int64_t{0}),
        rclcpp::Parameter("bottom_compat_self_clean_analog_max_age_ms", int64_t{0}),
        rclcpp::Parameter("bottom_compat_self_clean_system_max_age_ms", int64_t{0}),
        rclcpp::Parameter("bottom_compat_self_clean_digital_max_age_ms", int64_t{0}),
        rclcpp::Parameter("bottom_compat_power_system_max_age_ms", int64_t{0}),
        rclcpp::Parameter("bottom_compat_power_digital_max_age_ms", int64_t{0})});
    node = std::make_shared<rclcpp::Node>("can_bridge_business", options);
    server_node = std::make_shared<rclcpp::Node>("robot_info_server");
    server = server_node->create_service<velmarin_protocol::srv::RobotInfoUpdate>(
      "/robot_info_update",
      [](const std::shared_ptr<velmarin_protocol::srv::RobotInfoUpdate::Request>,
      std::shared_ptr<velmarin_protocol::srv::RobotInfoUpdate::Response>) {});
    gateway = std::make_shared<SimulatedBridgeGateway>(cache, true);
    interfaces = std::make_unique<BottomCompatInterfaces>(*node, gateway);
  }

  ~Rig()
  {
    interfaces.reset();
    rclcpp::shutdown();
  }

  /// Hands a record over as the bridge does: into the cache, then to the layer.
  void deliver(const DeviceData & data)
  {
    cache.update(data);
    interfaces->on_device_data(data);
  }

  SensorStateCache cache;
  std::shared_ptr<rclcpp::Node> node;
  std::shared_ptr<rclcpp::Node> server_node;
  rclcpp::Service<velmarin_protocol::srv::RobotInfoUpdate>::SharedPtr server;
  std::shared_ptr<SimulatedBridgeGateway> gateway;
  std::unique_ptr<BottomCompatInterfaces> interfaces;
};

void BM_BatteryRecordOnTheEventLoop(benchmark::State & state)
{
  Rig rig;
  DeviceData battery = record("power_board", "bms_tpdo", "bms_soc", int64_t{80});
  battery.fields.emplace("bms_voltage", int64_t{24});
  battery.fields.emplace("bms_current", int64_t{-2});
  rig.cache.update(battery);
  for (auto _ : state) {
    rig.interfaces->on_device_data(battery);
  }
}
BENCHMARK(BM_BatteryRecordOnTheEventLoop);

void BM_TimerTickWithSixSources(benchmark::State & state)
{
  Rig rig;
  rig.deliver(record("power_board", "bms_tpdo", "bms_soc", int64_t{80}));
  rig.deliver(record("power_board", "analog_in", "ai_clean_water_pct", int64_t{60}));
  rig.deliver(record("selfclean_board", "analog_in", "ai_dirty_water_pct", int64_t{30}));
  rig.deliver(record("selfclean_board", "system_status", "emergency_stop", int64_t{0}));
  // The self-clean inputs count only with their input word.
  DeviceData self_clean_inputs = record("selfclean_board", "digital_in", "di_value", int64_t{0});
  self_clean_inputs.fields.emplace("emergency_stop", int64_t{0});
  rig.deliver(self_clean_inputs);
  rig.deliver(record("power_board", "digital_in", "di_ch2", int64_t{1}));
  if (BottomCompatInterfacesTestAccess::valid_sources(*rig.interfaces) != 6) {
    state.SkipWithError("the six records did not make six sources");
    return;
  }
  BottomCompatInterfacesTestAccess::tick(*rig.interfaces);  // the first report goes out
  for (auto _ : state) {
    BottomCompatInterfacesTestAccess::tick(*rig.interfaces);
  }
}
BENCHMARK(BM_TimerTickWithSixSources);

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::bottom_compat

BENCHMARK_MAIN();
