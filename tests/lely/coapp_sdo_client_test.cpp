// The SDO client engine against scripted server answers: every request and
// response shape of CiA 301 expedited and segmented transfer, toggling, size
// indication, aborts in both directions, time-outs and the request queue.
#include <lely/co/sdo_client.hpp>
#include <lely/coapp/sdo_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using lely::canopen::SdoErrc;
using lely::co::SdoClient;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Requests go out on 0x600 + 5 = 0x605 and the scripted answers arrive on 0x580 + 5 = 0x585;
// last_sent and reply rely on both ids.
constexpr uint8_t kNode = 5;

// One finished request: an empty ec means success, and value holds the bytes uploaded (empty for
// downloads and failures).
struct Outcome {
  std::error_code ec;
  Bytes value;
};

// Each test drives one client directly: the test plays the server through reply, and time moves
// only when a test changes now or calls on_timeout itself.
class SdoClientTest : public ::testing::Test {
 protected:
  // Every frame the client transmits is appended to sent, so the newest request is always
  // sent.back().
  SdoClient client{kNode, [this](const can_msg& m) { sent.push_back(m); }};
  std::vector<can_msg> sent;
  std::vector<Outcome> outcomes;
  // The clock handed to every call; deadlines are computed from it, e.g. an upload with 50 ms at
  // now = 0 has its deadline at 50 ms.
  SdoClient::Time now{0};

  // Each completion appends one Outcome, so outcomes.size() counts finished requests and their
  // order is the order of completion.
  SdoClient::Completion record() {
    return [this](std::error_code ec, Bytes v) { outcomes.push_back({ec, std::move(v)}); };
  }

  // Always sends an 8-byte frame and copies at most 8 bytes, so short scripts leave the remaining
  // bytes as CAN_MSG_INIT set them.
  void reply(const Bytes& data) {
    can_msg m = CAN_MSG_INIT;
    m.id = 0x580 + kNode;
    m.len = 8;
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 8), m.data);
    client.on_frame(m, now);
  }

  void reply(std::initializer_list<uint8_t> data) { reply(Bytes(data)); }

  // Returns an empty vector after a recorded failure when nothing was sent, so comparisons fail
  // without reading past the end.
  Bytes last_sent() const {
    EXPECT_FALSE(sent.empty());
    if (sent.empty()) return {};
    EXPECT_EQ(sent.back().id, 0x600u + kNode);
    EXPECT_EQ(sent.back().len, 8);
    return Bytes(sent.back().data, sent.back().data + 8);
  }
};

