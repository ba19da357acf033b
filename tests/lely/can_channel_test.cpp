// CAN channels on the in-process virtual bus: SocketCAN delivery semantics,
// error indications, the receive queue, closing and shutdown, and the
// controller's choice of bus by name.
#include "lely/io_test_support.hpp"

#include <lely/io2/linux/can.hpp>
#include <lely/io2/sys/io.h>
#include <velmarin_can_bridge/vcan/virtual_bus.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace lely_io_test;
using lely::io::CanBusFlag;
using lely::io::CanChannel;
using lely::io::CanController;

/// Collects everything a channel reads, resubmitting its read after each
/// frame or indication, as a read loop does.
class Reader {
 public:
  // The first read is submitted at construction, so frames that arrive once the loop runs are
  // collected without a separate start call.
  explicit Reader(CanChannel& chan, bool with_err = true) : chan_(chan), with_err_(with_err) {
    submit();
  }

  std::vector<can_msg> frames;
  std::vector<can_err> errors;
  // Holds the error code of the first read that completes with a negative result. No read is
  // resubmitted after it, so the Reader stops collecting from then on.
  std::optional<std::error_code> failure;

  std::size_t total() const { return frames.size() + errors.size(); }

 private:
  void submit() {
    // When with_err is false, no error buffer is passed, and the channel then skips indications
    // for this read, as the queued-indications test checks. In the callback, a result of 1 means a
    // frame landed in msg_, and any other non-negative result means an indication landed in err_.
    chan_.submit_read(&msg_, with_err_ ? &err_ : nullptr, nullptr,
                      [this](int result, std::error_code ec) {
                        if (result < 0) {
                          failure = ec;
                          return;
                        }
                        if (result == 1)
                          frames.push_back(msg_);
                        else
                          errors.push_back(err_);
                        // Resubmitting from inside the callback keeps exactly one read pending at
                        // a time, so items are collected in arrival order. msg_ and err_ are
                        // reused, which is why the value is copied into a vector before the next
                        // read.
                        submit();
                      });
  }

  CanChannel& chan_;
  bool with_err_;
  can_msg msg_ = CAN_MSG_INIT;
  can_err err_ = CAN_ERR_INIT;
};

// Only the first len bytes of data are compared, because bytes past the length carry nothing. len
// is checked first, so memcmp never compares frames of different lengths.
bool same_frame(const can_msg& a, const can_msg& b) {
  return a.id == b.id && a.flags == b.flags && a.len == b.len &&
         std::memcmp(a.data, b.data, a.len) == 0;
}

class CanChannelTest : public ::testing::Test {
 protected:
  // Heap allocation lets a test hold several channels and close or destroy each one on its own.
  // rxlen goes to the constructor as the receive queue length; the full-queue test gives it 4.
  std::unique_ptr<CanChannel> channel(CanController& ctrl, CanBusFlag flags = CanBusFlag::NONE,
                                      std::size_t rxlen = 0) {
    auto chan = std::make_unique<CanChannel>(io.poll, io.exec(), rxlen);
    chan->open(ctrl, flags);
    return chan;
  }

  IoStack io;
  // Each test gets its own bus name, so frames from one test never reach another.
  std::string bus = unique_bus();
};

TEST_F(CanChannelTest, OthersReadEveryFrameInOrderTheWriterNone) {
  CanController ctrl_a(bus.c_str(), 10);
  CanController ctrl_b(bus.c_str(), 10);
  auto writer = channel(ctrl_a);
  auto sibling = channel(ctrl_a);  // the other channel of the same controller
  auto remote = channel(ctrl_b);
  Reader own(*writer), on_sibling(*sibling), on_remote(*remote);

  constexpr int kFrames = 200;
  // Ids cycle through 0x100 to 0x10f, and the data byte is i itself, which fits because i stays
  // below 200. The data byte alone therefore shows the order.
  for (int i = 0; i < kFrames; ++i)
    writer->write(frame(0x100 + i % 16, {static_cast<std::uint8_t>(i)}), 0);

  ASSERT_TRUE(run_until(io.loop, [&] {
    return on_sibling.frames.size() == kFrames && on_remote.frames.size() == kFrames;
  }));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(on_sibling.frames[i].data[0], static_cast<std::uint8_t>(i));
    // The remote reader must see exactly the same sequence as the sibling, frame by frame.
    EXPECT_TRUE(same_frame(on_sibling.frames[i], on_remote.frames[i]));
  }
  // One more poll gives any wrongly delivered copy a chance to reach the writer's own Reader
  // before it is checked.
  io.loop.poll();
  EXPECT_EQ(own.total(), 0u);
  writer->close();  // ends the writer's pending read
  io.loop.poll();
  // The canceled read ends the Reader, which resubmits nothing after a failure.
  ASSERT_TRUE(own.failure);
  EXPECT_EQ(*own.failure, std::errc::operation_canceled);
}

