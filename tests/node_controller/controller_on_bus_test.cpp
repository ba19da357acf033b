// The controller on the real master, against the shipped boards simulated on
// a virtual bus: frames on the wire and the boards' dictionaries.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "canopen/stack_fixture.hpp"
#include "velmarin_can_bridge/canopen/can_open_node_controller.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "support/shipped_config.hpp"
#include "velmarin_sim/claw.hpp"
#include "velmarin_sim/sim_board.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kPower = 0x10;
constexpr uint8_t kSelfClean = 0x11;
constexpr uint8_t kTools = 0x12;

using test_support::shipped_config;
constexpr auto board_config = &test_support::shipped_board;

/// Frames with this identifier that the tap saw, as byte vectors.
std::vector<Bytes> frames_with_id(const vcan::Tap & tap, uint32_t id)
{
  std::vector<Bytes> out;
  // Matches keep the tap's order, so back() is the newest frame with that identifier, which
  // several checks below rely on.
  for (const can_msg & msg : tap.frames()) {
    if (msg.id == id) {
      out.push_back(payload(msg));
    }
  }
  return out;
}

/// Counts power-button presses; shared with the callback's detached threads.
struct PressCounter
{
  std::mutex mutex;
  std::condition_variable changed;
  int presses = 0;

  // Waits up to two seconds for at least n presses and returns false on timeout, so a caller's
  // ASSERT fails instead of hanging; the predicate also covers presses counted before the wait
  // began.
  bool wait_for(int n)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 2000ms, [&] {return presses >= n;});
  }
};

// Brings up three simulated boards on the stack and starts them, then attaches one controller per
// board and routes each received TPDO to the controller of the node that sent it.
class ControllerOnBusTest : public StackTest
{
protected:
  void SetUp() override
  {
    // Each board takes the shipped config of its name and a layout from the whole shipped config;
    // the 30 ms claw travel lets claw motions finish well inside the two-second waits.
    for (const auto & [name, id] : {std::pair<const char *, uint8_t>{"power_board", kPower},
        {"selfclean_board", kSelfClean}, {"tools_board", kTools}})
    {
      sim::BoardSetup setup;
      setup.node_id = id;
      setup.layout = sim::IdentityLayout::from(shipped_config());
      setup.claw_travel_time = 30ms;
      auto sim_board = std::make_unique<sim::SimBoard>(board_config(name), setup);
      boards.add(sim_board->node());
      sims[id] = std::move(sim_board);
    }
    config.sdo_timeout_ms = kPatientSdoTimeoutMs;
    start_stack();
    // Every board must answer SDO before the broadcast start; a failed wait aborts SetUp.
    for (const auto & entry : sims) {
      ASSERT_TRUE(wait_sdo_ready(entry.first));
    }
    // Node id 0 addresses the NMT Start to all boards at once.
    ASSERT_TRUE(stack->send_nmt(NmtCommand::Start, 0));
    for (const auto & entry : sims) {
      ASSERT_TRUE(entry.second->node()->wait_for_state(sim::NmtState::Operational, 2000ms));
      // A drive ignores its controlword until its first time step after a reset.
      for (const std::string & drive : entry.second->drive_names()) {
        // Polls until the drive leaves NotReadyToSwitchOn, so the tests' enable commands are not
        // ignored.
        ASSERT_TRUE(eventually([&] {
            return entry.second->drive_state(drive) != sim::DriveState::NotReadyToSwitchOn;
          })) << drive;
      }
    }
    for (const auto & [id, name] : {std::pair<uint8_t, const char *>{kPower, "power_board"},
        {kSelfClean, "selfclean_board"}, {kTools, "tools_board"}})
    {
      // Each handle starts out in Working, so the controller is used as if its node had already
      // booted.
      auto handle = std::make_shared<NodeHandle>(id);
      handle->state = NodeState::Working;
      controllers[id] = std::make_unique<CanOpenNodeController>(
        handle, *stack, board_config(name), rclcpp::get_logger("controller_on_bus"), false);
    }
    // Set before TPDOs are dispatched, as the bridge does.
    controllers.at(kPower)->power_button_callback = [counter = press_counter] {
        // Captures the shared counter by value, not the fixture, so the callback's threads keep it
        // alive on their own.
        std::lock_guard<std::mutex> lock(counter->mutex);
        ++counter->presses;
        counter->changed.notify_all();
      };
    // TPDOs from a node without a controller are dropped.
    stack->on_tpdo = [this](uint8_t node, uint8_t pdo, const CanFrame & frame) {
        const auto it = controllers.find(node);
        if (it != controllers.end()) {
          it->second->on_tpdo_received(pdo, frame);
        }
      };
    // Drops the bring-up traffic, so each test's frame checks see only its own frames.
    tap.clear();
  }

