// The master on the bus, frame by frame: NMT commands, its own start-up, SDO
// requests through the master API, boot-ups, heartbeat supervision and EMCY,
// answered by a scripted peer.
#include "lely/coapp_test_support.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

using namespace coapp_test;
using lely::canopen::NmtCommand;
using lely::canopen::NmtState;
using lely::canopen::SdoErrc;

TEST(CoappMasterFrames, ResetSendsBootUpThenResetCommunicationToAll) {
  MasterRig rig(1);
  rig.master->Reset();
  ASSERT_TRUE(rig.tap.wait_for_count(2, 2s));
  const auto frames = rig.tap.frames();
  EXPECT_EQ(frames[0].id, 0x701u);
  EXPECT_EQ(payload(frames[0]), std::vector<uint8_t>({0x00}));
  EXPECT_EQ(frames[1].id, 0x000u);
  EXPECT_EQ(payload(frames[1]), std::vector<uint8_t>({0x82, 0x00}));
}

TEST(CoappMasterFrames, CommandsAreNmtFramesAndInvalidOnesThrow) {
  MasterRig rig(1);
  rig.master->Reset();
  ASSERT_TRUE(rig.tap.wait_for_count(2, 2s));
  rig.tap.clear();
  const struct {
    NmtCommand cs;
    uint8_t id;
  } cases[] = {{NmtCommand::START, 5},       {NmtCommand::STOP, 0},
               {NmtCommand::ENTER_PREOP, 127}, {NmtCommand::RESET_NODE, 3},
               {NmtCommand::RESET_COMM, 0}};
  for (const auto& c : cases) rig.master->Command(c.cs, c.id);
  ASSERT_TRUE(rig.tap.wait_for_count(5, 2s));
  const auto frames = rig.tap.frames();
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(frames[i].id, 0u);
    EXPECT_EQ(payload(frames[i]),
              std::vector<uint8_t>({static_cast<uint8_t>(cases[i].cs), cases[i].id}));
  }
  EXPECT_THROW(rig.master->Command(NmtCommand::START, 128), std::system_error);
  EXPECT_THROW(rig.master->Command(static_cast<NmtCommand>(0x10), 1), std::system_error);
}

