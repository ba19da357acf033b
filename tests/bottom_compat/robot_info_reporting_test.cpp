// Robot-info reporting: source profiles and their age limits, the per-record
// state, aggregation and merge, change and heartbeat rules, the pending
// request while the service is away, and binary payloads end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include <velmarin_interfaces/cdr.hpp>

#include "interfaces_fixture.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{
namespace
{

using testing::InterfacesTest;
using testing::record;
using testing::RobotInfoServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Nanoseconds in one millisecond: the times given to set_state, aggregate and report_state and
// each profile's max_age_ns are in nanoseconds, so 300 * kMs is 300 ms.
constexpr int64_t kMs = 1000000;

// Records a non-fatal failure when the payload does not parse, but still returns the message, so
// the caller's later checks run and report their own mismatches.
robot::RobotInfo parse(const std::string & payload)
{
  robot::RobotInfo info;
  EXPECT_TRUE(info.ParseFromString(payload));
  return info;
}

/// A board directory of its own for one test, removed afterwards.
class TempBoardDir
{
public:
  // The process id keeps parallel test binaries apart, and the counter keeps apart the directories
  // made one after another in a single test, as in the loop of
  // AgeLimitsFollowTheBoardsTpdoPeriods.
  TempBoardDir()
  : path_(fs::temp_directory_path() /
      ("bottom_compat_boards_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++)))
  {
    fs::create_directories(path_);
  }
  // Removes the directory with every file written into it, so a changed board file never reaches a
  // later test.
  ~TempBoardDir() {fs::remove_all(path_);}

  /// The shipped power board with its digital-input TPDO at `period_ms`.
  void power_board_with_digital_period(int period_ms)
  {
    // VELMARIN_SOURCE_DIR must be defined at build time; if the file cannot be opened the text
    // stays empty, neither key is found and the assertion below fails.
    std::ifstream in(std::string(VELMARIN_SOURCE_DIR) + "/config/boards/power_board.yaml");
    std::stringstream text;
    text << in.rdbuf();
    // TPDO 1 (the digital inputs) is the first PDO of the file.
    std::string yaml = text.str();
    // Replaces only the first "period_ms: 100" and the first "event_timer_ms: 100" that end a
    // line. The length key.size() + 3 covers the "100" but not the newline, so with period_ms 1000
    // the line becomes "period_ms: 1000" and keeps its line break. ASSERT_NE only leaves this
    // helper, so the calling test goes on after a failure.
    for (const std::string key : {"period_ms: ", "event_timer_ms: "}) {
      const std::size_t at = yaml.find(key + "100\n");
      ASSERT_NE(at, std::string::npos) << key;
      yaml.replace(at, key.size() + 3, key + std::to_string(period_ms));
    }
    // Only the power board is written, so every other board is absent from this directory.
    std::ofstream(path_ / "power_board.yaml") << yaml;
  }

  // Passed as the board_config_dir parameter.
  std::string str() const {return path_.string();}

private:
  // One counter for every instance in the process; being inline it needs no definition outside the
  // class.
  static inline int counter_ = 0;
  fs::path path_;
};

// A record with no mapped fields is logged once and then dropped: ticks create no pending request
// and the server gets nothing.
TEST_F(InterfacesTest, NoSourceMeansNoRequest)
{
  RobotInfoServer server;
  auto access = make({rclcpp::Parameter("bottom_compat_debug_logging_enabled", true)});
  interfaces->on_device_data(record("power_board", "unknown_device", {{"x", int64_t{1}}}));
  EXPECT_EQ(count_message(
      "[bottom_compat debug] RobotInfo 上报跳过：无映射字段 source=power_board/unknown_device fields=1"),
    1u);
  // Three ticks give the timer path its chances to send; none of them may.
  for (int i = 0; i < 3; ++i) {
    access.tick();
  }
  EXPECT_FALSE(access.has_pending());
  EXPECT_FALSE(server.wait_for(1, 50ms));
}

// The heartbeat period of 100000 ms keeps the heartbeat out of this test, so every send seen here
// comes from a record or a tick.
TEST_F(InterfacesTest, ImmediateSourcesSendAtOnceOthersWithTheTimer)
{
  RobotInfoServer server;
  auto access = make({rclcpp::Parameter("bottom_compat_debug_logging_enabled", true),
      rclcpp::Parameter("bottom_compat_robot_info_heartbeat_publish_period_ms", int64_t{100000})});
  interfaces->on_device_data(record("power_board", "digital_in", {{"di_ch2", int64_t{1}}}));
  ASSERT_TRUE(server.wait_for(1));
  EXPECT_EQ(count_message("RobotInfo 已上报：source=power_board/digital_in bytes="), 1u);
  EXPECT_EQ(parse(server.received()[0]).sensor_data().inplace_data().dirty_tank(),
    bottom_internal::Inplace_Detect_Exist);

  interfaces->on_device_data(record("power_board", "bms_tpdo", {{"bms_soc", int64_t{42}}}));
  // The battery record alone sends nothing; it waits for the next tick.
  EXPECT_FALSE(server.wait_for(2, 50ms));
  access.tick();
  ASSERT_TRUE(server.wait_for(2));
  EXPECT_EQ(count_message("RobotInfo 已上报：source=timer bytes="), 1u);
  EXPECT_EQ(parse(server.received()[1]).sensor_data().battery().remain_ratio(), 42);
  // Unchanged: nothing more before the heartbeat.
  access.tick();
  access.tick();
  EXPECT_FALSE(server.wait_for(3, 50ms));
}

// The first tick sends the battery state; the second, right after it, must not, because nothing
// changed and the 1000 ms heartbeat is not yet due.
TEST_F(InterfacesTest, UnchangedStateGoesOutOncePerHeartbeat)
{
  RobotInfoServer server;
  auto access = make({
      rclcpp::Parameter("bottom_compat_robot_info_heartbeat_publish_period_ms", int64_t{1000})});
  interfaces->on_device_data(record("power_board", "bms_tpdo", {{"bms_soc", int64_t{42}}}));
  access.tick();
  ASSERT_TRUE(server.wait_for(1));
  const auto sent = Clock::now();
  // A period long enough that a loaded machine does not reach it before
  // this tick.
  access.tick();
  EXPECT_FALSE(server.wait_for(2, 5ms));
  // Busy-waits to 1100 ms after the first send, 100 ms past the heartbeat period, so the next tick
  // is due to resend.
  while (Clock::now() < sent + 1100ms) {
    std::this_thread::yield();
  }
  access.tick();
  ASSERT_TRUE(server.wait_for(2));
  // The heartbeat resends the same bytes as the first report.
  EXPECT_EQ(server.received()[0], server.received()[1]);
}

// The self-clean system state has a 300 ms limit by default: at an age of exactly 300 ms it still
// counts and at 301 ms it is gone, so the limit is inclusive. A limit of 0 or a negative one
// switches ageing off, so even 1000000 ms later the released button stays.
TEST_F(InterfacesTest, AggregationRespectsEachSourcesAge)
{
  struct Case
  {
    std::vector<rclcpp::Parameter> parameters;
    int64_t age_ns;
    int expected;
  };
  const std::vector<Case> cases = {
    {{}, 300 * kMs, cleaning_component::EmergencyResume},
    {{}, 301 * kMs, cleaning_component::EmergencyNone},
    {{rclcpp::Parameter("bottom_compat_self_clean_system_max_age_ms", int64_t{0})},
      1000000 * kMs, cleaning_component::EmergencyResume},
    {{rclcpp::Parameter("bottom_compat_self_clean_system_max_age_ms", int64_t{-4})},
      1000000 * kMs, cleaning_component::EmergencyResume},
  };
  for (const Case & c : cases) {
    auto access = make(c.parameters);
    robot::RobotInfo update;
    // A released button ages out; a pressed one never does (below).
    update.mutable_clean_robot_report()->set_emergency_btn(cleaning_component::EmergencyResume);
    // Any nonzero time works; only the difference from it matters.
    const int64_t received = 5000 * kMs;
    access.set_state("selfclean_board/system_status", update, received);
    const robot::RobotInfo report = access.aggregate(received + c.age_ns);
    EXPECT_EQ(report.clean_robot_report().emergency_btn(), c.expected);
    EXPECT_EQ(report.sensor_data().inplace_data().main_swp(), bottom_internal::Inplace_Detect_None);
    // Drops the interfaces object so the next case is built with its own parameters and no state
    // left from this one.
    interfaces.reset();
  }
}

TEST_F(InterfacesTest, AgeLimitsFollowTheBoardsTpdoPeriods)
{
  using Profile = BottomCompatInterfacesTestAccess::Profile;
  // A linear search by key; when the key is missing it records a failure and returns a default
  // Profile, so the checks that follow fail on its fields instead of crashing.
  const auto profile = [](const std::vector<Profile> & profiles, const std::string & key) {
      for (const Profile & p : profiles) {
        if (p.key == key) {
          return p;
        }
      }
      ADD_FAILURE() << "no profile " << key;
      return Profile{};
    };
  // For a digital-input period of 100 ms the limit is 2000 ms and for 1000 ms it is 3000 ms, while
  // the battery limit stays at 1500 ms in both.
  for (const auto & [period, limit_ms] : std::vector<std::pair<int, int64_t>>{{100, 2000},
      {1000, 3000}})
  {
    TempBoardDir dir;
    dir.power_board_with_digital_period(period);
    auto access = make({rclcpp::Parameter("board_config_dir", dir.str())});
    const Profile digital = profile(access.profiles(), "power_board/digital_in");
    EXPECT_EQ(digital.max_age_ns, limit_ms * kMs) << period;
    EXPECT_TRUE(digital.publish_immediately);
    EXPECT_EQ(profile(access.profiles(), "power_board/bms_tpdo").max_age_ns, 1500 * kMs);
    interfaces.reset();
  }

  // Without any board file the defaults apply: exactly six profiles, in this order, with the
  // limits listed.
  TempBoardDir empty;
  auto access = make({rclcpp::Parameter("board_config_dir", empty.str())});
  const std::vector<std::pair<std::string, int64_t>> expected = {
    {"power_board/bms_tpdo", 1500}, {"power_board/analog_in", 1500},
    {"selfclean_board/analog_in", 1500}, {"selfclean_board/system_status", 300},
    {"selfclean_board/digital_in", 500}, {"power_board/digital_in", 2000}};
  const auto profiles = access.profiles();
  ASSERT_EQ(profiles.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(profiles[i].key, expected[i].first);
    EXPECT_EQ(profiles[i].max_age_ns, expected[i].second * kMs);
    // Only index 5, the power board's digital inputs, is sent at once.
    EXPECT_EQ(profiles[i].publish_immediately, i == 5);
  }
  interfaces.reset();

  // Rows 6 and 7 share one key: the later parameter sets its limit.
  auto shared = make({rclcpp::Parameter("bottom_compat_power_system_max_age_ms", int64_t{111}),
      rclcpp::Parameter("bottom_compat_power_digital_max_age_ms", int64_t{222})});
  // The digital-input parameter comes after the system one, so its 222 ms wins over 111 ms.
  EXPECT_EQ(profile(shared.profiles(), "power_board/digital_in").max_age_ns, 222 * kMs);
  // The overridden parameter is still declared on the node.
  EXPECT_TRUE(node->has_parameter("bottom_compat_power_system_max_age_ms"));
}

// Each merge copies into base() only the in-place fields that its source owns; a field it does not
// own keeps base()'s value. Slot 2 is never set in the update, and slot 3 is set but not compared.
TEST_F(InterfacesTest, MergeTakesOnlyWhatEachSourceOwns)
{
  auto access = make();
  using namespace bottom_internal;
  robot::RobotInfo update;
  auto * inplace = update.mutable_sensor_data()->mutable_inplace_data();
  inplace->set_main_swp(Inplace_Detect_Not_Exist);
  inplace->set_tool_box_slot_1(Inplace_Detect_Not_Exist);
  inplace->set_tool_box_slot_3(Inplace_Detect_Not_Exist);
  inplace->set_tool_box_slot_4(Inplace_Detect_Not_Exist);
  inplace->set_dirty_tank(Inplace_Detect_Not_Exist);

  struct Case
  {
    std::string key;
    std::vector<int> main_slot1_slot2_slot4_dirty;
  };
  const std::vector<Case> cases = {
    {"selfclean_board/digital_in", {2, 1, 0, 2, 2}},
    {"power_board/digital_in", {2, 2, 2, 2, 1}},
    {"selfclean_board/analog_in", {1, 1, 0, 1, 1}},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.key);
    // A new base for each case, so no merge leaks into the next one.
    robot::RobotInfo target = access.base();
    access.merge(target, c.key, update);
    const auto & in = target.sensor_data().inplace_data();
    EXPECT_EQ((std::vector<int>{in.main_swp(), in.tool_box_slot_1(), in.tool_box_slot_2(),
        in.tool_box_slot_4(), in.dirty_tank()}), c.main_slot1_slot2_slot4_dirty);
  }

  // Battery: only a valid one replaces the whole sub-message.
  robot::RobotInfo target = access.base();
  robot::RobotInfo battery;
  battery.mutable_sensor_data()->mutable_battery()->set_voltage(24);
  access.merge(target, "power_board/bms_tpdo", battery);
  // A battery without a valid status is ignored: the voltage stays 0.
  EXPECT_EQ(target.sensor_data().battery().voltage(), 0);
  battery.mutable_sensor_data()->mutable_battery()->set_status(SensorData_Valid);
  battery.mutable_sensor_data()->mutable_battery()->set_remain_ratio(80);
  // Once the status is valid the whole battery is copied, voltage included.
  access.merge(target, "power_board/bms_tpdo", battery);
  EXPECT_EQ(target.sensor_data().battery().voltage(), 24);
  battery.mutable_sensor_data()->mutable_battery()->clear_voltage();
  // With the voltage cleared the copy resets it to 0 while the ratio stays 80, showing the
  // sub-message is replaced, not merged field by field.
  access.merge(target, "power_board/bms_tpdo", battery);
  EXPECT_EQ(target.sensor_data().battery().voltage(), 0);
  EXPECT_EQ(target.sensor_data().battery().remain_ratio(), 80);

  // Buttons only when not 0.
  robot::RobotInfo buttons;
  buttons.mutable_clean_robot_report()->set_emergency_btn(cleaning_component::EmergencyStop);
  buttons.mutable_clean_robot_report()->set_pause_btn(cleaning_component::WorkPause);
  // "x" is no profile key, yet the button fields still merge.
  access.merge(target, "x", buttons);
  buttons.mutable_clean_robot_report()->set_emergency_btn(cleaning_component::EmergencyNone);
  buttons.mutable_clean_robot_report()->set_bumper_status(cleaning_component::BumperTrig);
  // EmergencyNone leaves the earlier stop in place, the newly set bumper is taken, the pause from
  // the first merge stays, and the power button, never set, keeps its default.
  access.merge(target, "x", buttons);
  EXPECT_EQ(target.clean_robot_report().emergency_btn(), cleaning_component::EmergencyStop);
  EXPECT_EQ(target.clean_robot_report().bumper_status(), cleaning_component::BumperTrig);
  EXPECT_EQ(target.clean_robot_report().pause_btn(), cleaning_component::WorkPause);
  EXPECT_EQ(target.clean_robot_report().power_btn(), cleaning_component::PowerBTN_None);
}

TEST_F(InterfacesTest, AStopOfAnySourceWinsAndSelfCleanInputsAreRelabelled)
{
  auto access = make();
  // A system-status record that carries the digital inputs counts as them.
  interfaces->on_device_data(record("selfclean_board", "system_status",
    {{"di_value", int64_t{5}}, {"emergency_stop", int64_t{1}}}));
  // The record is stored under the digital-input key and not under system_status.
  EXPECT_FALSE(access.state("selfclean_board/system_status").has_value());
  ASSERT_TRUE(access.state("selfclean_board/digital_in").has_value());
  // The power board's digital inputs come later in the merge order, and
  // their resume does not hide the self-clean board's stop.
  interfaces->on_device_data(record("power_board", "digital_in", {{"emergency_stop", int64_t{0}}}));
  const auto self_clean = access.state("selfclean_board/digital_in");
  EXPECT_EQ(self_clean->update.clean_robot_report().emergency_btn(),
    cleaning_component::EmergencyStop);
  // Aggregating at the time the state was received keeps it inside its age limit.
  const robot::RobotInfo report = access.aggregate(self_clean->received_ns);
  EXPECT_EQ(report.clean_robot_report().emergency_btn(), cleaning_component::EmergencyStop);
}

TEST_F(InterfacesTest, TheEmergencyOfTheReportIsAStopWhileAnySourceReportsOne)
{
  struct Case
  {
    const char * name;
    int self_clean;  ///< emergency_btn of the self-clean system state; 0: none
    int power;       ///< emergency_btn of the power board's digital state; 0: none
    int expected;
  };
  using cleaning_component::EmergencyResume;
  using cleaning_component::EmergencyStop;
  const std::vector<Case> cases = {
    {"self-clean stop, power resume (later in the merge)", EmergencyStop, EmergencyResume,
      EmergencyStop},
    {"self-clean resume, power stop", EmergencyResume, EmergencyStop, EmergencyStop},
    {"both resume", EmergencyResume, EmergencyResume, EmergencyResume},
    {"self-clean stop alone", EmergencyStop, 0, EmergencyStop},
    {"power resume alone", 0, EmergencyResume, EmergencyResume},
  };
  // One access object serves every case; each case overwrites both states at the same time, so
  // nothing carries over from the case before.
  auto access = make();
  const int64_t received = 5000 * kMs;
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    robot::RobotInfo self_clean;
    self_clean.mutable_clean_robot_report()->set_emergency_btn(
      static_cast<cleaning_component::EmergencyStatus>(c.self_clean));
    robot::RobotInfo power;
    power.mutable_clean_robot_report()->set_emergency_btn(
      static_cast<cleaning_component::EmergencyStatus>(c.power));
    access.set_state("selfclean_board/system_status", self_clean, received);
    access.set_state("power_board/digital_in", power, received);
    // Both states are received at the same time as the aggregation, so neither has aged.
    EXPECT_EQ(access.aggregate(received).clean_robot_report().emergency_btn(), c.expected);
  }
}

// A board that goes silent while its input is pressed leaves its stop in the
// report however old its state grows, until that board reports the input
// released; what else it reported ages out as usual.
TEST_F(InterfacesTest, AStopOutlivesTheAgeLimitUntilItsSourceReportsItReleased)
{
  using cleaning_component::EmergencyNone;
  using cleaning_component::EmergencyResume;
  using cleaning_component::EmergencyStop;
  using Read = std::function<int(const robot::RobotInfo &)>;
  // Reads another field the source fills, to show that its non-button data ages out as usual.
  const Read dirty_tank = [](const robot::RobotInfo & r) {
      return static_cast<int>(r.sensor_data().inplace_data().dirty_tank());
    };
  const Read slot_1 = [](const robot::RobotInfo & r) {
      return static_cast<int>(r.sensor_data().inplace_data().tool_box_slot_1());
    };
  struct Case
  {
    const char * name;
    std::string key;
    DeviceData pressed;
    DeviceData released;
    Read other;  ///< another field of the source; empty when it has only the button
  };
  // With emergency bit 4 active low, 0x90 has bit 4 (0x10) set, so the input is at rest and reads
  // as released; 0x80 in the first case has it clear, which reads as pressed. di_ch2 = 1 sets the
  // dirty tank, so that field differs from base().
  const DeviceData power_released =
    record("power_board", "digital_in", {{"di_ch1", int64_t{0x90}}, {"di_ch2", int64_t{1}}});
  const std::vector<Case> cases = {
    {"power input: bit 4 of di_ch1 low", "power_board/digital_in",
      record("power_board", "digital_in", {{"di_ch1", int64_t{0x80}}, {"di_ch2", int64_t{1}}}),
      power_released, dirty_tank},
    {"power input not a number", "power_board/digital_in",
      record("power_board", "digital_in",
      {{"di_ch1", std::numeric_limits<double>::quiet_NaN()}, {"di_ch2", int64_t{1}}}),
      power_released, dirty_tank},
    {"self-clean emergency flag", "selfclean_board/system_status",
      record("selfclean_board", "system_status", {{"emergency_stop", int64_t{1}}}),
      record("selfclean_board", "system_status", {{"emergency_stop", int64_t{0}}}), Read()},
    {"self-clean flag among the board's inputs", "selfclean_board/digital_in",
      record("selfclean_board", "system_status",
      {{"di_value", int64_t{1}}, {"emergency_stop", int64_t{1}}}),
      record("selfclean_board", "system_status",
      {{"di_value", int64_t{1}}, {"emergency_stop", int64_t{0}}}), slot_1},
  };
  // A newer state that sets only the bumper and leaves the emergency button unset.
  robot::RobotInfo silent_on_the_button;
  silent_on_the_button.mutable_clean_robot_report()->set_bumper_status(
    cleaning_component::BumperResume);

  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // Bit 4 and active low drive the power cases; slot 1 on bit 0 makes di_value 1 fill
    // tool_box_slot_1 in the last case.
    auto access = make({rclcpp::Parameter("bottom_compat_power_emergency_bit", int64_t{4}),
        rclcpp::Parameter("bottom_compat_power_emergency_active_low", true),
        rclcpp::Parameter("bottom_compat_tool_slot_1_bit", int64_t{0})});
    // Takes the limit of the profile whose key matches; the assertion checks that one was found
    // and that it ages.
    int64_t limit = 0;
    for (const auto & profile : access.profiles()) {
      limit = profile.key == c.key ? profile.max_age_ns : limit;
    }
    ASSERT_GT(limit, 0);
    const auto emergency = [&](int64_t at) {
        return access.aggregate(at).clean_robot_report().emergency_btn();
      };

    interfaces->on_device_data(c.pressed);
    ASSERT_TRUE(access.state(c.key).has_value());
    const int64_t pressed = access.state(c.key)->received_ns;
    const robot::RobotInfo fresh = access.aggregate(pressed);
    // One nanosecond past the limit, the state is stale.
    const robot::RobotInfo aged = access.aggregate(pressed + limit + 1);
    EXPECT_EQ(fresh.clean_robot_report().emergency_btn(), EmergencyStop);
    EXPECT_EQ(aged.clean_robot_report().emergency_btn(), EmergencyStop);
    // Even at a thousand times the limit the stop stays.
    EXPECT_EQ(emergency(pressed + 1000 * limit), EmergencyStop);
    // The other field is set while fresh and back to base() once aged, so only the button outlives
    // the limit.
    if (c.other) {
      EXPECT_NE(c.other(fresh), c.other(access.base()));
      EXPECT_EQ(c.other(aged), c.other(access.base()));
    }
    // A newer reading that says nothing of the button releases nothing.
    access.report_state(c.key, silent_on_the_button, pressed + 1);
    EXPECT_EQ(emergency(pressed + 1), EmergencyStop);
    EXPECT_EQ(emergency(pressed + limit + 2), EmergencyStop);

    interfaces->on_device_data(c.released);
    const int64_t released = access.state(c.key)->received_ns;
    // Only the source's own release turns the stop into a resume, and that resume then ages out to
    // None like any other field.
    EXPECT_EQ(emergency(released), EmergencyResume);
    EXPECT_EQ(emergency(released + limit + 1), EmergencyNone);
    interfaces.reset();
  }
}

