/*
 * Each test runs a simulated CiA 402 drive model inside a NodeHarness, which builds the node,
 * boots it and advances simulated time with run_for. The tests send expedited SDO downloads to the
 * controlword, target and mode objects, then read the drive's state and dictionary objects back.
 * Frames sent so far are collected with take or exchange. The fixture starts the node with NMT and
 * steps it once, so every fixture test begins in Switch on disabled with an empty frame queue.
 * Knob cases build a fresh harness per case with changed drive options, and the claw test stacks a
 * Claw model on a drive.
 */
#include <gtest/gtest.h>

#include <memory>

#include "sim_test_support.hpp"
#include "velmarin_sim/cia402_drive.hpp"
#include "velmarin_sim/claw.hpp"
#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{
namespace
{

using std::chrono::milliseconds;
using test::NodeHarness;
using test::abort_code_of;
using test::expedited_download;

// Node id of every drive under test, so its EMCY frames go out on 0x80 + 6 = 0x86.
constexpr uint8_t kDriveId = 6;
// Keeps statusword bits 0-3, 5 and 6, the bits that tell the CiA 402 states apart; bit 4 (voltage
// enabled) and the mode-specific bits are dropped, so the patterns compare state only.
constexpr uint16_t kStateMask = 0x006F;

class Cia402DriveTest : public ::testing::Test
{
protected:
  // Boot, NMT start addressed to this node, then one 1 ms step; take then drops the boot-up and
  // start frames so each test begins with an empty queue.
  Cia402DriveTest() : h(kDriveId)
  {
    drive = std::make_shared<Cia402Drive>(Cia402Drive::Options{});
    h.node->add_model(drive);
    h.boot();
    h.nmt(0x01, kDriveId);
    h.run_for(milliseconds(1));  // leaves Not ready to switch on
    h.take();
  }

  // Reads the drive's own state inside run_locked, apart from the statusword, so a test can check
  // the two against each other.
  DriveState state()
  {
    DriveState s{};
    h.node->run_locked([&](ObjectDictionary &) {s = drive->state();});
    return s;
  }
  // Reads the statusword straight from the dictionary, with no SDO exchange, so it adds no frames.
  uint16_t status() { return static_cast<uint16_t>(h.node->read_uint(0x6041, 0)); }
  // Writes the controlword low byte first and keeps every frame of the exchange in last_frames,
  // since a transition can send an EMCY ahead of the answer. A failed ASSERT ends only this
  // helper; the calling test runs on.
  void control(uint16_t cw)
  {
    last_frames = h.exchange(expedited_download(kDriveId, 0x6040, 0,
        {static_cast<uint8_t>(cw), static_cast<uint8_t>(cw >> 8)}));
    ASSERT_FALSE(last_frames.empty());
    ASSERT_EQ(last_frames.back().data[0], 0x60) << "controlword refused";
  }
  // Unlike control, checks the first answer frame and keeps nothing.
  void sdo_write(uint16_t index, std::vector<uint8_t> data)
  {
    const auto answer = h.exchange(expedited_download(kDriveId, index, 0, data));
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(answer.front().data[0], 0x60);
  }
  // Sets the mode while still in Switch on disabled, then sends shutdown (0x0006) and enable
  // operation (0x000F). Sending 0x000F alone from Switch on disabled leaves the state unchanged,
  // as the first rows of the state machine test show.
  void enable_in_mode(int8_t mode)
  {
    sdo_write(0x6060, {static_cast<uint8_t>(mode)});
    control(0x0006);
    control(0x000F);
    ASSERT_EQ(state(), DriveState::OperationEnabled);
  }

