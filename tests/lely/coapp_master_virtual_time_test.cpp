// The order of what Reset() reports, on virtual time and with the loop on a
// thread of its own, and the network time from which the master counts its
// time-outs (updated by frames, timer expiries, Reset() and the
// application's SDO requests only).
#include "lely/virtual_master_rig.hpp"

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

}  // namespace