TEST_F(InterfacesTest, WithTheShippedSourcesTheSelfCleanEmergencyShowsAsAStop)
{
  // The shipped parameters: power emergency on bit 4 of di_ch1, active low.
  auto access = make({rclcpp::Parameter("bottom_compat_power_emergency_bit", int64_t{4}),
      rclcpp::Parameter("bottom_compat_power_emergency_active_low", true)});
  // The self-clean board reports a stop; the power board's resume that follows must not hide it.
  interfaces->on_device_data(record("selfclean_board", "system_status",
    {{"emergency_stop", int64_t{1}}}));
  // The power board's input at rest (bit 4 high) is a resume, every 100 ms.
  interfaces->on_device_data(record("power_board", "digital_in",
    {{"di_ch1", int64_t{0x90}}, {"di_ch2", int64_t{0}}}));
  const auto power = access.state("power_board/digital_in");
  ASSERT_TRUE(power.has_value());
  EXPECT_EQ(power->update.clean_robot_report().emergency_btn(),
    cleaning_component::EmergencyResume);
  EXPECT_EQ(access.aggregate(power->received_ns).clean_robot_report().emergency_btn(),
    cleaning_component::EmergencyStop);
  // Released: the report resumes.
  interfaces->on_device_data(record("selfclean_board", "system_status",
    {{"emergency_stop", int64_t{0}}}));
  // Aggregated at the self-clean state's own time, so its release is fresh.
  EXPECT_EQ(access.aggregate(access.state("selfclean_board/system_status")->received_ns)
    .clean_robot_report().emergency_btn(), cleaning_component::EmergencyResume);
}