  NodeHarness h;
  std::shared_ptr<Cia402Drive> drive;
  std::vector<Frame> last_frames;
};

// Uses its own harness because the fixture has already stepped its drive. Right after boot, bits
// 0-3 and 6 are all zero (Not ready to switch on). One step gives 0x0640, which is bits 6, 9 and
// 10.
TEST_F(Cia402DriveTest, StartsNotReadyAndSwitchesOnDisabledAfterItsFirstStep)
{
  NodeHarness fresh(kDriveId);
  auto d = std::make_shared<Cia402Drive>(Cia402Drive::Options{});
  fresh.node->add_model(d);
  fresh.boot();
  EXPECT_EQ(fresh.node->read_uint(0x6041, 0) & 0x004F, 0x0000U);
  fresh.run_for(milliseconds(1));
  EXPECT_EQ(fresh.node->read_uint(0x6041, 0), 0x0640U);  // switch on disabled, remote, reached
}

TEST_F(Cia402DriveTest, ControlwordDrivesTheStateMachine)
{
  // One row per controlword, holding the state and masked statusword expected after it. Each row
  // starts from the state the row before left.
  struct Step
  {
    uint16_t controlword;
    DriveState expected;
    uint16_t pattern;
  };
  const Step steps[] = {
    {0x0007, DriveState::SwitchOnDisabled, 0x0040},  // switch on needs Ready first
    {0x000F, DriveState::SwitchOnDisabled, 0x0040},
    {0x0006, DriveState::ReadyToSwitchOn, 0x0021},   // shutdown
    {0x0007, DriveState::SwitchedOn, 0x0023},        // switch on
    {0x000F, DriveState::OperationEnabled, 0x0027},  // enable operation
    {0x0007, DriveState::SwitchedOn, 0x0023},        // disable operation
    {0x0006, DriveState::ReadyToSwitchOn, 0x0021},
    {0x000F, DriveState::OperationEnabled, 0x0027},  // through Switched on at once
    {0x0006, DriveState::ReadyToSwitchOn, 0x0021},   // shutdown from Operation enabled
    {0x0002, DriveState::SwitchOnDisabled, 0x0040},  // quick stop from Ready
    {0x0006, DriveState::ReadyToSwitchOn, 0x0021},
    {0x0007, DriveState::SwitchedOn, 0x0023},
    {0x0000, DriveState::SwitchOnDisabled, 0x0040},  // disable voltage
    {0x0006, DriveState::ReadyToSwitchOn, 0x0021},
    {0x000F, DriveState::OperationEnabled, 0x0027},
    {0x000B, DriveState::QuickStopActive, 0x0007},   // quick stop from Operation enabled
  };
  // Rows are applied in order, so a row that fails also shifts the start state of every later row.
  for (const auto & step : steps) {
    SCOPED_TRACE(testing::Message() << "controlword 0x" << std::hex << step.controlword);
    control(step.controlword);
    EXPECT_EQ(state(), step.expected) << to_string(state());
    EXPECT_EQ(status() & kStateMask, step.pattern);
  }
  // Option code 2: the quick stop ends in Switch on disabled once the axis stands.
  h.run_for(milliseconds(1));
  EXPECT_EQ(state(), DriveState::SwitchOnDisabled);
}

// Quick stop option code 6 goes to 0x605A before enabling. The status 0x0617 is bits 0, 1, 2, 4, 9
// and 10 with bit 5 clear, which marks quick stop active. From there only enable operation
// resumes. Quick stop (0x0002) followed by disable voltage (0x0000) ends in Switch on disabled.
TEST_F(Cia402DriveTest, QuickStopOptionFiveToEightStaysAndCanResume)
{
  sdo_write(0x605A, {6, 0});
  control(0x0006);
  control(0x000F);
  control(0x0002);
  h.run_for(milliseconds(5));
  EXPECT_EQ(state(), DriveState::QuickStopActive);
  EXPECT_EQ(status(), 0x0617);  // quick stop active, voltage, remote, target reached
  control(0x0006);  // shutdown is no transition out of quick stop
  EXPECT_EQ(state(), DriveState::QuickStopActive);
  control(0x000F);
  EXPECT_EQ(state(), DriveState::OperationEnabled);
  control(0x0002);
  control(0x0000);
  EXPECT_EQ(state(), DriveState::SwitchOnDisabled);
}

// take clears the frames from enabling, so the EMCY from inject_fault is the only frame: code
// 0x6010 low byte first, then the error register byte. Pattern 0x000F is fault reaction active,
// and after one step 0x0008 is Fault.
TEST_F(Cia402DriveTest, InjectedFaultRaisesEmcyAndResetsOnTheRisingEdgeOfBit7)
{
  enable_in_mode(drive_mode::kProfileVelocity);
  h.take();
  h.node->run_locked([&](ObjectDictionary &) {drive->inject_fault(0x6010);});
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x80 + kDriveId, {0x10, 0x60, 0x21, 0, 0, 0, 0, 0})});
  EXPECT_EQ(status() & 0x004F, 0x000FU);  // fault reaction active
  EXPECT_EQ(h.node->read_uint(0x603F, 0), 0x6010U);
  h.run_for(milliseconds(1));
  EXPECT_EQ(state(), DriveState::Fault);
  EXPECT_EQ(status() & 0x004F, 0x0008U);

  control(0x000F);  // no reset without the edge of bit 7
  EXPECT_EQ(state(), DriveState::Fault);
  // The write before kept bit 7 low, so this is its rising edge. It clears 0x603F and sends an
  // all-zero EMCY before the SDO answer.
  control(0x0080);
  EXPECT_EQ(state(), DriveState::SwitchOnDisabled);
  EXPECT_EQ(h.node->read_uint(0x603F, 0), 0U);
  const auto frames = last_frames;
  ASSERT_EQ(frames.size(), 2U);  // error reset EMCY, then the SDO answer
  EXPECT_EQ(frames[0], Frame(0x80 + kDriveId, {0, 0, 0, 0, 0, 0, 0, 0}));
}

