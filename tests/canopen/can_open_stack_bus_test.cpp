/*
 * Tests the CANopen stack against a virtual CAN bus carrying simulated boards. The stack fixture
 * supplies the stack, its config, the bus, a tap that records every frame written to the bus, and
 * an event log that the stack's callbacks fill. A test edits `config` and adds boards before
 * `start_stack`, then injects frames through `bus` and checks what reaches `tap` and `events`. The
 * tests cover start and stop, EDS lookup, dispatch of received frames, exact output frames, frame
 * capture, and bus-health tracking from failed writes and controller error indications.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lely/diag_capture.hpp"
#include "stack_fixture.hpp"
#include "temp_directory.hpp"
#include "thread_creation_control.hpp"
#include "velmarin_can_bridge/canopen/callback_guard.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

namespace fs = std::filesystem;

// Matches on identifier and payload bytes only, so flags and unused data bytes past the length are
// ignored.
bool is_frame(const can_msg & msg, uint32_t id, std::vector<uint8_t> data)
{
  return msg.id == id && payload(msg) == data;
}

// ---------------------------------------------------------------------------
// Start and stop

TEST_F(StackTest, StartResetsTheNetworkAndTheBoardsBootUp)
{
  // Boards must be added before the stack starts so that the network reset sent at start reaches
  // them and each answers with a boot-up.
  add_board(10);
  add_board(11);
  start_stack();
  EXPECT_TRUE(stack->is_bus_ok());
  EXPECT_EQ(events.count("bus ok"), 1u);
  ASSERT_TRUE(tap.wait_for([](const std::vector<can_msg> & frames) {
      for (const auto & f : frames) {
        if (is_frame(f, 0x000, {0x82, 0x00})) {
          return true;
        }
      }
      return false;
    }, 2s)) << "NMT reset communication to all nodes";
  EXPECT_TRUE(events.wait_for("bootup 10"));
  EXPECT_TRUE(events.wait_for("bootup 11"));
}

// The farewell frame is identifier 0x7FE with no data; a second stop must neither send it again
// nor report the bus down again.
TEST_F(StackTest, StopWritesTheFarewellFrameOnceAndIsIdempotent)
{
  start_stack();
  tap.clear();
  events.clear();
  stack->stop();
  EXPECT_FALSE(stack->is_bus_ok());
  EXPECT_EQ(events.all(), std::vector<std::string>{"bus down"});
  ASSERT_EQ(tap.count(0x7FE), 1u);
  for (const auto & f : tap.frames()) {
    if (f.id == 0x7FE) {
      EXPECT_EQ(f.len, 0);
    }
  }
  stack->stop();
  EXPECT_EQ(events.all(), std::vector<std::string>{"bus down"});
  EXPECT_EQ(tap.count(0x7FE), 1u);
  // Each started stack holds one channel of its own on the bus, so only the boards' channel
  // remains after the stop.
  EXPECT_EQ(bus.channel_count(), 1u) << "only the boards' channel is left";
}

// The stack opens its controller with a queue no longer than a CAN driver's,
// so it starts without the privilege to raise the interface's.
TEST_F(StackTest, StartsWithoutTheNetworkAdminPrivilege)
{
  ::unsetenv("VELMARIN_CAN_NET_ADMIN");
  // Opening a controller directly with the library's defaults must fail here, which shows that the
  // stack's own start below does not depend on that privilege.
  EXPECT_THROW(lely::io::CanController(bus_name.c_str()), std::system_error)
    << "the library's default queue needs the privilege";
  add_board(10);
  start_stack();
  EXPECT_TRUE(stack->is_bus_ok());
  EXPECT_TRUE(events.wait_for("bootup 10"));
}

// Nothing is left pending in the library by a stop, with a heartbeat
// consumer's wait armed and an SDO request in flight, nor by a restart.
TEST_F(StackTest, StopLeavesNothingPendingInTheLibrary)
{
  // Collects the library's diagnostics until the end of the test, so that messages logged while
  // the stack is destroyed are checked too.
  lely_test::DiagCapture diags;
  add_board(10);
  start_stack();
  ASSERT_TRUE(wait_sdo_ready(10));
  // Arms a heartbeat consumer wait, which is one of the two things that must not be left pending.
  ASSERT_TRUE(stack->configure_heartbeat_consumer(10, 1000ms));
  std::atomic<bool> read_done{false};
  std::thread reader([&] {
      std::vector<uint8_t> out;
      stack->sdo_read(20, 0x1000, 0, out);  // no node 20: never answered
      read_done = true;
    });
  // The SDO request to node 20 goes out as 0x600 + 20 = 0x614; waiting for it ensures the request
  // is in flight before the stop.
  ASSERT_TRUE(tap.wait_for([](const std::vector<can_msg> & frames) {
      return std::any_of(frames.begin(), frames.end(), [](const can_msg & f) {
        return f.id == 0x614;
      });
    }, 2s));
  stack->stop();
  // The join only returns if the stop ended the unanswered read; `read_done` proves the thread
  // reached its end.
  reader.join();
  EXPECT_TRUE(read_done);
  EXPECT_EQ(tap.count(0x7FE), 1u);

  events.clear();
  stack->start(bus_name);
  EXPECT_TRUE(events.wait_for("bootup 10"));
  // Destroying the stack flushes any diagnostics about pending operations into `diags` before they
  // are checked.
  stack.reset();
  for (const auto & m : diags.messages()) {
    EXPECT_EQ(m.text.find("pending operations"), std::string::npos) << m.text;
  }
}

TEST_F(StackTest, DestructionWithoutStopCleansUp)
{
  add_board(10);
  start_stack();
  ASSERT_TRUE(events.wait_for("bootup 10"));
  // Destroying the stack must do the work of stop: one farewell frame, and the stack's own channel
  // closed.
  stack.reset();
  EXPECT_EQ(tap.count(0x7FE), 1u);
  EXPECT_EQ(bus.channel_count(), 1u);
}

TEST_F(StackTest, StartAgainAfterStopRunsTheLoopAgain)
{
  add_board(10);
  start_stack();
  ASSERT_TRUE(events.wait_for("bootup 10"));
  stack->stop();
  events.clear();
  // Restarts the same object; the boot-up proves the new loop reads frames, and the checks below
  // prove it dispatches and writes as well.
  stack->start(bus_name);
  EXPECT_TRUE(events.wait_for("bootup 10")) << "the second network reset was heard";
  // 0x181 is identifier base 0x180 plus node 1, so it is reported as TPDO 1 of node 1.
  bus.inject(make_msg(0x181, {1, 2}));
  EXPECT_TRUE(events.wait_for("tpdo 1 1 0x181"));
  EXPECT_TRUE(stack->send_nmt(NmtCommand::Start, 10));
  EXPECT_TRUE(wait_sdo_ready(10));
  // Only the stop sends a farewell frame, so one is counted across both runs; the restart sends
  // none of its own.
  EXPECT_EQ(tap.count(0x7FE), 1u);
}

TEST_F(StackTest, StartRefusesAnInvalidMasterIdBeforeOpeningAnything)
{
  // Covers the edges just outside 1..127, namely 0 and 128, plus larger values up to the top of
  // the byte.
  for (uint8_t id : {uint8_t{0}, uint8_t{128}, uint8_t{200}, uint8_t{255}}) {
    config.master_node_id = id;
    CanOpenStack s(config);
    try {
      s.start(bus_name);
      ADD_FAILURE() << "accepted master id " << int(id);
    } catch (const std::runtime_error & e) {
      EXPECT_STREQ(e.what(), "CanOpenStack: master_node_id must be in range 1..127");
    }
    // The id is checked before any channel is opened, so the bus has no channel even while the
    // stack object is alive.
    EXPECT_EQ(bus.channel_count(), 0u);
  }
}

TEST_F(StackTest, StartRefusesAMissingEdsAfterOpeningTheChannels)
{
  struct Case
  {
    std::string eds;
    std::string message;
  };
  // Covers an empty path, a missing absolute path, a directory found under the relative name, and
  // a missing relative name; each gets its own message.
  const Case cases[] = {
    {"", "CanOpenStack: master_eds is empty"},
    {"/nonexistent/master.eds", "CanOpenStack: master EDS not found: /nonexistent/master.eds"},
    {"canopen", "CanOpenStack: master EDS not found: canopen"},  // a directory
    {"no_such.eds", "CanOpenStack: master EDS not found: no_such.eds"},
  };
  for (const Case & c : cases) {
    config.master_eds = c.eds;
    {
      CanOpenStack s(config);
      try {
        s.start(bus_name);
        ADD_FAILURE() << "accepted '" << c.eds << "'";
      } catch (const std::runtime_error & e) {
        EXPECT_EQ(e.what(), c.message);
      }
      // Unlike the master id, the EDS is checked after both the stack's channel and the boards'
      // channel are opened.
      EXPECT_EQ(bus.channel_count(), 2u) << "both channels were opened first";
      EXPECT_FALSE(s.is_bus_ok());
      s.stop();  // copes with a loop thread that never started
      EXPECT_FALSE(s.write_raw_frame(CanFrame{}));
    }
    // Leaving the block destroys the stack, which closes what the failed start opened.
    EXPECT_EQ(bus.channel_count(), 0u);
  }
  // A later start replaces what the failed one left open.
  config.master_eds = "canopen/master_general.eds";
  // Starting on the fixture's stack with a valid EDS shows that no channel left by the failed
  // starts gets in the way.
  start_stack();
  EXPECT_TRUE(stack->is_bus_ok());
}

// The loop thread, the last thread a start creates, cannot be created: the
// start fails and leaves nothing running, the frame capture included (stop
// would find nothing to stop). A later start and stop work as usual.
TEST_F(StackTest, AStartWithoutItsLoopThreadLeavesTheCaptureStopped)
{
  TempDirectory dir;
  config.frame_capture.enabled = true;
  config.frame_capture.dir = dir.path().string();
  std::size_t threads_of_a_start = 0;
  {
    CanOpenStack probe(config);
    ThreadCreationCounter counter;
    // The counter sees only the threads created while it is alive, here exactly those of one start
    // with capture enabled.
    probe.start(bus_name);
    threads_of_a_start = counter.created();
    EXPECT_TRUE(probe.is_capturing());
  }
  ASSERT_GE(threads_of_a_start, 2u) << "the capture's writer and the loop thread";

  CanOpenStack s(config);
  {
    // The argument is the number of threads the probe's start created, minus one.
    ThreadCreationFailure no_loop_thread(threads_of_a_start - 1);
    EXPECT_THROW(s.start(bus_name), std::system_error);
  }
  // After the failed start the capture writer must already be stopped, because the following stop
  // would not stop it.
  EXPECT_FALSE(s.is_bus_ok());
  EXPECT_FALSE(s.is_capturing());
  s.stop();
  EXPECT_FALSE(s.is_capturing());

  s.start(bus_name);
  EXPECT_TRUE(s.is_bus_ok());
  EXPECT_TRUE(s.is_capturing());
  s.stop();
  EXPECT_FALSE(s.is_capturing());
}

// Changes the working directory for the lifetime of the object.
class ScopedWorkingDirectory
{
public:
  // The old directory is taken before the change, so the destructor can go back to it.
  explicit ScopedWorkingDirectory(const fs::path & dir) : old_(fs::current_path())
  {
    fs::current_path(dir);
  }
  ~ScopedWorkingDirectory() {fs::current_path(old_);}

private:
  // Working directory at construction time, restored by the destructor.
  fs::path old_;
};

TEST_F(StackTest, RelativeEdsPrefersThePackageShareOverTheWorkingDirectory)
{
  TempDirectory cwd;
  fs::create_directories(cwd.path() / "canopen");
  // The default relative EDS name also resolves here to a file that cannot be parsed, so a start
  // that read it would fail.
  std::ofstream(cwd.path() / "canopen" / "master_general.eds") << "not an EDS\n";
  const fs::path real = fs::path(VELMARIN_SOURCE_DIR) / "canopen" / "master_general.eds";
  // Copied only to the top of the working directory and to its config folder, where no share copy
  // of these names exists.
  fs::copy_file(real, cwd.path() / "only_here.eds");
  fs::create_directories(cwd.path() / "config");
  fs::copy_file(real, cwd.path() / "config" / "in_config.eds");
  ScopedWorkingDirectory in(cwd.path());

  // The share copy wins: the broken one in the working directory is not read.
  start_stack();
  // Stopped so that the stacks created in the loop below can open the bus while this one is idle.
  stack->stop();
  // Found only in the working directory, or in its config folder.
  for (const char * eds : {"only_here.eds", "in_config.eds"}) {
    // Each stack lives for one iteration, and its destructor stops it before the next one starts.
    config.master_eds = eds;
    CanOpenStack s(config);
    EXPECT_NO_THROW(s.start(bus_name)) << eds;
  }
  // An absolute path is taken as it is.
  config.master_eds = real.string();
  CanOpenStack absolute(config);
  EXPECT_NO_THROW(absolute.start(bus_name));
}

// ---------------------------------------------------------------------------
// Dispatch of received frames

TEST_F(StackTest, ReceivedFramesReachTheirCallbacks)
{
  start_stack();
  events.clear();
  // Each frame is paired with the event it should raise, or with an empty string when the frame
  // goes to the master or its clients and raises no stack callback. Identifiers at node 0 (0x180,
  // 0x080, 0x580, 0x700+0 with no heartbeat) or outside the dispatched ranges fall through to the
  // raw handler.
  const std::vector<std::pair<can_msg, std::string>> cases = {
    {make_msg(0x701, {0x85}), "heartbeat 1 5"},
    {make_msg(0x700, {0x05}), "heartbeat 0 5"},
    {make_msg(0x77F, {0x7F}), "heartbeat 127 127"},
    {make_msg(0x701, {0x00}), ""},  // boot-up: through the master
    {make_msg(0x701, {0x80}), ""},
    {make_msg(0x702, {}), ""},
    {make_msg(0x081, {0, 0, 0, 0, 0, 0, 0, 0}), ""},  // EMCY: through the master
    {make_msg(0x0FF, {0, 0, 0, 0, 0, 0, 0, 0}), ""},
    {make_msg(0x581, {0x80, 0, 0, 0, 0, 0, 0, 0}), ""},  // SDO: the master's clients
    {make_msg(0x600, {0x40, 0, 0x10, 0, 0, 0, 0, 0}), ""},
    {make_msg(0x67F, {0x40, 0, 0x10, 0, 0, 0, 0, 0}), ""},
    {make_msg(0x1FF, {1}), "tpdo 127 1 0x1FF"},
    {make_msg(0x481, {1, 2, 3, 4, 5, 6, 7, 8}), "tpdo 1 4 0x481"},
    {make_msg(0x2C0, {}), "tpdo 64 2 0x2C0"},
    {make_msg(0x180, {}), "raw 0x180"},
    {make_msg(0x200, {}), "raw 0x200"},
    {make_msg(0x080, {}), "raw 0x080"},
    {make_msg(0x580, {}), "raw 0x580"},
    {make_msg(0x680, {}), "raw 0x680"},
    {make_msg(0x305, {1, 2, 3}), "raw 0x305"},
    {make_msg(0x780, {}), "raw 0x780"},
    {make_msg(0x7FF, {}), "raw 0x7FF"},
  };
  std::vector<std::string> expected;
  for (const auto & c : cases) {
    bus.inject(c.first);
    // Frames routed elsewhere add nothing, so `expected` keeps the order of the frames that have a
    // callback.
    if (!c.second.empty()) {
      expected.push_back(c.second);
    }
  }
  // Frames are handled in order: the last one marks the end.
  ASSERT_TRUE(events.wait_for("raw 0x7FF"));
  std::vector<std::string> seen;
  for (const auto & e : events.all()) {
    // Only the callback kinds under test are kept; boot-up and other events the master raises in
    // between are left out.
    if (e.rfind("heartbeat", 0) == 0 || e.rfind("tpdo", 0) == 0 || e.rfind("raw", 0) == 0) {
      seen.push_back(e);
    }
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(StackTest, TpdoFrameIsHandedOverIntact)
{
  start_stack();
  CanFrame seen;
  std::atomic<bool> got{false};
  // Replaces the fixture's handler, so no event is logged for this frame and the atomic flag
  // signals its arrival.
  stack->on_tpdo = [&](uint8_t, uint8_t, const CanFrame & frame) {
      seen = frame;
      got = true;
    };
  bus.inject(make_msg(0x285, {0xDE, 0xAD, 0xBE}));
  ASSERT_TRUE(eventually([&] {return got.load();}));
  EXPECT_EQ(seen.id, 0x285u);
  EXPECT_EQ(seen.len, 3);
  // A three-byte frame must arrive with length 3 and the unused bytes zeroed.
  const uint8_t expected[8] = {0xDE, 0xAD, 0xBE, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(seen.data, seen.data + 8),
    std::vector<uint8_t>(expected, expected + 8));
}

TEST_F(StackTest, BootUpsAndEmergenciesComeThroughTheMaster)
{
  auto board = add_board(12);
  start_stack();
  ASSERT_TRUE(events.wait_for("bootup 12"));
  // The EMCY event reports node 12, the error code and 0x80 (128) for the register byte, followed
  // by one further number.
  board->raise_emcy(0xFF01, {0x01, 0, 0, 0, 0x09}, 0x80);
  EXPECT_TRUE(events.wait_for("emcy 12 0xFF01 128 19"));
  board->reboot();
  // The third argument waits for a second boot-up of node 12, since the first one was already
  // logged at start.
  EXPECT_TRUE(events.wait_for("bootup 12", 2000ms, 2));
}

// Installing and removing callbacks while the loop dispatches frames, with an
// owner that goes away behind a guard (ThreadSanitizer shows it clean).
TEST_F(StackTest, CallbacksMayBeInstalledWhileTheLoopRuns)
{
  start_stack();
  std::atomic<bool> done{false};
  std::thread feeder([&] {
      while (!done) {
        bus.inject(make_msg(0x181, {1}));
        bus.inject(make_msg(0x701, {0x05}));
        std::this_thread::sleep_for(100us);
      }
    });
  for (int i = 0; i < 100; ++i) {
    // Each lambda captures the shared pointer by value, so the counter stays alive for as long as
    // any copy of a callback does.
    auto counter = std::make_shared<std::atomic<int>>(0);
    {
      CallbackGuard guard;
      stack->on_tpdo = guard.wrap([counter](uint8_t, uint8_t, const CanFrame &) {++*counter;});
      stack->on_heartbeat = guard.wrap([counter](uint8_t, uint8_t) {++*counter;});
      std::this_thread::sleep_for(200us);
      // Clearing the callbacks while the feeder keeps injecting frames exercises swapping a
      // callback during dispatch.
      stack->on_tpdo = nullptr;
      stack->on_heartbeat = nullptr;
    }
  }
  done = true;
  feeder.join();
}

// ---------------------------------------------------------------------------
// Frame output

TEST_F(StackTest, NmtCommandsAndBroadcastsAreExactFrames)
{
  start_stack();
  tap.clear();
  // Each NMT frame is identifier 0 with a command byte followed by a node byte; for example, Start
  // to node 5 gives {0x01, 5}.
  EXPECT_TRUE(stack->send_nmt(NmtCommand::Start, 5));
  EXPECT_TRUE(stack->send_nmt_emergency_stop());
  EXPECT_TRUE(stack->send_nmt_emergency_recover());
  EXPECT_TRUE(stack->command(7, NmtCommand::EmergencyStop));
  // Node 0 in `command` addresses all nodes, so this frame matches the broadcast one from
  // `send_nmt_emergency_recover`.
  EXPECT_TRUE(stack->command(0, NmtCommand::EmergencyRecover));
  EXPECT_TRUE(stack->command(9, NmtCommand::Start));  // through the master's NMT service
  ASSERT_TRUE(tap.wait_for_count(0x000, 6, 2s));
  std::vector<std::vector<uint8_t>> nmt;
  for (const auto & f : tap.frames()) {
    if (f.id == 0) {
      nmt.push_back(payload(f));
      // No flags are set, so NMT frames go out as plain classic frames.
      EXPECT_EQ(f.flags, 0);
    }
  }
  // The expected order matches the calls, so frames written through the master's NMT service keep
  // their place among the direct writes.
  const std::vector<std::vector<uint8_t>> expected = {
    {0x01, 5}, {0x10, 0}, {0x11, 0}, {0x10, 7}, {0x11, 0}, {0x01, 9}};
  EXPECT_EQ(nmt, expected);
}

TEST_F(StackTest, RpdoFramesCarryTheirLength)
{
  start_stack();
  tap.clear();
  const std::array<uint8_t, 8> data = {1, 2, 3, 4, 5, 6, 7, 8};
  // PDO numbers outside 1..4 and lengths above 8 are refused without writing anything, so only
  // four frames reach the tap.
  EXPECT_FALSE(stack->send_rpdo(5, 0, data, 8));
  EXPECT_FALSE(stack->send_rpdo(5, 5, data, 8));
  EXPECT_FALSE(stack->send_rpdo(5, 1, data, 9));
  EXPECT_TRUE(stack->send_rpdo(5, 2, data, 3));
  EXPECT_TRUE(stack->send_rpdo(1, 4, data, 8));
  // Node 127 and RPDO 1 give 0x200 + 0x7F = 0x27F; a length of 0 is accepted and sends an empty
  // frame.
  EXPECT_TRUE(stack->send_rpdo(127, 1, data, 0));
  CanFrame raw;
  raw.id = 0x123;
  raw.len = 1;
  raw.data[0] = 0xAA;
  EXPECT_TRUE(stack->write_raw_frame(raw));
  ASSERT_TRUE(tap.wait_for_count(4, 2s));
  const auto frames = tap.frames();
  // Exactly four frames are expected, which also proves that the three refused calls wrote
  // nothing.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(is_frame(frames[0], 0x305, {1, 2, 3}));
  EXPECT_TRUE(is_frame(frames[1], 0x501, {1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(is_frame(frames[2], 0x27F, {}));
  EXPECT_TRUE(is_frame(frames[3], 0x123, {0xAA}));
}

TEST_F(StackTest, FramesAreRefusedBeforeStartAndAfterStop)
{
  // This stack is never started, so every write is refused.
  CanOpenStack s(config);
  const std::array<uint8_t, 8> data{};
  EXPECT_FALSE(s.send_nmt(NmtCommand::Start, 1));
  EXPECT_FALSE(s.send_rpdo(1, 1, data, 1));
  EXPECT_FALSE(s.send_nmt_emergency_stop());
  EXPECT_FALSE(s.command(1, NmtCommand::Start));
  start_stack();
  stack->stop();
  // After a stop the stack refuses writes in the same way it does before a start.
  EXPECT_FALSE(stack->send_nmt_emergency_recover());
  EXPECT_FALSE(stack->write_raw_frame(CanFrame{}));
}

// Received frames are captured before dispatch, written ones after their
// write; the farewell frame of stop is not captured.
TEST_F(StackTest, CapturesWhatItReadsAndWrites)
{
  TempDirectory dir;
  config.frame_capture.enabled = true;
  config.frame_capture.dir = dir.path().string();
  start_stack();
  // 0x1A5 is 0x180 + 37, so the frame is TPDO 1 of node 37.
  bus.inject(make_msg(0x1A5, {0xAB}));
  ASSERT_TRUE(events.wait_for("tpdo 37 1 0x1A5"));
  ASSERT_TRUE(stack->send_nmt(NmtCommand::Start, 37));
  // While writes fail, the NMT start to node 38 is refused and must leave no line in the capture.
  bus.fail_writes(std::make_error_code(std::errc::network_down));
  EXPECT_FALSE(stack->send_nmt(NmtCommand::Start, 38));
  bus.fail_writes({});
  stack->stop();

  std::vector<std::string> lines;
  // The capture may be split across several files in the directory, so every file's lines are
  // gathered.
  for (const auto & entry : fs::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line); ) {
      lines.push_back(line);
    }
  }
  auto has = [&](const std::string & text) {
      for (const auto & line : lines) {
        if (line.find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
  EXPECT_TRUE(has(" RX 0x0000 02 82 00 ")) << "the master's reset, read back";
  EXPECT_TRUE(has(" RX 0x01A5 01 AB "));
  // The master's NMT start to node 37 is written as length 02, command 01 and node 0x25.
  EXPECT_TRUE(has(" TX 0x0000 02 01 25 "));
  // Node 38 is 0x26; its write failed, so no line may carry that payload.
  EXPECT_FALSE(has(" 02 01 26 ")) << "a failed write is not captured";
  EXPECT_FALSE(has("0x07FE"));
}

// ---------------------------------------------------------------------------
// Bus health

TEST_F(StackTest, TwentyFailedWritesTakeTheBusDownAndAReceivedFrameBringsItBack)
{
  start_stack();
  events.clear();
  bus.fail_writes(std::make_error_code(std::errc::network_down));
  // Nineteen consecutive failed writes leave the bus reported as healthy and raise no event.
  for (int i = 0; i < 19; ++i) {
    EXPECT_FALSE(stack->send_nmt_emergency_stop());
  }
  EXPECT_TRUE(stack->is_bus_ok());
  EXPECT_TRUE(events.all().empty());
  // The twentieth failure in a row marks the bus down and reports it once.
  EXPECT_FALSE(stack->send_nmt_emergency_stop());
  EXPECT_FALSE(stack->is_bus_ok());
  EXPECT_EQ(events.all(), std::vector<std::string>{"bus down"});
  // No write is even tried now.
  bus.fail_writes({});
  tap.clear();
  // While the bus is down, writes are refused before reaching the bus, so the tap stays empty even
  // though writes would now succeed.
  EXPECT_FALSE(stack->send_nmt_emergency_stop());
  EXPECT_EQ(tap.count(), 0u);

  // Any received frame counts as proof that the bus works again.
  bus.inject(make_msg(0x181, {}));
  ASSERT_TRUE(events.wait_for("bus ok"));
  EXPECT_EQ(events.count("bus down"), 1u);
  EXPECT_TRUE(stack->send_nmt_emergency_stop());
}

TEST_F(StackTest, ErrorIndicationsFollowTheControllerState)
{
  start_stack();
  using Events = std::vector<std::string>;
  // Each step: the indication, then what it reports (handled before return).
  auto indicate = [&](int state, int flags) {
      // Cleared on each call, so every result holds only what one indication produced.
      events.clear();
      stack->inject_error_indication(state, flags);
      return events.all();
    };
  // Bus-off is reported as a state event with the state and error flags as integers, then as "bus
  // down".
  EXPECT_EQ(indicate(CAN_STATE_BUSOFF, CAN_ERROR_ACK), (Events{"bus_state 2 16", "bus down"}));
  EXPECT_FALSE(stack->is_bus_ok());
  // Repeating the same state reports nothing, and so does a passive indication while the bus is
  // off.
  EXPECT_EQ(indicate(CAN_STATE_BUSOFF, CAN_ERROR_ACK), Events{});
  EXPECT_EQ(indicate(CAN_STATE_PASSIVE, 0), Events{});
  // Only a return to the active state brings the bus back and reports it.
  EXPECT_EQ(indicate(CAN_STATE_ACTIVE, CAN_ERROR_BIT), (Events{"bus_state 0 1", "bus ok"}));
  EXPECT_TRUE(stack->is_bus_ok());
  EXPECT_EQ(indicate(CAN_STATE_PASSIVE, CAN_ERROR_CRC), (Events{"bus_state 1 4"}));
  EXPECT_EQ(indicate(CAN_STATE_ACTIVE, 0), (Events{"bus_state 0 0"}));
  EXPECT_EQ(indicate(CAN_STATE_STOPPED, 0), Events{});  // recorded only
  // Bus-off is reported even with no error flags set.
  EXPECT_EQ(indicate(CAN_STATE_BUSOFF, 0), (Events{"bus_state 2 0", "bus down"}));

  // A frame received after bus-off brings the bus back, but the state stays
  // bus-off: a further bus-off indication is not reported again.
  events.clear();
  bus.inject(make_msg(0x181, {}));
  ASSERT_TRUE(events.wait_for("tpdo 1 1 0x181"));
  // The received frame reports the active state and the bus up before the frame's own TPDO event.
  EXPECT_EQ(events.all(), (Events{"bus_state 0 0", "bus ok", "tpdo 1 1 0x181"}));
  // The bus-off state recorded earlier is unchanged, so this bus-off is not a change and goes
  // unreported.
  EXPECT_EQ(indicate(CAN_STATE_BUSOFF, 0), Events{});
  EXPECT_TRUE(stack->is_bus_ok());
  EXPECT_EQ(indicate(CAN_STATE_PASSIVE, 0), Events{});
  // Reported again only after an indication of another state has come in between.
  EXPECT_EQ(indicate(CAN_STATE_BUSOFF, 0), (Events{"bus_state 2 0", "bus down"}));
}

TEST_F(StackTest, WritesFailWhileTheBusIsOff)
{
  start_stack();
  events.clear();
  // With the bus controller off, the stack's writes fail.
  bus.set_state(CAN_STATE_BUSOFF);
  // Twenty writes reach the failure limit; the results are not checked, only the health they leave
  // behind.
  for (int i = 0; i < 20; ++i) {
    stack->send_rpdo(3, 1, {}, 1);
  }
  EXPECT_FALSE(stack->is_bus_ok());
  EXPECT_EQ(events.all(), std::vector<std::string>{"bus down"});
  bus.set_state(CAN_STATE_ACTIVE);
  // A heartbeat received once the controller is active brings the bus back.
  bus.inject(make_msg(0x701, {0x05}));
  EXPECT_TRUE(events.wait_for("bus ok"));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
