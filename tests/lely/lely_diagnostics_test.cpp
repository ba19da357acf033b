// The library's diagnostic messages: the handlers of diag() and diag_at(),
// the default handler's lines on stderr, and the messages the master and the
// I/O objects emit (heartbeat events, the master's own NMT states, objects
// destroyed while operations are pending).
#include "lely/coapp_test_support.hpp"
#include "lely/diag_capture.hpp"

#include <lely/ev/loop.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>

#include <cerrno>

namespace {

using namespace coapp_test;
using lely_test::DiagCapture;

TEST(LelyDiagnostics, HandlersReceiveEveryMessageAndNullRestoresTheDefault) {
  {
    DiagCapture capture;
    diag(DIAG_WARNING, EIO, "node %d", 5);
    const floc at{"nmt.c", 2097, 0};
    diag_at(DIAG_DEBUG, 0, &at, "NMT: received command specifier %d", 129);
    diag_at(DIAG_INFO, 0, nullptr, "no place");
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].severity, DIAG_WARNING);
    EXPECT_EQ(messages[0].errc, EIO);
    EXPECT_EQ(messages[0].text, "node 5");
    EXPECT_EQ(messages[1].severity, DIAG_DEBUG);
    EXPECT_EQ(messages[1].text, "NMT: received command specifier 129");
    EXPECT_EQ(messages[1].at, "nmt.c:2097");
    EXPECT_EQ(messages[2].at, "");
  }
  diag_handler_t* handler = nullptr;
  diag_at_handler_t* at_handler = nullptr;
  diag_get_handler(&handler, nullptr);
  diag_at_get_handler(&at_handler, nullptr);
  EXPECT_EQ(handler, &default_diag_handler) << "the capture put the earlier handler back";
  EXPECT_EQ(at_handler, &default_diag_at_handler);

  int calls = 0;
  diag_set_handler([](void* handle, diag_severity, int, const char*, va_list) {
    ++*static_cast<int*>(handle);
  }, &calls);
  diag(DIAG_INFO, 0, "counted");
  diag_set_handler(nullptr, &calls);
  void* handle = &calls;
  diag_get_handler(&handler, &handle);
  EXPECT_EQ(handler, &default_diag_handler);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(LelyDiagnostics, TheDefaultHandlersPrintOneLineOnStderr) {
  const floc at{"nmt.c", 2097, 0};
  const struct {
    diag_severity severity;
    int errc;
    const floc* at;
    const char* message;
    const char* line;
  } cases[] = {
      {DIAG_INFO, 0, nullptr, "NMT: entering pre-operational state",
       "NMT: entering pre-operational state\n"},
      {DIAG_WARNING, 0, nullptr, "io_can_net_fini() invoked with pending operations",
       "warning: io_can_net_fini() invoked with pending operations\n"},
      {DIAG_ERROR, EPERM, nullptr, "raising txqueuelen", "error: raising txqueuelen: Operation not permitted\n"},
      {DIAG_DEBUG, 0, &at, "NMT: booting slave 3", "nmt.c:2097: debug: NMT: booting slave 3\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    if (c.at)
      diag_at(c.severity, c.errc, c.at, "%s", c.message);
    else
      diag(c.severity, c.errc, "%s", c.message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(LelyDiagnostics, TheMasterReportsItsOwnStatesAndHeartbeatEvents) {
  DiagCapture capture;
  MasterRig rig(1);
  rig.master->Reset();
  for (const char* text :
       {"NMT: entering reset application state", "NMT: entering reset communication state",
        "NMT: running as master", "NMT: entering pre-operational state"})
    EXPECT_EQ(capture.count(DIAG_INFO, text), 1u) << text << ", before Reset() returns";

  rig.master->ConfigHeartbeat(9, 60ms);
  rig.send(frame(0x709, {0x05}));
  EXPECT_TRUE(capture.wait_for(DIAG_INFO, "NMT: heartbeat state change occurred for node 9"));
  EXPECT_TRUE(capture.wait_for(DIAG_INFO, "NMT: heartbeat time out occurred for node 9"));
  ASSERT_TRUE(rig.heartbeats.wait_for_size(1));
  rig.send(frame(0x709, {0x05}));
  EXPECT_TRUE(capture.wait_for(DIAG_INFO, "NMT: heartbeat time out resolved for node 9"));
  rig.on_loop([] {});
  EXPECT_EQ(capture.count(DIAG_INFO, "NMT: heartbeat state change occurred for node 9"), 1u)
      << "the same state again is no change";
}

TEST(LelyDiagnostics, AMasterDestroyedWhileItsReadIsPendingSaysSo) {
  DiagCapture capture;
  MasterRig rig(1);
  rig.master->Reset();
  rig.on_loop([] {});
  rig.stop_loop();
  rig.master.reset();
  EXPECT_EQ(capture.count(DIAG_WARNING, "io_can_net_fini() invoked with pending operations"), 1u);
}

// The order that leaves nothing behind: shut the context down, let the loop
// run the completions of what it cancelled (it then runs out of work), and
// only then destroy the master.
TEST(LelyDiagnostics, AfterTheShutdownsCompletionsTheMasterGoesQuietly) {
  DiagCapture capture;
  MasterRig rig(1);
  rig.master->Reset();
  rig.master->ConfigHeartbeat(9, 5000ms);
  rig.send(frame(0x709, {0x05}));  // a wait on the timer is pending too
  ASSERT_TRUE(capture.wait_for(DIAG_INFO, "NMT: heartbeat state change occurred for node 9"));
  rig.ctx.shutdown();
  rig.thread.join();  // the loop runs out of work by itself
  rig.master.reset();
  for (const auto& m : capture.messages())
    EXPECT_EQ(m.text.find("pending operations"), std::string::npos) << m.text;
}

// A read cancelled by the context's shutdown completes as a task of the loop;
// a loop destroyed before it ran has lost it.
TEST(LelyDiagnostics, ALoopDestroyedWithACompletionStillQueuedSaysSo) {
  for (const bool drained : {false, true}) {
    DiagCapture capture;
    bool completed = false;
    {
      lely::io::IoGuard guard;
      lely::io::Context ctx;
      lely::io::Poll poll(ctx);
      lely::ev::Loop loop(poll.get_poll());
      const std::string bus = lely_io_test::unique_bus();
      lely::io::CanController ctrl(bus.c_str(), 10);
      lely::io::CanChannel chan(poll, loop.get_executor());
      chan.open(ctrl);
      can_msg msg = CAN_MSG_INIT;
      chan.submit_read(&msg, nullptr, nullptr,
                       [&completed](int, std::error_code ec) {
                         completed = ec == std::errc::operation_canceled;
                       });
      ctx.shutdown();
      if (drained) loop.poll();
    }
    EXPECT_EQ(completed, drained);
    EXPECT_EQ(capture.count(DIAG_WARNING, "ev_loop_fini() invoked with pending operations"),
              drained ? 0u : 1u)
        << (drained ? "drained" : "left queued");
  }
}

}  // namespace