TEST_F(CanChannelTest, FramesArriveIntact) {
  CanController ctrl(bus.c_str(), 10);
  auto writer = channel(ctrl);
  auto reader_chan = channel(ctrl);
  Reader reader(*reader_chan);

  std::vector<can_msg> sent;
  sent.push_back(frame(0x000));
  sent.push_back(frame(0x7ff, {1, 2, 3, 4, 5, 6, 7, 8}));
  // The mask keeps the id within 29 bits, so the extended frame survives unchanged.
  can_msg extended = frame(0x1abcdef0 & CAN_MASK_EID, {0xaa});
  extended.flags = CAN_FLAG_IDE;
  sent.push_back(extended);
  can_msg remote = frame(0x701);
  remote.flags = CAN_FLAG_RTR;
  // A remote request keeps a length of 1 even though it carries no payload, which checks that the
  // length travels on its own.
  remote.len = 1;
  sent.push_back(remote);
  for (const auto& msg : sent) writer->write(msg);

  ASSERT_TRUE(run_until(io.loop, [&] { return reader.frames.size() == sent.size(); }));
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_TRUE(same_frame(reader.frames[i], sent[i])) << "frame " << i;
}

TEST_F(CanChannelTest, ReadStampsTheReceptionTime) {
  CanController ctrl(bus.c_str(), 10);
  auto writer = channel(ctrl);
  auto reader = channel(ctrl);
  can_msg msg = CAN_MSG_INIT;
  std::chrono::nanoseconds stamp{0};
  // Starting at -2 makes a callback that never ran visible in the check below.
  int result = -2;
  reader->submit_read(&msg, nullptr, &stamp, [&](int r, std::error_code) { result = r; });
  // Taken before the write, so the stamp, which is set at reception, must fall between this time
  // and the time after the loop has run.
  auto before = std::chrono::system_clock::now().time_since_epoch();
  writer->write(frame(0x181, {1}));
  // run returns once no work is left, because this single read is not resubmitted.
  io.loop.run();
  EXPECT_EQ(result, 1);
  EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(stamp, std::chrono::system_clock::now().time_since_epoch());
}

TEST_F(CanChannelTest, ErrorIndicationsReachOnlyChannelsOpenedWithErr) {
  velmarin_can_bridge::vcan::VirtualBus vbus(bus);
  CanController ctrl(bus.c_str(), 10);
  auto with_err = channel(ctrl, CanBusFlag::ERR);
  auto without_err = channel(ctrl);
  auto writer = channel(ctrl);
  EXPECT_EQ(with_err->get_flags(), CanBusFlag::ERR);
  EXPECT_EQ(without_err->get_flags(), CanBusFlag::NONE);
  Reader errs(*with_err), plain(*without_err);

  // The indication falls between the two frames. The ERR channel therefore collects three items
  // and the plain one only the two frames.
  writer->write(frame(0x80));
  vbus.set_state(CAN_STATE_PASSIVE, CAN_ERROR_ACK);
  writer->write(frame(0x81));

  ASSERT_TRUE(run_until(io.loop, [&] { return errs.total() == 3 && plain.total() == 2; }));
  ASSERT_EQ(errs.errors.size(), 1u);
  EXPECT_EQ(errs.errors[0].state, CAN_STATE_PASSIVE);
  EXPECT_EQ(errs.errors[0].error, CAN_ERROR_ACK);
  EXPECT_TRUE(plain.errors.empty());
  EXPECT_EQ(plain.frames.size(), 2u);
  // Setting the state on the virtual bus also changes the state that the controller reports.
  EXPECT_EQ(ctrl.get_state(), lely::io::CanState::PASSIVE);
}