// A fault injected with true stays after each reset edge. The 0x0000 between the two 0x0080 writes
// drops bit 7, so the second write is a fresh edge. Only after clear_fault does the next edge
// reach Switch on disabled.
TEST_F(Cia402DriveTest, PersistentFaultSurvivesResetsUntilCleared)
{
  h.node->run_locked([&](ObjectDictionary &) {drive->inject_fault(0x5000, true);});
  h.run_for(milliseconds(1));
  control(0x0080);
  control(0x0000);
  control(0x0080);
  EXPECT_EQ(state(), DriveState::Fault);
  h.node->run_locked([&](ObjectDictionary &) {drive->clear_fault();});
  control(0x0000);
  control(0x0080);
  EXPECT_EQ(state(), DriveState::SwitchOnDisabled);
}

// The mode display 0x6061 shows 1 once the mode is set. Target 1000 at profile velocity 10000 per
// second gives 1000 / 10000 = 100 ms of travel, so at 50 ms the position lies near 500 at full
// speed. 0x001F raises bit 4 (new set-point) and the drive answers with bit 12; 0x000F lowers bit
// 4 and bit 12 follows.
TEST_F(Cia402DriveTest, ProfilePositionMoveSetsTargetReachedWhenDone)
{
  enable_in_mode(drive_mode::kProfilePosition);
  EXPECT_EQ(h.node->read_int(0x6061, 0), 1);
  sdo_write(0x607A, {0xE8, 0x03, 0, 0});  // 1000
  sdo_write(0x6081, {0x10, 0x27, 0, 0});  // 10000 per second: 100 ms
  control(0x001F);
  EXPECT_EQ(status() & (statusword::kTargetReached | statusword::kOperationModeSpecific),
    statusword::kOperationModeSpecific);  // set-point acknowledged, moving
  control(0x000F);
  EXPECT_EQ(status() & statusword::kOperationModeSpecific, 0U);
  h.run_for(milliseconds(50));
  const auto halfway = h.node->read_int(0x6064, 0);
  EXPECT_GT(halfway, 400);
  EXPECT_LT(halfway, 600);
  EXPECT_EQ(h.node->read_int(0x606C, 0), 10000);
  EXPECT_EQ(status() & statusword::kTargetReached, 0U);
  // 50 + 60 = 110 ms covers the 100 ms of travel, so the axis stands at 1000 with speed 0 and bit
  // 10 set.
  h.run_for(milliseconds(60));
  EXPECT_EQ(h.node->read_int(0x6064, 0), 1000);
  EXPECT_EQ(h.node->read_int(0x606C, 0), 0);
  EXPECT_NE(status() & statusword::kTargetReached, 0U);

  // Relative move (bit 6) goes on from the last target.
  sdo_write(0x607A, {0x9C, 0xFF, 0xFF, 0xFF});  // -100
  // 0x005F sets bits 4 and 6 (relative), so -100 from the last target 1000 gives 900. Those 100
  // units take 10 ms at 10000 per second, inside the 20 ms run.
  control(0x005F);
  h.run_for(milliseconds(20));
  EXPECT_EQ(h.node->read_int(0x6064, 0), 900);
}

