// The user-defined CAN channel: frames and error indications put in by the
// user reach the reads in order with their times, writes go to the user's
// function, and a full receive queue, cancellation and shutdown behave as on
// any channel.
#include "lely/io_test_support.hpp"

#include <lely/io2/user/can.hpp>

#include <optional>
#include <system_error>
#include <vector>

namespace {

using namespace lely_io_test;
using lely::io::CanBusFlag;
using lely::io::UserCanChannel;
using std::chrono::nanoseconds;

/// The outcome of one read.
struct ReadResult {
  // Frames or errors the read returned: 1 for a frame, 0 for an error indication, -1 when it ended
  // with an error, as the tests below expect.
  int result;
  std::error_code ec;
  can_msg msg;
  can_err err;
  nanoseconds time;
};

/// A frame handed to the write function, and the time-out it came with.
struct Written {
  can_msg msg;
  int timeout;
};

// Every channel made here shares the fixture's context and loop, and completions run only when the
// loop runs, so each test calls run_ready() before checking results.
class IoUserCanChannel : public ::testing::Test {
 protected:
  /// A channel whose writes are recorded; `fail` makes them fail with that
  /// error number.
  UserCanChannel make(CanBusFlag flags = CanBusFlag::NONE, std::size_t rxlen = 0,
                      int txtime = 0) {
    // The fixture itself is the user argument, so the function can record into `written`; a
    // channel made here must not outlive the fixture.
    return UserCanChannel(ctx, loop.get_executor(), flags, rxlen, txtime,
                          [](const can_msg* msg, int timeout, void* arg) {
                            auto* self = static_cast<IoUserCanChannel*>(arg);
                            self->written.push_back({*msg, timeout});
                            // Success is 0; on failure the error number goes through set_errc()
                            // and -1 is returned, which the channel reports as an error code (EIO
                            // becomes io_error below).
                            if (!self->fail) return 0;
                            set_errc(self->fail);
                            return -1;
                          },
                          this);
  }

  /// Submits a read that stores its outcome in `out`.
  void read(UserCanChannel& chan, std::optional<ReadResult>& out) {
    // The buffers live on the heap, shared with the callback, because the channel fills msg, err
    // and time after read() returns; `out` gets a copy only on completion.
    auto state = std::make_shared<ReadResult>();
    chan.submit_read(&state->msg, &state->err, &state->time,
                     [state, &out](int result, std::error_code ec) {
                       state->result = result;
                       state->ec = ec;
                       out = *state;
                     });
  }

  // Members are destroyed in reverse order, so the loop and the context go before the guard.
  lely::io::IoGuard guard;
  lely::io::Context ctx;
  lely::ev::Loop loop;
  // Every write function call of every channel made by make() is appended here, in call order.
  std::vector<Written> written;
  // 0 makes writes succeed; any other value is the error number they fail with.
  int fail = 0;
};

TEST_F(IoUserCanChannel, FramesPutInReachTheReadsInOrderWithTheirTimes) {
  auto chan = make();
  std::optional<ReadResult> first, second, third;
  // Both reads are pending before any frame arrives, so a and b complete them in the order they
  // were submitted.
  read(chan, first);
  read(chan, second);
  const can_msg a = frame(0x181, {1, 2}), b = frame(0x702, {0x05}), c = frame(0x80);
  chan.on_read(&a, nanoseconds(5000));
  chan.on_read(&b, nanoseconds(7000));
  // No read is pending: the frame waits in the receive queue.
  chan.on_read(&c, nanoseconds(9000));
  run_ready(loop);
  // This read is served from the receive queue and takes c with its time of 9000 ns.
  read(chan, third);
  run_ready(loop);
  const std::vector<std::pair<const can_msg*, const std::optional<ReadResult>*>> expected = {
      {&a, &first}, {&b, &second}, {&c, &third}};
  // The frames were put in 2000 ns apart, so the expected times are 5000, 7000 and 9000 ns.
  nanoseconds time(5000);
  for (const auto& [msg, result] : expected) {
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->result, 1);
    EXPECT_FALSE((*result)->ec);
    EXPECT_EQ((*result)->msg.id, msg->id);
    EXPECT_EQ((*result)->msg.len, msg->len);
    EXPECT_EQ(std::vector<uint8_t>((*result)->msg.data, (*result)->msg.data + msg->len),
              std::vector<uint8_t>(msg->data, msg->data + msg->len));
    EXPECT_EQ((*result)->time, time);
    time += nanoseconds(2000);
  }
}

