/*
 * Runs boards built from the shipped configuration on a manual clock and checks them as the bridge
 * sees them on the bus. The checks cover the identity objects it reads, the PDO programming it
 * writes, the PDOs and drive behaviour that follow NMT and RPDO frames, and optional features such
 * as program download. BoardHarness owns one board, records every frame it sends, and offers a raw
 * exchange, an SDO-only filter and a client-side upload that follows expedited and segmented
 * answers. Time passes only when a test advances the clock and then calls advance on the node, so
 * the frames of a period can be counted exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim_test_support.hpp"
#include "velmarin_can_bridge/config/config_loader.hpp"
#include "support/shipped_config.hpp"
#include "velmarin_sim/claw.hpp"
#include "velmarin_sim/sdo_abort.hpp"
#include "velmarin_sim/sim_board.hpp"

namespace velmarin_can_bridge::sim
{
namespace
{

using std::chrono::milliseconds;
using test::ManualClock;
using test::abort_code_of;
using test::expedited_download;
using test::expedited_upload;

const std::string kConfigDir = std::string(VELMARIN_SOURCE_DIR) + "/config";

using test_support::shipped_config;
constexpr auto board = &test_support::shipped_board;

/// A board from the shipped configuration on a manual clock, frames recorded.
class BoardHarness
{
public:
  // The sink captures this, so the harness must stay at its address while the board lives. The
  // sink is set before power_on so that boot output is recorded, and sent is cleared afterwards so
  // tests see only the frames their own requests cause.
  BoardHarness(const std::string & name, uint8_t node_id, BoardSetup setup = {})
  : id(node_id)
  {
    setup.node_id = node_id;
    setup.layout = IdentityLayout::from(shipped_config());
    setup.clock = clock.function();
    sim = std::make_unique<SimBoard>(board(name), setup);
    sim->node()->set_frame_sink([this](const Frame & f) {sent.push_back(f);});
    sim->node()->power_on();
    sim->node()->advance();
    sent.clear();
  }

  std::vector<Frame> exchange(const Frame & f)
  {
    sent.clear();
    sim->node()->handle_frame(f);
    std::vector<Frame> out;
    // Swapping hands the recorded frames to the caller and leaves sent empty for the next call.
    out.swap(sent);
    return out;
  }

  /// The SDO answers among the frames sent in reply to `f` (PDOs may come along).
  std::vector<Frame> sdo_exchange(const Frame & f)
  {
    std::vector<Frame> answers;
    for (const auto & frame : exchange(f)) {
      // Only frames on 0x580 + node id are SDO answers. RPDO writes may trigger PDOs in the same
      // call.
      if (frame.id == 0x580U + id) {
        answers.push_back(frame);
      }
    }
    return answers;
  }

  /// Reads an object by SDO (expedited or segmented) as a master would.
  std::vector<uint8_t> upload(uint16_t index, uint8_t sub)
  {
    auto answer = sdo_exchange(expedited_upload(id, index, sub));
    EXPECT_EQ(answer.size(), 1U);
    const Frame first = answer.at(0);
    EXPECT_NE(first.data[0], 0x80) << std::hex << abort_code_of(first);
    // Bit 1 marks an expedited answer, and bits 2 and 3 give the unused bytes: 0x4B gives (0x4B >>
    // 2) & 3 = 2, so 4 - 2 = 2 bytes.
    if (first.data[0] & 0x02) {  // expedited
      const size_t size = 4 - ((first.data[0] >> 2) & 3);
      return {first.data.begin() + 4, first.data.begin() + 4 + static_cast<long>(size)};
    }
    std::vector<uint8_t> value;
    uint8_t toggle = 0;
    for (;;) {
      auto seg = sdo_exchange(test::sdo_request(id, {static_cast<uint8_t>(0x60 | toggle)}));
      const Frame f = seg.at(0);
      // Bits 1 to 3 give the unused bytes and bit 0 marks the last segment. For example 0x0D gives
      // 7 - 6 = 1 byte, and the loop ends.
      const size_t count = 7 - ((f.data[0] >> 1) & 7);
      value.insert(value.end(), f.data.begin() + 1, f.data.begin() + 1 + static_cast<long>(count));
      if (f.data[0] & 1) {
        return value;
      }
      // The next request alternates between 0x60 and 0x70, as the server requires.
      toggle ^= 0x10;
    }
  }
  std::string upload_string(uint16_t index, uint8_t sub)
  {
    const auto bytes = upload(index, sub);
    return {bytes.begin(), bytes.end()};
  }
  uint32_t download(uint16_t index, uint8_t sub, std::vector<uint8_t> data)
  {
    auto answer = sdo_exchange(expedited_download(id, index, sub, data));
    EXPECT_EQ(answer.size(), 1U);
    // Returns the abort code when the answer's first byte is 0x80, otherwise 0.
    return answer.at(0).data[0] == 0x80 ? abort_code_of(answer.at(0)) : 0U;
  }

  uint8_t id;
  ManualClock clock;
  std::unique_ptr<SimBoard> sim;
  std::vector<Frame> sent;
};

TEST(SimBoardTest, PublishesTheIdentityTheBridgeReads)
{
  BoardHarness h("tools_board", 0x12);
  // 0x2F00/2 reads 5, matching the five device names listed in 0x2F01 sub-indices 1 to 5.
  EXPECT_EQ(from_le_bytes(h.upload(0x1000, 0)), 0x00030191U);
  EXPECT_EQ(h.upload_string(0x1008, 0), "tools_board");
  EXPECT_EQ(h.upload_string(0x1009, 0), "1.0");
  EXPECT_EQ(h.upload_string(0x100A, 0), "1.0.0");
  EXPECT_EQ(h.upload(0x2F00, 1), std::vector<uint8_t>{2});
  EXPECT_EQ(h.upload(0x2F00, 2), std::vector<uint8_t>{5});
  const char * names[] = {"digital_in", "fill_light", "motor", "servo", "system"};
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(h.upload_string(0x2F01, static_cast<uint8_t>(1 + i)), names[i]);
  }
  for (uint8_t sub = 1; sub <= 3; ++sub) {
    EXPECT_EQ(h.upload(0x1018, sub).size(), 4U);
  }
  EXPECT_EQ(h.sim->drive_names(), std::vector<std::string>{"motor"});
}

TEST(SimBoardTest, IdentityCanBeOverriddenForMismatchAndLegacyCases)
{
  BoardSetup setup;
  setup.identity.board_name = "abc";
  // With an empty name list, the device count in 0x2F00/2 reads 0.
  setup.identity.device_names = std::vector<std::string>{};
  BoardHarness h("power_board", 0x10, setup);
  EXPECT_EQ(h.upload_string(0x1008, 0), "abc");
  EXPECT_EQ(h.upload(0x2F00, 2), std::vector<uint8_t>{0});

  BoardSetup standard_only;
  standard_only.identity.manufacturer_entries = false;
  BoardHarness s("power_board", 0x10, standard_only);
  EXPECT_EQ(abort_code_of(s.exchange(expedited_upload(0x10, 0x1008, 0)).at(0)),
    sdo_abort::kNoObject);
}

TEST(SimBoardTest, AcceptsTheBridgesPdoProgrammingOfEveryBoard)
{
  const std::pair<const char *, uint8_t> boards[] = {
    {"power_board", 0x10}, {"selfclean_board", 0x11}, {"tools_board", 0x12}};
  for (const auto & [name, id] : boards) {
    SCOPED_TRACE(name);
    BoardHarness h(name, id);
    for (const auto & pdo : board(name).pdo_configs) {
      const bool tpdo = pdo.direction == "TPDO";
      // PDO n uses communication index 0x1400 or 0x1800 plus n - 1, and mapping index that plus
      // 0x200. For example TPDO2 on node 0x12 gives 0x1801, 0x1A01 and COB-ID 0x180 + 0x100 + 0x12
      // = 0x292.
      const uint16_t comm = static_cast<uint16_t>((tpdo ? 0x1800 : 0x1400) + pdo.pdo_index - 1);
      const uint16_t map = static_cast<uint16_t>(comm + 0x200);
      const uint32_t cob = (tpdo ? 0x180U : 0x200U) + 0x100U * (pdo.pdo_index - 1U) + id;
      // Writes follow the bridge's order: disable the PDO with bit 31 of the COB-ID, zero the
      // mapping count, write the entries, set the count, the transmission type and the optional
      // event timer, then enable it with the plain COB-ID.
      EXPECT_EQ(h.download(comm, 1, to_le_bytes(0x80000000, 4)), 0U);
      EXPECT_EQ(h.download(map, 0, {0}), 0U);
      for (size_t i = 0; i < pdo.mappings.size(); ++i) {
        const auto & m = pdo.mappings[i];
        // Entry layout: index in the top 16 bits, sub-index in the next 8, and the size in bits in
        // the low 8.
        const uint32_t entry = (uint32_t{m.od_index} << 16) | (uint32_t{m.sub_index} << 8) |
          m.size_bits;
        EXPECT_EQ(h.download(map, static_cast<uint8_t>(i + 1), to_le_bytes(entry, 4)), 0U);
      }
      EXPECT_EQ(h.download(map, 0, {static_cast<uint8_t>(pdo.mappings.size())}), 0U);
      EXPECT_EQ(h.download(comm, 2, {pdo.transmission_type}), 0U);
      if (tpdo && pdo.event_timer_ms > 0) {
        EXPECT_EQ(h.download(comm, 5, to_le_bytes(static_cast<uint64_t>(pdo.event_timer_ms), 2)),
          0U);
      }
      EXPECT_EQ(h.download(comm, 1, to_le_bytes(cob, 4)), 0U);
    }
    // 0x03E8 little-endian sets the heartbeat producer time 0x1017 to 1000 ms.
    EXPECT_EQ(h.download(0x1017, 0, {0xE8, 0x03}), 0U);
  }
}

TEST(SimBoardTest, ProducesItsTpdosOnceStarted)
{
  BoardHarness h("tools_board", 0x12);
  // NMT start addressed to 0x12 itself, so the TPDOs on 0x192 and 0x292 begin.
  h.exchange(Frame(0x000, {0x01, 0x12}));
  h.sent.clear();
  for (int i = 0; i < 200; ++i) {
    h.clock.advance(milliseconds(1));
    h.sim->node()->advance();
  }
  size_t tpdo1 = 0;
  size_t tpdo2 = 0;
  for (const auto & f : h.sent) {
    tpdo1 += f.id == 0x192 ? 1 : 0;
    tpdo2 += f.id == 0x292 ? 1 : 0;
  }
  EXPECT_EQ(tpdo1, 4U);  // every 50 ms
  EXPECT_EQ(tpdo2, 1U);  // every 200 ms
}

TEST(SimBoardTest, DrivesRespondThroughTheirRpdo)
{
  BoardHarness h("tools_board", 0x12);
  // Node id 0 in the NMT start addresses every node.
  h.exchange(Frame(0x000, {0x01, 0}));
  EXPECT_EQ(h.download(0x6060, 0, {3}), 0U);
  // RPDO2: controlword, target velocity.
  h.exchange(Frame(0x312, {0x06, 0x00, 0, 0, 0, 0}));
  // 0xF4, 0x01 is a target velocity of 500, which appears in 0x606C after one advance.
  h.exchange(Frame(0x312, {0x0F, 0x00, 0xF4, 0x01, 0, 0}));
  EXPECT_EQ(h.sim->drive_state("motor"), DriveState::OperationEnabled);
  h.clock.advance(milliseconds(1));
  h.sim->node()->advance();
  EXPECT_EQ(h.sim->node()->read_int(0x606C, 0), 500);
  EXPECT_TRUE(h.sim->node()->wait_for_rpdo(2, 2, milliseconds(0)));

  h.sim->inject_drive_fault("motor", 0x6010);
  // The fault is only visible after the node advances.
  h.sim->node()->advance();
  EXPECT_EQ(h.sim->drive_state("motor"), DriveState::Fault);
  EXPECT_THROW(h.sim->drive_state("pump"), std::out_of_range);
}

TEST(SimBoardTest, SelfCleanBoardHasDrivesClawsAndPumpChannels)
{
  BoardHarness h("selfclean_board", 0x11);
  EXPECT_EQ(h.sim->drive_names(), (std::vector<std::string>{"motor1", "motor2", "motor3"}));
  EXPECT_TRUE(h.sim->has_claw("motor1"));
  EXPECT_FALSE(h.sim->has_claw("motor3"));
  EXPECT_EQ(h.upload(0x2A01, 0), std::vector<uint8_t>{9});
  EXPECT_EQ(h.upload(0x2A02, 2), std::vector<uint8_t>{0});
  EXPECT_EQ(h.download(0x2100, 4, {0x10, 0x00}), 0U);  // pump channel 4 by SDO
  EXPECT_EQ(h.upload(0x2100, 4), (std::vector<uint8_t>{0x10, 0x00}));
  EXPECT_EQ(h.upload(0x6841, 0).size(), 2U);  // motor2 statusword
  // The statusword refuses SDO writes with the read-only abort.
  EXPECT_EQ(h.download(0x6841, 0, {0, 0}), sdo_abort::kReadOnly);
}

// The master's claw writes, in its order: extend, then the board's emergency
// stop and recovery, then home. The drive sits at its home offset, so homing
// ends within the step that starts it; the claw must still report it.
TEST(SimBoardTest, SelfCleanClawHomesAfterAnEmergencyStopAndRecovery)
{
  BoardHarness h("selfclean_board", 0x11);
  const auto run_for = [&](milliseconds total) {
      for (auto t = milliseconds(0); t < total; t += milliseconds(1)) {
        h.clock.advance(milliseconds(1));
        h.sim->node()->advance();
      }
    };
  const auto claw = [&] {
      return std::make_pair(h.upload(0x2A01, 1).at(0), h.upload(0x2A01, 2).at(0));
    };
  h.exchange(Frame(0x000, {0x01, 0}));

  EXPECT_EQ(h.download(0x6060, 0, {3}), 0U);  // extend
  EXPECT_EQ(h.download(0x6040, 0, {0x06, 0}), 0U);
  EXPECT_EQ(h.download(0x6040, 0, {0x0F, 0}), 0U);
  // Sub-index 9 of 0x2A01 receives this write after the drive is enabled; its meaning is not
  // asserted here beyond the claw state read back after 150 ms.
  EXPECT_EQ(h.download(0x2A01, 9, {1}), 0U);
  run_for(milliseconds(150));
  EXPECT_EQ(claw(), std::make_pair(claw_state::kExtended, claw_state::kPositionExtended));

  h.exchange(Frame(0x000, {0x10, 0}));  // emergency stop, then recovery
  run_for(milliseconds(20));
  h.exchange(Frame(0x000, {0x11, 0}));
  run_for(milliseconds(20));
  EXPECT_EQ(h.sim->drive_state("motor1"), DriveState::OperationEnabled);

  EXPECT_EQ(h.download(0x6060, 0, {6}), 0U);  // home
  EXPECT_EQ(h.download(0x6040, 0, {0x0F, 0}), 0U);
  // Controlword 0x0F then 0x1F raises bit 4, which starts homing in mode 6.
  EXPECT_EQ(h.download(0x6040, 0, {0x1F, 0}), 0U);
  run_for(milliseconds(5));
  EXPECT_EQ(claw(), std::make_pair(claw_state::kHomed, claw_state::kPositionHome));
}

TEST(SimBoardTest, ReadBackSourceFollowsTheOutput)
{
  BoardHarness h("power_board", 0x10);
  h.exchange(Frame(0x000, {0x01, 0}));
  // RPDO1 of node 0x10 on 0x210 carries both power outputs, which 0x2101 then reads back, with 2
  // in sub-index 0.
  h.exchange(Frame(0x210, {0x23, 0x01}));  // RPDO1: power_ctrl_1, power_ctrl_2
  EXPECT_EQ(h.upload(0x2101, 1), std::vector<uint8_t>{0x23});
  EXPECT_EQ(h.upload(0x2101, 2), std::vector<uint8_t>{0x01});
  EXPECT_EQ(h.upload(0x2101, 0), std::vector<uint8_t>{2});
}

TEST(SimBoardTest, ExtraObjectsAddWriteOnlyAndZeroLengthEntries)
{
  BoardSetup setup;
  setup.extra_objects = {
    ObjectSpec::integer(0x2000, 1, DataType::Unsigned8, Access::ReadWrite, 0x90),
    ObjectSpec::domain(0x2800, 0, Access::ReadOnly, {}),
    ObjectSpec::integer(0x2801, 0, DataType::Unsigned32, Access::WriteOnly, 0),
  };
  BoardHarness h("power_board", 0x10, setup);
  EXPECT_EQ(h.upload(0x2000, 1), std::vector<uint8_t>{0x90});
  EXPECT_TRUE(h.upload(0x2800, 0).empty());
  EXPECT_EQ(abort_code_of(h.exchange(expedited_upload(0x10, 0x2801, 0)).at(0)),
    sdo_abort::kWriteOnly);
}

TEST(SimBoardTest, ServoRegistersTakeWritesOfTheirWidthAndAnswerReads)
{
  BoardHarness h("tools_board", 0x12);
  struct Register
  {
    uint16_t index;
    std::vector<uint8_t> value;
  };
  for (const Register & r : std::vector<Register>{
      {0x6101, {0x00, 0x04}}, {0x6102, {0x00, 0x04, 0x00, 0x00}}, {0x6103, {0x0C, 0x00}},
      {0x6104, {0x00, 0x02}}, {0x6105, {0xF4, 0x01}}, {0x6109, {0x64, 0x00}},
      {0x610A, {0x01, 0x00}}, {0x610B, {0x01, 0x00}}, {0x610D, {0x01}},
      {0x610F, {0x96, 0x00}}, {0x6112, {0x00, 0x10}}})
  {
    EXPECT_EQ(h.download(r.index, 0, r.value), 0U) << std::hex << r.index;
    EXPECT_EQ(h.upload(r.index, 0), r.value) << std::hex << r.index;
  }
  // The widths are the firmware's: a 2-byte write to the 4-byte position is refused.
  EXPECT_NE(h.download(0x6102, 0, {0x01, 0x00}), 0U);
  // Unused registers stay absent.
  EXPECT_EQ(h.download(0x6106, 0, {0x01, 0x00}), sdo_abort::kNoObject);
}

TEST(SimBoardTest, BoardsWithOtaSettingsAcceptProgramDownload)
{
  BoardSetup setup;
  setup.software_id = 0x42;
  BoardHarness h("tools_board", 0x12, setup);
  EXPECT_EQ(from_le_bytes(h.upload(0x1F56, 1)), 0x42U);
  // Writing 0 to 0x1F51/1 moves the board into the boot loader, which 0x2F00/1 shows as 1.
  EXPECT_EQ(h.download(0x1F51, 1, {0}), 0U);
  EXPECT_EQ(h.upload(0x2F00, 1), std::vector<uint8_t>{1});  // boot loader
  BoardSetup without;
  without.program_download = false;
  BoardHarness w("tools_board", 0x12, without);
  EXPECT_EQ(abort_code_of(w.exchange(expedited_upload(0x12, 0x1F56, 1)).at(0)),
    sdo_abort::kNoObject);
}

TEST(SimBoardTest, ReadsTheSimulatorNodeIdOfABoardFile)
{
  EXPECT_EQ(board_file_node_id(kConfigDir + "/boards/tools_board.yaml"), uint8_t{0x12});
  // A file without a simulator node id yields nullopt.
  EXPECT_EQ(board_file_node_id(kConfigDir + "/od_discovery.yaml"), std::nullopt);
}

}  // namespace
}  // namespace velmarin_can_bridge::sim