  void TearDown() override
  {
    // The dispatcher is detached before the stack stops, so no late TPDO calls into the
    // controllers.
    stack->on_tpdo = nullptr;
    stack->stop();
  }

  OperateResult operate(
    uint8_t node, const std::string & device, const std::string & operation, Bytes payload = {})
  {
    return controllers.at(node)->operate(device, operation, payload);
  }

  // The board's dictionary, which the tests read and write directly to seed inputs and check
  // results.
  sim::SlaveNode & board(uint8_t node) {return *sims.at(node)->node();}

  std::map<uint8_t, std::unique_ptr<sim::SimBoard>> sims;
  std::map<uint8_t, std::unique_ptr<CanOpenNodeController>> controllers;
  std::shared_ptr<PressCounter> press_counter = std::make_shared<PressCounter>();
};

TEST_F(ControllerOnBusTest, LightsAndPowerBitsGoOutAsWholeRpdos)
{
  // LED: the five fields of RPDO2 in one frame, applied by the board.
  EXPECT_EQ(operate(kPower, "left_light", "set_led", {10, 20, 30, 2, 0xF4, 0x01}).message, "OK");
  // The count argument runs per RPDO number: 1 here, 2 after the colour change below.
  ASSERT_TRUE(board(kPower).wait_for_rpdo(2, 1, 2000ms));
  EXPECT_EQ(frames_with_id(tap, 0x310).back(), (Bytes{10, 20, 30, 2, 0xF4, 0x01}));
  // The LED fields land in 0x2200 subs 1 to 5; the period bytes 0xF4 0x01 are little-endian 500
  // and fill sub 5 alone.
  EXPECT_EQ(board(kPower).read(0x2200, 1), Bytes{10});
  EXPECT_EQ(board(kPower).read(0x2200, 5), (Bytes{0xF4, 0x01}));

  // A colour change keeps the mode and period just written.
  EXPECT_EQ(operate(kPower, "left_light", "set_color", {1, 2, 3}).message, "OK");
  ASSERT_TRUE(board(kPower).wait_for_rpdo(2, 2, 2000ms));
  // Only the three colour bytes change; mode 2 and period 500 come from the controller's copy of
  // RPDO2.
  EXPECT_EQ(frames_with_id(tap, 0x310).back(), (Bytes{1, 2, 3, 2, 0xF4, 0x01}));

  // Named bit patch with its refill from the read-back objects 0x2101.
  board(kPower).write(0x2101, 2, {0x81});
  // Cleared here so the frame and SDO counts below come from the wheel lock alone.
  tap.clear();
  EXPECT_EQ(operate(kPower, "power_control", "set_wheel_lock", {1}).message, "OK");
  ASSERT_TRUE(board(kPower).wait_for_rpdo(1, 1, 2000ms));
  // Exactly one frame: the wheel-lock bit shows as 0x20 in the first byte and the refilled 0x81
  // rides in the second.
  EXPECT_EQ(frames_with_id(tap, 0x210), (std::vector<Bytes>{{0x20, 0x81}}));
  EXPECT_EQ(board(kPower).read(0x2100, 1), Bytes{0x20});
  EXPECT_EQ(board(kPower).read(0x2100, 2), Bytes{0x81});
  EXPECT_EQ(frames_with_id(tap, 0x600 + kPower).size(), 2u);  // the two refill reads

  // The periodic resend carries the same bytes, once the period has passed.
  auto & power = *controllers.at(kPower);
  // The resend is keyed on the shadow's last send time: nothing goes at 499 ms, one frame at 500
  // ms, so the period is 500 ms and reaching it is enough.
  const int64_t written = power.rpdo_shadow_state(1).last_send_ns;
  power.flush_periodic_rpdo(written + 499 * 1000000);
  power.flush_periodic_rpdo(written + 500 * 1000000);
  ASSERT_TRUE(board(kPower).wait_for_rpdo(1, 2, 2000ms));
  // Two frames in all, which proves the 499 ms flush sent nothing.
  EXPECT_EQ(frames_with_id(tap, 0x210), (std::vector<Bytes>{{0x20, 0x81}, {0x20, 0x81}}));

  // Field writes and patches of RPDO3 and RPDO4.
  EXPECT_EQ(operate(kPower, "projection_light", "set_front", {0x40}).message, "OK");
  EXPECT_EQ(operate(kPower, "fill_light", "set_brightness", {0xE8, 0x03}).message, "OK");
  // A count of 2 for RPDO4 because each of the two operations sends the whole PDO.
  ASSERT_TRUE(board(kPower).wait_for_rpdo(4, 2, 2000ms));
  // The front value 0x40 fills two bytes, then brightness 0x03E8 = 1000 follows.
  EXPECT_EQ(frames_with_id(tap, 0x510).back(), (Bytes{0x40, 0x00, 0xE8, 0x03}));
  EXPECT_EQ(board(kPower).read(0x2500, 1), (Bytes{0xE8, 0x03}));
  EXPECT_EQ(operate(kPower, "right_light", "set_rgb", {7, 8, 9}).message, "OK");
  ASSERT_TRUE(board(kPower).wait_for_rpdo(3, 1, 2000ms));
  EXPECT_EQ(board(kPower).read(0x2300, 3), Bytes{9});
  // Byte 2, bit 3, value 1: 0x81 | 0x08 gives the 0x89 read back below.
  EXPECT_EQ(operate(kPower, "power_control", "set_bit", {2, 3, 1}).message, "OK");
  ASSERT_TRUE(board(kPower).wait_for_rpdo(1, 3, 2000ms));
  EXPECT_EQ(board(kPower).read(0x2100, 2), Bytes{0x89});

  // Mask-and-values patch of the self-clean valves.
  EXPECT_EQ(operate(kSelfClean, "valve", "set_valves", {0x07, 0x05}).message, "OK");
  ASSERT_TRUE(board(kSelfClean).wait_for_rpdo(4, 1, 2000ms));
  EXPECT_EQ(board(kSelfClean).read(0x2200, 1), Bytes{0x05});
}