TEST(Cia402DriveKnobsTest, StartOnTargetWriteAndNeverReached)
{
  // Each knob combination runs on a fresh harness. By the case names, the first knob is
  // start-on-target-write and the second is never-reached.
  struct Case
  {
    const char * name;
    DriveKnobs knobs;
    bool moves;          // a target write alone starts the move
    bool shows_reached;  // bit 10 once the drive stands at the target
  };
  const Case cases[] = {
    {"standard", {}, false, true},
    {"start on target write", {true, false}, true, true},
    {"never reached", {false, true}, false, false},
    {"both", {true, true}, true, false},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    NodeHarness h(kDriveId);
    Cia402Drive::Options options;
    options.knobs = c.knobs;
    h.node->add_model(std::make_shared<Cia402Drive>(options));
    h.boot();
    h.nmt(0x01, kDriveId);
    h.run_for(milliseconds(1));
    const auto write = [&h](uint16_t index, std::vector<uint8_t> data) {
        const auto answer = h.exchange(expedited_download(kDriveId, index, 0, data));
        ASSERT_FALSE(answer.empty());
        ASSERT_EQ(answer.back().data[0], 0x60);
      };
    const auto reached = [&h] {
        return (h.node->read_uint(0x6041, 0) & statusword::kTargetReached) != 0;
      };
    // Not in operation enabled: a target write never starts anything.
    write(0x607A, {0x64, 0, 0, 0});  // 100
    write(0x6060, {1});
    write(0x6040, {0x06, 0});
    write(0x6040, {0x0F, 0});
    h.run_for(milliseconds(20));
    EXPECT_EQ(h.node->read_int(0x6064, 0), 0);
    // Standing still, bit 10 is set unless the never-reached knob hides it.
    EXPECT_EQ(reached(), c.shows_reached);

    write(0x607A, {0xE8, 0x03, 0, 0});  // 1000, 100 ms at the default speed
    // Right after the target write, bit 10 stays set only if no move began and the knob lets it
    // show; a started move clears it at once.
    EXPECT_EQ(reached(), !c.moves && c.shows_reached);
    h.run_for(milliseconds(150));
    // 150 ms exceeds the 100 ms travel, so a started move has ended at 1000. Without the start
    // knob no set-point bit was raised, and the axis stays at 0.
    EXPECT_EQ(h.node->read_int(0x6064, 0), c.moves ? 1000 : 0);
    EXPECT_EQ(reached(), c.shows_reached);
  }
}

// A drive that reads its targets in cycles: after a target's write, nothing
// goes out until the next cycle, which sends the status from before the
// target once, then reads it.
TEST(Cia402DriveKnobsTest, TargetReadAtTheNextCycleAfterItsStatus)
{
  constexpr auto kCycle = milliseconds(10);
  NodeHarness h(kDriveId);
  Cia402Drive::Options options;
  options.knobs.target_read_cycle = kCycle;
  h.node->add_model(std::make_shared<Cia402Drive>(options));
  h.boot();
  h.nmt(0x01, kDriveId);
  h.run_for(milliseconds(1));
  const auto write = [&h](uint16_t index, uint8_t sub, std::vector<uint8_t> data) {
      const auto answer = h.exchange(expedited_download(kDriveId, index, sub, data));
      ASSERT_FALSE(answer.empty());
      ASSERT_EQ(answer.front().data[0], 0x60);
    };
  // TPDO1: the statusword, on change and every 5 ms.
  write(0x1800, 1, {0x85, 0x01, 0, 0x80});
  write(0x1A00, 0, {0});
  write(0x1A00, 1, {0x10, 0, 0x41, 0x60});
  write(0x1A00, 0, {1});
  write(0x1800, 2, {254});
  write(0x1800, 5, {5, 0});
  write(0x1800, 1, {0x85, 0x01, 0, 0});
  write(0x6060, 0, {drive_mode::kProfileVelocity});
  write(0x6040, 0, {0x06, 0});
  write(0x6040, 0, {0x0F, 0});
  write(0x6083, 0, {0x10, 0x27, 0, 0});  // 10000 per second squared
  // 20 ms lets the drive settle in Operation enabled; take drops the frames so far.
  h.run_for(milliseconds(20));
  h.take();
  // Collects the statuswords from TPDO1 frames (id 0x185), low byte first, skipping every other
  // frame.
  const auto statuses = [](const std::vector<Frame> & frames) {
      std::vector<uint16_t> words;
      for (const Frame & f : frames) {
        if (f.id == 0x185) {
          words.push_back(static_cast<uint16_t>(f.data[0] | f.data[1] << 8));
        }
      }
      return words;
    };

  const auto written = h.exchange(expedited_download(kDriveId, 0x60FF, 0, {0xF4, 0x01, 0, 0}));
  ASSERT_EQ(written.size(), 1U);  // the answer alone
  h.run_for(kCycle);  // the cycle begins at the drive's first step after the write
  EXPECT_TRUE(statuses(h.take()).empty()) << "a status went out before the cycle";
  // Speed still 0: the target has not been read during the first cycle.
  EXPECT_EQ(h.node->read_int(0x606C, 0), 0);
  h.run_for(milliseconds(1));
  const std::vector<uint16_t> at_the_cycle = statuses(h.take());
  ASSERT_FALSE(at_the_cycle.empty());
  EXPECT_NE(at_the_cycle.front() & statusword::kTargetReached, 0U) << "not the old status";
  h.run_for(milliseconds(10));
  EXPECT_GT(h.node->read_int(0x606C, 0), 0);  // read and on its way
  const std::vector<uint16_t> under_way = statuses(h.take());
  ASSERT_FALSE(under_way.empty());
  // By now the move is under way, and the newest status has bit 10 clear.
  EXPECT_EQ(under_way.back() & statusword::kTargetReached, 0U);
}

