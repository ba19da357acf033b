/*
 * Exercises the simulated node's program download objects end to end. The fixture boots one node
 * with a software id and a mode entry at 0x2F00/1. It sends commands to 0x1F51/1 by expedited
 * download, and images arrive by block download into 0x1F50/1. The tests check the order the node
 * demands (stop, clear, download, start), the state it reports in 0x1F56/1, 0x1F57/1 and 0x2F00/1,
 * and what holds after an NMT reset. A separate test pins how firmware_info_image_id finds the id
 * inside an image.
 */
#include <gtest/gtest.h>

#include "sim_test_support.hpp"
#include "velmarin_sim/program_download.hpp"
#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{
namespace
{

using test::NodeHarness;
using test::abort_code_of;
using test::block_download;
using test::expedited_download;
using test::expedited_upload;

constexpr uint8_t kTargetId = 0x11;

// Builds an image the node accepts: `size` filler bytes, with the 4-byte little-endian magic
// copied to offset 512 and the id to offset 548. The id therefore ends at byte 551, so `size` must
// be at least 552. The default of 700 leaves room, and FirmwareInfoTest uses exactly 552.
std::vector<uint8_t> firmware_image(uint32_t id, size_t size = 700)
{
  std::vector<uint8_t> image(size, 0xEE);
  const auto magic = to_le_bytes(0x4F544149, 4);
  const auto id_bytes = to_le_bytes(id, 4);
  std::copy(magic.begin(), magic.end(), image.begin() + 512);
  std::copy(id_bytes.begin(), id_bytes.end(), image.begin() + 548);
  return image;
}

class ProgramDownloadTest : public ::testing::Test
{
protected:
  ProgramDownloadTest() : h(kTargetId, {mode_entry()}, options()) { h.boot(); }

  static ObjectSpec mode_entry()
  {
    // The mode entry is read-only to SDO clients and starts at 2. The tests read 1 while the boot
    // loader runs and 2 again once a program is started.
    return ObjectSpec::integer(0x2F00, 1, DataType::Unsigned8, Access::ReadOnly, 2);
  }
  static NodeOptions options()
  {
    NodeOptions o;
    ProgramDownloadOptions program;
    program.software_id = 0x100;
    program.program_mode_entry = std::make_pair(uint16_t{0x2F00}, uint8_t{1});
    o.program_download = program;
    return o;
  }
  // Sends one command byte to 0x1F51/1 and returns the abort code when the answer's first byte is
  // 0x80, otherwise 0. at(0) throws if the node gives no answer at all.
  uint32_t control(uint8_t command)
  {
    const auto answer = h.exchange(expedited_download(kTargetId, 0x1F51, 1, {command}));
    return answer.at(0).data[0] == 0x80 ? abort_code_of(answer.at(0)) : 0U;
  }

  NodeHarness h;
};

TEST_F(ProgramDownloadTest, StopClearDownloadAndStartBootsTheNewProgram)
{
  EXPECT_EQ(h.node->read_uint(0x1F56, 1), 0x100U);
  EXPECT_EQ(control(ProgramDownload::kStop), 0U);
  EXPECT_EQ(h.node->read_uint(0x2F00, 1), 1U);  // boot loader
  EXPECT_EQ(control(ProgramDownload::kClear), 0U);
  EXPECT_EQ(h.node->read_uint(0x1F56, 1), 0U);
  const auto image = firmware_image(0xCAFE);
  // The download succeeds only because the program was stopped and cleared first. 0x1F56/1 then
  // changes from 0 to the id stored in the image's information block.
  EXPECT_EQ(block_download(h, kTargetId, 0x1F50, 1, image), 0U);
  EXPECT_EQ(h.node->read_uint(0x1F56, 1), 0xCAFEU);
  EXPECT_EQ(h.node->read_uint(0x1F57, 1), 0U);

  // Start is the one command here that yields two frames: the SDO confirmation first, then the
  // node's boot-up message on 0x700 + node id.
  const auto frames = h.exchange(expedited_download(kTargetId, 0x1F51, 1, {ProgramDownload::kStart}));
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].data[0], 0x60);  // answered, then rebooted
  EXPECT_EQ(frames[1], Frame(0x700 + kTargetId, {0x00}));
  EXPECT_EQ(h.node->read_uint(0x1F56, 1), 0xCAFEU);
  EXPECT_EQ(h.node->read_uint(0x1F51, 1), 1U);
  EXPECT_EQ(h.node->read_uint(0x2F00, 1), 2U);
  EXPECT_EQ(h.node->program_image(), image);
  EXPECT_EQ(h.exchange(expedited_upload(kTargetId, 0x1F50, 1)).at(0).data[0], 0x80);  // write-only
}

TEST_F(ProgramDownloadTest, RefusesDownloadsOutOfOrderOrWithoutAValidImage)
{
  const auto image = firmware_image(7);
  EXPECT_EQ(block_download(h, kTargetId, 0x1F50, 1, image), sdo_abort::kDeviceState);  // running
  EXPECT_EQ(control(ProgramDownload::kClear), sdo_abort::kDeviceState);
  control(ProgramDownload::kStop);
  // Stopped but not cleared, the download aborts with this raw code, and 0x1F57/1 records 4
  // shifted left by one.
  EXPECT_EQ(block_download(h, kTargetId, 0x1F50, 1, image), 0x08000020U);  // not cleared
  EXPECT_EQ(h.node->read_uint(0x1F57, 1), 4U << 1);
  control(ProgramDownload::kClear);
  // 551 bytes is one short of the information block. The SDO transfer itself completes, but
  // 0x1F57/1 then reports a refused image instead of accepting it.
  EXPECT_EQ(block_download(h, kTargetId, 0x1F50, 1, std::vector<uint8_t>(551, 1)), 0U);  // refused by the flash
  EXPECT_EQ(h.node->read_uint(0x1F57, 1), 3U << 1);
  EXPECT_EQ(control(ProgramDownload::kStart), sdo_abort::kDeviceState);  // nothing to start
  EXPECT_EQ(h.node->read_uint(0x1F57, 1), 1U << 1);
  EXPECT_EQ(control(9), sdo_abort::kValueRange);

  // A reset without a valid program stays in the boot loader.
  h.nmt(0x81, kTargetId);
  EXPECT_EQ(h.node->read_uint(0x1F51, 1), 0U);
  EXPECT_EQ(h.node->read_uint(0x2F00, 1), 1U);
  // After the reset the node accepts a download without another clear command.
  EXPECT_EQ(block_download(h, kTargetId, 0x1F50, 1, image), 0U);
  EXPECT_EQ(control(ProgramDownload::kStart), 0U);
  EXPECT_EQ(h.node->read_uint(0x1F56, 1), 7U);
}

TEST(FirmwareInfoTest, ReadsTheImageIdOfTheInformationBlock)
{
  EXPECT_EQ(firmware_info_image_id(firmware_image(0x1234, 552)), 0x1234U);
  EXPECT_EQ(firmware_info_image_id(firmware_image(0x1234, 552 + 1000)), 0x1234U);
  EXPECT_EQ(firmware_info_image_id(std::vector<uint8_t>(551, 0)), std::nullopt);
  // An id of 0 counts as no id, even when the magic is correct.
  EXPECT_EQ(firmware_info_image_id(firmware_image(0)), std::nullopt);
  auto wrong_magic = firmware_image(5);
  wrong_magic[512] ^= 1;
  EXPECT_EQ(firmware_info_image_id(wrong_magic), std::nullopt);
}

}  // namespace
}  // namespace velmarin_can_bridge::sim