TEST_F(ControllerOnBusTest, PumpChannelsAndSdoKinds)
{
  // Payload is channel, then a little-endian duty.
  EXPECT_EQ(operate(kSelfClean, "pump", "set_duty", {2, 50, 0}).message, "Pump duty set");
  EXPECT_EQ(operate(kSelfClean, "pump", "set_duty", {4, 70, 0}).message, "Pump duty set");
  // Only one RPDO4 reaches the board, and its seven bytes hold channel 2's 50 at bytes 2 and 3;
  // channel 4's 70 reaches 0x2100 sub 4 without that frame.
  ASSERT_TRUE(board(kSelfClean).wait_for_rpdo(4, 1, 2000ms));
  EXPECT_EQ(frames_with_id(tap, 0x511).back(), (Bytes{0, 0, 50, 0, 0, 0, 0}));
  EXPECT_EQ(board(kSelfClean).read(0x2100, 2), (Bytes{50, 0}));
  EXPECT_EQ(board(kSelfClean).read(0x2100, 4), (Bytes{70, 0}));
  const OperateResult duties = operate(kSelfClean, "pump", "read_duty");
  EXPECT_EQ(duties.message, "OK");
  // Ten bytes, two little-endian bytes for each of channels 1 to 5: channel 2 sits at bytes 2 and
  // 3, channel 4 at bytes 6 and 7.
  EXPECT_EQ(duties.data, (Bytes{0, 0, 50, 0, 0, 0, 70, 0, 0, 0}));
  EXPECT_EQ(operate(kSelfClean, "pump", "set_duty", {6, 1, 0}).message, "Invalid pump channel: 6");

  // Fill light: by RPDO, and forced by SDO.
  EXPECT_EQ(operate(kTools, "fill_light", "set_brightness", {0x2C, 0x01, 0xFF}).message, "OK");
  ASSERT_TRUE(board(kTools).wait_for_rpdo(1, 1, 2000ms));
  EXPECT_EQ(frames_with_id(tap, 0x212).back(), (Bytes{0x2C, 0x01}));
  EXPECT_EQ(operate(kTools, "fill_light", "set_brightness_sdo", {0x10, 0x00}).message, "OK");
  // Read without waiting, since the SDO write is done by the time operate returns.
  EXPECT_EQ(board(kTools).read(0x2100, 1), (Bytes{0x10, 0x00}));

  // Configured SDO write with its default value, and the od_io window.
  EXPECT_EQ(operate(kTools, "motor", "reset_fault").message, "OK");
  // With no payload, the configured default 0x0080, the CiA 402 fault-reset bit, goes to the
  // controlword.
  EXPECT_EQ(board(kTools).read(0x6040, 0), (Bytes{0x80, 0x00}));
  // The first two bytes are a little-endian offset into the od_io window (0x0020 lands at 0x6120),
  // then the sub-index 1, then the value 0x1234.
  EXPECT_EQ(operate(kTools, "servo", "write", {0x20, 0x00, 0x01, 0x34, 0x12}).message, "OK");
  EXPECT_EQ(board(kTools).read(0x6120, 1), (Bytes{0x34, 0x12}));
  EXPECT_EQ(operate(kTools, "servo", "read", {0x20, 0x00, 0x01}).data, (Bytes{0x34, 0x12}));
  board(kPower).write(0x2600, 3, {87});
  EXPECT_EQ(operate(kPower, "bms_tpdo", "read_soc").data, Bytes{87});

  const OperateResult identity = operate(kPower, "system", "read_identity");
  EXPECT_TRUE(identity.success) << identity.message;
  EXPECT_EQ(identity.data.size(), 16u);
  // A one-off sdo_read operation for an index the board lacks; the failure message names the index
  // and the sub-index.
  const OperateResult missing = controllers.at(kPower)->execute_configured_operation(
    [] {OperationConfig op; op.kind = "sdo_read"; op.od_index = 0x5FFF; return op;}(),
    "system", {});
  EXPECT_EQ(missing.message, "SDO read failed at 0x5FFF/0");
}