TEST_F(CanChannelTest, QueuedIndicationsKeepTheirPlaceAndReadsWithoutErrSkipThem) {
  velmarin_can_bridge::vcan::VirtualBus vbus(bus);
  CanController ctrl(bus.c_str(), 10);
  auto queued = channel(ctrl, CanBusFlag::ERR);
  auto no_buffer = channel(ctrl, CanBusFlag::ERR);
  auto writer = channel(ctrl);

  // Nothing reads yet: both channels queue frame, indication, frame.
  writer->write(frame(0x10));
  // This error frame comes without a state change, and the indication below reports the state
  // still as active.
  vbus.error_frame(CAN_ERROR_CRC);
  writer->write(frame(0x11));

  // Readers are created only after everything is written, so each first read finds the channel's
  // queue already holding its items.
  Reader in_order(*queued);
  Reader frames_only(*no_buffer, /*with_err=*/false);
  ASSERT_TRUE(run_until(io.loop, [&] { return in_order.total() == 3 && frames_only.total() == 2; }));
  ASSERT_EQ(in_order.frames.size(), 2u);
  ASSERT_EQ(in_order.errors.size(), 1u);
  EXPECT_EQ(in_order.errors[0].error, CAN_ERROR_CRC);
  EXPECT_EQ(in_order.errors[0].state, CAN_STATE_ACTIVE);
  EXPECT_EQ(frames_only.frames[0].id, 0x10u);
  EXPECT_EQ(frames_only.frames[1].id, 0x11u);
}

TEST_F(CanChannelTest, AFullReceiveQueueLosesLaterFrames) {
  CanController ctrl(bus.c_str(), 10);
  auto writer = channel(ctrl);
  auto small = channel(ctrl, CanBusFlag::NONE, /*rxlen=*/4);
  // Ten frames are written before any read. The queue of 4 keeps the first four and loses the
  // rest, as the checks below show.
  for (std::uint8_t i = 0; i < 10; ++i) writer->write(frame(0x200, {i}));
  Reader reader(*small);
  // poll runs only handlers that are ready and does not block, so it returns once the queued
  // frames are delivered.
  io.loop.poll();
  ASSERT_EQ(reader.frames.size(), 4u);
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(reader.frames[i].data[0], i);
  // Reading resumes with frames written afterwards.
  writer->write(frame(0x200, {42}));
  io.loop.poll();
  ASSERT_EQ(reader.frames.size(), 5u);
  EXPECT_EQ(reader.frames[4].data[0], 42);
  // Closing cancels the pending read, and the following poll runs its callback while the Reader is
  // still alive.
  small->close();
  io.loop.poll();
}

TEST_F(CanChannelTest, ClosedChannelsRefuseReadsAndWrites) {
  CanController ctrl(bus.c_str(), 10);
  CanChannel chan(io.poll, io.exec());
  EXPECT_FALSE(chan.is_open());
  std::error_code ec;
  // The error_code overload reports a failed write instead of throwing.
  chan.write(frame(0x1), 0, ec);
  EXPECT_EQ(ec, std::errc::bad_file_descriptor);
  EXPECT_THROW(chan.get_flags(), std::system_error);
  can_msg msg = CAN_MSG_INIT;
  // A read on a channel that is not open still completes through its future, with EBADF, once the
  // loop runs.
  auto future = chan.async_read(&msg);
  io.loop.run();
  ASSERT_TRUE(future.is_ready());
  EXPECT_EQ(future.get().error(), EBADF);

  chan.open(ctrl);
  EXPECT_TRUE(chan.is_open());
  chan.close();
  chan.close();  // closing twice is harmless
  EXPECT_FALSE(chan.is_open());
}

TEST_F(CanChannelTest, FramesLongerThanEightBytesAreRejected) {
  CanController ctrl(bus.c_str(), 10);
  auto writer = channel(ctrl);
  can_msg msg = frame(0x1);
  // A length of 9 is one more than a classic CAN frame can carry.
  msg.len = 9;
  std::error_code ec;
  writer->write(msg, 0, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);
  try {
    writer->write(msg);
    FAIL() << "an oversized frame was written";
  } catch (const std::system_error& e) {
    // rfind with position 0 is a starts-with test: the exception text must begin with "write".
    EXPECT_EQ(std::string(e.what()).rfind("write", 0), 0u) << e.what();
  }
}

