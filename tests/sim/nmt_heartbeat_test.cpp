/*
 * Drives a simulated CANopen node through NodeHarness to check its NMT slave, heartbeat producer,
 * emergency-stop EMCY and heartbeat consumer behaviour. Each test builds a harness for node 9,
 * optionally with NodeOptions and an object table, and calls boot(). It then feeds frames with
 * exchange() or nmt(), or moves simulated time with run_for() or clock.advance(), and reads what
 * the node sent with take(). Sent frames stay queued until take() drains them, so tests call
 * take() to discard earlier output before checking the next step. NMT commands arrive on CAN-ID
 * 0x000 as a command byte followed by a node ID, where 0 addresses every node.
 */
#include <gtest/gtest.h>

#include "sim_test_support.hpp"
#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{
namespace
{

using std::chrono::milliseconds;
using test::NodeHarness;

// Heartbeat and boot-up frames use CAN-ID 0x700 plus the node ID, 0x709 here; boot-up carries a
// single 0x00 byte.
constexpr uint8_t kNmtId = 9;
const Frame kBootUp(0x700 + kNmtId, {0x00});

// The NmtState value is the only data byte; the tests expect EmergencyStop to go out as 6 and
// Operational as 5.
Frame heartbeat(NmtState state) { return Frame(0x700 + kNmtId, {static_cast<uint8_t>(state)}); }

// Sets the producer heartbeat period, in milliseconds, that the node starts with.
NodeOptions with_heartbeat(uint16_t ms)
{
  NodeOptions options;
  options.communication.heartbeat_ms = ms;
  return options;
}

// A read-write object with default 11, so a reset of the application area can be seen restoring it
// after a write.
ObjectTable application_object()
{
  return {ObjectSpec::integer(0x2100, 0, DataType::Unsigned32, Access::ReadWrite, 11)};
}

TEST(NmtSlaveTest, PowerOnSendsBootUpAndEntersPreOperational)
{
  NodeHarness h(kNmtId);
  EXPECT_EQ(h.node->nmt_state(), NmtState::Initialising);
  h.node->power_on();
  EXPECT_EQ(h.take(), std::vector<Frame>{kBootUp});
  EXPECT_EQ(h.node->nmt_state(), NmtState::PreOperational);
  h.node->power_on();  // already on
  EXPECT_TRUE(h.take().empty());
}

TEST(NmtSlaveTest, FollowsCommandsAddressedToItOrToAll)
{
  NodeHarness h(kNmtId, {}, with_heartbeat(100));
  h.boot();
  struct Step
  {
    uint8_t command;
    uint8_t target;
    NmtState expected;
  };
  // Steps run in order, and each depends on the state left by the one before. Command 0x10 puts
  // the node into the EmergencyStop hold. While it is held, start, stop and pre-operational
  // commands only change the state it will return to, and 0x11 leaves the hold for that state. The
  // stop and pre-operational commands received during the hold leave PreOperational as the state
  // 0x11 restores.
  const Step steps[] = {
    {0x01, kNmtId, NmtState::Operational},
    {0x02, 0, NmtState::Stopped},
    {0x01, kNmtId + 1, NmtState::Stopped},  // another node
    {0x80, kNmtId, NmtState::PreOperational},
    {0x01, 0, NmtState::Operational},
    {0x10, 0, NmtState::EmergencyStop},
    {0x02, kNmtId, NmtState::EmergencyStop},  // held: only remembered
    {0x80, kNmtId, NmtState::EmergencyStop},
    {0x11, 0, NmtState::PreOperational},   // back to the remembered state
    {0x11, 0, NmtState::PreOperational},   // recover outside the hold: ignored
    {0x01, kNmtId, NmtState::Operational},
    {0x10, kNmtId, NmtState::EmergencyStop},
    {0x10, 0, NmtState::EmergencyStop},
    {0x11, kNmtId, NmtState::Operational},
  };
  for (const auto & step : steps) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int{step.command} <<
      " to " << std::dec << int{step.target});
    // exchange() hands the frame to the node and returns what the node sent in reply.
    const NmtState before = h.node->nmt_state();
    const auto frames = h.exchange(Frame(0x000, {step.command, step.target}));
    EXPECT_EQ(h.node->nmt_state(), step.expected);
    // Every change is announced by a heartbeat at once.
    if (before != step.expected) {
      EXPECT_EQ(frames, std::vector<Frame>{heartbeat(step.expected)});
    } else {
      EXPECT_TRUE(frames.empty());
    }
  }
  // The log keeps every command addressed to this node or to all, including those that changed
  // nothing: 14 steps minus the one for node 10 gives 13.
  EXPECT_EQ(h.node->nmt_log().size(), 13U);  // all but the one for node 10
}

