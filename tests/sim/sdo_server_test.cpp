/*
 * Drives the simulated node's SDO server with hand-built request frames and compares each answer,
 * byte for byte, with the CiA 301 responses built by response and abort_response. Every test boots
 * a fresh node from sdo_test_objects, whose entries cover each access kind, a record with
 * sub-indices, a string long enough to need segments, and domains with and without a capacity
 * limit. The tests walk expedited, segmented and block transfers through their states: an initiate
 * opens a transfer, and an abort or timeout closes it, after which segment commands are unknown.
 * The block download fixture uses sub-blocks of two segments.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim_test_support.hpp"
#include "velmarin_sim/sdo_abort.hpp"

namespace velmarin_can_bridge::sim
{
namespace
{

using test::NodeHarness;
using test::abort_code_of;
using test::crc16;
using test::sdo_request;

constexpr uint8_t kServerId = 5;

ObjectTable sdo_test_objects()
{
  using A = Access;
  using T = DataType;
  // Domain with a 10-byte capacity. It bounds the announced sizes that the segmented and block
  // download tests accept: 9 and 10 pass, 11 aborts.
  ObjectSpec limited = ObjectSpec::domain(0x2007, 0, A::ReadWrite, {});
  limited.capacity = 10;
  return {
    ObjectSpec::integer(0x2000, 0, T::Unsigned16, A::ReadWrite, 0x1234),
    ObjectSpec::integer(0x2001, 0, T::Unsigned32, A::ReadOnly, 7),
    ObjectSpec::integer(0x2002, 0, T::Unsigned8, A::WriteOnly, 0),
    ObjectSpec::integer(0x2003, 0, T::Unsigned8, A::Const, 3),
    ObjectSpec::string(0x2004, 0, A::ReadOnly, "board-name-long"),
    ObjectSpec::domain(0x2005, 0, A::ReadWrite, {}),
    ObjectSpec::integer(0x2006, 0, T::Unsigned8, A::Const, 2),
    ObjectSpec::integer(0x2006, 1, T::Unsigned32, A::ReadWrite, 0),
    ObjectSpec::integer(0x2006, 2, T::Unsigned16, A::ReadWrite, 0),
    limited,
  };
}

class SdoServerTest : public ::testing::Test
{
protected:
  SdoServerTest() : h(kServerId, sdo_test_objects()) { h.boot(); }

  /// The single answer to `request`.
  Frame ask(const Frame & request)
  {
    // Exactly one answer is expected. When there is none, an empty Frame is returned so the
    // comparison fails instead of throwing.
    auto frames = h.exchange(request);
    EXPECT_EQ(frames.size(), 1U);
    return frames.empty() ? Frame{} : frames.front();
  }

  NodeHarness h;
};

// One row of the expedited table: a label for SCOPED_TRACE, the request sent and the exact answer
// expected.
struct SingleFrameCase
{
  const char * name;
  Frame request;
  Frame response;
};

// Server answer on 0x580 + node id. The listed bytes lead and len is forced to 8, so short lists
// such as response({0x20}) still compare equal to the server's full-length answers.
Frame response(std::initializer_list<uint8_t> bytes)
{
  Frame f(0x580 + kServerId, bytes);
  f.len = 8;
  return f;
}

Frame abort_response(uint16_t index, uint8_t sub, uint32_t code)
{
  // Abort layout: command byte 0x80, then the index little-endian, the sub-index, and the 32-bit
  // code little-endian. For 0x2006/5 that gives 0x80, 0x06, 0x20, 0x05, followed by the code's
  // four bytes.
  return response({0x80, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub,
      static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
      static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)});
}

TEST_F(SdoServerTest, AnswersEveryExpeditedRequestAsCiA301Says)
{
  // The command byte carries the expedited size: for downloads, 0x2F, 0x2B, 0x27 and 0x23 announce
  // 1, 2, 3 and 4 bytes. So 0x27 puts 3 bytes into a 16-bit object and aborts as too long, while
  // 0x2F puts 1 byte in and aborts as too short. 0x22 gives no size, and the server takes as many
  // bytes as the object holds: 0x2006/2 is 16-bit, so 0x11, 0x22 are stored and 0x33, 0x44 are
  // ignored. Uploads mirror this with 0x4F, 0x4B and 0x43.
  const SingleFrameCase cases[] = {
    {"upload 16-bit", sdo_request(kServerId, {0x40, 0x00, 0x20, 0x00}),
      response({0x4B, 0x00, 0x20, 0x00, 0x34, 0x12, 0, 0})},
    {"upload 32-bit read-only", sdo_request(kServerId, {0x40, 0x01, 0x20, 0x00}),
      response({0x43, 0x01, 0x20, 0x00, 7, 0, 0, 0})},
    {"upload constant", sdo_request(kServerId, {0x40, 0x03, 0x20, 0x00}),
      response({0x4F, 0x03, 0x20, 0x00, 3, 0, 0, 0})},
    {"upload missing object", sdo_request(kServerId, {0x40, 0x00, 0x30, 0x00}),
      abort_response(0x3000, 0, sdo_abort::kNoObject)},
    {"upload missing sub-index", sdo_request(kServerId, {0x40, 0x06, 0x20, 0x05}),
      abort_response(0x2006, 5, sdo_abort::kNoSubIndex)},
    {"upload write-only", sdo_request(kServerId, {0x40, 0x02, 0x20, 0x00}),
      abort_response(0x2002, 0, sdo_abort::kWriteOnly)},
    {"download read-only", sdo_request(kServerId, {0x23, 0x01, 0x20, 0x00, 1, 2, 3, 4}),
      abort_response(0x2001, 0, sdo_abort::kReadOnly)},
    {"download constant", sdo_request(kServerId, {0x2F, 0x03, 0x20, 0x00, 1}),
      abort_response(0x2003, 0, sdo_abort::kReadOnly)},
    {"download missing object", sdo_request(kServerId, {0x2F, 0x00, 0x30, 0x00, 1}),
      abort_response(0x3000, 0, sdo_abort::kNoObject)},
    {"download missing sub-index", sdo_request(kServerId, {0x2F, 0x06, 0x20, 0x07, 1}),
      abort_response(0x2006, 7, sdo_abort::kNoSubIndex)},
    {"download too long", sdo_request(kServerId, {0x27, 0x00, 0x20, 0x00, 1, 2, 3}),
      abort_response(0x2000, 0, sdo_abort::kLengthTooHigh)},
    {"download too short", sdo_request(kServerId, {0x2F, 0x00, 0x20, 0x00, 1}),
      abort_response(0x2000, 0, sdo_abort::kLengthTooLow)},
    {"download 16-bit", sdo_request(kServerId, {0x2B, 0x00, 0x20, 0x00, 0xCD, 0xAB}),
      response({0x60, 0x00, 0x20, 0x00, 0, 0, 0, 0})},
    {"download write-only", sdo_request(kServerId, {0x2F, 0x02, 0x20, 0x00, 9}),
      response({0x60, 0x02, 0x20, 0x00, 0, 0, 0, 0})},
    {"download without size takes the object's size",
      sdo_request(kServerId, {0x22, 0x06, 0x20, 0x02, 0x11, 0x22, 0x33, 0x44}),
      response({0x60, 0x06, 0x20, 0x02, 0, 0, 0, 0})},
    {"block upload is not offered", sdo_request(kServerId, {0xA0, 0x00, 0x20, 0x00}),
      abort_response(0x2000, 0, sdo_abort::kUnknownCommand)},
    {"block download into a read-only object", sdo_request(kServerId, {0xC2, 0x01, 0x20, 0x00, 4}),
      abort_response(0x2001, 0, sdo_abort::kReadOnly)},
    {"reserved command", sdo_request(kServerId, {0xE0, 0x00, 0x20, 0x00}),
      abort_response(0x2000, 0, sdo_abort::kUnknownCommand)},
  };
  // Rows run in order against one node, so later rows see the writes of earlier ones. The checks
  // after the loop depend on that.
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.request), c.response);
  }
  // 0xCD, 0xAB stored little-endian. The write-only object accepted its write even though it
  // cannot be uploaded.
  EXPECT_EQ(h.node->read_uint(0x2000, 0), 0xABCDU);
  EXPECT_EQ(h.node->read_uint(0x2002, 0), 9U);
  EXPECT_EQ(h.node->read_uint(0x2006, 2), 0x2211U);
}

TEST_F(SdoServerTest, SegmentCommandsWithoutTransferAreUnknown)
{
  EXPECT_EQ(abort_code_of(ask(sdo_request(kServerId, {0x00, 1, 2, 3, 4, 5, 6, 7}))),
    sdo_abort::kUnknownCommand);
  EXPECT_EQ(abort_code_of(ask(sdo_request(kServerId, {0x60}))), sdo_abort::kUnknownCommand);
}

TEST_F(SdoServerTest, SegmentedUploadTogglesAndMarksTheLastSegment)
{
  // 0x41 opens a segmented upload with the size indicated: 15 bytes, which travel as 7 + 7 + 1.
  EXPECT_EQ(ask(sdo_request(kServerId, {0x40, 0x04, 0x20, 0x00})),
    response({0x41, 0x04, 0x20, 0x00, 15, 0, 0, 0}));
  const Frame first = ask(sdo_request(kServerId, {0x60}));
  EXPECT_EQ(first.data[0], 0x00);  // toggle 0, 7 bytes, more to come
  const Frame second = ask(sdo_request(kServerId, {0x70}));
  EXPECT_EQ(second.data[0], 0x10);  // toggle 1
  const Frame last = ask(sdo_request(kServerId, {0x60}));
  // Trace: 0x0D = n of 6 in bits 1 to 3 (0x0C) plus the last flag (0x01), so only data[1] carries
  // text.
  EXPECT_EQ(last.data[0], 0x0D);  // toggle 0, 6 bytes unused, last
  std::string text(first.data.begin() + 1, first.data.end());
  text.append(second.data.begin() + 1, second.data.end());
  text.push_back(static_cast<char>(last.data[1]));
  EXPECT_EQ(text, "board-name-long");
  ASSERT_FALSE(h.node->sdo_log().empty());
  // The log records the transfer once it ends, with the whole 15-byte value.
  EXPECT_EQ(h.node->sdo_log().back().data.size(), 15U);
}

TEST_F(SdoServerTest, ZeroLengthValueIsUploadedAsOneEmptySegment)
{
  EXPECT_EQ(ask(sdo_request(kServerId, {0x40, 0x05, 0x20, 0x00})),
    response({0x41, 0x05, 0x20, 0x00, 0, 0, 0, 0}));
  // An empty value still needs one segment: 0x0F marks all 7 bytes as unused and the segment as
  // the last.
  EXPECT_EQ(ask(sdo_request(kServerId, {0x60})).data[0], 0x0F);  // 7 unused bytes, last
}

TEST_F(SdoServerTest, RepeatedToggleAbortsTheUpload)
{
  ask(sdo_request(kServerId, {0x40, 0x04, 0x20, 0x00}));
  ask(sdo_request(kServerId, {0x60}));
  // The second request repeats toggle 0 instead of alternating to 0x70, so the server aborts and
  // ends the transfer.
  EXPECT_EQ(ask(sdo_request(kServerId, {0x60})),
    abort_response(0x2004, 0, sdo_abort::kToggleNotAlternated));
  // The transfer is over: a further segment request is not understood.
  EXPECT_EQ(abort_code_of(ask(sdo_request(kServerId, {0x70}))), sdo_abort::kUnknownCommand);
}

TEST_F(SdoServerTest, SegmentedDownloadStoresTheWholeValue)
{
  // 0x21 initiates a segmented download with a 4-byte size, here 9, and the server confirms with
  // 0x60.
  EXPECT_EQ(ask(sdo_request(kServerId, {0x21, 0x07, 0x20, 0x00, 9, 0, 0, 0})),
    response({0x60, 0x07, 0x20, 0x00, 0, 0, 0, 0}));
  // 0x00 is toggle 0, not last, with all 7 bytes used. The answer 0x20 echoes toggle 0.
  EXPECT_EQ(ask(sdo_request(kServerId, {0x00, 1, 2, 3, 4, 5, 6, 7})), response({0x20}));
  // 0x1B = toggle 0x10 + n of 5 (0x0A) + last (0x01), so 2 bytes arrive, totalling 9. The answer
  // 0x30 echoes toggle 1.
  EXPECT_EQ(ask(sdo_request(kServerId, {0x1B, 8, 9})), response({0x30}));
  EXPECT_EQ(h.node->read(0x2007, 0), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(SdoServerTest, SegmentedDownloadChecksSizesAndToggle)
{
  // Announced size beyond the object's capacity.
  EXPECT_EQ(abort_code_of(ask(sdo_request(kServerId, {0x21, 0x07, 0x20, 0x00, 11, 0, 0, 0}))),
    sdo_abort::kLengthTooHigh);
  // More data than announced.
  ask(sdo_request(kServerId, {0x21, 0x07, 0x20, 0x00, 5, 0, 0, 0}));
  // 0x01 sends 7 bytes as the last segment, 2 more than the 5 announced.
  EXPECT_EQ(abort_code_of(ask(sdo_request(kServerId, {0x01, 1, 2, 3, 4, 5, 6, 7}))),
    sdo_abort::kLengthTooHigh);
  // Less data than announced.
  ask(sdo_request(kServerId, {0x21, 0x07, 0x20, 0x00, 9, 0, 0, 0}));
  // Same segment after announcing 9: the transfer ends at 7 bytes, so the sizes disagree.
  EXPECT_EQ(abort_code_of(ask(sdo_request(kServerId, {0x01, 1, 2, 3, 4, 5, 6, 7}))),
    sdo_abort::kLengthMismatch);
  // A fixed-size object announced with the wrong size.
  EXPECT_EQ(abort_code_of(ask(sdo_request(kServerId, {0x21, 0x00, 0x20, 0x00, 5, 0, 0, 0}))),
    sdo_abort::kLengthTooHigh);
  // Toggle not alternated.
  ask(sdo_request(kServerId, {0x21, 0x07, 0x20, 0x00, 9, 0, 0, 0}));
  ask(sdo_request(kServerId, {0x00, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(abort_code_of(ask(sdo_request(kServerId, {0x0B, 8, 9}))),
    sdo_abort::kToggleNotAlternated);
  EXPECT_TRUE(h.node->read(0x2007, 0).empty());
}

TEST_F(SdoServerTest, StalledTransferTimesOutAndClientAbortEndsIt)
{
  ask(sdo_request(kServerId, {0x21, 0x07, 0x20, 0x00, 9, 0, 0, 0}));
  // The test expects no abort within the first 900 ms of silence and a timeout abort once 200 ms
  // more have passed.
  h.run_for(std::chrono::milliseconds(900), std::chrono::milliseconds(100));
  EXPECT_TRUE(h.take().empty());
  h.run_for(std::chrono::milliseconds(200), std::chrono::milliseconds(100));
  const auto frames = h.take();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0], abort_response(0x2007, 0, sdo_abort::kTimeout));

  ask(sdo_request(kServerId, {0x21, 0x07, 0x20, 0x00, 9, 0, 0, 0}));
  // A client abort closes the transfer without any answer, so the next segment is an unknown
  // command.
  EXPECT_TRUE(h.exchange(sdo_request(kServerId, {0x80, 0x07, 0x20, 0x00, 0, 0, 0, 8})).empty());
  EXPECT_EQ(abort_code_of(ask(sdo_request(kServerId, {0x00, 1, 2, 3, 4, 5, 6, 7}))),
    sdo_abort::kUnknownCommand);
}

TEST_F(SdoServerTest, IgnoresShortFramesAndStaysQuietWhenStopped)
{
  // Only four data bytes, so the server ignores the request instead of answering it.
  Frame short_request(0x600 + kServerId, {0x40, 0x00, 0x20, 0x00});
  EXPECT_TRUE(h.exchange(short_request).empty());
  // A three-byte NMT frame is ignored, so the state does not change.
  h.node->handle_frame(Frame(0x000, {0x02, kServerId, 0x00}));  // NMT frames are 2 bytes
  EXPECT_EQ(h.node->nmt_state(), NmtState::PreOperational);
  h.nmt(0x02, kServerId);
  h.take();
  // A stopped node does not answer SDO requests. After NMT 0x80 (enter pre-operational) it answers
  // again.
  EXPECT_TRUE(h.exchange(test::expedited_upload(kServerId, 0x2000, 0)).empty());
  h.nmt(0x80, kServerId);
  EXPECT_EQ(h.exchange(test::expedited_upload(kServerId, 0x2000, 0)).size(), 1U);
}

TEST_F(SdoServerTest, ForcedAbortsOverrideTheObject)
{
  h.node->force_sdo_abort(0x2000, 0, sdo_abort::kDeviceState);
  h.node->force_sdo_abort(0x2006, std::nullopt, sdo_abort::kGeneralError);
  EXPECT_EQ(ask(test::expedited_upload(kServerId, 0x2000, 0)),
    abort_response(0x2000, 0, sdo_abort::kDeviceState));
  EXPECT_EQ(ask(test::expedited_download(kServerId, 0x2000, 0, {1, 2})),
    abort_response(0x2000, 0, sdo_abort::kDeviceState));
  EXPECT_EQ(abort_code_of(ask(test::expedited_upload(kServerId, 0x2006, 2))), sdo_abort::kGeneralError);
  // The forced abort on the download left the stored value untouched.
  EXPECT_EQ(h.node->read_uint(0x2000, 0), 0x1234U);
  // Segmented and block transfers are refused at their start too.
  h.node->force_sdo_abort(0x2004, 0, sdo_abort::kDeviceState);
  h.node->force_sdo_abort(0x2005, 0, sdo_abort::kDeviceState);
  EXPECT_EQ(abort_code_of(ask(test::expedited_upload(kServerId, 0x2004, 0))),
    sdo_abort::kDeviceState);
  EXPECT_EQ(abort_code_of(ask(sdo_request(kServerId, {0x21, 0x05, 0x20, 0x00, 10}))),
    sdo_abort::kDeviceState);
  // block_download returns the abort code the node answered with, here at the initiate.
  EXPECT_EQ(test::block_download(h, kServerId, 0x2005, 0, std::vector<uint8_t>(20, 7)),
    sdo_abort::kDeviceState);
  h.node->clear_sdo_aborts();
  // Once the aborts are cleared, the normal expedited 2-byte answer (0x4B) returns.
  EXPECT_EQ(ask(test::expedited_upload(kServerId, 0x2000, 0)).data[0], 0x4B);
}

TEST_F(SdoServerTest, LogsEveryFinishedTransfer)
{
  // Clearing first means only this test's two transfers are in the log.
  h.node->clear_logs();
  ask(test::expedited_download(kServerId, 0x2000, 0, {1, 2}));
  ask(test::expedited_upload(kServerId, 0x3000, 0));
  const auto log = h.node->sdo_log();
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[0].kind, SdoAccess::Kind::Download);
  EXPECT_EQ(log[0].data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(log[0].abort_code, 0U);
  EXPECT_EQ(log[1].kind, SdoAccess::Kind::Upload);
  EXPECT_EQ(log[1].index, 0x3000);
  // Aborted transfers are logged too, with their abort code in place of success.
  EXPECT_EQ(log[1].abort_code, sdo_abort::kNoObject);
}

}  // namespace
}  // namespace velmarin_can_bridge::sim

namespace velmarin_can_bridge::sim
{
namespace
{

/// One block segment: sequence number (with the last flag) and up to 7 bytes.
Frame block_segment(uint8_t seq, const std::vector<uint8_t> & data, size_t from)
{
  // The first byte is the sequence number, with bit 7 as the last-segment flag. Up to 7 bytes are
  // copied from `from`, and the copy stops at the end of the data.
  Frame f = sdo_request(kServerId, {seq});
  for (size_t i = 0; i < 7 && from + i < data.size(); ++i) {
    f.data[1 + i] = data[from + i];
  }
  return f;
}

Frame block_end(size_t total, uint16_t crc)
{
  // The unused byte count of the final segment: 10 bytes gives 10 % 7 = 3, so (7 - 3) % 7 = 4,
  // while 14 bytes gives 0. The count goes into bits 2 to 4, and the CRC follows little-endian.
  const auto unused = static_cast<uint8_t>((7 - total % 7) % 7);
  return sdo_request(kServerId, {static_cast<uint8_t>(0xC1 | (unused << 2)),
      static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
}

class SdoBlockDownloadTest : public ::testing::Test
{
protected:
  SdoBlockDownloadTest() : h(kServerId, sdo_test_objects(), small_blocks()) { h.boot(); }

  static NodeOptions small_blocks()
  {
    NodeOptions options;
    // Sub-blocks of two segments force an acknowledgement after every second segment, so repeats
    // and multi-block transfers happen with short data.
    options.sdo_block_size = 2;
    return options;
  }

  /// Initiates a block download (CRC supported, size indicated) into `index`.
  Frame initiate(uint32_t size, uint16_t index = 0x2007)
  {
    // Only the size's low byte is filled, so sizes above 255 cannot be expressed by this helper.
    const auto answer = h.exchange(sdo_request(kServerId, {0xC6, static_cast<uint8_t>(index),
        static_cast<uint8_t>(index >> 8), 0x00, static_cast<uint8_t>(size), 0, 0, 0}));
    EXPECT_EQ(answer.size(), 1U);
    return answer.at(0);
  }

  NodeHarness h;
  const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // two segments
};

TEST_F(SdoBlockDownloadTest, StoresTheValueAndChecksItsCrc)
{
  // The server answers 0xA4 with a block size of 2, the configured sub-block length.
  EXPECT_EQ(initiate(10), response({0xA4, 0x07, 0x20, 0x00, 2, 0, 0, 0}));
  EXPECT_TRUE(h.exchange(block_segment(0x01, data, 0)).empty());
  // 0x82 is segment 2 with the last flag. The acknowledgement reports sequence 2 received and the
  // next block size of 2.
  EXPECT_EQ(h.exchange(block_segment(0x82, data, 7)), std::vector<Frame>{response({0xA2, 2, 2})});
  // 10 bytes leave 4 unused in the last segment. A matching CRC ends the transfer with 0xA1 and
  // stores the value.
  EXPECT_EQ(h.exchange(block_end(data.size(), crc16(data))), std::vector<Frame>{response({0xA1})});
  EXPECT_EQ(h.node->read(0x2007, 0), data);
}

TEST_F(SdoBlockDownloadTest, AcknowledgesTheLastGoodSegmentSoTheClientRepeats)
{
  // Twenty bytes travel as 7 + 7 + 6. 0x2005 has no capacity limit, unlike 0x2007.
  const std::vector<uint8_t> long_data(20, 0x5A);  // three segments
  initiate(20, 0x2005);
  // Segment 1 lost: segment 2 ends the sub-block with nothing acknowledged.
  EXPECT_EQ(h.exchange(block_segment(0x02, long_data, 7)),
    std::vector<Frame>{response({0xA2, 0, 2})});
  // The server acknowledged 0, so the client restarts the sub-block at sequence 1.
  h.exchange(block_segment(0x01, long_data, 0));
  EXPECT_EQ(h.exchange(block_segment(0x02, long_data, 7)),
    std::vector<Frame>{response({0xA2, 2, 2})});
  // The third segment starts a new sub-block, so it carries sequence 1 with the last flag (0x81).
  EXPECT_EQ(h.exchange(block_segment(0x81, long_data, 14)),
    std::vector<Frame>{response({0xA2, 1, 2})});
  EXPECT_EQ(h.exchange(block_end(20, crc16(long_data))), std::vector<Frame>{response({0xA1})});
  EXPECT_EQ(h.node->read(0x2005, 0), long_data);
}

TEST_F(SdoBlockDownloadTest, RefusesBadCrcSizesAndSequences)
{
  initiate(10);
  h.exchange(block_segment(0x01, data, 0));
  h.exchange(block_segment(0x82, data, 7));
  // Flipping one CRC bit is enough for the end frame to abort with a CRC error.
  EXPECT_EQ(abort_code_of(h.exchange(block_end(10, crc16(data) ^ 1)).at(0)), sdo_abort::kCrcError);

  // Each initiate here starts a fresh transfer, because the previous one ended in an abort.
  initiate(9);  // one byte more arrives than announced
  h.exchange(block_segment(0x01, data, 0));
  h.exchange(block_segment(0x82, data, 7));
  EXPECT_EQ(abort_code_of(h.exchange(block_end(10, crc16(data))).at(0)),
    sdo_abort::kLengthMismatch);

  // 11 exceeds the 10-byte capacity of 0x2007, so the refusal comes at the initiate.
  EXPECT_EQ(abort_code_of(initiate(11)), sdo_abort::kLengthTooHigh);

  initiate(10);
  // The first segment of a sub-block must carry sequence 1, and 3 aborts.
  EXPECT_EQ(abort_code_of(h.exchange(block_segment(0x03, data, 0)).at(0)),
    sdo_abort::kInvalidSequence);

  // A client abort inside a sub-block ends the transfer without an answer.
  initiate(10);
  EXPECT_TRUE(h.exchange(sdo_request(kServerId, {0x80, 0x07, 0x20, 0x00, 0, 0, 4, 5})).empty());
  // After the client abort no transfer is open, so the block end is an unknown command and nothing
  // is stored.
  EXPECT_EQ(abort_code_of(h.exchange(block_end(10, 0)).at(0)), sdo_abort::kUnknownCommand);
  EXPECT_TRUE(h.node->read(0x2007, 0).empty());
}

}  // namespace
}  // namespace velmarin_can_bridge::sim