TEST_F(CanChannelTest, ShutdownCancelsPendingAndLaterOperationsForGood) {
  CanController ctrl(bus.c_str(), 10);
  auto reader_chan = channel(ctrl);
  auto writer = channel(ctrl);
  Reader reader(*reader_chan);
  // The loop blocks on the pending read, so the shutdown has to come from another thread.
  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    io.ctx.shutdown();
  });
  io.loop.run();  // returns once the canceled read has completed
  stopper.join();
  ASSERT_TRUE(reader.failure);
  EXPECT_EQ(*reader.failure, std::errc::operation_canceled);

  std::optional<std::error_code> later;
  can_msg msg = CAN_MSG_INIT;
  reader_chan->submit_read(&msg, nullptr, nullptr, [&](int, std::error_code ec) { later = ec; });
  // restart lets run process work again after it has returned. The read submitted after shutdown
  // must still complete, and it completes canceled.
  io.loop.restart();
  io.loop.run();
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, std::errc::operation_canceled);
  std::error_code ec;
  // Writes after shutdown fail the same way, reported through the error_code overload.
  writer->write(frame(0x1), 0, ec);
  EXPECT_EQ(ec, std::errc::operation_canceled);
}

TEST_F(CanChannelTest, DestroyingAChannelCancelsItsRead) {
  CanController ctrl(bus.c_str(), 10);
  std::optional<std::error_code> ec;
  {
    auto chan = channel(ctrl);
    can_msg msg = CAN_MSG_INIT;
    chan->submit_read(&msg, nullptr, nullptr, [&](int, std::error_code e) { ec = e; });
  }
  io.loop.run();
  ASSERT_TRUE(ec);
  EXPECT_EQ(*ec, std::errc::operation_canceled);
}

TEST_F(CanChannelTest, AsyncReadAndWriteFutures) {
  CanController ctrl(bus.c_str(), 10);
  auto writer = channel(ctrl);
  auto reader = channel(ctrl);
  can_msg msg = CAN_MSG_INIT;
  auto read = reader->async_read(&msg);
  auto written = writer->async_write(frame(0x321, {9}));
  io.loop.run();
  ASSERT_TRUE(read.is_ready() && written.is_ready());
  EXPECT_EQ(read.get().value(), 1);
  EXPECT_EQ(msg.id, 0x321u);
  EXPECT_TRUE(written.get().has_value());
}

TEST_F(CanChannelTest, AChannelOutlivesItsControllerAndReopens) {
  auto ctrl = std::make_unique<CanController>(bus.c_str(), 10);
  auto writer = channel(*ctrl);
  auto reader_chan = channel(*ctrl);
  // The controller is destroyed while both channels stay open, and frames still pass between them.
  ctrl.reset();
  Reader reader(*reader_chan);
  writer->write(frame(0x5));
  ASSERT_TRUE(run_until(io.loop, [&] { return reader.frames.size() == 1; }));

  CanController again(bus.c_str(), 10);
  writer->open(again);  // reopening closes first
  writer->write(frame(0x6));
  ASSERT_TRUE(run_until(io.loop, [&] { return reader.frames.size() == 2; }));
  // Closing the reader ends its pending read, so the run below can return.
  reader_chan->close();
  io.loop.run();
}

TEST_F(CanChannelTest, WritersOnManyThreadsKeepTheirOwnOrder) {
  CanController ctrl(bus.c_str(), 10);
  constexpr int kWriters = 3;
  constexpr int kFrames = 500;
  std::vector<std::unique_ptr<CanChannel>> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(channel(ctrl));
  // Room for every frame: a reader that falls behind must not lose any here.
  auto reader_chan = channel(ctrl, CanBusFlag::NONE, kWriters * kFrames);
  Reader reader(*reader_chan);
  // The loop runs on its own thread, limited to 5000 ms, while the writer threads write at the
  // same time.
  std::thread runner([&] {
    run_until(io.loop, [&] { return reader.frames.size() == kWriters * kFrames; }, 5000ms);
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kFrames; ++i)
        writers[w]->write(frame(0x100 + w, {static_cast<std::uint8_t>(i & 0xff),
                                            static_cast<std::uint8_t>(i >> 8)}));
    });
  for (auto& t : threads) t.join();
  runner.join();
  ASSERT_EQ(reader.frames.size(), static_cast<std::size_t>(kWriters * kFrames));
  // next[w] is the index expected next from writer w, so each writer's frames must appear as 0, 1,
  // 2 and so on, even when they interleave with other writers'. For example, index 300 is sent as
  // data[0] 44 and data[1] 1, and 44 | (1 << 8) gives 300 back.
  int next[kWriters] = {};
  for (const auto& msg : reader.frames) {
    int w = static_cast<int>(msg.id - 0x100);
    EXPECT_EQ(msg.data[0] | (msg.data[1] << 8), next[w]++);
  }
  reader_chan->close();
  io.loop.run();
}