TEST(NmtSlaveTest, HeldNodeReportsStateSixInItsHeartbeats)
{
  NodeHarness h(kNmtId, {}, with_heartbeat(50));
  h.boot();
  // Start, then hold, so the remembered state is Operational.
  h.nmt(0x01, 0);
  h.nmt(0x10, 0);
  h.take();
  // At a 50 ms period, 100 ms of run time gives two heartbeats, each reporting 6 while held.
  h.run_for(milliseconds(100));
  EXPECT_EQ(h.take(), (std::vector<Frame>{Frame(0x700 + kNmtId, {0x06}), Frame(0x700 + kNmtId, {0x06})}));
  h.nmt(0x11, 0);
  h.take();
  h.run_for(milliseconds(50));
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x700 + kNmtId, {0x05})});
}

TEST(NmtSlaveTest, ResetCommunicationRestoresOnlyCommunicationObjects)
{
  NodeHarness h(kNmtId, application_object());
  h.boot();
  h.nmt(0x01, kNmtId);
  h.node->write_int(0x2100, 0, 99);
  // 0xE8 0x03 is 1000 little-endian; the single reply is the SDO response.
  ASSERT_EQ(h.exchange(test::expedited_download(kNmtId, 0x1017, 0, {0xE8, 0x03})).size(), 1U);
  EXPECT_EQ(h.node->read_uint(0x1017, 0), 1000U);

  // Reset communication (0x82) answers with boot-up and returns 0x1017 to 0 but keeps 0x2100 at
  // 99. Reset node (0x81), broadcast below, also restores 0x2100 to 11.
  EXPECT_EQ(h.exchange(Frame(0x000, {0x82, kNmtId})), std::vector<Frame>{kBootUp});
  EXPECT_EQ(h.node->nmt_state(), NmtState::PreOperational);
  EXPECT_EQ(h.node->read_uint(0x1017, 0), 0U);
  EXPECT_EQ(h.node->read_uint(0x2100, 0), 99U);

  EXPECT_EQ(h.exchange(Frame(0x000, {0x81, 0})), std::vector<Frame>{kBootUp});
  EXPECT_EQ(h.node->read_uint(0x2100, 0), 11U);
}

TEST(NmtSlaveTest, ResetEndsTheEmergencyHold)
{
  NodeHarness h(kNmtId);
  h.boot();
  h.nmt(0x10, 0);
  // A reset node ends the hold, so the later recover command finds nothing to return to and the
  // node stays PreOperational.
  EXPECT_EQ(h.exchange(Frame(0x000, {0x81, kNmtId})), std::vector<Frame>{kBootUp});
  EXPECT_EQ(h.node->nmt_state(), NmtState::PreOperational);
  h.nmt(0x11, 0);
  EXPECT_EQ(h.node->nmt_state(), NmtState::PreOperational);
}

TEST(HeartbeatProducerTest, ProducesAtThePeriodOf0x1017)
{
  NodeHarness h(kNmtId, {}, with_heartbeat(100));
  h.boot();
  // The first heartbeat comes one full period after boot.
  h.run_for(milliseconds(99));
  EXPECT_TRUE(h.take().empty());
  h.run_for(milliseconds(1));
  EXPECT_EQ(h.take(), std::vector<Frame>{heartbeat(NmtState::PreOperational)});
  // 1000 ms in 10 ms steps at a 100 ms period gives ten heartbeats.
  h.run_for(milliseconds(1000), milliseconds(10));
  EXPECT_EQ(h.take().size(), 10U);

  // A new producer time restarts the period; 0 turns the heartbeat off.
  h.exchange(test::expedited_download(kNmtId, 0x1017, 0, {20, 0}));
  // The bytes {20, 0} set a 20 ms period, so 100 ms gives five heartbeats.
  h.run_for(milliseconds(100));
  EXPECT_EQ(h.take().size(), 5U);
  h.exchange(test::expedited_download(kNmtId, 0x1017, 0, {0, 0}));
  h.run_for(milliseconds(500), milliseconds(10));
  EXPECT_TRUE(h.take().empty());
  h.nmt(0x01, 0);  // no heartbeat on a change either
  EXPECT_TRUE(h.take().empty());
}

