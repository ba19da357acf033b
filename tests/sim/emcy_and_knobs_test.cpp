/*
 * These tests check a simulated CANopen node's EMCY producer and its test knobs: silence,
 * unanswered and delayed SDO answers, drop-out and return, and power-on, reset and stored values.
 * They also check log capacity and waiting across threads. Each test builds a NodeHarness with the
 * node id, extra objects and options, and boots it. It then drives the node with NMT commands, SDO
 * exchanges and direct calls, advances simulated time and collects the frames sent. Several knobs
 * are set before a reboot to show which of them outlive it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sim_test_support.hpp"
#include "velmarin_sim/emcy_producer.hpp"
#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{
namespace
{

using std::chrono::milliseconds;
using test::NodeHarness;
using test::expedited_download;
using test::expedited_upload;

// Node id, giving EMCY id 0xA1, heartbeat and boot-up id 0x721 and SDO answer id 0x5A1.
constexpr uint8_t kKnobsId = 0x21;

// An EMCY frame holds the code low byte first, the error register, then the manufacturer bytes,
// padded with zeros to eight bytes.
TEST(EmcyProducerTest, FrameCarriesCodeRegisterAndManufacturerBytes)
{
  NodeHarness h(kKnobsId);
  h.boot();
  h.node->raise_emcy(0x2310, {1, 2, 3, 4, 5});
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x80 + kKnobsId, {0x10, 0x23, 0x03, 1, 2, 3, 4, 5})});
  EXPECT_EQ(h.node->read_uint(0x1001, 0), 0x03U);  // generic + current
  h.node->raise_emcy(board_emcy::kEmergencyStop, {}, 0x41);
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x80 + kKnobsId, {0x01, 0xFF, 0x41, 0, 0, 0, 0, 0})});

  // The error field keeps the newest first.
  EXPECT_EQ(h.node->read_uint(0x1003, 0), 2U);
  EXPECT_EQ(h.node->read_uint(0x1003, 1) & 0xFFFF, 0xFF01U);
  // The older entry packs the code in the low 16 bits and the first two manufacturer bytes above
  // it: 0x0201 << 16 | 0x2310 = 0x02012310.
  EXPECT_EQ(h.node->read_uint(0x1003, 2), 0x02012310U);

  // The error reset EMCY is all zeros and clears the error register and the history count, while
  // emcy_log keeps all three records.
  h.node->raise_emcy(board_emcy::kErrorReset);
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x80 + kKnobsId, {0, 0, 0, 0, 0, 0, 0, 0})});
  EXPECT_EQ(h.node->read_uint(0x1001, 0), 0U);
  EXPECT_EQ(h.node->read_uint(0x1003, 0), 0U);
  ASSERT_EQ(h.node->emcy_log().size(), 3U);
  EXPECT_EQ(h.node->emcy_log()[1].code, 0xFF01);
}

// After NMT stop (0x02) no EMCY goes out. Back in pre-operational (0x80), bit 31 set in 0x1014
// marks EMCY invalid, so still nothing is sent. With the bit clear, EMCY goes out again on the new
// id 0x0A1.
TEST(EmcyProducerTest, SilentWhenStoppedOrNotValid)
{
  NodeHarness h(kKnobsId);
  h.boot();
  h.nmt(0x02, kKnobsId);
  h.take();
  h.node->raise_emcy(0x5000);
  EXPECT_TRUE(h.take().empty());
  h.nmt(0x80, kKnobsId);
  h.exchange(expedited_download(kKnobsId, 0x1014, 0, to_le_bytes(0x800000A1, 4)));
  h.node->raise_emcy(0x5000);
  EXPECT_TRUE(h.take().empty());
  h.exchange(expedited_download(kKnobsId, 0x1014, 0, to_le_bytes(0x0A1, 4)));
  h.node->raise_emcy(0x5000);
  EXPECT_EQ(h.take().front().id, 0x0A1U);
}

// Writing sub 0 of 0x1003 accepts only 0, which clears the history; a count of 1 aborts with a
// value-range code.
TEST(EmcyProducerTest, ErrorHistoryCanOnlyBeCleared)
{
  NodeHarness h(kKnobsId);
  h.boot();
  h.node->raise_emcy(0x4210);
  const auto refused = h.exchange(expedited_download(kKnobsId, 0x1003, 0, {1}));
  EXPECT_EQ(test::abort_code_of(refused.front()), sdo_abort::kValueRange);
  EXPECT_EQ(h.exchange(expedited_download(kKnobsId, 0x1003, 0, {0})).front().data[0], 0x60);
  EXPECT_EQ(h.node->read_uint(0x1003, 0), 0U);
}

// While silent, an SDO upload gets no answer, yet the 10 ms heartbeat still sends its one frame.
TEST(KnobsTest, SilentNodeKeepsItsHeartbeatButAnswersNothing)
{
  NodeOptions options;
  options.communication.heartbeat_ms = 10;
  NodeHarness h(kKnobsId, {}, options);
  h.boot();
  h.node->set_silent(true);
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x1000, 0)).empty());
  h.run_for(milliseconds(10));
  EXPECT_EQ(h.take().size(), 1U);
  h.node->set_silent(false);
  EXPECT_EQ(h.exchange(expedited_upload(kKnobsId, 0x1000, 0)).size(), 1U);
}

TEST(KnobsTest, AnUnansweredObjectLeavesTheOthersAnswered)
{
  NodeHarness h(kKnobsId, {ObjectSpec::domain(0x2000, 0, Access::ReadWrite, {})});
  h.boot();
  // Only 0x1017 sub 0 goes unanswered, for upload and download alike. The download leaves its
  // value at 0, and 0x1000 still answers.
  h.node->set_sdo_unanswered(0x1017, 0, true);
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x1017, 0)).empty());
  EXPECT_TRUE(h.exchange(expedited_download(kKnobsId, 0x1017, 0, {0x64, 0})).empty());
  EXPECT_EQ(h.node->read_uint(0x1017, 0), 0U);
  EXPECT_EQ(h.exchange(expedited_upload(kKnobsId, 0x1000, 0)).size(), 1U);
  // Also while another transfer waits for its next segment.
  ASSERT_EQ(h.exchange(test::sdo_request(kKnobsId, {0x21, 0x00, 0x20, 0x00, 1})).size(), 1U);
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x1017, 0)).empty());
  h.node->set_sdo_unanswered(0x1017, 0, false);
  EXPECT_EQ(h.exchange(expedited_upload(kKnobsId, 0x1017, 0)).size(), 1U);
}

// With a 30 ms delay, the request at 0 ms answers at 30 ms and the one at 10 ms answers at 40 ms.
// Nothing is sent by 29 ms. At 30 ms the 0x1000 answer goes out (index in bytes 1 and 2), and at
// 40 ms the 0x1017 answer.
TEST(KnobsTest, DelayedSdoAnswersLeaveAfterTheDelayInOrder)
{
  NodeHarness h(kKnobsId);
  h.boot();
  h.node->set_sdo_delay(milliseconds(30));
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x1000, 0)).empty());
  h.clock.advance(milliseconds(10));
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x1017, 0)).empty());
  h.run_for(milliseconds(19));
  EXPECT_TRUE(h.take().empty());
  h.run_for(milliseconds(1));
  auto frames = h.take();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].data[1], 0x00);
  EXPECT_EQ(frames[0].data[2], 0x10);
  h.run_for(milliseconds(10));
  frames = h.take();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].data[1], 0x17);
}

// After drop_out the node sends nothing for 50 ms, ignores an SDO request and raise_emcy, and
// reports powered false. come_back sends boot-up 0x00, enters pre-operational and restores the
// power-on value 1 over the written 9.
TEST(KnobsTest, DropOutSilencesEverythingAndComingBackBootsFresh)
{
  NodeOptions options;
  options.communication.heartbeat_ms = 10;
  NodeHarness h(kKnobsId, {ObjectSpec::integer(0x2000, 0, DataType::Unsigned8, Access::ReadWrite, 1)},
    options);
  h.boot();
  h.nmt(0x01, 0);
  h.node->write_int(0x2000, 0, 9);
  h.node->drop_out();
  h.take();
  h.run_for(milliseconds(50));
  h.node->handle_frame(expedited_upload(kKnobsId, 0x1000, 0));
  h.node->raise_emcy(0x5000);
  EXPECT_TRUE(h.take().empty());
  EXPECT_FALSE(h.node->powered());

  h.node->come_back();
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x700 + kKnobsId, {0x00})});
  EXPECT_EQ(h.node->nmt_state(), NmtState::PreOperational);
  EXPECT_EQ(h.node->read_uint(0x2000, 0), 1U);  // power-on value again
}

// set_power_on_value changes the current value at once, and reboot restores it. Two bytes for an
// Unsigned8 throw.
TEST(KnobsTest, PowerOnValuesSurviveResets)
{
  NodeHarness h(kKnobsId, {ObjectSpec::integer(0x2000, 1, DataType::Unsigned8, Access::ReadWrite, 0)});
  h.boot();
  h.node->set_power_on_value(0x2000, 1, {0x90});
  EXPECT_EQ(h.node->read_uint(0x2000, 1), 0x90U);
  h.node->write_int(0x2000, 1, 0x10);
  h.node->reboot();
  EXPECT_EQ(h.node->read_uint(0x2000, 1), 0x90U);
  EXPECT_THROW(h.node->set_power_on_value(0x2000, 1, {1, 2}), ObjectDictionaryError);
}

// Sub 1 of 0x1010 saves only on the signature "save", and sub 1 of 0x1011 restores defaults only
// on "load"; other bytes abort. Saved values for 0x2000 and 0x1017 come back after a reboot.
// Restored defaults wait for reset node (0x81), which then gives 1 and 0.
TEST(StoreParametersTest, SavedValuesSurviveResetsUntilDefaultsAreRestored)
{
  NodeHarness h(kKnobsId, {ObjectSpec::integer(0x2000, 0, DataType::Unsigned8, Access::ReadWrite, 1)});
  h.boot();
  auto sdo = [&](uint16_t index, std::vector<uint8_t> data) {
      return h.exchange(expedited_download(kKnobsId, index, 1, data)).at(0);
    };
  h.node->write_int(0x2000, 0, 7);
  h.exchange(expedited_download(kKnobsId, 0x1017, 0, {50, 0}));
  EXPECT_EQ(test::abort_code_of(sdo(0x1010, {'s', 'a', 'v', 'x'})), 0x08000020U);
  EXPECT_EQ(sdo(0x1010, {'s', 'a', 'v', 'e'}).data[0], 0x60);
  EXPECT_EQ(h.node->read_uint(0x1010, 1), 1U);  // saves on command
  h.node->reboot();
  EXPECT_EQ(h.node->read_uint(0x2000, 0), 7U);
  EXPECT_EQ(h.node->read_uint(0x1017, 0), 50U);

  EXPECT_EQ(test::abort_code_of(sdo(0x1011, {'l', 'o', 'a', 'x'})), 0x08000020U);
  EXPECT_EQ(sdo(0x1011, {'l', 'o', 'a', 'd'}).data[0], 0x60);
  EXPECT_EQ(h.node->read_uint(0x2000, 0), 7U);  // takes effect with the next reset
  h.nmt(0x81, kKnobsId);
  EXPECT_EQ(h.node->read_uint(0x2000, 0), 1U);
  EXPECT_EQ(h.node->read_uint(0x1017, 0), 0U);
}

// reboot sends boot-up and resets both 0x2000 and 0x1017 to their defaults, ending in
// pre-operational.
TEST(KnobsTest, RebootBehavesLikeResetNode)
{
  NodeHarness h(kKnobsId, {ObjectSpec::integer(0x2000, 0, DataType::Unsigned8, Access::ReadWrite, 1)});
  h.boot();
  h.nmt(0x01, 0);
  h.node->write_int(0x2000, 0, 9);
  h.exchange(expedited_download(kKnobsId, 0x1017, 0, {100, 0}));
  h.node->reboot();
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x700 + kKnobsId, {0x00})});
  EXPECT_EQ(h.node->read_uint(0x2000, 0), 1U);
  EXPECT_EQ(h.node->read_uint(0x1017, 0), 0U);
  EXPECT_EQ(h.node->nmt_state(), NmtState::PreOperational);
}

// The 100 ms heartbeat written by SDO is lost at reboot, and the 10 ms from the options applies
// again. The first beat comes 10 ms after reboot and carries 0x7F.
TEST(KnobsTest, ARebootedNodeBeatsAsAtPowerOn)
{
  NodeOptions options;
  options.communication.heartbeat_ms = 10;
  NodeHarness h(kKnobsId, {}, options);
  h.boot();
  h.nmt(0x01, kKnobsId);
  ASSERT_EQ(h.exchange(expedited_download(kKnobsId, 0x1017, 0, {100, 0})).size(), 1U);
  h.run_for(milliseconds(5));
  h.take();

  h.node->reboot();
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x700 + kKnobsId, {0x00})});
  h.run_for(milliseconds(9));
  EXPECT_TRUE(h.take().empty());
  h.run_for(milliseconds(1));
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x700 + kKnobsId, {0x7F})});
  h.run_for(milliseconds(10));
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x700 + kKnobsId, {0x7F})});
}

// A reset value waits for a reset of its range. Reset communication (0x82) applies only the one
// for 0x1017, reboot also applies 0x2000's, and reset node (0x81) reapplies 0x80 over a later
// write. A wrong size or a missing object throws and leaves the value unchanged.
TEST(KnobsTest, AResetValueWaitsForTheNextReset)
{
  NodeHarness h(kKnobsId, {ObjectSpec::integer(0x2000, 1, DataType::Unsigned8, Access::ReadWrite,
      0x90)});
  h.boot();
  h.node->set_reset_value(0x2000, 1, {0x80});
  h.node->set_reset_value(0x1017, 0, {10, 0});
  EXPECT_EQ(h.node->read_uint(0x2000, 1), 0x90U);
  EXPECT_EQ(h.node->read_uint(0x1017, 0), 0U);

  h.nmt(0x82, kKnobsId);  // reset communication: 0x1000-0x1FFF only
  EXPECT_EQ(h.node->read_uint(0x2000, 1), 0x90U);
  EXPECT_EQ(h.node->read_uint(0x1017, 0), 10U);

  h.node->reboot();
  EXPECT_EQ(h.node->read_uint(0x2000, 1), 0x80U);
  h.node->write_int(0x2000, 1, 0x90);
  h.nmt(0x81, kKnobsId);
  EXPECT_EQ(h.node->read_uint(0x2000, 1), 0x80U);

  EXPECT_THROW(h.node->set_reset_value(0x2000, 1, {1, 2}), ObjectDictionaryError);
  EXPECT_THROW(h.node->set_reset_value(0x2FFF, 0, {1}), ObjectDictionaryError);
  EXPECT_EQ(h.node->read_uint(0x2000, 1), 0x80U);
}

// Forced aborts, unanswered objects, silence and SDO delay all survive reboot. The forced abort
// hits upload and download of 0x1017 alike and leaves its value at 0.
TEST(KnobsTest, SdoFaultsOutliveAReboot)
{
  NodeHarness h(kKnobsId, {ObjectSpec::integer(0x2000, 1, DataType::Unsigned8, Access::ReadWrite,
      0)});
  h.boot();
  h.node->force_sdo_abort(0x1017, 0, 0x08000000);
  h.node->set_sdo_unanswered(0x2000, 1, true);
  h.node->reboot();
  h.take();
  EXPECT_EQ(test::abort_code_of(h.exchange(expedited_download(kKnobsId, 0x1017, 0, {0xE8, 3}))
    .at(0)), 0x08000000U);
  EXPECT_EQ(test::abort_code_of(h.exchange(expedited_upload(kKnobsId, 0x1017, 0)).at(0)),
    0x08000000U);
  EXPECT_EQ(h.node->read_uint(0x1017, 0), 0U);
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x2000, 1)).empty());

  h.node->set_silent(true);
  h.node->reboot();
  h.take();
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x1000, 0)).empty());
  h.node->set_silent(false);

  h.node->set_sdo_delay(milliseconds(20));
  h.node->reboot();
  h.take();
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x1000, 0)).empty());
  h.run_for(milliseconds(20));
  EXPECT_EQ(h.take().size(), 1U);
}

// Three requests at 0 ms get delays of 30, 5 and 0 ms, yet all answers leave together at 30 ms in
// request order. Meanwhile the heartbeats due at 10 and 20 ms go out on time.
TEST(KnobsTest, AShortenedSdoDelayKeepsTheAnswersInOrderAndHeartbeatsOnTime)
{
  NodeOptions options;
  options.communication.heartbeat_ms = 10;
  NodeHarness h(kKnobsId, {}, options);
  h.boot();
  h.node->set_sdo_delay(milliseconds(30));
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x1000, 0)).empty());
  h.node->set_sdo_delay(milliseconds(5));
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x1017, 0)).empty());
  h.node->set_sdo_delay(milliseconds(0));
  EXPECT_TRUE(h.exchange(expedited_upload(kKnobsId, 0x1001, 0)).empty());

  h.run_for(milliseconds(29));
  EXPECT_EQ(h.take(), (std::vector<Frame>{Frame(0x700 + kKnobsId, {0x7F}),
      Frame(0x700 + kKnobsId, {0x7F})}));
  h.run_for(milliseconds(1));
  const auto frames = h.take();
  // Collects the index from bytes 1 and 2 of each SDO answer on 0x5A1.
  std::vector<uint16_t> answered;
  for (const Frame & f : frames) {
    if (f.id == 0x580U + kKnobsId) {
      answered.push_back(static_cast<uint16_t>(f.data[1] | f.data[2] << 8));
    }
  }
  EXPECT_EQ(answered, (std::vector<uint16_t>{0x1000, 0x1017, 0x1001}));

  // Nothing held back: an undelayed answer leaves at once again.
  EXPECT_EQ(h.exchange(expedited_upload(kKnobsId, 0x1000, 0)).size(), 1U);
}

// The initiate answer leaves after the 30 ms delay. The time-out abort shows only at 80 ms:
// nothing by 79 ms, then exactly one abort.
TEST(KnobsTest, AServerTimeOutAbortIsDelayedLikeAnAnswer)
{
  NodeOptions options;
  options.sdo_segment_timeout = milliseconds(50);
  NodeHarness h(kKnobsId, {ObjectSpec::domain(0x2001, 0, Access::ReadWrite, {})}, options);
  h.boot();
  h.node->set_sdo_delay(milliseconds(30));
  // Segmented download of 20 bytes, then no segment.
  EXPECT_TRUE(h.exchange(test::sdo_request(kKnobsId, {0x21, 0x01, 0x20, 0x00, 20})).empty());
  h.run_for(milliseconds(30));
  auto frames = h.take();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].data[0], 0x60);
  h.run_for(milliseconds(49));
  EXPECT_TRUE(h.take().empty());
  h.run_for(milliseconds(1));
  frames = h.take();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(test::abort_code_of(frames[0]), 0x05040000U);
}

// With log capacity 2, five RPDO frames leave only the last two in rpdo_log, while rpdo_count
// counts all five. The single NMT start leaves one entry in nmt_log.
TEST(KnobsTest, LogsKeepTheirNewestRecords)
{
  NodeOptions options;
  options.log_capacity = 2;
  options.communication.rpdo[0].mapping = {{0x2000, 0, 8}};
  NodeHarness h(kKnobsId, {ObjectSpec::integer(0x2000, 0, DataType::Unsigned8, Access::ReadWrite, 1)},
    options);
  h.boot();
  h.nmt(0x01, kKnobsId);
  for (uint8_t v = 1; v <= 5; ++v) {
    h.node->handle_frame(Frame(0x200 + kKnobsId, {v}));
  }
  const auto log = h.node->rpdo_log();
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[0].data, std::vector<uint8_t>{4});
  EXPECT_EQ(log[1].data, std::vector<uint8_t>{5});
  EXPECT_EQ(h.node->rpdo_count(1), 5U);
  EXPECT_EQ(h.node->nmt_log().size(), 1U);
}

// wait_until returns true once the predicate holds after another thread's write. An always-false
// predicate makes it return false after 5 ms.
TEST(KnobsTest, WaitUntilSeesChangesMadeByAnotherThread)
{
  NodeHarness h(kKnobsId, {ObjectSpec::integer(0x2000, 0, DataType::Unsigned8, Access::ReadWrite, 1)});
  h.boot();
  std::thread writer([&] {h.node->write_int(0x2000, 0, 2);});
  EXPECT_TRUE(h.node->wait_until([&] {return h.node->read_uint(0x2000, 0) == 2;},
    milliseconds(2000)));
  writer.join();
  EXPECT_FALSE(h.node->wait_until([] {return false;}, milliseconds(5)));
}

}  // namespace
}  // namespace velmarin_can_bridge::sim