TEST(CanControllerNames, BusNamesSelectSharedOrSeparateVirtualBuses) {
  IoStack io;
  const std::string sim = unique_bus("sim");
  const std::string vcan = unique_bus("vcan");
  CanController a(sim.c_str(), 10), b(sim.c_str(), 10), other(vcan.c_str(), 10);
  EXPECT_STREQ(a.get_name(), sim.c_str());
  CanChannel on_a(io.poll, io.exec()), on_b(io.poll, io.exec()), on_other(io.poll, io.exec());
  on_a.open(a);
  on_b.open(b);
  on_other.open(other);
  // Two controllers opened with the sim name share one bus with two channels, while the vcan name
  // gets a bus of its own with one channel. A VirtualBus built from a name sees the bus that
  // already exists, as the counts show.
  EXPECT_EQ(velmarin_can_bridge::vcan::VirtualBus(sim).channel_count(), 2u);
  EXPECT_EQ(velmarin_can_bridge::vcan::VirtualBus(vcan).channel_count(), 1u);

  Reader same_bus(on_b), other_bus(on_other);
  on_a.write(frame(0x42));
  ASSERT_TRUE(run_until(io.loop, [&] { return same_bus.frames.size() == 1; }));
  // An extra poll gives a wrongly routed frame time to reach other_bus before it is checked.
  io.loop.poll();
  EXPECT_EQ(other_bus.total(), 0u);
  on_b.close();
  on_other.close();
  io.loop.run();
}

/// Sets or clears an environment variable for the life of a test step.
class ScopedEnvironment {
 public:
  // A null value unsets the variable instead of setting it.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // The destructor always unsets the variable and does not restore any earlier value.
  ~ScopedEnvironment() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object. Every caller here passes a
  // string literal.
  const char* name_;
};

// Virtual interfaces start with the transmit queue of a Linux CAN driver (10
// frames); a controller that asks for more (the default asks for 128) raises
// it, which needs the network-admin privilege.
TEST(CanControllerNames, ALongerQueueThanTheInterfacesNeedsThePrivilege) {
  const char* const kPrivilege = "VELMARIN_CAN_NET_ADMIN";
  ScopedEnvironment unprivileged(kPrivilege, nullptr);
  const std::string bus = unique_bus();
  // Both lengths fail with EPERM when the variable is unset. For 11, the reason is that it exceeds
  // the interface's queue of 10.
  for (std::size_t txlen : {std::size_t{0}, std::size_t{11}}) {
    try {
      CanController ctrl(bus.c_str(), txlen);
      ADD_FAILURE() << "opened with txlen " << txlen;
    } catch (const std::system_error& e) {
      EXPECT_STREQ(e.what(), "CanController: Operation not permitted") << txlen;
      EXPECT_EQ(e.code().value(), EPERM);
    }
  }
  // Lengths that fit the interface's 10 frames need no privilege.
  EXPECT_NO_THROW(CanController(bus.c_str(), 10));
  EXPECT_NO_THROW(CanController(bus.c_str(), 1));
  {
    ScopedEnvironment privileged(kPrivilege, "1");
    EXPECT_NO_THROW(CanController(bus.c_str()));  // raised to 128
  }
  // The interface keeps its longer queue.
  EXPECT_NO_THROW(CanController(bus.c_str()));
  // This still throws after the queue was raised to 128, because 129 is more than 128 and the
  // privilege variable is unset again here.
  EXPECT_THROW(CanController(bus.c_str(), 129), std::system_error);
  // A name that cannot be opened fails with its own error first, which says
  // how a name becomes a bus of a hub.
  try {
    CanController ctrl("nosuchcan0");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(),
                 "CanController: No such device; VCAN_HUB=host:port opens every interface name "
                 "as a bus of that vcan_hub");
  }
  // With VCAN_HUB set, the failure message names the hub address taken from the variable.
  ScopedEnvironment hub("VCAN_HUB", "127.0.0.1:9");
  try {
    CanController ctrl("no bus name");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(),
                 "CanController: No such device; the vcan_hub at 127.0.0.1:9 (VCAN_HUB) serves "
                 "no bus of that name");
  }
}