TEST_F(IoUserCanChannel, WritesGoToTheUserFunctionWithTheirTimeOut) {
  // chan's asynchronous writes carry 40; plain keeps the default.
  auto chan = make(CanBusFlag::NONE, 0, 40);
  auto plain = make();
  const can_msg msg = frame(0x605, {0x40, 0x00, 0x10, 0x00});
  // A blocking write passes its own time-out, 25, straight through.
  chan.write(msg, 25);
  std::optional<std::error_code> submitted;
  chan.submit_write(msg, [&](std::error_code ec) { submitted = ec; });
  plain.async_write(msg);
  run_ready(loop);
  // All three writes reached the one shared function, in call order.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].msg.id, 0x605u);
  EXPECT_EQ(written[0].timeout, 25);
  // Asynchronous writes pass the channel's time-out (10 ms unless given).
  EXPECT_EQ(written[1].timeout, 40);
  EXPECT_EQ(written[2].timeout, 10);
  ASSERT_TRUE(submitted);
  EXPECT_FALSE(*submitted);
}

TEST_F(IoUserCanChannel, AFailedWriteReportsTheFunctionsError) {
  auto chan = make();
  const can_msg msg = frame(0x000, {0x01, 0x00});
  // From here on the write function sets EIO and returns -1.
  fail = EIO;
  std::error_code ec;
  // The overload with an error_code reports the failure; the one without throws it.
  chan.write(msg, -1, ec);
  EXPECT_EQ(ec, std::errc::io_error);
  EXPECT_THROW(chan.write(msg), std::system_error);

  // Made without a write function, this channel refuses writes with function_not_supported.
  UserCanChannel without(ctx, loop.get_executor());
  without.write(msg, -1, ec);
  EXPECT_EQ(ec, std::errc::function_not_supported);
}

TEST_F(IoUserCanChannel, ErrorIndicationsNeedTheErrorFlag) {
  const can_err err{CAN_STATE_PASSIVE, 0};
  auto plain = make();
  EXPECT_EQ(plain.get_flags(), CanBusFlag::NONE);
  std::error_code ec;
  // Without CanBusFlag::ERR an error indication is refused with invalid_argument.
  plain.on_read(&err, -1, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);

  auto chan = make(CanBusFlag::ERR);
  EXPECT_EQ(chan.get_flags(), CanBusFlag::ERR);
  std::optional<ReadResult> result;
  read(chan, result);
  chan.on_read(&err);
  run_ready(loop);
  ASSERT_TRUE(result);
  // An error indication completes a read with 0 and fills err rather than msg.
  EXPECT_EQ(result->result, 0);
  EXPECT_EQ(result->err.state, CAN_STATE_PASSIVE);
}

TEST_F(IoUserCanChannel, AFullReceiveQueueRefusesFramesUntilAReadMakesRoom) {
  // With a queue of 2, the first two frames fill it and the third is refused with
  // resource_unavailable_try_again.
  auto chan = make(CanBusFlag::NONE, 2);
  const can_msg msg = frame(0x702, {0x05});
  chan.on_read(&msg, 0);
  chan.on_read(&msg, 0);
  std::error_code ec;
  chan.on_read(&msg, 0, ec);
  EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
  std::optional<ReadResult> result;
  // The read takes the oldest queued frame, freeing one slot, so the next on_read succeeds.
  read(chan, result);
  run_ready(loop);
  ASSERT_TRUE(result);
  chan.on_read(&msg, 0, ec);
  EXPECT_FALSE(ec);
}

TEST_F(IoUserCanChannel, CancelShutdownAndDestructionEndReadsCancelled) {
  auto chan = make();
  std::optional<ReadResult> canceled, destroyed, at_shutdown, after_shutdown;
  read(chan, canceled);
  // The count is the number of operations cancelled: here the single pending read.
  EXPECT_EQ(chan.cancel_all(), 1u);
  {
    // Destroying `other` at the end of this scope ends its pending read.
    auto other = make();
    read(other, destroyed);
  }
  read(chan, at_shutdown);
  // Shutdown cancels the read already pending, and the read submitted after it is cancelled too.
  ctx.shutdown();
  read(chan, after_shutdown);
  run_ready(loop);
  for (const auto* r : {&canceled, &destroyed, &at_shutdown, &after_shutdown}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->result, -1);
    EXPECT_EQ((*r)->ec, std::errc::operation_canceled);
  }
}

// 0x80 is not a known bus flag, so the constructor throws.
TEST_F(IoUserCanChannel, UnknownBusFlagsAreRefused) {
  EXPECT_THROW(UserCanChannel(ctx, loop.get_executor(), static_cast<CanBusFlag>(0x80)),
               std::system_error);
}

}  // namespace