TEST(CoappMasterFrames, ExpeditedUploadThroughTheMaster) {
  MasterRig rig(1);
  rig.master->Reset();
  rig.respond([](const can_msg& m) -> std::vector<can_msg> {
    if (m.id == 0x605 && m.data[0] == 0x40)
      return {frame8(0x585, {0x43, m.data[1], m.data[2], m.data[3], 0x92, 0x01, 0x02, 0x00})};
    return {};
  });
  auto f = rig.master->AsyncRead<uint32_t>(nullptr, 5, 0x1000, 0);
  ASSERT_TRUE(wait_ready(f, rig.exec()));
  EXPECT_EQ(f.get().value(), 0x00020192u);
  const auto requests = rig.frames_with_id(0x605);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(payload(requests[0]), std::vector<uint8_t>({0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
}

TEST(CoappMasterFrames, BootUpOfAnUnlistedNodeReportsStatusAAndState) {
  MasterRig rig(1);
  rig.master->Reset();
  rig.send(frame(0x703, {0x00}));
  ASSERT_TRUE(rig.boots.wait_for_size(1));
  const auto boot = rig.boots.items()[0];
  EXPECT_EQ(boot.id, 3);
  EXPECT_EQ(boot.es, 'A');
  EXPECT_EQ(boot.what, "The CANopen device is not listed in object 1F81.");
  EXPECT_EQ(boot.state, NmtState::BOOTUP);
  ASSERT_TRUE(rig.states.wait_for_size(1));
  EXPECT_EQ(rig.states.items()[0], std::make_pair(uint8_t{3}, NmtState::BOOTUP));
  EXPECT_FALSE(rig.master->IsReady(3));
  // After a pre-operational heartbeat the report still carries state 0.
  rig.send(frame(0x703, {0x7F}));
  rig.send(frame(0x703, {0x00}));
  ASSERT_TRUE(rig.boots.wait_for_size(2));
  EXPECT_EQ(rig.boots.items()[1].state, NmtState::BOOTUP);
}

}  // namespace

namespace {

TEST(CoappMasterFrames, EmcyIsDecodedForNodesWithAValidConsumerEntry) {
  MasterRig rig(1);
  rig.master->Reset();
  rig.send(frame(0x085, {0x10, 0xFF, 0x81, 1, 2, 3, 4, 5}));
  rig.send(frame(0x086, {0x34, 0x12, 0x04}));  // short: the rest reads as 0
  ASSERT_TRUE(rig.emcys.wait_for_size(2));
  const auto e = rig.emcys.items();
  EXPECT_EQ(e[0].id, 5);
  EXPECT_EQ(e[0].eec, 0xFF10);
  EXPECT_EQ(e[0].er, 0x81);
  EXPECT_EQ(e[0].msef, std::vector<uint8_t>({1, 2, 3, 4, 5}));
  EXPECT_EQ(e[1].id, 6);
  EXPECT_EQ(e[1].eec, 0x1234);
  EXPECT_EQ(e[1].er, 0x04);
  EXPECT_EQ(e[1].msef, std::vector<uint8_t>({0, 0, 0, 0, 0}));

  // Without a valid entry in 0x1028 no EMCY of that node reaches the master;
  // an entry may also name another COB-ID.
  rig.master->Write<uint32_t>(0x1028, 5, 0x80000085);
  rig.master->Write<uint32_t>(0x1028, 7, 0x000000F0);
  rig.emcys.clear();
  rig.send(frame(0x085, {0x10, 0xFF, 0x81, 0, 0, 0, 0, 0}));
  rig.send(frame(0x087, {0x00, 0x50, 0x01, 0, 0, 0, 0, 0}));
  rig.send(frame(0x0F0, {0x00, 0x50, 0x01, 0, 0, 0, 0, 0}));
  rig.send(frame(0x086, {0x00, 0x10, 0x01, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(rig.emcys.wait_for_size(2));
  rig.on_loop([] {});
  const auto after = rig.emcys.items();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, 7);
  EXPECT_EQ(after[1].id, 6);
}

TEST(CoappMasterFrames, NothingIsConsumedBeforeReset) {
  MasterRig rig(1);
  rig.send(frame(0x085, {0x10, 0xFF, 0x81, 1, 2, 3, 4, 5}));
  rig.send(frame(0x705, {0x00}));
  rig.on_loop([] {});
  rig.on_loop([] {});
  EXPECT_EQ(rig.emcys.size(), 0u);
  EXPECT_EQ(rig.states.size(), 0u);
  auto f = rig.master->AsyncRead<uint32_t>(nullptr, 5, 0x1000, 0);
  ASSERT_TRUE(f.is_ready());
  EXPECT_EQ(abort_code(f), static_cast<uint32_t>(SdoErrc::NO_SDO));
  EXPECT_FALSE(rig.master->Boot(5));
}

TEST(CoappMasterFrames, HeartbeatExpiryIsReportedOnceAndItsResolution) {
  MasterRig rig(1);
  rig.master->Reset();
  rig.master->ConfigHeartbeat(9, 80ms);
  EXPECT_EQ(rig.master->Read<uint32_t>(0x1016, 1), (9u << 16) | 80u);
  // A boot-up does not arm the consumer.
  rig.send(frame(0x709, {0x00}));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(rig.heartbeats.size(), 0u);

  // Read before the send: the master may take the heartbeat at once.
  const auto armed = std::chrono::steady_clock::now();
  rig.send(frame(0x709, {0x7F}));
  ASSERT_TRUE(rig.heartbeats.wait_for_size(1));
  const auto elapsed = std::chrono::steady_clock::now() - armed;
  EXPECT_GE(elapsed, 75ms);
  EXPECT_LT(elapsed, 400ms);  // a busy machine only delays the report
  EXPECT_EQ(rig.heartbeats.items()[0], std::make_pair(uint8_t{9}, true));
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(rig.heartbeats.size(), 1u);  // once, not every period
  // Node 9 is not listed in 0x1F81: no NMT reset node.
  EXPECT_TRUE(rig.frames_with_id(0x000).size() == 1u);  // only the start-up's

  rig.send(frame(0x709, {0x05}));
  ASSERT_TRUE(rig.heartbeats.wait_for_size(2));
  EXPECT_EQ(rig.heartbeats.items()[1], std::make_pair(uint8_t{9}, false));
  // The state changes of the node were reported as they happened.
  ASSERT_TRUE(rig.states.wait_for_size(3));
  const auto states = rig.states.items();
  EXPECT_EQ(states[0].second, NmtState::BOOTUP);
  EXPECT_EQ(states[1].second, NmtState::PREOP);
  EXPECT_EQ(states[2].second, NmtState::START);
}

// States come from the heartbeat consumer (there is no node guarding): a
// node without one reports only its boot-ups.
TEST(CoappMasterFrames, OnlyAHeartbeatConsumerReportsStates) {
  using State = std::pair<uint8_t, NmtState>;
  MasterRig rig(1);
  rig.master->Reset();
  rig.send(frame(0x705, {0x00}));
  rig.send(frame(0x705, {0x7F}));
  rig.send(frame(0x705, {0x05}));
  ASSERT_TRUE(rig.states.wait_for_size(1));
  rig.on_loop([] {});
  EXPECT_EQ(rig.states.items(), std::vector<State>({{5, NmtState::BOOTUP}}));

  // The first heartbeat after the consumer is configured, then each change.
  rig.master->ConfigHeartbeat(5, 1000ms);
  for (uint8_t st : {0x05, 0x05, 0x04}) rig.send(frame(0x705, {st}));
  ASSERT_TRUE(rig.states.wait_for_size(3));
  // Configured again with another time: its first heartbeat is reported again.
  rig.master->ConfigHeartbeat(5, 2000ms);
  rig.send(frame(0x705, {0x04}));
  ASSERT_TRUE(rig.states.wait_for_size(4));
  rig.on_loop([] {});
  EXPECT_EQ(rig.states.items(), std::vector<State>({{5, NmtState::BOOTUP},
                                                    {5, NmtState::START},
                                                    {5, NmtState::STOP},
                                                    {5, NmtState::STOP}}));

  // Ended with 0 ms: heartbeats report nothing again; the entry keeps the
  // node-ID; a boot-up is still reported.
  rig.master->ConfigHeartbeat(5, 0ms);
  EXPECT_EQ(rig.master->Read<uint32_t>(0x1016, 1), 0x00050000u);
  rig.send(frame(0x705, {0x05}));
  rig.send(frame(0x705, {0x00}));
  ASSERT_TRUE(rig.states.wait_for_size(5));
  rig.on_loop([] {});
  EXPECT_EQ(rig.states.size(), 5u);
  EXPECT_EQ(rig.states.items()[4], State(5, NmtState::BOOTUP));
}

TEST(CoappMasterFrames, ReconfiguringTheConsumerResetsItAndZeroEndsIt) {
  MasterRig rig(1);
  rig.master->Reset();
  rig.master->ConfigHeartbeat(9, 60ms);
  rig.send(frame(0x709, {0x05}));
  ASSERT_TRUE(rig.heartbeats.wait_for_size(1));  // expired
  rig.master->ConfigHeartbeat(9, 70ms);          // another time: reset without a report
  rig.send(frame(0x709, {0x05}));                // arms again, resolves nothing
  ASSERT_TRUE(rig.heartbeats.wait_for_size(2));
  EXPECT_EQ(rig.heartbeats.items()[1], std::make_pair(uint8_t{9}, true));
  rig.master->ConfigHeartbeat(9, 0ms);
  rig.send(frame(0x709, {0x05}));
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(rig.heartbeats.size(), 2u);
  EXPECT_EQ(rig.master->Read<uint32_t>(0x1016, 1), 9u << 16) << "the entry keeps the node-ID";

  // A second consumer time for one node is refused (CiA 301).
  rig.master->ConfigHeartbeat(9, 100ms);
  std::error_code ec;
  rig.master->Write<uint32_t>(0x1016, 2, (9u << 16) | 50u, ec);
  EXPECT_EQ(ec, SdoErrc::PARAM);
  // Only the low 16 bits of a longer time are stored.
  rig.master->ConfigHeartbeat(9, std::chrono::milliseconds(70000));
  EXPECT_EQ(rig.master->Read<uint32_t>(0x1016, 1), 0x00091170u);
  EXPECT_THROW(rig.master->ConfigHeartbeat(0, 10ms), lely::canopen::SdoError);
}

TEST(CoappMasterFrames, HeartbeatLossOfAListedSlaveSendsResetNode) {
  MasterRig rig(1);
  rig.master->Reset();
  rig.master->Write<uint32_t>(0x1F81, 4, 0x01);
  rig.master->ConfigHeartbeat(4, 50ms);
  rig.send(frame(0x704, {0x05}));
  ASSERT_TRUE(rig.tap.wait_for(
      [](const std::vector<can_msg>& frames) {
        return std::any_of(frames.begin(), frames.end(),
                           [](const can_msg& f) { return f.id == 0 && f.data[0] == 0x81; });
      },
      2s));
  const auto nmt = rig.frames_with_id(0x000);
  EXPECT_EQ(payload(nmt.back()), std::vector<uint8_t>({0x81, 0x04}));
}

TEST(CoappMasterFrames, FramesAboutTheMastersOwnIdAreIgnored) {
  MasterRig rig(1);
  rig.master->Reset();
  rig.send(frame(0x701, {0x00}));  // another device with the master's node-ID
  rig.send(frame(0x701, {0x05}));
  rig.send(frame(0x081, {0x00, 0x10, 0x01}));
  rig.send(frame(0x702, {0x00}));
  ASSERT_TRUE(rig.states.wait_for_size(1));
  rig.on_loop([] {});
  EXPECT_EQ(rig.states.size(), 1u);
  EXPECT_EQ(rig.states.items()[0].first, 2);
  EXPECT_EQ(rig.emcys.size(), 0u);
}

/// A driver that does nothing but exist.
class IdleDriver : public lely::canopen::BasicDriver {
 public:
  IdleDriver(lely::canopen::BasicMaster& master, uint8_t id)
      : BasicDriver(nullptr, master, id) {}
};

TEST(CoappMasterFrames, EveryCancelledTransferIsAbortedWithNoSdoConnection) {
  const struct {
    const char* name;
    std::function<void(MasterRig&, std::unique_ptr<IdleDriver>&)> cancel;
  } cases[] = {
      {"boot-up", [](MasterRig& rig, auto&) { rig.send(frame(0x708, {0x00})); }},
      {"CancelSdo", [](MasterRig& rig, auto&) { rig.master->CancelSdo(8); }},
      {"CancelSdo of all", [](MasterRig& rig, auto&) { rig.master->CancelSdo(); }},
      {"driver destroyed",
       [](MasterRig& rig, std::unique_ptr<IdleDriver>& driver) {
         rig.on_loop([&driver] { driver.reset(); });
       }},
      {"Reset", [](MasterRig& rig, auto&) { rig.master->Reset(); }},
  };
  for (const auto& c : cases) {
    MasterRig rig(1);
    rig.master->Reset();
    // Drivers register with the master as they are built: build on its loop.
    std::unique_ptr<IdleDriver> driver;
    rig.on_loop([&] { driver = std::make_unique<IdleDriver>(*rig.master, 8); });
    // No time-out at all: only the cancellation can end the request.
    auto f = rig.master->AsyncRead<uint32_t>(nullptr, 8, 0x1000, 0,
                                             std::chrono::milliseconds::max());
    ASSERT_TRUE(rig.tap.wait_for_count(0x608, 1, 2s)) << c.name;
    c.cancel(rig, driver);
    ASSERT_TRUE(wait_ready(f, rig.exec())) << c.name;
    EXPECT_EQ(abort_code(f), static_cast<uint32_t>(SdoErrc::NO_SDO)) << c.name;
    const auto sent = rig.frames_with_id(0x608);
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(payload(sent[1]),
              std::vector<uint8_t>({0x80, 0x00, 0x10, 0x00, 0x23, 0x00, 0x0A, 0x06}))
        << c.name;
    rig.on_loop([&driver] { driver.reset(); });
  }
}

TEST(CoappMasterFrames, ALongestTimeOutNeverExpires) {
  MasterRig rig(1);
  rig.master->Reset();
  auto endless = rig.master->AsyncRead<uint32_t>(nullptr, 8, 0x1000, 0,
                                                 std::chrono::milliseconds::max());
  auto brief = rig.master->AsyncRead<uint32_t>(nullptr, 9, 0x1000, 0, 30ms);
  ASSERT_TRUE(wait_ready(brief, rig.exec()));
  EXPECT_EQ(abort_code(brief), static_cast<uint32_t>(SdoErrc::TIMEOUT));
  rig.on_loop([] {});
  EXPECT_FALSE(endless.is_ready());
  EXPECT_EQ(rig.frames_with_id(0x608).size(), 1u);  // no abort on the bus
  rig.master->CancelSdo(8);
  ASSERT_TRUE(wait_ready(endless, rig.exec()));
}

// The loop held by a long task while node 5 answers inside the time-out: the
// answer is read after the time-out, which the frame's time handles first.
TEST(CoappMasterFrames, AnAnswerInTimeReadByALateLoopFindsItsRequestTimedOut) {
  const can_msg answer = frame8(0x585, {0x43, 0x00, 0x10, 0x00, 0x78, 0x56, 0x34, 0x12});
  MasterRig rig(1);
  rig.master->Reset();
  // Read once with an answer at once, so that the frames after the reset are
  // behind.
  rig.respond([&answer](const can_msg& msg) {
    return msg.id == 0x605 ? std::vector<can_msg>{answer} : std::vector<can_msg>{};
  });
  auto warm = rig.master->AsyncRead<uint32_t>(nullptr, 5, 0x1000, 0);
  ASSERT_TRUE(wait_ready(warm, rig.exec()));
  ASSERT_EQ(abort_code(warm), 0u);
  rig.respond(nullptr);

  for (const auto held : {80ms, 150ms}) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("held " + std::to_string(held.count()) + " ms, run " + std::to_string(run));
      // A run whose answer went out after the time-out (the test thread held
      // back by a busy machine) shows nothing: it is run again.
      bool conclusive = false;
      for (int attempt = 0; attempt < 10 && !conclusive; ++attempt) {
        std::promise<void> release;
        std::promise<void> holding;
        auto held_now = holding.get_future();
        rig.exec().post([&holding, released = release.get_future().share()] {
          holding.set_value();
          released.wait();
        });
        held_now.wait();
        const auto start = std::chrono::steady_clock::now();
        auto f = rig.master->AsyncRead<uint32_t>(nullptr, 5, 0x1000, 0, 50ms);
        rig.send(answer);
        conclusive = std::chrono::steady_clock::now() - start < 50ms;
        // Holding the loop is the point here: the time-out passes meanwhile.
        std::this_thread::sleep_until(start + held);
        release.set_value();
        ASSERT_TRUE(wait_ready(f, rig.exec()));
        EXPECT_EQ(abort_code(f), static_cast<uint32_t>(SdoErrc::TIMEOUT));
      }
      EXPECT_TRUE(conclusive);
    }
  }
}

TEST(CoappMasterFrames, ACommandToTheMastersOwnIdSendsNoFrameForIt) {
  MasterRig rig(1);
  rig.master->Reset();
  ASSERT_TRUE(rig.tap.wait_for_count(2, 2s));
  rig.tap.clear();
  rig.master->Command(NmtCommand::STOP, 1);
  rig.master->Command(NmtCommand::START, 1);
  // Pre-operational restarts the master's start-up: reset communication of
  // all nodes, and the boot of the keep-alive slave 5 at once.
  rig.master->Write<uint32_t>(0x1F81, 5, 0x15);
  rig.master->Command(NmtCommand::ENTER_PREOP, 1);
  ASSERT_TRUE(rig.tap.wait_for_count(0x605, 1, 2s));
  const auto nmt = rig.frames_with_id(0x000);
  ASSERT_EQ(nmt.size(), 125u);  // every node but the master and node 5
  EXPECT_EQ(payload(nmt[0]), std::vector<uint8_t>({0x82, 0x02}));
  EXPECT_EQ(payload(rig.frames_with_id(0x605)[0]),
            std::vector<uint8_t>({0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
  EXPECT_TRUE(rig.frames_with_id(0x701).empty());  // no boot-up of its own
}

/// The master's EDS with slaves listed in 0x1F81 by default, written once per
/// process and removed at exit.
std::string eds_with_listed_slaves() {
  struct File {
    File() : path(lely_io_test::process_temp_path("coapp_listed_slaves", ".eds")) {
      std::ifstream in(master_eds());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::pair<const char*, const char*> listed[] = {{"[1F81sub2]", "0x00000015"},
                                                            {"[1F81sub3]", "0x00000005"}};
      for (const auto& entry : listed) {
        const auto section = text.find(entry.first);
        const auto value = text.find("DefaultValue=", section) + std::string("DefaultValue=").size();
        text.replace(value, std::string("0x00000000").size(), entry.second);
      }
      std::ofstream(path) << text;
    }
    ~File() { std::remove(path.c_str()); }
    const std::string path;
  };
  static const File file;
  return file.path;
}

TEST(CoappMasterFrames, ResetKeepsAliveSlavesAndBootsThemAtOnce) {
  MasterRig rig(1, eds_with_listed_slaves());
  rig.master->Reset();
  // Node 2 is kept alive: every other node gets a command of its own.
  ASSERT_TRUE(rig.tap.wait_for_count(0x000, 125, 2s));
  ASSERT_TRUE(rig.tap.wait_for_count(0x602, 1, 2s));
  const auto nmt = rig.frames_with_id(0x000);
  ASSERT_EQ(nmt.size(), 125u);
  for (std::size_t i = 0; i < nmt.size(); ++i)
    EXPECT_EQ(payload(nmt[i]), std::vector<uint8_t>({0x82, static_cast<uint8_t>(i + 3)}));
  // The kept-alive slave is booted without waiting for a boot-up; the other
  // listed slave is booted by the boot-up its reset causes.
  EXPECT_EQ(rig.frames_with_id(0x602)[0].data[0], 0x40);
  EXPECT_TRUE(rig.frames_with_id(0x603).empty());
  rig.send(frame(0x703, {0x00}));
  ASSERT_TRUE(rig.tap.wait_for_count(0x603, 1, 2s));
  EXPECT_EQ(rig.frames_with_id(0x603)[0].data[0], 0x40);
}

TEST(CoappMasterFrames, AsyncDeconfigWithoutADriverLeavesReadiness) {
  MasterRig rig(1);
  rig.master->Reset();
  rig.respond([](const can_msg& m) -> std::vector<can_msg> {
    if (m.id == 0x606 && m.data[0] == 0x40)
      return {frame8(0x586, {0x43, m.data[1], m.data[2], m.data[3], 0x92, 0x01, 0x02, 0x00})};
    return {};
  });
  rig.master->Write<uint32_t>(0x1F81, 6, 0x05);
  ASSERT_TRUE(rig.master->Boot(6));
  ASSERT_TRUE(rig.boots.wait_for_size(1));
  ASSERT_EQ(rig.boots.items()[0].es, 0);
  ASSERT_TRUE(rig.master->IsReady(6));
  auto f = rig.master->AsyncDeconfig(6);
  EXPECT_TRUE(f.is_ready());
  EXPECT_TRUE(rig.master->IsReady(6));
}

}  // namespace

namespace {

TEST(CoappMasterFrames, AMasterWithAProducerTimeSendsItsHeartbeat) {
  std::ifstream in(master_eds());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string from = "[1017]\nParameterName=Producer heartbeat time\nObjectType=0x7\n"
                           "DataType=0x0006\nAccessType=rw\nDefaultValue=0";
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), from.substr(0, from.size() - 1) + "40");
  const std::string path = lely_io_test::process_temp_path("coapp_producer", ".eds");
  std::ofstream(path) << text;
  MasterRig rig(2, path);
  rig.master->Reset();
  ASSERT_TRUE(rig.tap.wait_for_count(0x702, 4, 2s));  // boot-up and 3 heartbeats
  const auto records = rig.tap.records();
  std::vector<std::chrono::steady_clock::time_point> beats;
  for (const auto& r : records)
    if (r.msg.id == 0x702 && r.msg.data[0] == 0x05) beats.push_back(r.time);
  ASSERT_GE(beats.size(), 3u);
  // Each beat is timed from the one before: never early, and a late one
  // (a busy machine) only stretches its own interval, so the shortest
  // interval shows the producer time.
  auto shortest = beats[1] - beats[0];
  for (std::size_t i = 1; i < beats.size(); ++i) {
    EXPECT_GE(beats[i] - beats[i - 1], 30ms) << i;
    shortest = std::min(shortest, beats[i] - beats[i - 1]);
  }
  EXPECT_LE(shortest, 100ms);
  std::remove(path.c_str());
}

}  // namespace