TEST_F(ControllerOnBusTest, Cia402DriveThroughEnableTargetQuickStopAndDisable)
{
  auto & tools = *sims.at(kTools);
  // Mode 3 is CiA 402 profile velocity; it goes to 0x6060 by SDO.
  EXPECT_EQ(operate(kTools, "motor", "set_mode", {3}).message, "Mode set to 3");
  EXPECT_EQ(board(kTools).read(0x6060, 0), Bytes{3});
  // 0x00030D40 little-endian is 200000, stored at 0x6083.
  EXPECT_EQ(operate(kTools, "motor", "set_ramp", {0x40, 0x0D, 0x03, 0x00}).message,
    "Ramp set to 200000");
  EXPECT_EQ(board(kTools).read_uint(0x6083, 0), 200000u);

  EXPECT_EQ(operate(kTools, "motor", "enable").message, "Motor enabled");
  EXPECT_EQ(tools.drive_state("motor"), sim::DriveState::OperationEnabled);
  // The SDO writes on the wire: mode, shutdown, enable operation.
  std::vector<Bytes> downloads;
  for (const Bytes & request : frames_with_id(tap, 0x600 + kTools)) {
    // The mask picks SDO download-initiate requests; bytes 1 to 4 are index low, index high,
    // sub-index and the first data byte, so 0x60 0x60 0x00 0x03 writes 3 to 0x6060.
    if ((request[0] & 0xE0) == 0x20) {
      downloads.push_back(Bytes(request.begin() + 1, request.begin() + 5));
    }
  }
  // The downloads from set_mode and set_ramp are still on the tap, so only the last three, which
  // come from enable, are compared.
  ASSERT_GE(downloads.size(), 3u);
  const std::size_t n = downloads.size();
  EXPECT_EQ(downloads[n - 3], (Bytes{0x60, 0x60, 0x00, 0x03}));
  EXPECT_EQ(downloads[n - 2], (Bytes{0x40, 0x60, 0x00, 0x06}));
  EXPECT_EQ(downloads[n - 1], (Bytes{0x40, 0x60, 0x00, 0x0F}));

  // The velocity target rides RPDO2 together with the mirrored controlword.
  tap.clear();
  EXPECT_EQ(operate(kTools, "motor", "set_target", {0xF4, 0x01}).message,
    "Target set via RPDO 0x60FF value=500");
  ASSERT_TRUE(board(kTools).wait_for_rpdo(2, 1, 2000ms));
  // Controlword 0x000F fills bytes 0 and 1, and target 500 is four little-endian bytes in bytes 2
  // to 5.
  EXPECT_EQ(frames_with_id(tap, 0x312), (std::vector<Bytes>{{0x0F, 0x00, 0xF4, 0x01, 0, 0}}));
  // The simulated drive takes time steps to reach the velocity, so this polls instead of reading
  // once.
  EXPECT_TRUE(board(kTools).wait_until([&] {return board(kTools).read_int(0x606C, 0) == 500;},
    2000ms));

  // Quick stop is not mirrored: the resend keeps 0x000F, which cannot
  // re-enable a drive that the quick stop left switched off.
  EXPECT_EQ(operate(kTools, "motor", "quick_stop").message, "Quick stop sent");
  EXPECT_TRUE(board(kTools).wait_until([&] {
      return tools.drive_state("motor") == sim::DriveState::SwitchOnDisabled;
    }, 2000ms));
  auto & controller = *controllers.at(kTools);
  EXPECT_EQ(controller.rpdo_shadow_state(2).bytes[0], 0x0F);
  // A time one second past now exceeds the resend period, so the periodic RPDO2 goes out at once.
  controller.flush_periodic_rpdo(steady_now_ns() + 1000 * 1000000LL);
  ASSERT_TRUE(board(kTools).wait_for_rpdo(2, 2, 2000ms));
  EXPECT_EQ(tools.drive_state("motor"), sim::DriveState::SwitchOnDisabled);

  EXPECT_EQ(operate(kTools, "motor", "enable").message, "Motor enabled");
  EXPECT_EQ(operate(kTools, "motor", "disable").message, "Motor disabled");
  EXPECT_EQ(tools.drive_state("motor"), sim::DriveState::ReadyToSwitchOn);
  // Disable writes 0x0006 into the shadow, so later resends hold the drive in ReadyToSwitchOn.
  EXPECT_EQ(controller.rpdo_shadow_state(2).bytes[0], 0x06);

  // Position mode: the target goes by SDO to 0x607A, sign-extended.
  EXPECT_EQ(operate(kTools, "motor", "set_mode", {1}).message, "Mode set to 1");
  // 0xFF9C read as a signed 16-bit value is -100, and it keeps its sign in the 32-bit 0x607A.
  EXPECT_EQ(operate(kTools, "motor", "set_target", {0x9C, 0xFF}).message,
    "Target set via SDO 0x607A value=-100");
  EXPECT_EQ(board(kTools).read_int(0x607A, 0), -100);
}