// In the command byte, bit 1 is e, bit 0 is s and bits 2-3 are n, the unused bytes: 0x4B has n =
// 2, so 4 - 2 = 2 bytes are taken. With s = 0, all four are taken.
TEST_F(SdoClientTest, ExpeditedUploadSizes) {
  // Response command byte -> the bytes the client takes from bytes 4..7.
  const struct {
    uint8_t cs;
    Bytes expected;
  } cases[] = {
      {0x4F, {0x11}},                    // e=1 s=1 n=3
      {0x4B, {0x11, 0x22}},              // n=2
      {0x47, {0x11, 0x22, 0x33}},        // n=1
      {0x43, {0x11, 0x22, 0x33, 0x44}},  // n=0
      {0x42, {0x11, 0x22, 0x33, 0x44}},  // e=1 s=0: size not indicated
  };
  // The same client serves every case; each one completes, so the client is idle when the next
  // upload starts.
  for (const auto& c : cases) {
    outcomes.clear();
    client.upload(0x2001, 0x02, 100ms, record(), now);
    // The index goes little-endian into bytes 1-2 (0x2001 as 01 20), followed by the sub-index.
    EXPECT_EQ(last_sent(), Bytes({0x40, 0x01, 0x20, 0x02, 0, 0, 0, 0}));
    reply({c.cs, 0x01, 0x20, 0x02, 0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(outcomes.size(), 1u) << std::hex << int(c.cs);
    EXPECT_FALSE(outcomes[0].ec);
    EXPECT_EQ(outcomes[0].value, c.expected) << std::hex << int(c.cs);
  }
}

// 0x41 means segmented with the size in bytes 4-7. Segment requests alternate 0x60 and 0x70 by
// toggle. 0x19 has t = 1, n = 4 and c = 1, so 7 - 4 = 3 bytes complete the 10. No request follows
// the last segment, hence three frames.
TEST_F(SdoClientTest, SegmentedUploadTogglesAndHonoursTheUnusedByteCount) {
  client.upload(0x1008, 0x00, 100ms, record(), now);
  reply({0x41, 0x08, 0x10, 0x00, 10, 0, 0, 0});  // segmented, size 10
  EXPECT_EQ(last_sent(), Bytes({0x60, 0, 0, 0, 0, 0, 0, 0}));
  reply({0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'});  // t=0, 7 bytes, more
  EXPECT_EQ(last_sent(), Bytes({0x70, 0, 0, 0, 0, 0, 0, 0}));
  reply({0x19, 'h', 'i', 'j', 0, 0, 0, 0});  // t=1, n=4 unused, last
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ec);
  EXPECT_EQ(std::string(outcomes[0].value.begin(), outcomes[0].value.end()), "abcdefghij");
  EXPECT_EQ(sent.size(), 3u);
}

// Without a size, the data ends at c = 1; 0x1F has n = 7, so the last segment adds nothing to the
// 7 bytes.
TEST_F(SdoClientTest, SegmentedUploadWithoutSizeAndWithAnEmptyLastSegment) {
  client.upload(0x1008, 0x00, 100ms, record(), now);
  reply({0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0});  // segmented, size not indicated
  reply({0x00, 1, 2, 3, 4, 5, 6, 7});
  reply({0x1F, 0, 0, 0, 0, 0, 0, 0});  // t=1, n=7: no data, last
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ec);
  EXPECT_EQ(outcomes[0].value, Bytes({1, 2, 3, 4, 5, 6, 7}));
}

// A server abort is taken without an answer; every other failure makes the client send its own
// abort, carrying the request's index and sub-index and the same code. In "less data", 0x03 is t =
// 0, n = 1, c = 1: 6 bytes arrive where 9 were announced.
TEST_F(SdoClientTest, UploadFailures) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    uint32_t code;
    bool client_aborts;
  };
  const Case cases[] = {
      {"server abort", {{0x80, 0x08, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06}}, 0x06020000, false},
      {"unknown command", {{0xE0, 0x08, 0x10, 0x00, 0, 0, 0, 0}}, 0x05040001, true},
      {"download answer to upload", {{0x60, 0x08, 0x10, 0x00, 0, 0, 0, 0}}, 0x05040001, true},
      {"other object", {{0x43, 0x09, 0x10, 0x00, 1, 2, 3, 4}}, 0x08000000, true},
      {"more data than indicated",
       {{0x41, 0x08, 0x10, 0x00, 3, 0, 0, 0}, {0x00, 1, 2, 3, 4, 5, 6, 7}},
       0x06070012,
       true},
      {"less data than indicated",
       {{0x41, 0x08, 0x10, 0x00, 9, 0, 0, 0}, {0x03, 1, 2, 3, 4, 5, 6, 0}},
       0x06070013,
       true},
  };
  for (const auto& c : cases) {
    sent.clear();
    outcomes.clear();
    client.upload(0x1008, 0x00, 100ms, record(), now);
    for (const auto& r : c.replies) reply(r);
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(static_cast<uint32_t>(outcomes[0].ec.value()), c.code) << c.name;
    EXPECT_EQ(outcomes[0].ec.category(), lely::canopen::SdoCategory()) << c.name;
    if (c.client_aborts) {
      const Bytes abort = last_sent();
      EXPECT_EQ(Bytes(abort.begin(), abort.begin() + 4), Bytes({0x80, 0x08, 0x10, 0x00}))
          << c.name;
      // The code is little-endian in bytes 4-7; the top byte is widened first so the shift by 24
      // stays within an unsigned type.
      uint32_t code = abort[4] | abort[5] << 8 | abort[6] << 16 | uint32_t(abort[7]) << 24;
      EXPECT_EQ(code, c.code) << c.name;
    } else {
      EXPECT_NE(last_sent()[0], 0x80) << c.name;
    }
    // Every failure must leave the client idle, or the next case's upload would only be queued.
    EXPECT_FALSE(client.busy()) << c.name;
  }
}

