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

  // Segments are not kept; other nodes are apart.
  request(ledger, 0x60, 0);
  EXPECT_FALSE(ledger.owes(kNode));
  request(ledger, kUpload, 0x1000);
  EXPECT_FALSE(ledger.owes(kNode + 1));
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