TEST_F(ControllerOnBusTest, ClawExtendsHomesAndReportsItsState)
{
  auto query = [this] {return operate(kSelfClean, "motor1", "claw_query_state");};
  // Before any motion the claw reports idle with its position unknown.
  EXPECT_EQ(query().data, (Bytes{sim::claw_state::kIdle, sim::claw_state::kPositionUnknown}));

  // Printed only when a wait fails: the action and position bytes of 0x2A01 and the drive state.
  const auto claw_states = [this] {
      return "action " + std::to_string(board(kSelfClean).read(0x2A01, 1).at(0)) + " position " +
             std::to_string(board(kSelfClean).read(0x2A01, 2).at(0)) + " drive " +
             sim::to_string(sims.at(kSelfClean)->drive_state("motor1"));
    };
  EXPECT_EQ(operate(kSelfClean, "motor1", "claw_extend").message, "Claw extend command sent");
  // The drive is enabled by the time claw_extend returns; only the motion itself is waited for.
  EXPECT_EQ(sims.at(kSelfClean)->drive_state("motor1"), sim::DriveState::OperationEnabled);
  EXPECT_TRUE(board(kSelfClean).wait_until([&] {
      return board(kSelfClean).read(0x2A01, 2) == Bytes{sim::claw_state::kPositionExtended};
    }, 2000ms)) << claw_states();
  const OperateResult extended = query();
  EXPECT_EQ(extended.message, "OK");
  EXPECT_EQ(extended.data, (Bytes{sim::claw_state::kExtended, sim::claw_state::kPositionExtended}));
  // The controller records the mode that the extend used.
  EXPECT_EQ(controllers.at(kSelfClean)->motor_mode("motor1"), 3);

  // Home lies 500 units away: homing takes a few steps of the drive.
  board(kSelfClean).write_int(0x607C, 0, 500);
  EXPECT_EQ(operate(kSelfClean, "motor1", "claw_home").message, "Claw home command sent");
  // Homing mode 6 is set before operate returns, while the move to home is still under way.
  EXPECT_EQ(board(kSelfClean).read(0x6060, 0), Bytes{6});
  EXPECT_TRUE(board(kSelfClean).wait_until([&] {
      return board(kSelfClean).read(0x2A01, 2) == Bytes{sim::claw_state::kPositionHome};
    }, 2000ms)) << claw_states();
  EXPECT_EQ(query().data, (Bytes{sim::claw_state::kHomed, sim::claw_state::kPositionHome}));
  EXPECT_EQ(controllers.at(kSelfClean)->motor_mode("motor1"), 6);
  // motor3 has no claw record.
  EXPECT_EQ(controllers.at(kSelfClean)->execute_configured_operation(
      [] {OperationConfig op; op.kind = "claw_action"; op.action = "query"; return op;}(),
      "motor3", {}).message,
    "claw_action requires homing_record in device_od_map");
}

