// The master on the bus, frame by frame: NMT commands, its own start-up, SDO
// requests through the master API, boot-ups, heartbeat supervision and EMCY,
// answered by a scripted peer.
#include "lely/coapp_test_support.hpp"

namespace {

using namespace coapp_test;
using lely::canopen::NmtCommand;
using lely::canopen::NmtState;
using lely::canopen::SdoErrc;

TEST(CoappMasterFrames, ResetSendsBootUpThenResetCommunicationToAll) {
  MasterRig rig(1);
  rig.master->Reset();
  ASSERT_TRUE(rig.tap.wait_for_count(2, 1s));
  const auto frames = rig.tap.frames();
  EXPECT_EQ(frames[0].id, 0x701u);
  EXPECT_EQ(payload(frames[0]), std::vector<uint8_t>({0x00}));
  EXPECT_EQ(frames[1].id, 0x000u);
  EXPECT_EQ(payload(frames[1]), std::vector<uint8_t>({0x82, 0x00}));
}

TEST(CoappMasterFrames, CommandsAreNmtFramesAndInvalidOnesThrow) {
  MasterRig rig(1);
  rig.master->Reset();
  ASSERT_TRUE(rig.tap.wait_for_count(2, 1s));
  rig.tap.clear();
  const struct {
    NmtCommand cs;
    uint8_t id;
  } cases[] = {{NmtCommand::START, 5},       {NmtCommand::STOP, 0},
               {NmtCommand::ENTER_PREOP, 127}, {NmtCommand::RESET_NODE, 3},
               {NmtCommand::RESET_COMM, 0}};
  for (const auto& c : cases) rig.master->Command(c.cs, c.id);
  ASSERT_TRUE(rig.tap.wait_for_count(5, 1s));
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
  ASSERT_TRUE(rig.states.wait_for_size(1));
  EXPECT_EQ(rig.states.items()[0], std::make_pair(uint8_t{3}, NmtState::BOOTUP));
  EXPECT_FALSE(rig.master->IsReady(3));
}

}  // namespace