TEST_F(InterfacesTest, MergedCacheRecordIsWhatGetsBuilt)
{
  auto access = make();
  DeviceData cached = record("power_board", "bms_tpdo",
      {{"bms_soc", int64_t{77}}, {"bms_voltage", int64_t{24}}});
  // The gateway's cache holds a battery ratio of 77; the incoming record carries only the voltage,
  // so a ratio of 77 in the state shows the state was built from the cached record.
  gateway->set_device_data(cached);
  interfaces->on_device_data(record("power_board", "bms_tpdo", {{"bms_voltage", int64_t{24}}}));
  const auto state = access.state("power_board/bms_tpdo");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->update.sensor_data().battery().remain_ratio(), 77);
}

// No server exists for the first 2.5 s. The debug level makes the client's refresh and recreate
// messages countable.
TEST_F(InterfacesTest, AbsentServiceKeepsTheNewestReportPending)
{
  rclcpp::get_logger("can_bridge_business").set_level(rclcpp::Logger::Level::Debug);
  auto access = make({
      rclcpp::Parameter("bottom_compat_robot_info_heartbeat_publish_period_ms", int64_t{100000})});
  const auto start = Clock::now();
  int64_t value = 0;
  while (Clock::now() < start + 2500ms) {
    // A new power-board state about every half second, each queued at once.
    const int64_t wanted = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - start).count() / 500 % 2;
    if (wanted != value || Clock::now() < start + 10ms) {
      value = wanted;
      interfaces->on_device_data(record("power_board", "digital_in", {{"di_ch2", value}}));
    }
    access.tick();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(access.has_pending());
  // One refresh before the first send, then one or two recreations while the service stays away.
  EXPECT_EQ(count_message("robot_info_update client refreshed before first send"), 1u);
  const std::size_t recreated = count_message("robot_info_update client recreated after");
  EXPECT_GE(recreated, 1u);
  EXPECT_LE(recreated, 2u);

  interfaces->on_device_data(record("power_board", "digital_in", {{"di_ch2", int64_t{7}}}));
  RobotInfoServer server;
  // Ticks until the first report arrives, for at most 3 s.
  const auto until = Clock::now() + 3s;
  while (server.received().empty() && Clock::now() < until) {
    access.tick();
    server.wait_for(1, 20ms);
  }
  // Five more ticks must send nothing more: only the newest pending report goes out, and the older
  // states are never replayed.
  for (int i = 0; i < 5; ++i) {
    access.tick();
  }
  EXPECT_FALSE(server.wait_for(2, 100ms));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], access.last_payload());
  EXPECT_EQ(parse(received[0]).sensor_data().inplace_data().dirty_tank(),
    bottom_internal::Inplace_Detect_Exist);
  EXPECT_FALSE(access.has_pending());
}

