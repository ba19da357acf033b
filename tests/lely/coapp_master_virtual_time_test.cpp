// The order of what Reset() reports, on virtual time and with the loop on a
// thread of its own, and the network time from which the master counts its
// time-outs (updated by frames, timer expiries, Reset() and the
// application's SDO requests only): a frame read late finds the time-outs
// it has passed already handled, and a heartbeat consumer configured with
// the time it has keeps its deadline.
#include "lely/virtual_master_rig.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace coapp_test;
using lely::canopen::BasicDriver;
using lely::canopen::BasicMaster;
using lely::canopen::NmtCommand;
using lely::canopen::NmtState;

/// A driver that writes its notifications into a log shared with the test.
class LoggingDriver : public BasicDriver {
 public:
  LoggingDriver(BasicMaster& master, uint8_t id, Recorder<std::string>& log)
      : BasicDriver(nullptr, master, id), log_(log) {}

 protected:
  void OnCommand(NmtCommand cs) noexcept override {
    log_.add("driver OnCommand " + std::to_string(static_cast<int>(cs)));
  }
  void OnState(NmtState st) noexcept override {
    log_.add("driver OnState " + std::to_string(static_cast<int>(st)));
  }

 private:
  Recorder<std::string>& log_;
};

const std::vector<std::string> kResetCommands = {"driver OnCommand 129", "driver OnCommand 130",
                                                 "driver OnCommand 128", "driver OnCommand 1"};

TEST(CoappMasterResetOrder, ADriverHearsTheResetsCommandsBeforeAStateOfItsNodeReadBefore) {
  VirtualMasterRig rig;
  Recorder<std::string> log;
  rig.master->OnState([&log](uint8_t id, NmtState st) {
    log.add("master OnState " + std::to_string(id) + " " + std::to_string(static_cast<int>(st)));
  });
  LoggingDriver driver(*rig.master, 2, log);
  // The node's boot-up came before the reset, and was not read yet.
  rig.put(frame(0x702, {0x00}));
  rig.master->Reset();
  rig.settle();
  auto expected = kResetCommands;
  expected.insert(expected.end(), {"master OnState 2 0", "driver OnState 0"});
  EXPECT_EQ(log.items(), expected);
}

TEST(CoappMasterResetOrder, AFrameReadWhileResetReportsWaitsForTheReports) {
  MasterRig rig;  // the loop runs on a thread of its own
  Recorder<std::string> log;
  auto driver = std::make_unique<LoggingDriver>(*rig.master, 2, log);
  // The reports of Reset() run on its caller; the boot-up comes meanwhile.
  rig.master->OnCommand([&rig](NmtCommand cs) {
    if (cs != NmtCommand::RESET_NODE) return;
    rig.send(frame(0x702, {0x00}));
    EXPECT_FALSE(rig.states.wait_for_size(1, 100ms)) << "read before the reports ended";
  });
  rig.master->Reset();
  ASSERT_TRUE(log.wait_for_size(kResetCommands.size() + 1));
  auto expected = kResetCommands;
  expected.push_back("driver OnState 0");
  EXPECT_EQ(log.items(), expected);
  rig.on_loop([&driver] { driver.reset(); });
}

/// The times (ms) of the master's frames to node 5.
std::vector<std::pair<double, uint8_t>> requests_to_node5(const VirtualMasterRig& rig) {
  std::vector<std::pair<double, uint8_t>> out;
  for (const auto& f : rig.frames())
    if (f.msg.id == 0x605) out.push_back({f.ms, f.msg.data[0]});
  return out;
}

