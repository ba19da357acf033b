// Fault injection and the tap of the in-process virtual bus.
#include "lely/io_test_support.hpp"

#include <lely/io2/linux/can.hpp>
#include <velmarin_can_bridge/vcan/virtual_bus.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace lely_io_test;
using lely::io::CanBusFlag;
using lely::io::CanChannel;
using lely::io::CanController;
using velmarin_can_bridge::vcan::Tap;
using velmarin_can_bridge::vcan::VirtualBus;

/// What a channel read: frame identifiers, and indications as {state, error}.
struct Received {
  std::vector<std::uint32_t> ids;
  std::vector<can_err> errors;
};

// Each test gets a fresh bus under the name from unique_bus(), one controller on it and two
// channels: the writer only sends, while the reader, opened with CanBusFlag::ERR, also receives
// state and error indications and records them in received through a read that renews itself.
class VbusFault : public ::testing::Test {
 protected:
  VbusFault() {
    writer.open(ctrl);
    reader.open(ctrl, CanBusFlag::ERR);
    read_next();
  }

  // The reader is closed before the loop runs so its outstanding read completes; the handler
  // returns on a negative result without submitting another read, which lets run() come back.
  ~VbusFault() override {
    reader.close();
    io.loop.run();
  }

  void read_next() {
    reader.submit_read(&msg_, &err_, nullptr, [this](int result, std::error_code) {
      if (result < 0) return;
      // A result of 1 means msg_ holds a frame; any other non-negative result is taken as an
      // indication in err_.
      if (result == 1)
        received.ids.push_back(msg_.id);
      else
        received.errors.push_back(err_);
      // Resubmitting only from the handler keeps one read pending at a time, so msg_ and err_ are
      // never written by two reads at once.
      read_next();
    });
  }

  IoStack io;
  std::string name = unique_bus();
  VirtualBus bus{name};
  CanController ctrl{name.c_str(), 10};
  CanChannel writer{io.poll, io.exec()};
  CanChannel reader{io.poll, io.exec()};
  Received received;

 private:
  // The read targets are members so they stay valid for as long as a read is pending.
  can_msg msg_ = CAN_MSG_INIT;
  can_err err_ = CAN_ERR_INIT;
};

TEST_F(VbusFault, DroppedFramesAreWrittenButNeverRead) {
  Tap tap(bus);
  // Only the first two 0x581 frames are dropped: of 0x581, 0x182, 0x581, 0x581 the reader gets
  // 0x182 and the last 0x581.
  bus.drop_frames(0x581, 2);
  for (std::uint32_t id : {0x581u, 0x182u, 0x581u, 0x581u}) writer.write(frame(id));
  ASSERT_TRUE(run_until(io.loop, [&] { return received.ids.size() == 2; }));
  EXPECT_EQ(received.ids, (std::vector<std::uint32_t>{0x182, 0x581}));
  EXPECT_EQ(tap.count(), 4u);  // the tap sees what was written
  EXPECT_EQ(tap.count(0x581), 3u);

  // Without a count all three frames vanish; the one written after clear_frame_faults() is the
  // third frame received.
  bus.drop_frames(0x700);  // every frame, until cleared
  for (int i = 0; i < 3; ++i) writer.write(frame(0x700));
  bus.clear_frame_faults();
  writer.write(frame(0x700));
  ASSERT_TRUE(run_until(io.loop, [&] { return received.ids.size() == 3; }));
  // The extra poll shows that none of the dropped frames turns up late.
  io.loop.poll();
  EXPECT_EQ(received.ids.size(), 3u);
}