// A service that takes every request and never answers (its node is never
// spun): the requests left unanswered are dropped, from the client too, and
// counted; no more than a bounded number is ever kept.
TEST_F(InterfacesTest, UnansweredRequestsAreDroppedCountedAndBounded)
{
  // This node is never spun, so its service takes requests and never answers them.
  auto silent = std::make_shared<rclcpp::Node>("silent_robot_info_server");
  auto service = silent->create_service<testing::RobotInfoUpdate>(
    "/robot_info_update", [](const std::shared_ptr<testing::RobotInfoUpdate::Request>,
    std::shared_ptr<testing::RobotInfoUpdate::Response>) {});
  std::atomic<int64_t> now{0};
  auto access = make({
      rclcpp::Parameter("bottom_compat_robot_info_heartbeat_publish_period_ms", int64_t{100000})});
  // The request clock starts at 0 and moves only when the test sets now, so expiry depends on no
  // real time.
  access.set_request_clock([&now] {return now.load();});

  constexpr int64_t kSent = 100;
  // Each battery value differs, so every tick sends a changed report.
  for (int64_t soc = 0; soc < kSent; ++soc) {  // a changed report each
    interfaces->on_device_data(record("power_board", "bms_tpdo", {{"bms_soc", soc}}));
    access.tick();
  }
  // At most 32 requests are kept; the other 68 of the 100 are dropped.
  EXPECT_EQ(access.requests_in_flight(), 32u);
  EXPECT_EQ(access.requests_dropped(), static_cast<uint64_t>(kSent - 32));

  // Within the answer bound nothing more goes; past it, every one left.
  now = 5000 * kMs;
  access.tick();
  EXPECT_EQ(access.requests_in_flight(), 32u);
  now = 5000 * kMs + 1;
  access.tick();
  EXPECT_EQ(access.requests_in_flight(), 0u);
  EXPECT_EQ(access.requests_dropped(), static_cast<uint64_t>(kSent));
  EXPECT_EQ(access.client_pending_requests(), 0u);
}