TEST_F(ControllerOnBusTest, TpdosBecomeDeviceDataAndThePowerButtonFiresOnRelease)
{
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DeviceData> records;
  auto & power = *controllers.at(kPower);
  // Every DeviceData is recorded under the test's lock and the waiter is woken.
  power.add_data_callback("test", [&](const DeviceData & d) {
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(d);
      changed.notify_all();
    });
  // Sets channel 1 and the 16-bit value 0x1234 on the board, then triggers TPDO1, which reaches
  // the controller through on_tpdo.
  auto send_di = [&](uint8_t ch1) {
      board(kPower).write(0x2000, 1, {ch1});
      board(kPower).write(0x2000, 3, {0x34, 0x12});
      board(kPower).trigger_tpdo(1);
    };
  // Scans all the records, not just the newest, since the periodic TPDO1 can add further records
  // at any time.
  auto wait_for_di = [&](int64_t ch1) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, 2000ms, [&] {
                 for (const DeviceData & d : records) {
                   const auto it = d.fields.find("di_ch1");
                   if (it != d.fields.end() && std::get<int64_t>(it->second) == ch1) {
                     return true;
                   }
                 }
                 return false;
               });
    };
  send_di(0x00);
  ASSERT_TRUE(wait_for_di(0));
  send_di(0x81);
  // 0x81 is decoded as a signed byte, so di_ch1 reads -127.
  ASSERT_TRUE(wait_for_di(-127));
  send_di(0x01);
  ASSERT_TRUE(wait_for_di(1));
  // After the sequence 0x00, 0x81, 0x01, exactly one press must have been counted.
  ASSERT_TRUE(press_counter->wait_for(1));
  {
    std::lock_guard<std::mutex> lock(mutex);
    const DeviceData & last = records.back();
    EXPECT_EQ(last.board_name, "power_board");
    EXPECT_EQ(last.device_name, "digital_in");
    EXPECT_EQ(last.device_type, "digital_input");
    // Sub 3's bytes 0x34 0x12 decode as little-endian 0x1234.
    EXPECT_EQ(std::get<int64_t>(last.fields.at("di_value")), 0x1234);
  }
  // Removed before the locals that the callback captures go out of scope.
  power.remove_data_callback("test");
  std::lock_guard<std::mutex> lock(press_counter->mutex);
  EXPECT_EQ(press_counter->presses, 1);  // the periodic TPDO1 repeats the level only
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