TEST(CoappMasterVirtualTime, TimeOutsCountFromTheLastFrameUnlessTheCallUpdatesTheTime) {
  // A read of node 5 (which never answers) 1 s after the reset, on a quiet
  // bus: the application's request counts its 100 ms from the request; the
  // boot's first read counts them from the last event the master saw, so it
  // times out at once and is sent again.
  const struct {
    const char* name;
    bool boot;
    std::vector<std::pair<double, uint8_t>> frames;  // time, command specifier
  } cases[] = {
      {"SDO request", false, {{1000, 0x40}, {1100, 0x80}}},
      {"boot", true, {{1000, 0x40}, {1000, 0x80}, {1000, 0x40}, {1100, 0x80}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualMasterRig rig;
    rig.master->SetTimeout(100ms);
    rig.master->Reset();
    rig.master->Write<uint32_t>(0x1F81, 5, 0x05);
    rig.advance_to(1000);
    if (c.boot)
      EXPECT_TRUE(rig.master->Boot(5));
    else
      rig.master->AsyncRead<uint32_t>(rig.exec(), 5, 0x1000, 0);
    rig.advance_to(1150);
    auto frames = requests_to_node5(rig);
    ASSERT_GE(frames.size(), c.frames.size());
    frames.resize(c.frames.size());
    EXPECT_EQ(frames, c.frames);
  }
}

/// "<virtual ms> <what>" of the master's heartbeat events and state reports.
std::string at_ms(const VirtualMasterRig& rig, const std::string& what) {
  return std::to_string(std::lround(rig.now())) + " " + what;
}

TEST(CoappMasterVirtualTime, AConsumerConfiguredWithTheTimeItHasKeepsItsSupervision) {
  // Node 9 supervised with 100 ms from 0; a step is a heartbeat (0 ms) or a
  // ConfigHeartbeat with that time.
  struct Step {
    double at;
    int config_ms;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events;  // up to 500 ms
  } cases[] = {
      {"the same time: the running deadline stands",
       {{10, 0}, {60, 100}},
       {"10 state 5", "110 timeout"}},
      {"another time: supervised again from the next heartbeat",
       {{10, 0}, {60, 150}, {200, 0}},
       {"10 state 5", "200 state 5", "350 timeout"}},
      {"the same time before a first heartbeat: still waiting for it",
       {{60, 100}, {300, 0}},
       {"300 state 5", "400 timeout"}},
      {"the same time after a time-out: the next heartbeat resolves it",
       {{10, 0}, {150, 100}, {200, 0}},
       {"10 state 5", "110 timeout", "200 resolved", "300 timeout"}},
      {"another time after a time-out: forgotten without a report",
       {{10, 0}, {150, 150}, {200, 0}},
       {"10 state 5", "110 timeout", "200 state 5", "350 timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualMasterRig rig;
    std::vector<std::string> events;
    rig.master->OnHeartbeat([&](uint8_t, bool occurred) {
      events.push_back(at_ms(rig, occurred ? "timeout" : "resolved"));
    });
    rig.master->OnState([&](uint8_t, NmtState st) {
      events.push_back(at_ms(rig, "state " + std::to_string(static_cast<int>(st))));
    });
    rig.master->Reset();
    rig.master->ConfigHeartbeat(9, 100ms);
    for (const Step& step : c.steps) {
      rig.advance_to(step.at);
      if (step.config_ms == 0)
        rig.put(frame(0x709, {0x05}));
      else
        rig.master->ConfigHeartbeat(9, std::chrono::milliseconds(step.config_ms));
      rig.settle();
    }
    rig.advance_to(500);
    EXPECT_EQ(events, c.events);
  }
}

TEST(CoappMasterVirtualTime, AnAnswerReadAfterItsTimeOutFindsTheRequestAborted) {
  // A read of node 5 with a 50 ms time-out at 100 ms; the node answers at
  // 130 ms. A loop that reads the answer only at 180 ms first handles the
  // time-out that the frame's time has passed, as the library does when a
  // frame sets the network time.
  const can_msg answer = frame8(0x585, {0x43, 0x00, 0x10, 0x00, 0x78, 0x56, 0x34, 0x12});
  const std::vector<uint8_t> timed_out = {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x05};
  const struct {
    const char* name;
    double read_at;
    bool second_read;  // of the same object, made just before the loop runs
    uint32_t first_code;
    std::vector<std::pair<double, uint8_t>> frames;  // to node 5: time, specifier
  } cases[] = {
      {"read in time", 130, false, 0, {{100, 0x40}}},
      {"read late", 180, false, 0x05040000, {{100, 0x40}, {180, 0x80}}},
      {"read late, a request queued behind takes the stray answer", 180, true, 0x05040000,
       {{100, 0x40}, {180, 0x80}, {180, 0x40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualMasterRig rig;
    rig.master->Reset();
    // The first frame after a reset waits behind the tasks queued meanwhile;
    // the answer is to be read as any later frame is.
    rig.advance_to(50);
    rig.put(frame(0x702, {0x7F}));
    rig.advance_to(100);
    auto first = rig.master->AsyncRead<uint32_t>(rig.exec(), 5, 0x1000, 0, 50ms);
    rig.advance_to(130);
    rig.put(answer);
    // The loop is late: nothing runs until the clock has reached read_at.
    rig.set_clock(c.read_at);
    std::optional<lely::canopen::SdoFuture<uint32_t>> second;
    if (c.second_read) second = rig.master->AsyncRead<uint32_t>(rig.exec(), 5, 0x1000, 0, 50ms);
    rig.settle();
    ASSERT_TRUE(first.is_ready());
    EXPECT_EQ(abort_code(first), c.first_code);
    if (c.first_code == 0) {
      EXPECT_EQ(first.get().value(), 0x12345678u);
    }
    if (second) {
      ASSERT_TRUE(second->is_ready());
      EXPECT_EQ(abort_code(*second), 0u);
      EXPECT_EQ(second->get().value(), 0x12345678u);
    }
    EXPECT_EQ(requests_to_node5(rig), c.frames);
    if (c.first_code != 0) {
      const auto& frames = rig.frames();
      const auto abort_frame = std::find_if(frames.begin(), frames.end(), [](const TimedFrame& f) {
        return f.msg.id == 0x605 && f.msg.data[0] == 0x80;
      });
      ASSERT_NE(abort_frame, frames.end());
      EXPECT_EQ(payload(abort_frame->msg), timed_out);
    }
  }
}

}  // namespace