// Bit 8 (halt) in 0x010F holds the acknowledged set-point, so 30 ms bring no motion. 0x000F lifts
// the halt, but NMT command 0x10 sent to all nodes holds the axis for another 30 ms. Command 0x11
// releases it, and the move to 1000 ends within 150 ms.
TEST_F(Cia402DriveTest, MotionHoldsWhileHaltedOrHeldInEmergencyStop)
{
  enable_in_mode(drive_mode::kProfilePosition);
  sdo_write(0x607A, {0xE8, 0x03, 0, 0});
  control(0x001F);
  control(0x010F);  // halt
  h.run_for(milliseconds(30));
  EXPECT_EQ(h.node->read_int(0x6064, 0), 0);
  control(0x000F);
  h.nmt(0x10, 0);
  h.run_for(milliseconds(30));
  EXPECT_EQ(h.node->read_int(0x6064, 0), 0);
  h.nmt(0x11, 0);
  h.run_for(milliseconds(150));
  EXPECT_EQ(h.node->read_int(0x6064, 0), 1000);
}

// The home offset 500 is written before enabling in homing mode. Bit 12 stays clear until 0x001F
// starts homing, and bits 10 and 12 are both clear while it moves. After 60 ms the position is 500
// with both bits set.
TEST_F(Cia402DriveTest, HomingMovesToTheHomeOffsetAndReportsAttained)
{
  sdo_write(0x607C, {0xF4, 0x01, 0, 0});  // home offset 500
  enable_in_mode(drive_mode::kHoming);
  EXPECT_EQ(status() & statusword::kOperationModeSpecific, 0U);
  control(0x001F);
  h.run_for(milliseconds(20));
  EXPECT_EQ(status() & (statusword::kTargetReached | statusword::kOperationModeSpecific), 0U);
  h.run_for(milliseconds(40));
  EXPECT_EQ(h.node->read_int(0x6064, 0), 500);
  EXPECT_EQ(status() & (statusword::kTargetReached | statusword::kOperationModeSpecific),
    statusword::kTargetReached | statusword::kOperationModeSpecific);
}

// Acceleration 10000 per second squared takes 500 / 10000 = 50 ms to reach the target speed. In
// this mode bit 12 is set while the speed is zero and clears once moving; bit 10 shows only at the
// target speed. 0x0007 sets the speed to 0 within the same exchange.
TEST_F(Cia402DriveTest, ProfileVelocityRampsToTheTarget)
{
  sdo_write(0x6083, {0x10, 0x27, 0, 0});  // 10000 per second squared
  enable_in_mode(drive_mode::kProfileVelocity);
  EXPECT_NE(status() & statusword::kOperationModeSpecific, 0U);  // speed zero
  sdo_write(0x60FF, {0xF4, 0x01, 0, 0});  // 500: reached after 50 ms
  h.run_for(milliseconds(20));
  EXPECT_EQ(status() & (statusword::kTargetReached | statusword::kOperationModeSpecific), 0U);
  h.run_for(milliseconds(40));
  EXPECT_EQ(h.node->read_int(0x606C, 0), 500);
  EXPECT_NE(status() & statusword::kTargetReached, 0U);
  EXPECT_GT(h.node->read_int(0x6064, 0), 0);
  control(0x0007);  // disable operation stops the axis
  EXPECT_EQ(h.node->read_int(0x606C, 0), 0);
}

