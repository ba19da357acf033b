// The end of a download: which boot report counts, the watchdog, and the
// reports the private master's reset makes before the boot is asked for.
#include <gtest/gtest.h>

#include <lely/coapp/master.hpp>
#include <lely/ev/loop.hpp>
#include <lely/io2/ctx.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>
#include <lely/io2/sys/timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmarin_can_bridge/service/ota_boot_outcome.hpp"
#include "velmarin_can_bridge/vcan/virtual_bus.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;
using lely::canopen::NmtState;

constexpr uint8_t kTarget = 18;

// One OnBoot callback's arguments, kept so a table can replay them into on_boot in the order
// given.
struct Report
{
  uint8_t id;
  NmtState state;
  char es;
  std::string what;
};

/// An outcome whose stops are counted.
struct CountedOutcome
{
  std::atomic<int> stops{0};
  // The stop callback only counts its calls, so each test can check that a decided run stops
  // exactly once and an undecided run not at all.
  OtaBootOutcome outcome{kTarget, [this] {++stops;}};
};

TEST(OtaBootOutcome, TheFirstArmedReportForTheTargetDecides)
{
  const Report ok{kTarget, NmtState::START, 0, ""};
  const Report already{kTarget, NmtState::START, 'L', ""};
  // The expected messages print NmtState::START as state=5 and NmtState::PREOP as state=127; a
  // failed report's detail follows after " detail=".
  const Report failed{kTarget, NmtState::PREOP, 'I',
    "Software update is required, but program download failed."};
  // Same report as ok but from node 19, which the outcome for node 18 must not count.
  const Report other{kTarget + 1, NmtState::START, 0, ""};
  // Each row lists whether arm() is called, the reports replayed in order, and the expected done
  // flag, success and message; an undecided outcome reads "CiA 302-3 OTA failed".
  const struct
  {
    const char * name;
    bool armed;
    std::vector<Report> reports;
    bool done;
    bool success;
    std::string message;
  } cases[] = {
    {"es 0", true, {ok}, true, true, "Lely OnBoot node=18 state=5 es=0"},
    {"es L", true, {already}, true, true, "Lely OnBoot node=18 state=5 es=L"},
    {"es I with its detail", true, {failed}, true, false,
      "Lely OnBoot node=18 state=127 es=I detail="
      "Software update is required, but program download failed."},
    {"another node", true, {other}, false, false, "CiA 302-3 OTA failed"},
    {"another node, then the target", true, {other, failed}, true, false,
      "Lely OnBoot node=18 state=127 es=I detail="
      "Software update is required, but program download failed."},
    {"a second report", true, {failed, ok}, true, false,
      "Lely OnBoot node=18 state=127 es=I detail="
      "Software update is required, but program download failed."},
    {"a second success", true, {already, ok}, true, true, "Lely OnBoot node=18 state=5 es=L"},
    {"before the boot was asked for", false, {ok, already}, false, false,
      "CiA 302-3 OTA failed"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh outcome per row, so stops starts at 0 and no earlier row's decision carries over.
    CountedOutcome counted;
    if (c.armed) {
      counted.outcome.arm();
    }
    for (const Report & r : c.reports) {
      counted.outcome.on_boot(r.id, r.state, r.es, r.what);
    }
    EXPECT_EQ(counted.outcome.done(), c.done);
    // In "a second report" and "a second success", the later report neither stops again nor
    // changes the result the first one set.
    EXPECT_EQ(counted.stops.load(), c.done ? 1 : 0);
    const Cia3023OtaResult result = counted.outcome.result();
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST(OtaBootOutcome, AReportWakesTheWatchdogAtOnce)
{
  CountedOutcome counted;
  counted.outcome.arm();
  // watch() blocks on another thread with a 60 s limit; the report sent from this thread must wake
  // it long before that.
  auto watchdog = std::async(std::launch::async, [&] {counted.outcome.watch(60s);});
  counted.outcome.on_boot(kTarget, NmtState::START, 0, "");
  // Far below the limit: the watchdog does not wait for it.
  ASSERT_EQ(watchdog.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(counted.stops.load(), 1);
  EXPECT_TRUE(counted.outcome.result().success);
}

TEST(OtaBootOutcome, ACancellationEndsTheRunAtTheWatchdogsNextLook)
{
  CountedOutcome counted;
  counted.outcome.arm();
  std::atomic<bool> cancel{false};
  const std::function<bool()> cancelled = [&] {return cancel.load();};
  // The watchdog calls cancelled at each look, so setting the flag takes effect only at its next
  // look.
  auto watchdog = std::async(std::launch::async, [&] {counted.outcome.watch(60s, cancelled);});
  // 150 ms without an end shows the watchdog does not return before the flag is set.
  EXPECT_EQ(watchdog.wait_for(150ms), std::future_status::timeout) << "ended uncancelled";
  cancel = true;
  // Far below the limit: the next look, 100 ms on, ends it.
  ASSERT_EQ(watchdog.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(counted.stops.load(), 1);
  const Cia3023OtaResult result = counted.outcome.result();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "CiA 302-3 OTA cancelled");
  // Once cancelled, the result stays fixed and a later success report does not turn it.
  counted.outcome.on_boot(kTarget, NmtState::START, 0, "");  // too late
  EXPECT_FALSE(counted.outcome.result().success);
}

TEST(OtaBootOutcome, AReportAfterTheTimeOutIsIgnored)
{
  CountedOutcome counted;
  counted.outcome.arm();
  // With a zero limit, watch() decides a time-out on this thread and calls stop, so the report
  // that follows counts for nothing.
  counted.outcome.watch(0s);
  counted.outcome.on_boot(kTarget, NmtState::START, 0, "");
  EXPECT_EQ(counted.stops.load(), 1);
  const Cia3023OtaResult result = counted.outcome.result();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "CiA 302-3 OTA timed out after 0 seconds");
}

TEST(OtaBootOutcome, AFailureBeforeTheLoopRunsEndsTheWatchdogWithoutAStop)
{
  CountedOutcome counted;
  counted.outcome.arm();
  // fail() decides the run without calling stop (stops stays 0), and its message is kept over any
  // later report.
  counted.outcome.fail("Lely rejected the CiA 302-3 Boot request");
  counted.outcome.watch(60s);  // returns at once
  counted.outcome.on_boot(kTarget, NmtState::START, 0, "");
  EXPECT_EQ(counted.stops.load(), 0);
  EXPECT_EQ(counted.outcome.result().message, "Lely rejected the CiA 302-3 Boot request");
}

// The private master's EDS makes every node a keep-alive slave, which its
// reset boots at once without a frame and reports with es 0, the target too.
TEST(OtaBootOutcome, TheMastersResetReportsTheTargetButDoesNotEndTheRun)
{
  // Each test run gets its own bus name, so repeated runs in one process do not share a bus.
  static std::atomic<int> serial{0};
  const std::string bus_name = "sim_ota_reset_" + std::to_string(++serial);
  vcan::VirtualBus bus(bus_name);
  vcan::Tap tap(bus);

  lely::io::IoGuard io_guard;
  lely::io::Context context;
  lely::io::Poll poll(context, 0);
  lely::ev::Loop loop(poll.get_poll());
  lely::io::CanController controller(bus_name.c_str(), 10);
  lely::io::CanChannel channel(poll, loop.get_executor());
  channel.open(controller);
  lely::io::Timer timer(poll, loop.get_executor(), CLOCK_MONOTONIC);
  // Node ID 126 for the private master, whose boot-up is the only frame expected on the tap.
  lely::canopen::AsyncMaster master(timer, channel,
    std::string(VELMARIN_SOURCE_DIR) + "/config/ota_master.eds", "", 126);

  CountedOutcome counted;
  std::vector<Report> during_reset;
  // Marks the reports that come during Reset() and the poll after it, so they can be told apart
  // from later ones.
  bool in_reset = true;
  master.OnBoot([&](uint8_t id, NmtState state, char es, const std::string & what) {
      if (in_reset) {
        during_reset.push_back({id, state, es, what});
      }
      counted.outcome.on_boot(id, state, es, what);
    });
  master.Reset();
  // poll() runs only the handlers already queued, without blocking, so every report the reset made
  // arrives before in_reset is cleared.
  loop.poll();  // whatever the reset left for the loop
  in_reset = false;

  std::size_t target_reports = 0;
  for (const Report & r : during_reset) {
    // The bool adds 0 or 1, counting the target's es 0 reports only.
    target_reports += r.id == kTarget && r.es == 0;
  }
  EXPECT_EQ(target_reports, 1U);
  // The reset's report came before arm(), so it neither decides the run nor calls stop.
  EXPECT_FALSE(counted.outcome.done());
  EXPECT_EQ(counted.stops.load(), 0);
  // Only the master's own boot-up went out: no NMT command to the boards.
  ASSERT_EQ(tap.frames().size(), 1U);
  // 0x700 plus a node ID is the CANopen boot-up and heartbeat identifier, here that of the
  // master's node 126.
  EXPECT_EQ(tap.frames()[0].id, 0x700U + 126);

  // Once armed, the same kind of report decides at once.
  counted.outcome.arm();
  counted.outcome.on_boot(kTarget, NmtState::START, 0, "");
  EXPECT_TRUE(counted.outcome.done());
  EXPECT_EQ(counted.stops.load(), 1);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
