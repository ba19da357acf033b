// bridgehub's business simulation with injected device data and infofaker, as
// processes over DDS, driven by this test as the robot's client: robot-info
// reporting (change, heartbeat, age limits, immediate sources, a restarted
// service), the self-clean claw emergency and its recovery, lights, retired
// commands and a simulated gateway whose operations fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <velmarin_protocol/msg/robot_info_level_zero.hpp>
#include <velmarin_protocol/msg/vistrel_inplace.hpp>
#include <velmarin_protocol/srv/bottom_interact_srv.hpp>
#include <velmarin_protocol/srv/function_string.hpp>

#include "programs/dds_domain_claim.hpp"
#include "programs/program_support.hpp"
#include "programs/watched_process.hpp"
#include "support/background_spin.hpp"
#include "support/eventually.hpp"

namespace
{

using namespace velmarin_can_bridge::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using LevelZero = velmarin_protocol::msg::RobotInfoLevelZero;
using Inplace = velmarin_protocol::msg::VistrelInplace;
using BottomOperate = velmarin_protocol::srv::BottomInteractSrv;
using Inject = velmarin_protocol::srv::FunctionString;

// The robot-info heartbeat: an unchanged state is repeated this often, never
// sooner after the report before. Long, so that a change injected just after
// a report is sent before the heartbeat is due however loaded the machine is.
constexpr auto kHeartbeat = 6000ms;

// A report prompted by a change goes out at the next tick (50 ms), the power
// board's inputs at once: within this long of the record on bridgehub's own
// clock (its log stamps and the reports' stamps).
constexpr auto kPromptedReport = 200ms;

const std::vector<std::string> kFakerArguments{"--ros-args", "-p", "log_each_request:=true"};
const std::vector<std::string> kBridgehubRosArguments{"--ros-args",
  "-p", "business_injection_enabled:=true",
  "-p", "bottom_compat_robot_info_heartbeat_publish_period_ms:=" +
  std::to_string(kHeartbeat.count()),
  "-p", "bottom_compat_tools_claw_timeout_ms:=300",
  "-p", "bottom_compat_tools_claw_retry_count:=0"};

template<typename Message>
struct Received
{
  Clock::time_point time;
  Message message;
};

std::vector<int32_t> inplace_values(const Inplace & m)
{
  return {m.main_swp, m.side_swp, m.roll_mop, m.squeegee, m.filter, m.dust_box, m.top_cover,
    m.left_cover, m.right_cover, m.tool_box_slot_1, m.tool_box_slot_2, m.tool_box_slot_3,
    m.tool_box_slot_4, m.dirty_tank};
}

// A report's stamp, bridgehub's time when it made the report.
template<typename Message>
int64_t stamp_ns(const Message & m)
{
  return static_cast<int64_t>(m.header.stamp.sec) * 1000000000 + m.header.stamp.nanosec;
}

// The stamp of a log line ("[INFO] [<seconds>.<nanoseconds>] [..."), or
// nothing.
std::optional<int64_t> log_stamp_ns(const std::string & line)
{
  long long seconds = 0;
  long long nanoseconds = 0;
  const auto at = line.find("] [");
  if (at == std::string::npos ||
    std::sscanf(line.c_str() + at + 3, "%lld.%lld]", &seconds, &nanoseconds) != 2)
  {
    return std::nullopt;
  }
  return seconds * 1000000000 + nanoseconds;
}

// The number after "<name>=" in a log line, or nothing.
std::optional<long> field_of(const std::string & line, const std::string & name)
{
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) {return std::nullopt;}
  return std::strtol(line.c_str() + at + name.size() + 2, nullptr, 10);
}