// Mode 7 is refused with a value-range abort, and the display 0x6061 keeps 0.
TEST_F(Cia402DriveTest, RefusesUnsupportedModes)
{
  const auto answer = h.exchange(expedited_download(kDriveId, 0x6060, 0, {7}));
  ASSERT_EQ(answer.size(), 1U);
  EXPECT_EQ(abort_code_of(answer.front()), sdo_abort::kValueRange);
  EXPECT_EQ(h.node->read_int(0x6061, 0), 0);
}

// The claw uses object 0x2200 and 50 ms of travel. Sub 9 commands it, sub 1 shows its state and
// sub 2 its position. No NMT start is sent, so every write here runs in pre-operational.
TEST(ClawTest, ExtendsAndHomesThroughItsDrive)
{
  NodeHarness h(kDriveId);
  auto drive = std::make_shared<Cia402Drive>(Cia402Drive::Options{});
  auto claw = std::make_shared<Claw>(Claw::Options{"claw", 0x2200, milliseconds(50)}, drive);
  h.node->add_model(drive);
  h.node->add_model(claw);
  h.boot();
  h.run_for(milliseconds(1));
  auto write = [&](uint16_t index, uint8_t sub, std::vector<uint8_t> data) {
      const auto answer = h.exchange(expedited_download(kDriveId, index, sub, data));
      ASSERT_EQ(answer.size(), 1U);
      ASSERT_EQ(answer.front().data[0], 0x60);
    };
  auto states = [&] {
      return std::make_pair(h.node->read_uint(0x2200, 1), h.node->read_uint(0x2200, 2));
    };

  write(0x2200, 9, {1});  // drive disabled: the extension fails
  h.run_for(milliseconds(1));
  EXPECT_EQ(states(), std::make_pair(uint64_t{claw_state::kFailed}, uint64_t{0}));

  // Mode 3 (profile velocity), then shutdown and enable. Now the extend command starts the 50 ms
  // travel: extending after 10 ms, extended after 60 ms.
  write(0x6060, 0, {3});
  write(0x6040, 0, {0x06, 0});
  write(0x6040, 0, {0x0F, 0});
  write(0x2200, 9, {1});
  h.run_for(milliseconds(10));
  EXPECT_EQ(states().first, claw_state::kExtending);
  h.run_for(milliseconds(50));
  EXPECT_EQ(states(), std::make_pair(uint64_t{claw_state::kExtended},
    uint64_t{claw_state::kPositionExtended}));

  // Home offset 100, mode 6 (homing), and 0x1F starts homing; the claw reports homing, then homed.
  write(0x607C, 0, {0x64, 0, 0, 0});
  write(0x6060, 0, {6});
  write(0x6040, 0, {0x1F, 0});
  h.run_for(milliseconds(2));
  EXPECT_EQ(states().first, claw_state::kHoming);
  h.run_for(milliseconds(20));
  EXPECT_EQ(states(), std::make_pair(uint64_t{claw_state::kHomed},
    uint64_t{claw_state::kPositionHome}));
  // 0x4F is the expedited upload answer carrying one byte.
  EXPECT_EQ(h.exchange(test::expedited_upload(kDriveId, 0x2200, 1)).front().data[0], 0x4F);

  write(0x6060, 0, {3});
  write(0x6040, 0, {0x0F, 0});
  write(0x2200, 9, {1});
  h.run_for(milliseconds(10));
  write(0x6040, 0, {0x07, 0});  // the drive leaves Operation enabled mid-travel
  h.run_for(milliseconds(2));
  // Leaving Operation enabled mid-travel aborts the extension and sets the position to 0.
  EXPECT_EQ(states(), std::make_pair(uint64_t{claw_state::kAborted}, uint64_t{0}));
}

}  // namespace
}  // namespace velmarin_can_bridge::sim