// A segment with the wrong toggle bit is not the one asked for: the client
// waits on for that one, and ends the transfer only by its time-out.
TEST_F(SdoClientTest, UploadSegmentsWithTheWrongToggleAreIgnored) {
  // Each case announces 14 bytes, so two segments are needed. The wrong-toggle segments are
  // neither used nor answered with an abort.
  const struct {
    const char* name;
    std::vector<Bytes> segments;  // after the initiate answer (size 14)
  } cases[] = {
      {"toggle 1 first", {{0x10, 1, 2, 3, 4, 5, 6, 7}}},
      {"toggle 0 repeated", {{0x00, 1, 2, 3, 4, 5, 6, 7}, {0x00, 1, 2, 3, 4, 5, 6, 7}}},
  };
  for (const auto& c : cases) {
    sent.clear();
    outcomes.clear();
    client.upload(0x1008, 0x00, 100ms, record(), now);
    reply({0x41, 0x08, 0x10, 0x00, 14, 0, 0, 0});
    for (const auto& segment : c.segments) reply(segment);
    EXPECT_TRUE(outcomes.empty()) << c.name;
    EXPECT_NE(last_sent()[0], 0x80) << c.name;
    ASSERT_TRUE(client.deadline()) << c.name;
    // Firing exactly at the deadline is enough; the client then aborts with 0x05040000 (bytes 00
    // 00 04 05).
    client.on_timeout(*client.deadline());
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(outcomes[0].ec, lely::canopen::make_error_code(SdoErrc::TIMEOUT)) << c.name;
    EXPECT_EQ(last_sent(), Bytes({0x80, 0x08, 0x10, 0x00, 0x00, 0x00, 0x04, 0x05})) << c.name;
  }

  // The expected segment after an ignored one goes on with the transfer.
  sent.clear();
  // A fresh upload of 9 bytes: the stray toggle-1 segment is skipped, the toggle-0 one is taken,
  // and the client then asks for toggle 1 (0x70). 0x1B has n = 5 and c = 1, so 2 bytes finish it.
  outcomes.clear();
  client.upload(0x1008, 0x00, 100ms, record(), now);
  reply({0x41, 0x08, 0x10, 0x00, 9, 0, 0, 0});
  reply({0x10, 9, 9, 9, 9, 9, 9, 9});
  reply({0x00, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(last_sent(), Bytes({0x70, 0, 0, 0, 0, 0, 0, 0}));
  reply({0x1B, 8, 9, 0, 0, 0, 0, 0});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ec);
  EXPECT_EQ(outcomes[0].value, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The initiate byte is 0x23 with n = 4 - size in bits 2-3: a single byte gives 0x23 + (3 << 2) =
// 0x2F.
TEST_F(SdoClientTest, ExpeditedDownloadOfOneToFourBytes) {
  const struct {
    Bytes data;
    uint8_t cs;
  } cases[] = {{{0xAA}, 0x2F}, {{0xAA, 0xBB}, 0x2B}, {{0xAA, 0xBB, 0xCC}, 0x27},
               {{0xAA, 0xBB, 0xCC, 0xDD}, 0x23}};
  for (const auto& c : cases) {
    outcomes.clear();
    client.download(0x2000, 0x01, c.data, 100ms, record(), now);
    Bytes expected = {c.cs, 0x00, 0x20, 0x01, 0, 0, 0, 0};
    std::copy(c.data.begin(), c.data.end(), expected.begin() + 4);
    EXPECT_EQ(last_sent(), expected);
    reply({0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].ec);
  }
}

// 15 bytes announced with 0x21 go out as 7 + 7 + 1. The last byte 0x0D is t = 0, n = 6, c = 1. The
// outcome waits for the server to confirm that last segment.
TEST_F(SdoClientTest, SegmentedDownloadTogglesAndMarksTheLastSegment) {
  Bytes data;
  for (uint8_t i = 1; i <= 15; ++i) data.push_back(i);
  client.download(0x2000, 0x02, data, 100ms, record(), now);
  EXPECT_EQ(last_sent(), Bytes({0x21, 0x00, 0x20, 0x02, 15, 0, 0, 0}));
  reply({0x60, 0x00, 0x20, 0x02, 0, 0, 0, 0});
  EXPECT_EQ(last_sent(), Bytes({0x00, 1, 2, 3, 4, 5, 6, 7}));
  reply({0x20, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(last_sent(), Bytes({0x10, 8, 9, 10, 11, 12, 13, 14}));
  reply({0x30, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(last_sent(), Bytes({0x0D, 15, 0, 0, 0, 0, 0, 0}));  // t=0 n=6 c=1
  EXPECT_TRUE(outcomes.empty());
  reply({0x20, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ec);
}

// An empty download is still segmented: it announces size 0 and sends one segment 0x0F (n = 7, c =
// 1) with no data.
TEST_F(SdoClientTest, DownloadOfNothingIsOneEmptyLastSegment) {
  client.download(0x2000, 0x03, {}, 100ms, record(), now);
  EXPECT_EQ(last_sent(), Bytes({0x21, 0x00, 0x20, 0x03, 0, 0, 0, 0}));
  reply({0x60, 0x00, 0x20, 0x03, 0, 0, 0, 0});
  EXPECT_EQ(last_sent(), Bytes({0x0F, 0, 0, 0, 0, 0, 0, 0}));
  reply({0x20, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ec);
}

// The first segment carries toggle 0, so a 0x30 confirmation is out of step and aborts with
// 0x05030000.
TEST_F(SdoClientTest, DownloadWithAWrongToggleIsAborted) {
  client.download(0x2000, 0x02, Bytes(10, 0x55), 100ms, record(), now);
  reply({0x60, 0x00, 0x20, 0x02, 0, 0, 0, 0});
  reply({0x30, 0, 0, 0, 0, 0, 0, 0});  // t=1 where 0 is due
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].ec, lely::canopen::make_error_code(SdoErrc::TOGGLE));
  EXPECT_EQ(last_sent(), Bytes({0x80, 0x00, 0x20, 0x02, 0x00, 0x00, 0x03, 0x05}));
}

// An early call to on_timeout is ignored; after firing, the deadline is cleared because nothing is
// pending.
TEST_F(SdoClientTest, TimeoutAbortsWithTheProtocolTimeoutCode) {
  client.upload(0x1018, 0x01, 50ms, record(), now);
  ASSERT_TRUE(client.deadline());
  EXPECT_EQ(*client.deadline(), now + 50ms);
  client.on_timeout(now + 49ms);  // early wake-ups change nothing
  EXPECT_TRUE(outcomes.empty());
  client.on_timeout(now + 50ms);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].ec, lely::canopen::make_error_code(SdoErrc::TIMEOUT));
  EXPECT_EQ(last_sent(), Bytes({0x80, 0x18, 0x10, 0x01, 0x00, 0x00, 0x04, 0x05}));
  EXPECT_FALSE(client.deadline());
}

// A 0 ms time-out becomes 1 ms. The answer at 0.5 ms pushes the deadline to 1.5 ms, counted from
// that answer.
TEST_F(SdoClientTest, EachAnswerRestartsTheTimeoutAndTinyTimeoutsCountAsOneMillisecond) {
  client.upload(0x1008, 0x00, 0ms, record(), now);
  EXPECT_EQ(*client.deadline(), now + 1ms);
  now += 500us;
  reply({0x41, 0x08, 0x10, 0x00, 14, 0, 0, 0});
  EXPECT_EQ(*client.deadline(), now + 1ms);
}

// Only the running request is on the bus; each completion starts the next queued request, so one
// frame follows each answer. 0x4F takes 1 byte, giving {9}.
TEST_F(SdoClientTest, RequestsRunOneAtATimeInOrder) {
  client.upload(0x1000, 0, 100ms, record(), now);
  client.download(0x2000, 1, {7}, 100ms, record(), now);
  client.upload(0x1001, 0, 100ms, record(), now);
  EXPECT_EQ(sent.size(), 1u);
  reply({0x43, 0x00, 0x10, 0x00, 1, 0, 0, 0});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(last_sent()[0], 0x2F);
  reply({0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(last_sent(), Bytes({0x40, 0x01, 0x10, 0x00, 0, 0, 0, 0}));
  reply({0x4F, 0x01, 0x10, 0x00, 9, 0, 0, 0});
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[2].value, Bytes({9}));
}

// The running transfer sends one abort with DATA_DEV's code 0x08000022 (bytes 22 00 00 08); the
// queued request fails with the same error without a frame.
TEST_F(SdoClientTest, CancelAbortsTheRunningTransferAndFailsTheQueue) {
  client.upload(0x1000, 0, 100ms, record(), now);
  client.upload(0x1001, 0, 100ms, record(), now);
  client.cancel(SdoErrc::DATA_DEV);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes)
    EXPECT_EQ(o.ec, lely::canopen::make_error_code(SdoErrc::DATA_DEV));
  EXPECT_EQ(last_sent(), Bytes({0x80, 0x00, 0x10, 0x00, 0x22, 0x00, 0x00, 0x08}));
  EXPECT_EQ(sent.size(), 2u);  // the queued request never reached the bus
  EXPECT_FALSE(client.busy());
}

// The client must accept a new request from inside a completion: it is sent at once and the client
// stays busy.
TEST_F(SdoClientTest, ACompletionMaySubmitTheNextRequest) {
  client.upload(0x1000, 0, 100ms,
                [this](std::error_code, Bytes) {
                  client.upload(0x1018, 1, 100ms, record(), now);
                },
                now);
  reply({0x43, 0x00, 0x10, 0x00, 1, 0, 0, 0});
  EXPECT_EQ(last_sent(), Bytes({0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}));
  EXPECT_TRUE(client.busy());
}

// An answer with no request pending produces no outcome. A 4-byte frame is still handled as an
// answer, and the missing data byte comes out as 0.
TEST_F(SdoClientTest, FramesWhileIdleAndShortFramesAreHarmless) {
  reply({0x43, 0x00, 0x10, 0x00, 1, 0, 0, 0});
  EXPECT_TRUE(outcomes.empty());
  client.upload(0x1000, 0, 100ms, record(), now);
  can_msg shortmsg = CAN_MSG_INIT;
  shortmsg.id = 0x585;
  shortmsg.len = 4;
  shortmsg.data[0] = 0x4F;  // expedited 1 byte; the data byte is missing: reads 0
  shortmsg.data[1] = 0x00;
  shortmsg.data[2] = 0x10;
  client.on_frame(shortmsg, now);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].value, Bytes({0x00}));
}

}  // namespace

namespace {

// 0x31C3 is the standard check value of CRC-16/XMODEM over "123456789"; no data gives 0.
TEST(SdoBlockCrc, IsCrc16Xmodem) {
  const char* text = "123456789";
  EXPECT_EQ(SdoClient::crc16(reinterpret_cast<const uint8_t*>(text), 9), 0x31C3);
  EXPECT_EQ(SdoClient::crc16(nullptr, 0), 0x0000);
}

// 30 bytes make 5 segments (7,7,7,7,2). 0xC6 asks for CRC with size; 0xA4 grants CRC with block
// size 2. Ack sequence 1 means segment 2 was lost, so the next sub-block resends from it,
// renumbered from 1. The end byte 0xD5 has n = 5, which is 7 - 2, and carries the CRC
// little-endian.
TEST_F(SdoClientTest, BlockDownloadInSubBlocksWithRepeatAndCrc) {
  Bytes data;
  for (uint8_t i = 1; i <= 30; ++i) data.push_back(i);  // 5 segments, 2 bytes in the last
  client.download(0x1F50, 0x01, data, 100ms, record(), now, true);
  EXPECT_EQ(last_sent(), Bytes({0xC6, 0x50, 0x1F, 0x01, 30, 0, 0, 0}));
  reply({0xA4, 0x50, 0x1F, 0x01, 2, 0, 0, 0});  // CRC supported, block size 2
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Bytes(sent[1].data, sent[1].data + 8), Bytes({0x01, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Bytes(sent[2].data, sent[2].data + 8), Bytes({0x02, 8, 9, 10, 11, 12, 13, 14}));
  reply({0xA2, 1, 3, 0, 0, 0, 0, 0});  // only the first arrived; next block size 3
  ASSERT_EQ(sent.size(), 6u);          // segments 2 to 4 again, numbered from 1
  EXPECT_EQ(Bytes(sent[3].data, sent[3].data + 8), Bytes({0x01, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(sent[5].data[0], 0x03);
  reply({0xA2, 3, 3, 0, 0, 0, 0, 0});
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(Bytes(sent[6].data, sent[6].data + 8), Bytes({0x81, 29, 30, 0, 0, 0, 0, 0}));
  reply({0xA2, 1, 3, 0, 0, 0, 0, 0});
  const uint16_t crc = SdoClient::crc16(data.data(), data.size());
  EXPECT_EQ(last_sent(), Bytes({0xD5, uint8_t(crc), uint8_t(crc >> 8), 0, 0, 0, 0, 0}));  // n=5
  EXPECT_TRUE(outcomes.empty());
  reply({0xA1, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ec);
}

// 0xA0 refuses CRC, so the CRC bytes stay zero. 14 bytes fill two segments exactly: the second is
// marked last (0x82), and the end has n = 0.
TEST_F(SdoClientTest, BlockDownloadWithoutServerCrcAndAMultipleOfSeven) {
  client.download(0x2000, 0x00, Bytes(14, 0x77), 100ms, record(), now, true);
  reply({0xA0, 0x00, 0x20, 0x00, 127, 0, 0, 0});
  EXPECT_EQ(sent[2].data[0], 0x82);
  reply({0xA2, 2, 127, 0, 0, 0, 0, 0});
  EXPECT_EQ(last_sent(), Bytes({0xC1, 0, 0, 0, 0, 0, 0, 0}));  // n=0, no CRC
  reply({0xA1, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ec);
}

// Block sizes are valid only from 1 to 127. 0x60 is not a block answer. In the uploads, 0xD1 has n
// = 4, so the last segment keeps 3 bytes: a wrong CRC fails with BLK_CRC, and 3 bytes against an
// announced 5 fail with TYPE_LEN_LO.
TEST_F(SdoClientTest, BlockProtocolErrors) {
  const struct {
    const char* name;
    bool upload;
    std::vector<Bytes> replies;
    SdoErrc code;
  } cases[] = {
      {"block size 0", false, {{0xA4, 0x00, 0x20, 0x00, 0, 0, 0, 0}}, SdoErrc::BLK_SIZE},
      {"block size 128", false, {{0xA4, 0x00, 0x20, 0x00, 128, 0, 0, 0}}, SdoErrc::BLK_SIZE},
      {"segmented answer", false, {{0x60, 0x00, 0x20, 0x00, 0, 0, 0, 0}}, SdoErrc::NO_CS},
      {"upload CRC mismatch",
       true,
       {{0xC6, 0x00, 0x20, 0x00, 3, 0, 0, 0},
        {0x81, 1, 2, 3, 0, 0, 0, 0},
        {0xD1, 0x12, 0x34, 0, 0, 0, 0, 0}},
       SdoErrc::BLK_CRC},
      {"upload size mismatch",
       true,
       {{0xC6, 0x00, 0x20, 0x00, 5, 0, 0, 0},
        {0x81, 1, 2, 3, 0, 0, 0, 0},
        {0xD1, 0, 0, 0, 0, 0, 0, 0}},
       SdoErrc::TYPE_LEN_LO},
  };
  for (const auto& c : cases) {
    sent.clear();
    outcomes.clear();
    if (c.upload)
      client.upload(0x2000, 0x00, 100ms, record(), now, true);
    else
      client.download(0x2000, 0x00, Bytes(10, 1), 100ms, record(), now, true);
    for (const auto& r : c.replies) reply(r);
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(outcomes[0].ec, lely::canopen::make_error_code(c.code)) << c.name;
    EXPECT_EQ(last_sent()[0], 0x80) << c.name;
  }
}

// An acknowledgement whose sequence number exceeds the sub-block confirms
// all of it.
TEST_F(SdoClientTest, BlockDownloadAckBeyondTheSubBlockConfirmsItAll) {
  Bytes data;
  for (uint8_t i = 1; i <= 24; ++i) data.push_back(i);  // 4 segments
  client.download(0x2000, 0x00, data, 100ms, record(), now, true);
  reply({0xA4, 0x00, 0x20, 0x00, 2, 0, 0, 0});  // block size 2
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].data[0], 0x02);
  reply({0xA2, 5, 2, 0, 0, 0, 0, 0});  // ackseq 5 > 2
  ASSERT_EQ(sent.size(), 5u) << "the next sub-block starts at segment 3";
  EXPECT_EQ(Bytes(sent[3].data, sent[3].data + 8), Bytes({0x01, 15, 16, 17, 18, 19, 20, 21}));
  EXPECT_EQ(Bytes(sent[4].data, sent[4].data + 4), Bytes({0x82, 22, 23, 24}));
  reply({0xA2, 127, 2, 0, 0, 0, 0, 0});  // beyond the last sub-block too
  EXPECT_EQ(last_sent()[0], 0xC0 | (4 << 2) | 0x01) << "the end, 4 bytes unused";
  const uint16_t crc = SdoClient::crc16(data.data(), data.size());
  EXPECT_EQ(last_sent()[1], crc & 0xFF);
  EXPECT_EQ(last_sent()[2], crc >> 8);
  reply({0xA1, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ec);
}

// 0xA4 asks for a CRC with block size 127, and 0xA3 starts the transfer. The out-of-order segment
// 3 is dropped and the ack reports 1. The server repeats from segment 2 as sequence 1; 17 = 7 + 7
// + 3 bytes, checked against the CRC.
TEST_F(SdoClientTest, BlockUploadAcknowledgesInOrderSegmentsAndChecksTheEnd) {
  client.upload(0x1F50, 0x01, 100ms, record(), now, true);
  EXPECT_EQ(last_sent(), Bytes({0xA4, 0x50, 0x1F, 0x01, 127, 0, 0, 0}));
  reply({0xC6, 0x50, 0x1F, 0x01, 17, 0, 0, 0});  // CRC, size 17
  EXPECT_EQ(last_sent(), Bytes({0xA3, 0, 0, 0, 0, 0, 0, 0}));
  Bytes data;
  for (uint8_t i = 1; i <= 17; ++i) data.push_back(i);
  reply({0x01, 1, 2, 3, 4, 5, 6, 7});
  reply({0x83, 15, 16, 17, 0, 0, 0, 0});  // segment 2 was lost
  EXPECT_EQ(last_sent(), Bytes({0xA2, 1, 127, 0, 0, 0, 0, 0}));
  reply({0x01, 8, 9, 10, 11, 12, 13, 14});  // the server repeats from segment 2
  reply({0x82, 15, 16, 17, 0, 0, 0, 0});
  EXPECT_EQ(last_sent(), Bytes({0xA2, 2, 127, 0, 0, 0, 0, 0}));
  const uint16_t crc = SdoClient::crc16(data.data(), data.size());
  reply({0xD1, uint8_t(crc), uint8_t(crc >> 8), 0, 0, 0, 0, 0});  // n=4
  EXPECT_EQ(last_sent(), Bytes({0xA1, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].ec);
  EXPECT_EQ(outcomes[0].value, data);
}

// A server may answer a block upload initiate with an ordinary upload answer; the client then
// finishes as an expedited upload.
TEST_F(SdoClientTest, BlockUploadFollowsAProtocolSwitch) {
  client.upload(0x1000, 0x00, 100ms, record(), now, true);
  reply({0x43, 0x00, 0x10, 0x00, 1, 2, 3, 4});  // an ordinary expedited answer
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].value, Bytes({1, 2, 3, 4}));
}

}  // namespace