TEST(CanControllerNames, UnknownSocketCanInterfacesFailClearly) {
  // Covers a SocketCAN-style name, an empty name, and one longer than the kernel's limit of 15
  // characters for interface names. All must fail with no_such_device and a message that starts
  // with "CanController: ".
  for (const char* name : {"can0", "", "can_interface_name_too_long"}) {
    try {
      CanController ctrl(name, 10);
      FAIL() << "opened \"" << name << "\"";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_device) << name;
      EXPECT_EQ(std::string(e.what()).rfind("CanController: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace

namespace {

using namespace lely_io_test;

// Expects `f` to throw std::system_error with `code` and a text starting with `prefix`.
template <class F>
void expect_system_error(F f, std::errc code, const std::string& prefix) {
  // ADD_FAILURE records the failure without aborting the caller, so the caller's remaining checks
  // still run.
  try {
    f();
    ADD_FAILURE() << "no exception; expected " << prefix;
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
  }
}

TEST(CanChannelErrors, CreationAndOpeningFailuresNameTheirStep) {
  IoStack io;
  using lely::io::CanChannel;
  // A null executor is refused at construction.
  expect_system_error([&] { CanChannel chan(io.poll, nullptr); }, std::errc::invalid_argument,
                      "CanChannel");
  // size_t(-1) asks for the largest possible receive queue, which is refused.
  expect_system_error([&] { CanChannel chan(io.poll, io.exec(), static_cast<std::size_t>(-1)); },
                      std::errc::invalid_argument, "CanChannel");
  CanChannel chan(io.poll, io.exec());
  expect_system_error([&] { chan.open(nullptr); }, std::errc::invalid_argument, "open");
  lely::io::CanController ctrl(unique_bus().c_str(), 10);
  // A flag value that the channel does not accept makes open fail before anything is opened.
  expect_system_error([&] { chan.open(ctrl, static_cast<lely::io::CanBusFlag>(8)); },
                      std::errc::invalid_argument, "open");
  // Neither failed open leaves the channel open.
  EXPECT_FALSE(chan.is_open());
}

// Each download runs its own guarded I/O stack on a worker thread while the
// main stack keeps its guard: the guards nest, and the library stays usable
// until the last one is gone.
TEST(IoGuardNesting, StacksOnSeveralThreadsEachWithTheirOwnGuards) {
  lely::io::IoGuard outer;
  const std::string bus = unique_bus();
  // Each exchange builds its own I/O stack, nested guard, controller and pair of channels, and
  // reports whether one frame got through.
  auto exchange = [&bus] {
    IoStack io;
    lely::io::IoGuard nested;
    CanController ctrl(bus.c_str(), 10);
    CanChannel writer(io.poll, io.exec());
    CanChannel reader_chan(io.poll, io.exec());
    writer.open(ctrl);
    reader_chan.open(ctrl);
    Reader reader(reader_chan);
    writer.write(frame(0x123, {1, 2}), 100);
    return run_until(io.loop, [&] { return reader.frames.size() == 1; });
  };
  std::vector<std::thread> threads;
  // char is used instead of bool so each thread writes its own element; the packed bits of
  // vector<bool> would share storage between threads.
  std::vector<char> ok(4, 0);
  for (std::size_t i = 0; i < ok.size(); ++i)
    threads.emplace_back([&, i] { ok[i] = exchange(); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << i;
  // The threads' guards and a pair of calls of its own are gone: the outer
  // guard still holds the library.
  ASSERT_EQ(io_init(), 0);
  io_fini();
  EXPECT_TRUE(exchange());
}

}  // namespace
