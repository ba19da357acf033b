/*
 * Tests the simulated node's PDO handling for node 5 through NodeHarness. It covers TPDO 1 sent on
 * change, by event timer, inhibit time, SYNC and remote request, and the rules for changing PDO
 * communication and mapping objects by SDO. It also covers RPDO 1 being applied into the object
 * dictionary and monitored. Configuration uses expedited SDO downloads, frames go in through
 * exchange() or handle_frame(), and run_for() and clock.advance() move simulated time. TPDO 1 uses
 * CAN-ID 0x185 and RPDO 1 uses 0x205, the CiA 301 defaults for node 5.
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
using test::abort_code_of;
using test::expedited_download;

constexpr uint8_t kPdoId = 5;

// Defaults 0x0102 and 7 give the expected TPDO 1 bytes. The write-only, read-only and 64-bit
// objects probe the mapping rules.
ObjectTable process_objects()
{
  using A = Access;
  using T = DataType;
  return {
    ObjectSpec::integer(0x2100, 0, T::Unsigned16, A::ReadWrite, 0x0102),
    ObjectSpec::integer(0x2101, 0, T::Unsigned8, A::ReadWrite, 7),
    ObjectSpec::integer(0x2102, 0, T::Unsigned32, A::WriteOnly, 0),
    ObjectSpec::integer(0x2103, 0, T::Unsigned32, A::ReadOnly, 0),
    ObjectSpec::integer(0x2104, 0, T::Unsigned64, A::ReadWrite, 0),
  };
}

std::vector<uint8_t> le32(uint32_t v) { return to_le_bytes(v, 4); }

/// Writes one object by SDO and returns the abort code (0 when accepted).
uint32_t sdo_write(NodeHarness & h, uint16_t index, uint8_t sub, const std::vector<uint8_t> & data)
{
  const auto answer = h.exchange(expedited_download(kPdoId, index, sub, data));
  EXPECT_EQ(answer.size(), 1U);
  // With no reply there is no abort code to read, so all bits set marks the failure; the EXPECT
  // above has already reported it.
  if (answer.empty()) {
    return ~0U;
  }
  // A reply whose command byte is 0x80 is an SDO abort; any other reply counts as accepted.
  return answer.front().data[0] == 0x80 ? abort_code_of(answer.front()) : 0U;
}

/// Programs TPDO 1 the way the bridge's node manager does.
void configure_tpdo1(NodeHarness & h, uint8_t transmission_type, uint16_t event_timer_ms)
{
  // CiA 301 order: first set bit 31 of the COB-ID to make the PDO invalid, then clear the mapping
  // count. Next write the entries, each with the index in bits 16 to 31, the sub-index in bits 8
  // to 15 and the length in bits in bits 0 to 7. Then set the count and the transmission
  // parameters, and clear bit 31 last. The node refuses mapping writes made in another order.
  ASSERT_EQ(sdo_write(h, 0x1800, 1, le32(0x80000185)), 0U);
  ASSERT_EQ(sdo_write(h, 0x1A00, 0, {0}), 0U);
  ASSERT_EQ(sdo_write(h, 0x1A00, 1, le32(0x21000010)), 0U);
  ASSERT_EQ(sdo_write(h, 0x1A00, 2, le32(0x21010008)), 0U);
  ASSERT_EQ(sdo_write(h, 0x1A00, 0, {2}), 0U);
  ASSERT_EQ(sdo_write(h, 0x1800, 2, {transmission_type}), 0U);
  if (event_timer_ms > 0) {
    ASSERT_EQ(sdo_write(h, 0x1800, 5, to_le_bytes(event_timer_ms, 2)), 0U);
  }
  ASSERT_EQ(sdo_write(h, 0x1800, 1, le32(0x185)), 0U);
}

// 0x2100 as 0x0102 little-endian, followed by 0x2101 as 7.
const Frame kTpdo1(0x185, {0x02, 0x01, 0x07});

TEST(TpdoProducerTest, EventTimerOnChangeAndTriggerOnlyWhileOperational)
{
  NodeHarness h(kPdoId, process_objects());
  h.boot();
  // Transmission type 255 with a 100 ms event timer.
  configure_tpdo1(h, 255, 100);
  h.run_for(milliseconds(300), milliseconds(10));
  EXPECT_TRUE(h.take().empty());  // pre-operational

  // Entering Operational sends the event-driven TPDO once.
  EXPECT_EQ(h.exchange(Frame(0x000, {0x01, kPdoId})), std::vector<Frame>{kTpdo1});
  // The event timer counts from the send on entering Operational: nothing at 99 ms, one frame at
  // 100 ms.
  h.run_for(milliseconds(99));
  EXPECT_TRUE(h.take().empty());
  h.run_for(milliseconds(1));
  EXPECT_EQ(h.take(), std::vector<Frame>{kTpdo1});

  h.node->write_int(0x2101, 0, 8);  // on change: at once
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x185, {0x02, 0x01, 0x08})});
  h.node->write_int(0x2101, 0, 8);  // same value: nothing
  EXPECT_TRUE(h.take().empty());
  h.node->trigger_tpdo(1);
  EXPECT_EQ(h.take().size(), 1U);

  // Once Stopped, triggers, changes and the event timer all send nothing.
  h.nmt(0x02, kPdoId);
  h.take();
  h.node->trigger_tpdo(1);
  h.node->write_int(0x2101, 0, 9);
  h.run_for(milliseconds(300), milliseconds(10));
  EXPECT_TRUE(h.take().empty());
}

TEST(TpdoProducerTest, InhibitTimeSpacesChanges)
{
  NodeHarness h(kPdoId, process_objects());
  h.boot();
  ASSERT_EQ(sdo_write(h, 0x1800, 1, le32(0x80000185)), 0U);
  // The inhibit time counts in 100 µs units, so 0x01F4 = 500 gives 50 ms.
  ASSERT_EQ(sdo_write(h, 0x1800, 3, {0xF4, 0x01}), 0U);  // 50 ms
  ASSERT_EQ(sdo_write(h, 0x1A00, 0, {0}), 0U);
  ASSERT_EQ(sdo_write(h, 0x1A00, 1, le32(0x21010008)), 0U);
  ASSERT_EQ(sdo_write(h, 0x1A00, 0, {1}), 0U);
  ASSERT_EQ(sdo_write(h, 0x1800, 1, le32(0x185)), 0U);
  h.nmt(0x01, 0);
  h.take();
  // Both changes fall inside the inhibit time started by the send on entering Operational. Only
  // the latest value, 2, goes out when that time ends.
  h.node->write_int(0x2101, 0, 1);
  h.node->write_int(0x2101, 0, 2);
  EXPECT_TRUE(h.take().empty());
  h.run_for(milliseconds(50));
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x185, {0x02})});
}

TEST(TpdoProducerTest, SynchronousTypesFollowSyncAndRemoteRequestsAreAnswered)
{
  NodeHarness h(kPdoId, process_objects());
  h.boot();
  configure_tpdo1(h, 2, 0);
  h.nmt(0x01, 0);
  h.take();
  // Type 2 sends on every second SYNC: nothing on the first, a frame on the second.
  const Frame sync(0x080, std::initializer_list<uint8_t>{});
  EXPECT_TRUE(h.exchange(sync).empty());
  EXPECT_EQ(h.exchange(sync), std::vector<Frame>{kTpdo1});
  EXPECT_TRUE(h.exchange(sync).empty());
  EXPECT_EQ(h.exchange(sync), std::vector<Frame>{kTpdo1});

  // A remote frame on the TPDO's own CAN-ID is answered at once with the current data.
  Frame remote(0x185, std::initializer_list<uint8_t>{});
  remote.rtr = true;
  EXPECT_EQ(h.exchange(remote), std::vector<Frame>{kTpdo1});

  // Acyclic synchronous: at the SYNC after a change only.
  ASSERT_EQ(sdo_write(h, 0x1800, 2, {0}), 0U);
  // After the switch to type 0, the first SYNC still sends once. After that, a write waits for the
  // next SYNC instead of going out at once.
  h.take();
  EXPECT_EQ(h.exchange(sync), std::vector<Frame>{kTpdo1});
  EXPECT_TRUE(h.exchange(sync).empty());
  h.node->write_int(0x2100, 0, 0x0304);
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(h.exchange(sync), std::vector<Frame>{Frame(0x185, {0x04, 0x03, 0x07})});
}

TEST(PdoConfigurationTest, DevicesRefuseChangesOutsideTheCiA301Procedure)
{
  NodeHarness h(kPdoId, process_objects());
  h.boot();
  configure_tpdo1(h, 255, 0);
  struct Case
  {
    const char * name;
    uint16_t index;
    uint8_t sub;
    std::vector<uint8_t> data;
    uint32_t abort;
  };
  // Rows run in order against TPDO 1 as configure_tpdo1 left it, each building on the one before.
  // While the PDO is valid, its mapping and CAN-ID are locked. After disabling, entries are
  // refused until the count is 0. Entries are then stored unchecked, and setting a non-zero count
  // rejects missing, write-only or too-short objects and totals above 64 bits (64 + 16 = 80). A
  // count above 8 is out of range.
  const Case cases[] = {
    {"mapping count while valid", 0x1A00, 0, {0}, sdo_abort::kUnsupportedAccess},
    {"mapping entry while valid", 0x1A00, 1, le32(0x21010008), sdo_abort::kUnsupportedAccess},
    {"CAN-ID of a valid PDO", 0x1800, 1, le32(0x186), sdo_abort::kValueRange},
    {"extended frame", 0x1800, 1, le32(0xA0000185), sdo_abort::kValueRange},
    {"reserved transmission type", 0x1800, 2, {245}, sdo_abort::kValueRange},
    {"disable", 0x1800, 1, le32(0x80000185), 0},
    {"entry while count not 0", 0x1A00, 1, le32(0x21010008), sdo_abort::kUnsupportedAccess},
    {"clear count", 0x1A00, 0, {0}, 0},
    {"map a missing object", 0x1A00, 1, le32(0x30000008), 0},
    {"enable it", 0x1A00, 0, {1}, sdo_abort::kNotMappable},
    {"map a write-only object", 0x1A00, 1, le32(0x21020020), 0},
    {"enable it", 0x1A00, 0, {1}, sdo_abort::kNotMappable},
    {"map more bits than the object has", 0x1A00, 1, le32(0x21010010), 0},
    {"enable it", 0x1A00, 0, {1}, sdo_abort::kNotMappable},
    {"map 64 + 16 bits", 0x1A00, 1, le32(0x21040040), 0},
    {"second entry", 0x1A00, 2, le32(0x21000010), 0},
    {"enable them", 0x1A00, 0, {2}, sdo_abort::kMappingTooLong},
    {"more than eight entries", 0x1A00, 0, {9}, sdo_abort::kValueRange},
    {"RPDO of a read-only object", 0x1600, 1, le32(0x21030020), 0},
    {"enable it", 0x1600, 0, {1}, sdo_abort::kNotMappable},
    {"RPDO dummy entry", 0x1600, 1, le32(0x00050008), 0},
    {"enable it", 0x1600, 0, {1}, 0},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdo_write(h, c.index, c.sub, c.data), c.abort);
  }
}

NodeOptions rpdo1_mapped()
{
  NodeOptions options;
  // RPDO 1 takes 16 bits for 0x2100 and then 8 bits for 0x2101, so it needs at least 3 data bytes.
  options.communication.rpdo[0].mapping = {{0x2100, 0, 16}, {0x2101, 0, 8}};
  return options;
}

TEST(RpdoConsumerTest, AppliesOnlyWhileOperationalAndLogsArrivals)
{
  NodeHarness h(kPdoId, process_objects(), rpdo1_mapped());
  h.boot();
  // Arriving while PreOperational, the frame is logged as NotOperational and not applied.
  h.exchange(Frame(0x205, {0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(h.node->read_uint(0x2100, 0), 0x0102U);

  h.nmt(0x01, kPdoId);
  h.take();
  // Bytes are applied little-endian in mapping order: 0xAA 0xBB to 0x2100 as 0xBBAA, then 0xCC to
  // 0x2101.
  h.exchange(Frame(0x205, {0xAA, 0xBB, 0xCC, 0xDD}));  // extra bytes are allowed
  EXPECT_EQ(h.node->read_uint(0x2100, 0), 0xBBAAU);
  EXPECT_EQ(h.node->read_uint(0x2101, 0), 0xCCU);
  // With a zero timeout, the answer reflects only what has already arrived: RPDO 1 has been
  // applied once.
  EXPECT_TRUE(h.node->wait_for_rpdo(1, 1, milliseconds(0)));

  // Too short: not applied, answered with EMCY 0x8210.
  EXPECT_EQ(h.exchange(Frame(0x205, {0x01, 0x02})),
    std::vector<Frame>{Frame(0x80 + kPdoId, {0x10, 0x82, 0x11, 0, 0, 0, 0, 0})});
  EXPECT_EQ(h.node->read_uint(0x2100, 0), 0xBBAAU);

  // Every arrival is logged with its status and raw bytes, but only applied frames count, so
  // waiting for a second application fails.
  const auto log = h.node->rpdo_log();
  ASSERT_EQ(log.size(), 3U);
  EXPECT_EQ(log[0].status, RpdoRecord::Status::NotOperational);
  EXPECT_EQ(log[1].status, RpdoRecord::Status::Applied);
  EXPECT_EQ(log[1].data, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(log[2].status, RpdoRecord::Status::LengthError);
  EXPECT_FALSE(h.node->wait_for_rpdo(1, 2, milliseconds(0)));
}

TEST(RpdoConsumerTest, SynchronousRpdoWaitsForSync)
{
  NodeOptions options = rpdo1_mapped();
  options.communication.rpdo[0].transmission_type = 0;
  NodeHarness h(kPdoId, process_objects(), options);
  h.boot();
  h.nmt(0x01, kPdoId);
  // Type 0 holds the received data until the next SYNC; only then is it written and counted.
  h.exchange(Frame(0x205, {0x11, 0x22, 0x33}));
  EXPECT_EQ(h.node->read_uint(0x2100, 0), 0x0102U);
  EXPECT_EQ(h.node->rpdo_count(1), 0U);
  h.exchange(Frame(0x080, std::initializer_list<uint8_t>{}));
  EXPECT_EQ(h.node->read_uint(0x2100, 0), 0x2211U);
  EXPECT_EQ(h.node->rpdo_count(1), 1U);
}

TEST(RpdoConsumerTest, InvalidRpdoIsNotConsumed)
{
  NodeHarness h(kPdoId, process_objects(), rpdo1_mapped());
  h.boot();
  // Setting bit 31 of RPDO 1's COB-ID makes it invalid, so its frames are neither applied nor
  // logged.
  ASSERT_EQ(sdo_write(h, 0x1400, 1, le32(0x80000205)), 0U);
  h.nmt(0x01, kPdoId);
  h.exchange(Frame(0x205, {0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(h.node->read_uint(0x2100, 0), 0x0102U);
  EXPECT_TRUE(h.node->rpdo_log().empty());
}

}  // namespace
}  // namespace velmarin_can_bridge::sim

namespace velmarin_can_bridge::sim
{
namespace
{

TEST(TpdoProducerTest, ChangeIntervalSpacesChangeTriggeredSendsOnly)
{
  NodeOptions options;
  // Change-triggered sends are spaced at least 10 ms apart, counting from the send made on
  // entering Operational.
  options.tpdo_change_interval = milliseconds(10);
  options.communication.tpdo[0].mapping = {{0x2101, 0, 8}};
  NodeHarness h(kPdoId, process_objects(), options);
  h.boot();
  h.nmt(0x01, 0);
  h.take();
  h.node->write_int(0x2101, 0, 1);  // right after the send on entering Operational
  EXPECT_TRUE(h.take().empty());
  // At 9 ms the change is still held; at 10 ms advance() sends it.
  h.clock.advance(milliseconds(9));
  h.node->advance();
  EXPECT_TRUE(h.take().empty());
  h.clock.advance(milliseconds(1));
  h.node->advance();
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x185, {0x01})});
  h.node->write_int(0x2101, 0, 2);
  h.node->trigger_tpdo(1);  // a trigger is not held back
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x185, {0x02})});
}

}  // namespace
}  // namespace velmarin_can_bridge::sim

namespace velmarin_can_bridge::sim
{
namespace
{

TEST(RpdoConsumerTest, EventTimerMonitorsTheDeadlineOnceReceived)
{
  NodeOptions options = rpdo1_mapped();
  // A 50 ms deadline between RPDO 1 arrivals.
  options.communication.rpdo[0].event_timer_ms = 50;
  NodeHarness h(kPdoId, process_objects(), options);
  h.boot();
  h.nmt(0x01, kPdoId);
  h.run_for(milliseconds(200), milliseconds(10));
  EXPECT_TRUE(h.take().empty());  // not monitored before the first frame
  // Monitoring starts with this frame. The second frame, 50 ms later, restarts the deadline, so 50
  // ms after it is still on time and the next 10 ms brings the EMCY.
  h.node->handle_frame(Frame(0x205, {1, 2, 3}));
  h.run_for(milliseconds(50), milliseconds(10));
  h.node->handle_frame(Frame(0x205, {1, 2, 3}));
  h.run_for(milliseconds(50), milliseconds(10));
  EXPECT_TRUE(h.take().empty());
  h.run_for(milliseconds(10));
  // EMCY code 0x8250 little-endian, then 0x11, then the RPDO number 1 in byte 3.
  EXPECT_EQ(h.take(), std::vector<Frame>{Frame(0x80 + kPdoId, {0x50, 0x82, 0x11, 1, 0, 0, 0, 0})});
  h.run_for(milliseconds(200), milliseconds(10));
  EXPECT_TRUE(h.take().empty());  // once per gap
}

}  // namespace
}  // namespace velmarin_can_bridge::sim