TEST_F(InterfacesTest, BinaryPayloadSurvivesTheServiceAndCdr)
{
  RobotInfoServer server;
  auto access = make();
  interfaces->on_device_data(record("power_board", "bms_tpdo", {{"bms_soc", int64_t{3}}}));
  access.tick();
  ASSERT_TRUE(server.wait_for(1));
  const std::string payload = server.received()[0];
  ASSERT_GE(payload.size(), 2u);
  // The payload starts with a NUL byte in its second place, so a copy that stopped at NUL would
  // lose it.
  EXPECT_EQ(payload.substr(0, 2), std::string("\x0a\x00", 2));  // the empty report comes first
  EXPECT_EQ(payload, access.last_payload());
  EXPECT_EQ(parse(payload).sensor_data().battery().remain_ratio(), 3);

  // Between processes the request travels as CDR.
  testing::RobotInfoUpdate::Request request;
  request.robot_info = payload;
  testing::RobotInfoUpdate::Request decoded;
  velmarin_interfaces::cdr::deserialize_message(
    velmarin_interfaces::cdr::serialize_message(request), decoded);
  EXPECT_EQ(decoded.robot_info, payload);
}

// The device-data thread and the timer flush at once; the newest report is
// the one that stays sent.
TEST_F(InterfacesTest, FlushesFromTwoThreads)
{
  RobotInfoServer server;
  auto access = make({
      rclcpp::Parameter("bottom_compat_robot_info_heartbeat_publish_period_ms", int64_t{100000})});
  std::atomic<bool> stop{false};
  // This thread ticks without pause while the main thread feeds records, so both paths flush at
  // once.
  std::thread timer([&]() {
      while (!stop.load()) {
        access.tick();
        std::this_thread::yield();
      }
    });
  for (int64_t i = 0; i < 100; ++i) {
    // i % 3 changes the digital state on every record, and each battery value is new, so every
    // record makes a changed report.
    interfaces->on_device_data(record("power_board", "digital_in", {{"di_ch2", i % 3}}));
    interfaces->on_device_data(record("power_board", "bms_tpdo", {{"bms_soc", i}}));
  }
  stop = true;
  timer.join();
  // A last tick after the join, so last_payload holds the newest report.
  access.tick();
  const std::string newest = access.last_payload();
  const auto until = Clock::now() + 3s;
  while ((server.received().empty() || server.received().back() != newest) &&
    Clock::now() < until)
  {
    // Waits up to 20 ms for one more report at a time, until the newest has arrived or 3 s pass.
    server.wait_for(server.received().size() + 1, 20ms);
  }
  ASSERT_FALSE(server.received().empty());
  EXPECT_EQ(server.received().back(), newest);
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::bottom_compat
