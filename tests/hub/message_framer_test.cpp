/*
 * Tests MessageFramer, which takes input in arbitrary chunks through feed. It passes the content
 * between '<' and '>' of each complete message to one callback, and each discarded stretch, with a
 * reason, to another. The helper frame collects both into one ordered list, so each test compares
 * a single sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vcan_hub/message_framer.hpp"

namespace velmarin_can_bridge::vcan_hub {
namespace {

/// Feeds `chunks` in order and records messages as "m:CONTENT" and drops as "x:REASON".
std::vector<std::string> frame(const std::vector<std::string>& chunks, std::size_t limit = 16) {
  MessageFramer framer(limit);
  std::vector<std::string> seen;
  for (const std::string& chunk : chunks) {
    framer.feed(
        chunk, [&](std::string_view content) { seen.push_back("m:" + std::string(content)); },
        [&](std::string_view reason) { seen.push_back("x:" + std::string(reason)); });
  }
  return seen;
}

using Seen = std::vector<std::string>;

TEST(MessageFramer, SplitsMessagesAndSkipsBlanksBetweenThem) {
  // Blanks between messages are skipped without a drop, while spaces inside the brackets stay in
  // the content.
  EXPECT_EQ(frame({"< a >< b >\r\n < c >"}), (Seen{"m: a ", "m: b ", "m: c "}));
}

TEST(MessageFramer, JoinsMessagesCutAcrossReads) {
  EXPECT_EQ(frame({"<", " send 1", "23 0 ", ">", " <x", ">"}), (Seen{"m: send 123 0 ", "m:x"}));
}

TEST(MessageFramer, DropsTextOutsideMessagesOncePerRun) {
  EXPECT_EQ(frame({"junk more junk< a >"}), (Seen{"x:text outside a message", "m: a "}));
  // A stray '>' with no open message counts as text outside, and it is reported once.
  EXPECT_EQ(frame({"> < a >"}), (Seen{"x:text outside a message", "m: a "}));
}

TEST(MessageFramer, DropsAnUnclosedMessageWhenTheNextOneStarts) {
  EXPECT_EQ(frame({"< a < b >"}), (Seen{"x:message not closed", "m: b "}));
}

TEST(MessageFramer, DropsOverlongMessagesAndResynchronises) {
  // The limit counts the content between the brackets: 16 bytes pass, 17 do not.
  EXPECT_EQ(frame({"<0123456789abcdef>"}), (Seen{"m:0123456789abcdef"}));
  // Seventeen content bytes exceed the limit of 16, so the message is dropped once and framing
  // resumes at the next '<'.
  EXPECT_EQ(frame({"<0123456789abcdefg>< ok >"}), (Seen{"x:message too long", "m: ok "}));
  // Overlong across reads, then a new message starts without the old one closing.
  EXPECT_EQ(frame({"<01234567", "89abcdefgh", "ijkl", "< ok >"}),
            (Seen{"x:message too long", "m: ok "}));
}

TEST(MessageFramer, MemoryStaysBoundedUnderEndlessInput) {
  MessageFramer framer(64);
  int drops = 0;
  framer.feed("<", [](std::string_view) {}, [](std::string_view) {});
  const std::string flood(1 << 16, 'x');
  for (int i = 0; i < 64; ++i) {
    // The '<' fed above leaves the framer inside a message, so all 4 MiB of 'x' fall in one
    // overlong message. No message may complete, and the drop is reported only once.
    framer.feed(flood, [](std::string_view) { FAIL(); }, [&](std::string_view) { ++drops; });
  }
  EXPECT_EQ(drops, 1);
  EXPECT_TRUE(framer.inside_message());
}

}  // namespace
}  // namespace velmarin_can_bridge::vcan_hub