class SimulationScenario : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_GE(domain_.id(), 0) << "no free DDS domain";
    // This process is the robot's client on the same domain as the programs.
    domain_.join();
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    }
    client_ = std::make_shared<rclcpp::Node>("scenario_client");
    inject_ = client_->create_client<Inject>("/can_bridge_business/inject_device_data");
    bottom_ = client_->create_client<BottomOperate>("/bottom_operate");
    level_zero_sub_ = client_->create_subscription<LevelZero>(
      "/robot_info_level_zero", rclcpp::SystemDefaultsQoS(), [this](const LevelZero & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        level_zero_.push_back({Clock::now(), m});
      });
    inplace_sub_ = client_->create_subscription<Inplace>(
      "/vistrel_inplace_data", rclcpp::SystemDefaultsQoS(), [this](const Inplace & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        inplace_.push_back({Clock::now(), m});
      });
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_node(client_);
    spinner_ = std::make_unique<velmarin_can_bridge::test_support::BackgroundSpin>(*executor_);
  }

  void TearDown() override
  {
    faker_.reset();
    bridgehub_.reset();
    spinner_.reset();
    executor_.reset();
    level_zero_sub_.reset();
    inplace_sub_.reset();
    inject_.reset();
    bottom_.reset();
    client_.reset();
    rclcpp::shutdown();
  }

  std::vector<std::string> environment() const
  {
    return {"PATH=" + sudo_.dir(), "VELMARIN_DDS=1",
      "ROS_DOMAIN_ID=" + std::to_string(domain_.id()), "CYCLONEDDS_URI=", "VCAN_HUB="};
  }

  std::unique_ptr<WatchedProcess> start_faker()
  {
    return std::make_unique<WatchedProcess>(kInfofaker, kFakerArguments, environment());
  }

  std::unique_ptr<WatchedProcess> start_bridgehub(bool operate_failure)
  {
    std::vector<std::string> arguments{"--business-simulation"};
    if (operate_failure) {arguments.push_back("--business-simulated-operate-failure");}
    arguments.insert(arguments.end(), kBridgehubRosArguments.begin(), kBridgehubRosArguments.end());
    next_injection_line_ = 0;
    return std::make_unique<WatchedProcess>(kBridgehub, arguments, environment());
  }

  // Injects one record; the time just before the request went out. With
  // `logged`, also the index of bridgehub's log line of taking it.
  Clock::time_point inject(const std::string & record, std::optional<size_t> * logged = nullptr)
  {
    auto request = std::make_shared<Inject::Request>();
    request->data = record;
    const auto sent = Clock::now();
    auto future = inject_->async_send_request(request);
    if (future.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to the injection of " << record;
      return sent;
    }
    const auto answer = future.get();
    EXPECT_TRUE(answer->success) << record << ": " << answer->message;
    // Each injection's line is looked for after the one before: a line that
    // this process has not read yet is never taken for a later injection's.
    const auto line = bridgehub_->wait_for(
      "lang=zh event=injection_succeeded", kPatience, next_injection_line_);
    EXPECT_TRUE(line) << record << "\n" << bridgehub_->all();
    if (line) {
      next_injection_line_ = *line + 1;
    }
    if (logged) {
      *logged = line;
    }
    return sent;
  }

  BottomOperate::Response bottom(const BottomOperate::Request & request)
  {
    auto future = bottom_->async_send_request(std::make_shared<BottomOperate::Request>(request));
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to bottom command " << request.type;
      return BottomOperate::Response();
    }
    return *future.get();
  }

  // The first level-zero message received after `after` that satisfies
  // `condition`, waiting up to `timeout` for it.
  std::optional<Received<LevelZero>> level_zero_after(
    Clock::time_point after, const std::function<bool(const LevelZero &)> & condition,
    std::chrono::milliseconds timeout = velmarin_can_bridge::testing::kPatience)
  {
    return first_after(level_zero_, after, condition, timeout);
  }

  // The same for the in-place report. A report that went out while a record
  // was on its way still shows the state before it: a test waits for the
  // report that shows the record, not for the next one.
  std::optional<Received<Inplace>> inplace_after(
    Clock::time_point after, const std::function<bool(const Inplace &)> & condition,
    std::chrono::milliseconds timeout = velmarin_can_bridge::testing::kPatience)
  {
    return first_after(inplace_, after, condition, timeout);
  }

  template<typename Message>
  std::optional<Received<Message>> first_after(const std::vector<Received<Message>> & received,
    Clock::time_point after, const std::function<bool(const Message &)> & condition,
    std::chrono::milliseconds timeout)
  {
    std::optional<Received<Message>> found;
    velmarin_can_bridge::testing::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto & each : received) {
          if (each.time >= after && condition(each.message)) {
            found = each;
            return true;
          }
        }
        return false;
      }, timeout);
    return found;
  }

  // How long after the report before it `report` was sent, on bridgehub's
  // clock (the reports' stamps); nothing for the first report.
  template<typename Message>
  std::optional<std::chrono::nanoseconds> sent_after_previous(
    const std::vector<Received<Message>> & received, const Received<Message> & report)
  {
    const int64_t sent = stamp_ns(report.message);
    std::optional<int64_t> previous;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto & each : received) {
      const int64_t stamp = stamp_ns(each.message);
      if (stamp < sent && (!previous || stamp > *previous)) {
        previous = stamp;
      }
    }
    if (!previous) {return std::nullopt;}
    return std::chrono::nanoseconds(sent - *previous);
  }

  // How long after bridgehub logged taking a record (its log line `taken`)
  // it made `report`, on its own clock; nothing without that line. A report
  // made at once comes before the line.
  template<typename Message>
  std::optional<std::chrono::nanoseconds> made_after(
    std::optional<size_t> taken, const Received<Message> & report)
  {
    if (!taken) {return std::nullopt;}
    const auto logged = log_stamp_ns(bridgehub_->lines()[*taken].text);
    if (!logged) {return std::nullopt;}
    return std::chrono::nanoseconds(stamp_ns(report.message) - *logged);
  }

  void expect_clean_end(WatchedProcess & process, const char * name)
  {
    EXPECT_EQ(process.stop(SIGINT, 15s), 0) << name << "\n" << process.all();
    EXPECT_FALSE(process.wait_for("fatal_error", 0ms).has_value()) << name << "\n" << process.all();
    EXPECT_FALSE(process.has_sanitizer_report()) << name << "\n" << process.all();
  }

  DdsDomainClaim domain_{101, 100};
  FakeSudo sudo_;
  rclcpp::Node::SharedPtr client_;
  rclcpp::Client<Inject>::SharedPtr inject_;
  rclcpp::Client<BottomOperate>::SharedPtr bottom_;
  rclcpp::Subscription<LevelZero>::SharedPtr level_zero_sub_;
  rclcpp::Subscription<Inplace>::SharedPtr inplace_sub_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::unique_ptr<velmarin_can_bridge::test_support::BackgroundSpin> spinner_;
  std::mutex mutex_;
  std::vector<Received<LevelZero>> level_zero_;
  std::vector<Received<Inplace>> inplace_;
  std::unique_ptr<WatchedProcess> faker_;
  std::unique_ptr<WatchedProcess> bridgehub_;
  size_t next_injection_line_ = 0;  // in bridgehub's output
};