TEST(HeartbeatProducerTest, LateTicksDoNotBurst)
{
  NodeHarness h(kNmtId, {}, with_heartbeat(10));
  h.boot();
  // A single 95 ms jump past a 10 ms period sends one heartbeat, not nine catch-up frames. The
  // next heartbeat follows one period after that.
  h.clock.advance(milliseconds(95));
  h.node->advance();
  EXPECT_EQ(h.take().size(), 1U);
  h.run_for(milliseconds(10));
  EXPECT_EQ(h.take().size(), 1U);
}

TEST(EmergencyStopEmcyTest, HoldAndRecoveryAreAnnouncedWhenConfigured)
{
  NodeOptions options;
  // With an EMCY code configured, entering the hold sends an EMCY on 0x80 plus the node ID, with
  // the code little-endian in bytes 0 and 1. Leaving the hold sends an EMCY whose bytes are all 0.
  options.emergency_stop_emcy = 0xFF02;
  NodeHarness h(kNmtId, {}, options);
  h.boot();
  h.nmt(0x01, 0);
  EXPECT_EQ(h.exchange(Frame(0x000, {0x10, 0})),
    std::vector<Frame>{Frame(0x80 + kNmtId, {0x02, 0xFF, 0x81, 0, 0, 0, 0, 0})});
  EXPECT_EQ(h.exchange(Frame(0x000, {0x11, 0})),
    std::vector<Frame>{Frame(0x80 + kNmtId, {0, 0, 0, 0, 0, 0, 0, 0})});
}

}  // namespace
}  // namespace velmarin_can_bridge::sim

namespace velmarin_can_bridge::sim
{
namespace
{

TEST(HeartbeatConsumerTest, LossOfAWatchedProducerRaisesEmcyAndCanHoldTheNode)
{
  NodeOptions options;
  // A heartbeat loss then puts the node into EmergencyStop as well as raising an EMCY.
  options.hold_on_heartbeat_loss = true;
  NodeHarness h(kNmtId, {}, options);
  h.boot();
  h.nmt(0x01, 0);
  // Watch node 0x7F (the master) with 100 ms.
  ASSERT_EQ(h.exchange(test::expedited_download(kNmtId, 0x1016, 1,
    to_le_bytes(0x007F0064, 4))).front().data[0], 0x60);
  // 0x60 is the SDO download response. The entry packs the watched node in bits 16 to 23 and the
  // time in the low 16 bits, where 0x64 is 100.
  h.run_for(milliseconds(500), milliseconds(50));
  EXPECT_TRUE(h.take().empty());  // supervision starts with the first heartbeat

  // Heartbeats from node 0x7F arrive on 0x77F. The second one restarts the 100 ms deadline, so
  // nothing is due 100 ms after it, but the EMCY comes within the next 10 ms.
  h.node->handle_frame(Frame(0x77F, {0x05}));
  h.run_for(milliseconds(100), milliseconds(10));
  h.node->handle_frame(Frame(0x77F, {0x05}));
  h.run_for(milliseconds(100), milliseconds(10));
  EXPECT_TRUE(h.take().empty());
  h.run_for(milliseconds(10));
  // EMCY code 0x8130 little-endian, then 0x11, then the lost producer's ID in byte 3.
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x80 + kNmtId, {0x30, 0x81, 0x11, 0x7F, 0, 0, 0, 0})});
  EXPECT_EQ(h.node->nmt_state(), NmtState::EmergencyStop);
  h.run_for(milliseconds(300), milliseconds(10));
  EXPECT_TRUE(h.take().empty());  // reported once per loss
}

}  // namespace
}  // namespace velmarin_can_bridge::sim