TEST_F(VbusFault, DelayedFramesAreOvertakenByLaterOnes) {
  // Long enough that the second write comes well within it on a slow machine.
  bus.delay_frames(0x601, 300ms);
  auto start = std::chrono::steady_clock::now();
  writer.write(frame(0x601));
  writer.write(frame(0x602));
  ASSERT_TRUE(run_until(io.loop, [&] { return received.ids.size() == 2; }));
  // The delayed 0x601 arrives after 0x602, which was written later but not held back.
  EXPECT_EQ(received.ids, (std::vector<std::uint32_t>{0x602, 0x601}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(VbusFault, BusOffFailsWritesUntilRecovery) {
  bus.set_state(CAN_STATE_PASSIVE);
  bus.set_state(CAN_STATE_BUSOFF, CAN_ERROR_BIT);
  EXPECT_EQ(bus.state(), CAN_STATE_BUSOFF);
  EXPECT_EQ(ctrl.get_state(), lely::io::CanState::BUSOFF);
  std::error_code ec;
  writer.write(frame(0x1), 0, ec);
  EXPECT_EQ(ec, std::errc::network_down);

  bus.set_state(CAN_STATE_ACTIVE);
  writer.write(frame(0x2), 0, ec);
  EXPECT_FALSE(ec);
  ASSERT_TRUE(run_until(io.loop, [&] { return received.ids.size() == 1; }));
  // One indication per state change, in order: passive, bus-off with the bit error, then active
  // again.
  ASSERT_EQ(received.errors.size(), 3u);
  EXPECT_EQ(received.errors[0].state, CAN_STATE_PASSIVE);
  EXPECT_EQ(received.errors[1].state, CAN_STATE_BUSOFF);
  EXPECT_EQ(received.errors[1].error, CAN_ERROR_BIT);
  EXPECT_EQ(received.errors[2].state, CAN_STATE_ACTIVE);
  EXPECT_EQ(received.ids, (std::vector<std::uint32_t>{0x2}));
}

TEST_F(VbusFault, ErrorFramesCarryTheCurrentState) {
  bus.set_state(CAN_STATE_PASSIVE);
  bus.error_frame(CAN_ERROR_STUFF | CAN_ERROR_FORM);
  ASSERT_TRUE(run_until(io.loop, [&] { return received.errors.size() == 2; }));
  // errors[0] is the change to passive; the error frame itself arrives second, tagged with that
  // state.
  EXPECT_EQ(received.errors[1].state, CAN_STATE_PASSIVE);
  EXPECT_EQ(received.errors[1].error, CAN_ERROR_STUFF | CAN_ERROR_FORM);
}

TEST_F(VbusFault, FailingWritesOfOneChannelOrOfTheWholeBus) {
  CanChannel healthy(io.poll, io.exec());
  healthy.open(ctrl);
  const auto broken = std::make_error_code(std::errc::no_buffer_space);

  VirtualBus::fail_writes(writer, broken);
  std::error_code ec;
  writer.write(frame(0x10), 0, ec);
  EXPECT_EQ(ec, broken);
  // The error_code overload reports the failure, the overload without it throws.
  EXPECT_THROW(writer.write(frame(0x10)), std::system_error);
  healthy.write(frame(0x11), 0, ec);
  EXPECT_FALSE(ec);
  // An empty error code ends the failure for this channel.
  VirtualBus::fail_writes(writer, {});
  writer.write(frame(0x12), 0, ec);
  EXPECT_FALSE(ec);

  bus.fail_writes(broken);
  healthy.write(frame(0x13), 0, ec);
  EXPECT_EQ(ec, broken);
  bus.fail_writes({});

  ASSERT_TRUE(run_until(io.loop, [&] { return received.ids.size() == 2; }));
  // Only the writes that succeeded arrive; 0x10 and 0x13 failed and were never delivered, and the
  // reader also sees frames from healthy.
  EXPECT_EQ(received.ids, (std::vector<std::uint32_t>{0x11, 0x12}));

  CanChannel closed(io.poll, io.exec());
  // Setting a failure on a channel that was never opened is refused.
  EXPECT_THROW(VirtualBus::fail_writes(closed, broken), std::invalid_argument);
}

TEST_F(VbusFault, InjectedFramesReachEveryChannel) {
  Tap tap(name);
  bus.inject(frame(0x77, {1, 2}));
  ASSERT_TRUE(run_until(io.loop, [&] { return received.ids.size() == 1; }));
  EXPECT_EQ(received.ids[0], 0x77u);
  EXPECT_EQ(tap.count(0x77), 1u);
  // The two channels are the fixture's writer and reader.
  EXPECT_EQ(bus.channel_count(), 2u);
}

TEST_F(VbusFault, TapRecordsExactFramesAndWaitsForThem) {
  Tap tap(bus);
  std::thread sender([&] {
    for (std::uint8_t i = 0; i < 5; ++i) writer.write(frame(0x200 + i, {i, i}));
  });
  // The writes come from another thread, so the tap is waited on with a timeout rather than read
  // at once.
  ASSERT_TRUE(tap.wait_for_count(5, 2s));
  sender.join();
  auto frames = tap.frames();
  ASSERT_EQ(frames.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(frames[i].id, 0x200u + i);
    EXPECT_EQ(frames[i].len, 2);
    EXPECT_EQ(frames[i].data[1], i);
  }
  auto records = tap.records();
  EXPECT_LE(records.front().time, records.back().time);
  // With a zero timeout the wait only checks frames the tap already holds.
  EXPECT_TRUE(tap.wait_for_count(0x203, 1, 0ms));
  EXPECT_FALSE(tap.wait_for_count(0x300, 1, 10ms));
  EXPECT_TRUE(tap.wait_for([](const std::vector<can_msg>& f) { return f.back().id == 0x204; }, 0ms));
  tap.clear();
  EXPECT_EQ(tap.count(), 0u);
  io.loop.poll();
}

}  // namespace