TEST_F(SimulationScenario, InjectedDataReachesTheFakerAndCommandsMeetTheSimulatedBoards)
{
  // 1. Start-up: the claw supervision, then the service, then the mode; the
  // faker has had no request yet.
  faker_ = start_faker();
  ASSERT_TRUE(faker_->wait_for("event=faker_ready", 20s)) << faker_->all();
  bridgehub_ = start_bridgehub(false);
  const auto mode = bridgehub_->wait_for("event=business_simulation_mode", 20s);
  ASSERT_TRUE(mode) << bridgehub_->all();
  const auto monitor = bridgehub_->wait_for("event=claw_estop_monitor_ready", 0ms);
  const auto service = bridgehub_->wait_for("event=service_ready", 0ms);
  ASSERT_TRUE(monitor && service) << bridgehub_->all();
  EXPECT_LT(*monitor, *service);
  EXPECT_LT(*service, *mode);
  const auto stats = faker_->wait_for("event=faker_stats", kPatience);
  ASSERT_TRUE(stats) << faker_->all();
  EXPECT_NE(faker_->lines()[*stats].text.find("last_request_age=n/a"), std::string::npos)
    << faker_->all();
  ASSERT_TRUE(inject_->wait_for_service(kPatience));
  ASSERT_TRUE(bottom_->wait_for_service(kPatience));

  // 2. A battery record: the next report carries it; past its age limit
  // (1.5 s) the battery reads absent, the next change reported; the unchanged
  // state is then repeated once a heartbeat, not on every tick.
  const auto battery_time = inject(
    "{board_name: power_board, device_name: bms_tpdo, "
    "fields: {bms_soc: 55, bms_voltage: 24100, bms_current: -300}}");
  const auto battery = level_zero_after(battery_time, [](const LevelZero & m) {
        return m.battery_remain_ratio == 55;
      });
  ASSERT_TRUE(battery) << faker_->all();
  // The first report of all (below: the faker's first request) waits for
  // nothing.
  EXPECT_FALSE(sent_after_previous(level_zero_, *battery));
  EXPECT_FALSE(battery->message.charging);
  EXPECT_EQ(battery->message.battery_voltage, 24100);
  EXPECT_EQ(battery->message.battery_current, -300);
  const auto first_inplace = inplace_after(battery_time, [](const Inplace &) {return true;});
  ASSERT_TRUE(first_inplace);
  EXPECT_EQ(inplace_values(first_inplace->message), std::vector<int32_t>(14, -1));
  const auto stale = level_zero_after(battery_time, [](const LevelZero & m) {
        return m.battery_remain_ratio == -1;
      });
  ASSERT_TRUE(stale) << faker_->all();
  EXPECT_GE(stale->time - battery_time, 1500ms);
  // The faker's requests, nothing before them: the battery's, the absent
  // battery's, then the heartbeat's repeat of that state.
  const auto battery_request = faker_->wait_for("event=faker_request seq=1 ", kPatience);
  const auto stale_request = faker_->wait_for("event=faker_request seq=2 ", kPatience);
  const auto repeat = faker_->wait_for("event=faker_request seq=3 ", 3 * kHeartbeat);
  ASSERT_TRUE(battery_request && stale_request && repeat) << faker_->all();
  {
    const auto lines = faker_->lines();
    EXPECT_NE(lines[*battery_request].text.find(" power=55 "), std::string::npos) << faker_->all();
    EXPECT_NE(lines[*stale_request].text.find(" power=-1 "), std::string::npos) << faker_->all();
    EXPECT_NE(lines[*repeat].text.find(" changed=false "), std::string::npos) << faker_->all();
    EXPECT_NE(lines[*repeat].text.find(" power=-1 "), std::string::npos) << faker_->all();
    // The faker's own measure of the gap: a heartbeat's, not a tick's.
    EXPECT_GE(field_of(lines[*repeat].text, "interval_ms").value_or(0),
      std::chrono::milliseconds(kHeartbeat / 2).count()) << faker_->all();
    // Its statistics lines up to the repeat agree.
    long counted = 0;
    for (size_t i = 0; i <= *repeat; ++i) {
      if (lines[i].text.find("event=faker_stats ") != std::string::npos) {
        counted += field_of(lines[i].text, "rx_count").value_or(0);
      }
    }
    EXPECT_GE(counted, 1) << faker_->all();
    EXPECT_LE(counted, 3) << faker_->all();
  }
  // A change of a source that waits for the tick goes out with the next one.
  std::optional<size_t> change_taken;
  const auto change_time = inject(
    "{board_name: power_board, device_name: bms_tpdo, fields: {bms_soc: 56}}", &change_taken);
  const auto recharged = level_zero_after(change_time, [](const LevelZero & m) {
        return m.battery_remain_ratio == 56;
      });
  ASSERT_TRUE(recharged) << faker_->all();
  const auto change_latency = made_after(change_taken, *recharged);
  ASSERT_TRUE(change_latency) << bridgehub_->all();
  EXPECT_LE(*change_latency, kPromptedReport) << bridgehub_->all();

  // 3. The power board's digital inputs report at once: the emergency input
  // and the dirty-water tank.
  std::optional<size_t> digital_taken;
  const auto digital_time = inject(
    "{board_name: power_board, device_name: digital_in, "
    "fields: {di_ch1: 0, di_ch2: 1, emergency_stop: 1}}", &digital_taken);
  const auto emergency = level_zero_after(digital_time, [](const LevelZero & m) {
        return m.emergency_stop;
      });
  ASSERT_TRUE(emergency) << faker_->all();
  const auto emergency_latency = made_after(digital_taken, *emergency);
  ASSERT_TRUE(emergency_latency) << bridgehub_->all();
  EXPECT_LE(*emergency_latency, kPromptedReport) << bridgehub_->all();
  const auto tank = inplace_after(digital_time, [](const Inplace & m) {return m.dirty_tank == 1;});
  ASSERT_TRUE(tank) << faker_->all();
  const auto tank_latency = made_after(digital_taken, *tank);
  ASSERT_TRUE(tank_latency) << bridgehub_->all();
  EXPECT_LE(*tank_latency, kPromptedReport) << bridgehub_->all();
  std::printf("prompted reports on bridgehub's clock: a tick's change after %lld ms, an input "
    "after %lld ms\n",
    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
      *change_latency).count()),
    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
      *emergency_latency).count()));
  const auto release_time = inject(
    "{board_name: power_board, device_name: digital_in, fields: {emergency_stop: 0}}");
  EXPECT_TRUE(level_zero_after(release_time, [](const LevelZero & m) {return !m.emergency_stop;}))
    << faker_->all();

  // 4. The self-clean board's emergency refuses claw motion; its release
  // starts a recovery that is retried about once a second while the claws
  // never report ready, and claw commands then run into their time-out.
  inject("{board_name: selfclean_board, device_name: system_status, fields: {emergency_stop: 1}}");
  ASSERT_TRUE(bridgehub_->wait_for("event=estop_first_active", kPatience)) << bridgehub_->all();
  BottomOperate::Request claw;
  claw.type = 0;
  claw.tool_claw_cmd = 1;
  claw.tool_claw_select = 1;
  const auto refused = bottom(claw);
  EXPECT_EQ(refused.result, 1);
  EXPECT_NE(refused.message.find("tools_claw rejected: selfclean_board in emergency"),
    std::string::npos) << refused.message;
  const size_t before_release = bridgehub_->line_count();
  inject("{board_name: selfclean_board, device_name: system_status, fields: {emergency_stop: 0}}");
  const auto start = bridgehub_->wait_for("event=claw_recovery_start", kPatience, before_release);
  ASSERT_TRUE(start) << bridgehub_->all();
  const auto first_retry = bridgehub_->wait_for("event=claw_recovery_retry", kPatience, *start);
  ASSERT_TRUE(first_retry) << bridgehub_->all();
  const auto second_retry =
    bridgehub_->wait_for("event=claw_recovery_retry", kPatience, *first_retry + 1);
  ASSERT_TRUE(second_retry) << bridgehub_->all();
  {
    const auto lines = bridgehub_->lines();
    // About once a second on bridgehub's clock.
    const auto first_at = log_stamp_ns(lines[*first_retry].text);
    const auto second_at = log_stamp_ns(lines[*second_retry].text);
    ASSERT_TRUE(first_at && second_at) << bridgehub_->all();
    EXPECT_GE(std::chrono::nanoseconds(*second_at - *first_at), 900ms) << bridgehub_->all();
    EXPECT_LT(std::chrono::nanoseconds(*second_at - *first_at), 3s) << bridgehub_->all();
    int waits = 0;
    for (size_t i = *first_retry; i < *second_retry; ++i) {
      waits += lines[i].text.find("event=claw_recovery_wait_fw_ready") != std::string::npos;
    }
    EXPECT_EQ(waits, 2) << bridgehub_->all();
  }
  const auto timed_out = bottom(claw);
  EXPECT_EQ(timed_out.result, 1);
  EXPECT_NE(timed_out.message.find(
      "failed after 1 attempts: tools_claw claw_extend timeout after 300ms"), std::string::npos)
    << timed_out.message;

  // 5. Operation lights and a retired command.
  BottomOperate::Request lights;
  lights.type = 2;
  lights.bottom_light_rgb = 0xFF0000;
  const size_t before_lights = bridgehub_->line_count();
  const auto lit = bottom(lights);
  EXPECT_EQ(lit.result, 0) << lit.message;
  const auto request_line =
    bridgehub_->wait_for("event=bottom_operate_req", kPatience, before_lights);
  ASSERT_TRUE(request_line) << bridgehub_->all();
  EXPECT_NE(bridgehub_->lines()[*request_line].text.find("bottom_rgb=0xff0000(100%)"),
    std::string::npos) << bridgehub_->lines()[*request_line].text;
  BottomOperate::Request retired;
  retired.type = 3;
  const auto refused_retired = bottom(retired);
  EXPECT_EQ(refused_retired.result, 1);
  EXPECT_EQ(refused_retired.message, "cmd 3 unsupported after bottom migration");

  // 6. The faker goes away; the state changes while it is gone and keeps
  // being reported by its source; the faker's first request after its
  // restart carries that state, not one queued before.
  EXPECT_EQ(faker_->stop(SIGKILL, kPatience), 128 + SIGKILL);
  const std::string changed =
    "{board_name: power_board, device_name: bms_tpdo, fields: {bms_soc: 66}}";
  const auto killed_time = inject(changed);
  auto refresh_until = killed_time + 2500ms;
  while (Clock::now() < refresh_until) {
    std::this_thread::sleep_for(300ms);
    inject(changed);
  }
  faker_ = start_faker();
  std::optional<size_t> first_request;
  const auto restart_deadline = Clock::now() + kPatience;
  while (!first_request && Clock::now() < restart_deadline) {
    inject(changed);
    first_request = faker_->wait_for("event=faker_request ", 300ms);
  }
  ASSERT_TRUE(first_request) << faker_->all();
  const std::string first_line = faker_->lines()[*first_request].text;
  EXPECT_NE(first_line.find(" seq=1 "), std::string::npos) << first_line;
  EXPECT_NE(first_line.find(" power=66 "), std::string::npos) << first_line;

  // 7. With the failure option every board operation of the simulated
  // gateway fails.
  expect_clean_end(*bridgehub_, "bridgehub");
  bridgehub_ = start_bridgehub(true);
  ASSERT_TRUE(bridgehub_->wait_for("event=business_simulation_mode", 20s)) << bridgehub_->all();
  ASSERT_TRUE(bottom_->wait_for_service(kPatience));
  BottomOperate::Request wheels;
  wheels.type = 8;
  wheels.wheel_cmd = 1;
  const auto locked = bottom(wheels);
  EXPECT_EQ(locked.result, 1);
  EXPECT_NE(locked.message.find("simulated operate rejected: power_board/power_control/set_bit"),
    std::string::npos) << locked.message;

  expect_clean_end(*bridgehub_, "bridgehub");
  expect_clean_end(*faker_, "infofaker");
}

}  // namespace
