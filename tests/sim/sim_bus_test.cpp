/*
 * Runs simulated slave nodes on named virtual CAN buses and checks them from outside, through a
 * Tap that records every frame on the bus and a RawChannel that writes frames as a master would.
 * Each test first waits on the tap for a node's 0x700+id frames, which shows that the bus is
 * running, and only then writes requests. The tests cover SDO answers, heartbeats, NMT, how often
 * models are stepped, dropping out and coming back, bad arguments, and restarting. Each test uses
 * a bus name of its own, so tests do not see each other's frames.
 */
#include <gtest/gtest.h>

#include <lely/can/msg.h>
#include <lely/ev/loop.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>
#include <velmarin_can_bridge/vcan/virtual_bus.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <memory>

#include "velmarin_sim/sim_bus.hpp"

namespace velmarin_can_bridge::sim
{
namespace
{

using std::chrono::milliseconds;
using vcan::Tap;

constexpr auto kTimeout = std::chrono::seconds(2);

// Builds a frame from `bytes`; a nonzero `len` overrides the byte count, so the SDO requests below
// are sent with length 8 even though only four bytes are given.
can_msg msg(uint32_t id, std::initializer_list<uint8_t> bytes, uint8_t len = 0)
{
  can_msg m = CAN_MSG_INIT;
  m.id = id;
  m.len = len != 0 ? len : static_cast<uint8_t>(bytes.size());
  size_t i = 0;
  for (uint8_t b : bytes) {
    m.data[i++] = b;
  }
  return m;
}

/// A raw channel on the bus, as a master would have, for writing.
class RawChannel
{
public:
  // The members are built in the order they are declared, which matters: the Poll needs the
  // Context, and the Loop needs the Poll.
  explicit RawChannel(const std::string & bus)
  : poll_(ctx_), loop_(poll_.get_poll()), ctrl_(bus.c_str(), 10),
    chan_(poll_, loop_.get_executor())
  {
    chan_.open(ctrl_);
  }
  void write(const can_msg & m) { chan_.write(m); }

private:
  lely::io::IoGuard guard_;
  lely::io::Context ctx_;
  lely::io::Poll poll_;
  lely::ev::Loop loop_;
  lely::io::CanController ctrl_;
  lely::io::CanChannel chan_;
};

// Matches on `bytes` as a prefix: the frame must have at least that many bytes, and any bytes
// after them are ignored.
bool has_frame(const std::vector<can_msg> & frames, uint32_t id,
  std::initializer_list<uint8_t> bytes)
{
  for (const auto & f : frames) {
    if (f.id == id && f.len >= bytes.size() && std::equal(bytes.begin(), bytes.end(), f.data)) {
      return true;
    }
  }
  return false;
}

// The heartbeat defaults to 0, and a test that uses it then waits for only one 0x700+id frame; the
// device type comes back in the SDO answer below.
std::shared_ptr<SlaveNode> make_node(uint8_t id, uint16_t heartbeat_ms = 0)
{
  NodeOptions options;
  options.communication.heartbeat_ms = heartbeat_ms;
  options.communication.identity.device_type = 0x00020192;
  return std::make_shared<SlaveNode>(id, ObjectTable{}, options);
}

TEST(SimBusTest, BootsNodesAndAnswersSdoOnTheVirtualBus)
{
  const std::string bus_name = "vcan_sim_bus_sdo";
  Tap tap(bus_name);
  SimBus bus(bus_name);
  bus.add(make_node(3));
  bus.add(make_node(4));
  bus.start();
  // These are the nodes' 0x700+id frames (0x703 and 0x704): once they appear, the bus is up and
  // the nodes are listening.
  ASSERT_TRUE(tap.wait_for_count(0x703, 1, kTimeout));
  ASSERT_TRUE(tap.wait_for_count(0x704, 1, kTimeout));

  RawChannel master(bus_name);
  // An SDO upload request to node 4 (0x600+4) for index 0x1000, sub 0.
  master.write(msg(0x604, {0x40, 0x00, 0x10, 0x00}, 8));
  ASSERT_TRUE(tap.wait_for([](const std::vector<can_msg> & frames) {
      // Node 4 answers at 0x580+4, with device type 0x00020192 in little-endian order: 92 01 02
      // 00.
      return has_frame(frames, 0x584, {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00});
    }, kTimeout));
  // Node 3 must stay silent, because the request was addressed to node 4.
  EXPECT_EQ(tap.count(0x583), 0U);
  bus.stop();
  EXPECT_FALSE(bus.running());
}

TEST(SimBusTest, TicksHeartbeatsAndFollowsNmt)
{
  const std::string bus_name = "vcan_sim_bus_hb";
  Tap tap(bus_name);
  SimBus bus(bus_name);
  auto node = make_node(7, 20);
  bus.add(node);
  bus.start();
  // With a 20 ms heartbeat, four frames at 0x707 arrive well within the time-out.
  ASSERT_TRUE(tap.wait_for_count(0x707, 4, kTimeout));

  RawChannel master(bus_name);
  // An NMT frame (ID 0) with command byte 0x10; target 0 addresses every node.
  master.write(msg(0x000, {0x10, 0x00}));
  ASSERT_TRUE(node->wait_for_state(NmtState::EmergencyStop, milliseconds(2000)));
  // Frames sent before the state change are cleared, so the loop below checks only heartbeats sent
  // in EmergencyStop.
  tap.clear();
  ASSERT_TRUE(tap.wait_for_count(0x707, 2, kTimeout));
  for (const auto & f : tap.frames()) {
    EXPECT_EQ(f.data[0], 0x06);
  }
}

/// Counts its steps; changes nothing by itself, or moves while asked to.
class StepCounter : public DeviceModel
{
public:
  const std::string & name() const override { return name_; }
  ObjectTable objects() const override { return {}; }
  void attach(ObjectDictionary &, EmcySink) override {}
  void reset(TimePoint) override {}
  void step(TimePoint, bool) override { ++steps; }
  // When idle, the model has nothing due; when busy, it asks to be stepped right away, at `now`.
  std::optional<TimePoint> next_step(TimePoint now) const override
  {
    return busy ? std::optional<TimePoint>(now) : std::nullopt;
  }

