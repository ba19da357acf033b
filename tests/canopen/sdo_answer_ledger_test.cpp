// Which request an SDO answer on the bus answers, and which answers come for
// requests the client had given up on.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "velmarin_can_bridge/canopen/sdo_answer_ledger.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

constexpr uint8_t kNode = 5;
constexpr uint8_t kUpload = 0x40;
constexpr uint8_t kUploadAnswer = 0x4F;
constexpr uint8_t kDownload = 0x2F;
constexpr uint8_t kDownloadAnswer = 0x60;
constexpr uint8_t kAbort = 0x80;

void frame(SdoAnswerLedger & ledger, uint32_t base, uint8_t command, uint16_t index,
  uint8_t sub = 0)
{
  const std::array<uint8_t, 8> data{command, static_cast<uint8_t>(index),
    static_cast<uint8_t>(index >> 8), sub, 0, 0, 0, 0};
  ledger.observe(base + kNode, 8, data.data());
}

void request(SdoAnswerLedger & ledger, uint8_t command, uint16_t index)
{
  frame(ledger, 0x600, command, index);
}

void answer(SdoAnswerLedger & ledger, uint8_t command, uint16_t index)
{
  frame(ledger, 0x580, command, index);
}

TEST(SdoAnswerLedger, AnAnswerMatchesTheOldestRequestOfItsObjectAndEndsThoseBefore)
{
  SdoAnswerLedger ledger;
  request(ledger, kUpload, 0x1000);
  request(ledger, kDownload, 0x1017);
  request(ledger, kUpload, 0x1000);
  ledger.abandon(kNode);
  EXPECT_TRUE(ledger.owes(kNode));

  // The first 0x1000 was given up on: its answer is late.
  answer(ledger, kUploadAnswer, 0x1000);
  EXPECT_EQ(ledger.counts(kNode).late, 1u);
  EXPECT_EQ(ledger.counts(kNode).answered, 0u);
  // An answer to a later request: the one before it will never be answered.
  request(ledger, kUpload, 0x2000);
  answer(ledger, kUploadAnswer, 0x2000);
  EXPECT_FALSE(ledger.owes(kNode));
  EXPECT_EQ(ledger.counts(kNode).late, 1u);
  EXPECT_EQ(ledger.counts(kNode).answered, 1u);

  // An initiate answer to nothing owed is late; a board's abort ends its
  // request like an answer; the client's own abort asks for nothing.
  answer(ledger, kDownloadAnswer, 0x1017);
  EXPECT_EQ(ledger.counts(kNode).late, 2u);
  request(ledger, kUpload, 0x2001);
  request(ledger, kAbort, 0x2001);
  answer(ledger, kAbort, 0x2001);
  EXPECT_FALSE(ledger.owes(kNode));
  EXPECT_EQ(ledger.counts(kNode).answered, 2u);
  EXPECT_EQ(ledger.counts(kNode).refused, 1u);

  // A segment outside a segmented transfer asks for nothing; other nodes are
  // apart.
  request(ledger, 0x60, 0);
  EXPECT_FALSE(ledger.owes(kNode));
  request(ledger, kUpload, 0x1000);
  EXPECT_FALSE(ledger.owes(kNode + 1));
}

// The segments of a segmented transfer are owed their answers as the
// initiate is: a segment answer that comes after the client gave up on it is
// late, and what the board still owes is waited for.
TEST(SdoAnswerLedger, TheSegmentsOfATransferAreOwedTheirAnswers)
{
  constexpr uint8_t kSegmentedUploadAnswer = 0x41;
  constexpr uint8_t kUploadSegment = 0x60;
  constexpr uint8_t kUploadSegmentToggled = 0x70;
  constexpr uint8_t kSegmentAnswer = 0x00;
  constexpr uint8_t kLastSegmentAnswer = 0x19;
  SdoAnswerLedger ledger;
  request(ledger, kUpload, 0x2F01);
  answer(ledger, kSegmentedUploadAnswer, 0x2F01);
  request(ledger, kUploadSegment, 0);
  EXPECT_TRUE(ledger.owes(kNode));
  answer(ledger, kSegmentAnswer, 0);
  EXPECT_FALSE(ledger.owes(kNode));
  EXPECT_EQ(ledger.counts(kNode).answered, 2u);

  // Given up on: the client's abort ends the transfer, the segment is still
  // owed, and its answer is late.
  request(ledger, kUploadSegmentToggled, 0);
  ledger.abandon(kNode);
  request(ledger, kAbort, 0x2F01);
  EXPECT_TRUE(ledger.owes(kNode));
  answer(ledger, kLastSegmentAnswer, 0);
  EXPECT_FALSE(ledger.owes(kNode));
  EXPECT_EQ(ledger.counts(kNode).late, 1u);

  // After the transfer's last segment, a frame that looks like a segment
  // (a block transfer's) asks for nothing and answers nothing.
  request(ledger, kUpload, 0x2F01);
  answer(ledger, kSegmentedUploadAnswer, 0x2F01);
  request(ledger, kUploadSegment, 0);
  answer(ledger, kLastSegmentAnswer, 0);
  request(ledger, kUploadSegment, 0);
  EXPECT_FALSE(ledger.owes(kNode));
  answer(ledger, kSegmentAnswer, 0);
  EXPECT_EQ(ledger.counts(kNode).late, 1u);
  EXPECT_EQ(ledger.counts(kNode).answered, 4u);

  // A board's abort in the middle of the transfer answers its segment.
  request(ledger, kUpload, 0x2F01);
  answer(ledger, kSegmentedUploadAnswer, 0x2F01);
  request(ledger, kUploadSegment, 0);
  answer(ledger, kAbort, 0x2F01);
  EXPECT_FALSE(ledger.owes(kNode));
  EXPECT_EQ(ledger.counts(kNode).refused, 1u);
}

TEST(SdoAnswerLedger, ABootUpForgetsWhatTheServerOwed)
{
  SdoAnswerLedger ledger;
  request(ledger, kUpload, 0x1000);
  const uint8_t boot_up = 0x00;
  ledger.observe(0x700 + kNode, 1, &boot_up);
  EXPECT_FALSE(ledger.owes(kNode));
  const uint8_t operational = 0x05;
  request(ledger, kUpload, 0x1000);
  ledger.observe(0x700 + kNode, 1, &operational);
  EXPECT_TRUE(ledger.owes(kNode));
}

TEST(SdoAnswerLedger, AWaitEndsWhenItsConditionHoldsOrItsTimeHasPassed)
{
  SdoAnswerLedger ledger;
  int64_t now = 0;
  const SdoAnswerLedger::Clock clock = [&now] {return now += 1000000;};
  request(ledger, kUpload, 0x1000);
  const auto owes_nothing = [](bool owes, const SdoAnswerLedger::Counts &) {return !owes;};
  EXPECT_FALSE(ledger.wait_until(kNode, owes_nothing, 5000000, clock));
  answer(ledger, kUploadAnswer, 0x1000);
  EXPECT_TRUE(ledger.wait_until(kNode, owes_nothing, 0, clock));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