  // These are atomic because the bus thread steps the model while the test thread reads and sets
  // them.
  std::atomic<int> steps{0};
  std::atomic<bool> busy{false};

private:
  std::string name_ = "steps";
};

TEST(SimBusTest, StepsAnIdleNodeOnlyWhenSomethingIsDue)
{
  const std::string bus_name = "vcan_sim_bus_idle";
  Tap tap(bus_name);
  SimBus bus(bus_name);
  auto node = make_node(8, 100);
  auto counter = std::make_shared<StepCounter>();
  node->add_model(counter);
  bus.add(node);
  bus.start();
  ASSERT_TRUE(tap.wait_for_count(0x708, 2, kTimeout));
  // Five heartbeat periods: a step per heartbeat, not one per tick.
  const int before = counter->steps;
  tap.clear();
  ASSERT_TRUE(tap.wait_for_count(0x708, 5, kTimeout));
  // Ten steps in five 100 ms periods allows some slack over one step per heartbeat, while still
  // failing if the node were stepped on every tick.
  EXPECT_LE(counter->steps - before, 10);

  // A model that changes with time is stepped every tick again, at once when
  // told from outside.
  node->run_locked([&counter](ObjectDictionary &) {counter->busy = true;});
  const int busy_from = counter->steps;
  EXPECT_TRUE(node->wait_until([&] {return counter->steps >= busy_from + 20;}, milliseconds(2000)));
}

TEST(SimBusTest, DroppedNodeIsSilentUntilItComesBack)
{
  const std::string bus_name = "vcan_sim_bus_drop";
  Tap tap(bus_name);
  SimBus bus(bus_name);
  auto node = make_node(8, 10);
  bus.add(node);
  bus.start();
  ASSERT_TRUE(tap.wait_for_count(0x708, 3, kTimeout));
  // Heartbeats at 0x708 have been seen before this point, so any silence that follows comes from
  // drop_out.
  node->drop_out();
  tap.clear();
  RawChannel master(bus_name);
  master.write(msg(0x608, {0x40, 0x00, 0x10, 0x00}, 8));
  // The node is off: give it several heartbeat periods to stay quiet.
  EXPECT_FALSE(tap.wait_for_count(0x708, 1, milliseconds(60)));
  // No SDO answer at 0x580+8 either: the request written above went unanswered.
  EXPECT_EQ(tap.count(0x588), 0U);
  node->come_back();
  ASSERT_TRUE(tap.wait_for([](const std::vector<can_msg> & frames) {
      // A frame at 0x708 with first byte 0x00 is the node's boot-up message after come_back.
      return has_frame(frames, 0x708, {0x00});
    }, kTimeout));
}

TEST(SimBusTest, RefusesDuplicateNodeIdsAndBadTicks)
{
  SimBus bus("vcan_sim_bus_dup");
  bus.add(make_node(3));
  // The second node with id 3 is refused, and the first one stays registered.
  EXPECT_THROW(bus.add(make_node(3)), std::invalid_argument);
  EXPECT_EQ(bus.node(3)->node_id(), 3);
  EXPECT_EQ(bus.node(4), nullptr);
  // A tick of zero length is rejected when the bus is built.
  EXPECT_THROW(SimBus("vcan_sim_bus_dup", SimBus::Options{std::chrono::microseconds(0)}),
    std::invalid_argument);
}

TEST(SimBusTest, RestartsAfterStopAndConnectsLateNodes)
{
  const std::string bus_name = "vcan_sim_bus_restart";
  Tap tap(bus_name);
  SimBus bus(bus_name);
  bus.start();
  // This node is added after start() and must still be connected; 0x70C is 0x700+12.
  bus.add(make_node(12));
  ASSERT_TRUE(tap.wait_for_count(0x70C, 1, kTimeout));
  bus.stop();
  bus.start();
  RawChannel master(bus_name);
  master.write(msg(0x60C, {0x40, 0x00, 0x10, 0x00}, 8));
  // After stop() and start(), node 12 still answers the SDO request at 0x580+12.
  EXPECT_TRUE(tap.wait_for_count(0x58C, 1, kTimeout));
}

}  // namespace
}  // namespace velmarin_can_bridge::sim
