#include <gtest/gtest.h>

#include <lely/ev/loop.hpp>
#include <lely/io2/linux/can.hpp>
#include <lely/io2/posix/poll.hpp>
#include <lely/io2/sys/io.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stack_fixture.hpp"
#include "support/stepped_clock.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Bytes = std::vector<uint8_t>;
using sim::Access;
using sim::DataType;
using sim::ObjectSpec;

constexpr uint32_t kAbortGeneral = 0x08000000;
constexpr uint32_t kAbortTimedOut = 0x05040000;
// The code of the abort that ends an attempt given up on.
constexpr uint32_t kAbortNoSdo = 0x060A0023;

// Identifiers of the SDO frames of `node` as the tap saw them, in order.
std::vector<uint32_t> sdo_ids(const vcan::Tap & tap, uint8_t node)
{
  std::vector<uint32_t> ids;
  for (const auto & f : tap.frames()) {
    if (f.id == 0x600u + node || f.id == 0x580u + node) {
      ids.push_back(f.id);
    }
  }
  return ids;
}

// The board's SDO accesses as text, for a failure message.
std::string describe(const std::vector<sim::SdoAccess> & log)
{
  std::string text;
  for (const auto & access : log) {
    text += access.kind == sim::SdoAccess::Kind::Upload ? "upload " : "download ";
    text += hex(access.index) + ":" + std::to_string(access.sub_index) + " abort " +
      hex(access.abort_code) + "; ";
  }
  return text;
}

// SDO requests to `node`, without the client's own abort messages.
std::size_t requests_to(const vcan::Tap & tap, uint8_t node)
{
  std::size_t n = 0;
  for (const auto & f : tap.frames()) {
    n += f.id == 0x600u + node && f.data[0] != 0x80 ? 1 : 0;
  }
  return n;
}

// The abort codes of the client's abort messages to `node`, in order.
std::vector<uint32_t> client_aborts_to(const vcan::Tap & tap, uint8_t node)
{
  std::vector<uint32_t> codes;
  for (const auto & f : tap.frames()) {
    if (f.id == 0x600u + node && f.data[0] == 0x80) {
      codes.push_back(static_cast<uint32_t>(f.data[4] | f.data[5] << 8 | f.data[6] << 16 |
        static_cast<uint32_t>(f.data[7]) << 24));
    }
  }
  return codes;
}

// The abort messages the stack sends when it gives up on an attempt.
std::size_t cancels_to(const vcan::Tap & tap, uint8_t node)
{
  const auto codes = client_aborts_to(tap, node);
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), kAbortNoSdo));
}

// After a failed check: moves the clock on until `read` has ended, so that
// the test ends.
void run_clock_until_ready(SteppedClock & clock, std::future<bool> & read)
{
  while (read.valid() && read.wait_for(1ms) != std::future_status::ready) {
    clock.set(clock.now() + 1000000000);
  }
}

// Runs the clock until the read has ended when the test leaves early.
class ReadEnder
{
public:
  ReadEnder(SteppedClock & clock, std::future<bool> & read)
  : clock_(clock), read_(read) {}
  ~ReadEnder() {run_clock_until_ready(clock_, read_);}

  ReadEnder(const ReadEnder &) = delete;
  ReadEnder & operator=(const ReadEnder &) = delete;

private:
  SteppedClock & clock_;
  std::future<bool> & read_;
};

// Initiate requests (uploads or downloads) to `node`: one per attempt.
std::size_t initiations_to(const vcan::Tap & tap, uint8_t node)
{
  std::size_t n = 0;
  for (const auto & f : tap.frames()) {
    const uint8_t command = f.data[0] & 0xE0;
    n += f.id == 0x600u + node && (command == 0x40 || command == 0x20) ? 1 : 0;
  }
  return n;
}

// A server on the bus whose answers to each SDO request of its node a test
// writes: `answers` gives the frames to send for a request, in order.
class ScriptedSdoServer
{
public:
  using Answers = std::function<std::vector<can_msg>(const can_msg & request)>;

  ScriptedSdoServer(const std::string & bus_name, uint8_t node, Answers answers)
  : node_(node), answers_(std::move(answers)), poll_(ctx_), loop_(poll_.get_poll()),
    controller_(bus_name.c_str(), 10), channel_(poll_, loop_.get_executor())
  {
    channel_.open(controller_);
    read_next();
    thread_ = std::thread([this] {loop_.run();});
  }

  ~ScriptedSdoServer()
  {
    stopping_ = true;
    loop_.stop();
    thread_.join();
    ctx_.shutdown();
  }

  ScriptedSdoServer(const ScriptedSdoServer &) = delete;
  ScriptedSdoServer & operator=(const ScriptedSdoServer &) = delete;

private:
  void read_next()
  {
    channel_.submit_read(&rx_, nullptr, nullptr, [this](int result, std::error_code ec) {
        if (ec || stopping_) {
          return;
        }
        if (result == 1 && rx_.id == 0x600u + node_) {
          for (const can_msg & reply : answers_(rx_)) {
            std::error_code write_error;
            channel_.write(reply, 0, write_error);
          }
        }
        read_next();
      });
  }

  const uint8_t node_;
  const Answers answers_;
  lely::io::IoGuard guard_;
  lely::io::Context ctx_;
  lely::io::Poll poll_;
  lely::ev::Loop loop_;
  lely::io::CanController controller_;
  lely::io::CanChannel channel_;
  can_msg rx_ = CAN_MSG_INIT;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The expedited answer of `node` to an upload of `index`:`sub_index`: four bytes.
can_msg expedited_upload_answer(uint8_t node, uint16_t index, uint8_t sub_index, uint32_t value)
{
  can_msg reply = CAN_MSG_INIT;
  reply.id = 0x580u + node;
  reply.len = 8;
  reply.data[0] = 0x43;
  reply.data[1] = static_cast<uint8_t>(index);
  reply.data[2] = static_cast<uint8_t>(index >> 8);
  reply.data[3] = sub_index;
  for (int i = 0; i < 4; ++i) {
    reply.data[4 + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return reply;
}

uint16_t index_of(const can_msg & frame)
{
  return static_cast<uint16_t>(frame.data[1] | (frame.data[2] << 8));
}

// A server that starts every upload of kEndlessIndex as a segmented one of
// unknown size and then answers each segment request with seven more bytes,
// never the last ones. Other uploads get four bytes at once.
class EndlessUploadServer
{
public:
  static constexpr uint16_t kEndlessIndex = 0x2100;
  static constexpr uint32_t kValue = 0x12345678;

  EndlessUploadServer(const std::string & bus_name, uint8_t node)
  : server_(bus_name, node, [node](const can_msg & request) {return answer(node, request);})
  {
  }

private:
  static std::vector<can_msg> answer(uint8_t node, const can_msg & request)
  {
    const uint8_t command = request.data[0] & 0xE0;
    if (command == 0x40) {  // initiate upload
      can_msg reply = expedited_upload_answer(node, index_of(request), request.data[3], kValue);
      if (index_of(request) == kEndlessIndex) {
        reply.data[0] = 0x40;  // segmented, size not indicated
        std::fill_n(reply.data + 4, 4, 0);
      }
      return {reply};
    }
    if (command == 0x60) {  // upload segment: same toggle, more to follow
      can_msg reply = CAN_MSG_INIT;
      reply.id = 0x580u + node;
      reply.len = 8;
      reply.data[0] = request.data[0] & 0x10;
      std::fill_n(reply.data + 1, 7, 0xAA);
      return {reply};
    }
    return {};  // aborts and downloads go unanswered
  }

  ScriptedSdoServer server_;
};

class SdoTest : public StackTest
{
protected:
  void SetUp() override
  {
    board = add_board(10);
    board->insert_object(ObjectSpec::string(0x2000, 0, Access::ReadWrite,
      "a text that needs a segmented transfer"));
    board->insert_object(ObjectSpec::domain(0x2001, 0, Access::ReadWrite, {}));
    config.sdo_timeout_ms = kPatientSdoTimeoutMs;  // the tests of time-outs shorten it
    start_stack();
    ASSERT_TRUE(wait_booted_and_sdo_ready(10));
    tap.clear();
    board->clear_logs();
  }

  /// A new stack with this SDO time-out, ready to talk to the board.
  void restart_stack(int32_t sdo_timeout_ms)
  {
    stack.reset();
    config.sdo_timeout_ms = sdo_timeout_ms;
    start_stack();
    ASSERT_TRUE(wait_booted_and_sdo_ready(10));
    tap.clear();
    board->clear_logs();
  }

  std::shared_ptr<sim::SlaveNode> board;
};

TEST_F(SdoTest, ReadsAndWritesExpeditedAndSegmented)
{
  EXPECT_TRUE(stack->sdo_write(10, 0x1017, 0, {0x64, 0x00}));
  Bytes out;
  ASSERT_TRUE(stack->sdo_read(10, 0x1017, 0, out));
  EXPECT_EQ(out, (Bytes{0x64, 0x00}));
  EXPECT_EQ(board->read_uint(0x1017, 0), 100u);

  ASSERT_TRUE(stack->sdo_read(10, 0x2000, 0, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "a text that needs a segmented transfer");
  const std::string text = "written in several segments, too";
  ASSERT_TRUE(stack->sdo_write(10, 0x2000, 0, Bytes(text.begin(), text.end())));
  const Bytes stored = board->read(0x2000, 0);
  EXPECT_EQ(std::string(stored.begin(), stored.end()), text);
}

TEST_F(SdoTest, InvalidRequestsSendNothing)
{
  Bytes out = {9};
  for (uint8_t node : {uint8_t{0}, uint8_t{128}, uint8_t{255}}) {
    EXPECT_FALSE(stack->sdo_read(node, 0x1000, 0, out));
    EXPECT_FALSE(stack->sdo_write(node, 0x1017, 0, {1, 0}));
  }
  EXPECT_FALSE(stack->sdo_write(10, 0x1017, 0, {}));
  EXPECT_EQ(out, Bytes{9});
  CanOpenStack idle(config);  // no master yet
  EXPECT_FALSE(idle.sdo_read(10, 0x1000, 0, out));
  EXPECT_FALSE(idle.sdo_write(10, 0x1017, 0, {1, 0}));

  config.sdo_retry_count = 0;
  CanOpenStack no_attempts(config);
  no_attempts.start(bus_name);
  EXPECT_FALSE(no_attempts.sdo_read(10, 0x1000, 0, out));
  EXPECT_FALSE(no_attempts.sdo_write(10, 0x1017, 0, {1, 0}));
  no_attempts.stop();
  EXPECT_EQ(tap.count(0x60A), 0u);
}

TEST_F(SdoTest, ABoardThatAbortsOnceIsAskedAgain)
{
  auto aborts_left = std::make_shared<std::atomic<int>>(1);
  board->run_locked([aborts_left](sim::ObjectDictionary & od) {
      od.add_validator(0x1017, [aborts_left](uint16_t, uint8_t, const Bytes &) -> uint32_t {
        return aborts_left->fetch_sub(1) > 0 ? kAbortGeneral : 0;
      });
    });
  EXPECT_TRUE(stack->sdo_write(10, 0x1017, 0, {0x20, 0x00}));
  const auto log = board->sdo_log();
  ASSERT_EQ(log.size(), 2u) << describe(log);
  EXPECT_EQ(log[0].abort_code, kAbortGeneral);
  EXPECT_EQ(log[1].abort_code, 0u);
  EXPECT_EQ(board->read_uint(0x1017, 0), 0x20u);
}

TEST_F(SdoTest, AnAbortOnEveryAttemptFailsAfterAllOfThem)
{
  board->force_sdo_abort(0x1000, 0, kAbortGeneral);
  Bytes out = {1, 2};
  EXPECT_FALSE(stack->sdo_read(10, 0x1000, 0, out));
  EXPECT_TRUE(out.empty()) << "the library reported an error";
  EXPECT_EQ(requests_to(tap, 10), 3u);
}

TEST_F(SdoTest, AnEmptyUploadIsAFailure)
{
  Bytes out = {1, 2};
  EXPECT_FALSE(stack->sdo_read(10, 0x2001, 0, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(board->sdo_log().size(), 3u) << describe(board->sdo_log());
}

// A read of its own answer reads a fence first, a different one each time,
// and takes nothing from a board whose answers come after the wait: a late
// answer to an earlier request could otherwise stand for the one asked.
TEST_F(SdoTest, AReadOfItsOwnAnswerFencesItAndTakesNoLateAnswer)
{
  // The board's upload log in order: (index, sub-index) of each upload.
  const auto uploads = [&] {
      std::vector<std::pair<uint16_t, uint8_t>> seen;
      for (const auto & access : board->sdo_log()) {
        if (access.kind == sim::SdoAccess::Kind::Upload) {
          seen.emplace_back(access.index, access.sub_index);
        }
      }
      return seen;
    };
  Bytes out;
  ASSERT_TRUE(stack->sdo_read_own_answer(10, 0x2000, 0, out));
  ASSERT_TRUE(stack->sdo_read_own_answer(10, 0x2000, 0, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "a text that needs a segmented transfer");
  EXPECT_EQ(uploads(), (std::vector<std::pair<uint16_t, uint8_t>>{
      {0x1000, 0}, {0x2000, 0}, {0x1001, 0}, {0x2000, 0}})) << describe(board->sdo_log());
  // The communication area holds the fences themselves.
  EXPECT_FALSE(stack->sdo_read_own_answer(10, 0x1018, 1, out));

  // Every answer later than the wait: what comes in is always the answer to
  // an earlier request, and nothing is taken.
  board->insert_object(ObjectSpec::integer(0x2002, 1, sim::DataType::Unsigned8,
    Access::ReadWrite, 0x90));
  restart_stack(100);
  board->set_sdo_delay(130ms);
  out.clear();
  EXPECT_FALSE(stack->sdo_read_own_answer(10, 0x2002, 1, out));
  EXPECT_TRUE(out.empty());
  board->set_sdo_delay(0ms);
}

// Reads of its own answer from a board whose answers come late: one late
// answer, or every answer late by more than the time-out.
class LateAnswerTest : public SdoTest
{
protected:
  void SetUp() override
  {
    SdoTest::SetUp();
    board->insert_object(ObjectSpec::integer(0x2002, 1, sim::DataType::Unsigned8,
      Access::ReadWrite, 0x90));
  }

  /// Every SDO request to the board has had its answer on the bus.
  bool answers_drained()
  {
    return eventually([&] {
               std::size_t answers = 0;
               for (const auto & f : tap.frames()) {
                 answers += f.id == 0x58Au ? 1 : 0;
               }
               return answers == requests_to(tap, 10);
             });
  }

  /// The board answers none of the objects a read's attempt begins with.
  void set_fences_unanswered(bool unanswered)
  {
    for (const auto & [index, sub] : {std::pair<uint16_t, uint8_t>{0x1000, 0}, {0x1001, 0},
        {0x1018, 0}, {0x1018, 1}})
    {
      board->set_sdo_unanswered(index, sub, unanswered);
    }
  }

  bool read(std::string & failure)
  {
    Bytes out;
    failure.clear();
    return stack->sdo_read_own_answer(10, 0x2002, 1, out, &failure);
  }
};

TEST_F(LateAnswerTest, OneLateAnswerCostsOneAttemptNotTheRead)
{
  // Two attempts: the second must not meet the first one's late answer,
  // which comes half way through the wait for it.
  config.sdo_retry_count = 2;
  restart_stack(500);
  board->set_sdo_delay(750ms);
  Bytes out;
  std::string failure;
  auto reading = std::async(std::launch::async, [&] {
        return stack->sdo_read_own_answer(10, 0x2002, 1, out, &failure);
      });
  // Only the first request's answer is late.
  ASSERT_TRUE(eventually([&] {return !board->sdo_log().empty();}));
  board->set_sdo_delay(0ms);
  ASSERT_TRUE(reading.get()) << failure << "; " << describe(board->sdo_log()) <<
    ::testing::PrintToString(client_aborts_to(tap, 10));
  EXPECT_EQ(out, Bytes{0x90});

  // A request the board never answers costs one attempt too.
  set_fences_unanswered(true);
  tap.clear();
  out.clear();
  reading = std::async(std::launch::async, [&] {
      return stack->sdo_read_own_answer(10, 0x2002, 1, out, &failure);
    });
  ASSERT_TRUE(eventually([&] {return requests_to(tap, 10) > 0;}));
  set_fences_unanswered(false);
  ASSERT_TRUE(reading.get()) << failure;
  EXPECT_EQ(out, Bytes{0x90});
}

TEST_F(LateAnswerTest, ABoardAnsweringLaterThanTheTimeOutNeverYieldsAValue)
{
  restart_stack(40);
  const std::string late = "SDO answers later than 40 ms";
  const std::string none = "no SDO answer within 40 ms";
  // Late by less than the quiet wait after a time-out, by more, and by
  // several reads' time; the reads back to back or with gaps between them.
  for (const auto delay : {60ms, 100ms, 190ms, 470ms}) {
    board->set_sdo_delay(delay);
    std::vector<std::string> failures;
    for (const auto gap : {0ms, 30ms, 75ms, 130ms, 0ms}) {
      std::this_thread::sleep_for(gap);   // the timing of the calls, not a wait
      std::string failure;
      EXPECT_FALSE(read(failure)) << "answers late by " << delay.count() << " ms";
      EXPECT_TRUE(failure == late || failure == none) << failure;
      failures.push_back(failure);
    }
    EXPECT_NE(std::find(failures.begin(), failures.end(), late), failures.end())
      << "answers late by " << delay.count() << " ms";
    board->set_sdo_delay(0ms);
    ASSERT_TRUE(answers_drained());
  }
  // In time again: read.
  std::string failure;
  EXPECT_TRUE(read(failure)) << failure;
}

TEST_F(LateAnswerTest, AFailedReadSaysWhetherTheBoardAnsweredOrRefused)
{
  restart_stack(40);
  set_fences_unanswered(true);
  std::string failure;
  EXPECT_FALSE(read(failure));
  EXPECT_EQ(failure, "no SDO answer within 40 ms");
  set_fences_unanswered(false);

  restart_stack(kPatientSdoTimeoutMs);
  Bytes out;
  EXPECT_FALSE(stack->sdo_read_own_answer(10, 0x2003, 0, out, &failure));
  EXPECT_EQ(failure, "SDO abort 0x06020000");
  const auto log = board->sdo_log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const sim::SdoAccess & access) {
      return access.index == 0x2003;
    }), config.sdo_retry_count) << "each refusal counts as an attempt";
  EXPECT_FALSE(stack->sdo_read_own_answer(10, 0x1018, 1, out, &failure));
  EXPECT_EQ(failure, "SDO read failed");
}

// An answer naming another object that reaches the master before its
// request's own (as one heard late on its channel does) makes the library
// abort the request, which the board answers still. The read tries such an
// attempt again without counting it, as often as there are attempts. The
// own answer of an aborted request can itself reach the master after the next
// request (the master and the ledger read two channels): the read then ends
// one attempt earlier, never later.
TEST_F(SdoTest, AnAttemptTheLibraryAbortedIsTriedAgainWithoutCounting)
{
  constexpr uint8_t kNode = 21;
  constexpr uint16_t kInput = 0x2002;
  constexpr uint32_t kValue = 0x0000CAFE;
  config.sdo_retry_count = 2;
  restart_stack(kPatientSdoTimeoutMs);
  struct Case
  {
    int spoiled_requests;
    bool read;
  };
  for (const Case c : {Case{2, true}, Case{4, false}}) {
    SCOPED_TRACE(std::to_string(c.spoiled_requests) + " spoiled");
    std::atomic<int> spoiled{c.spoiled_requests};
    const ScriptedSdoServer server(bus_name, kNode, [&](const can_msg & request) {
          if ((request.data[0] & 0xE0) != 0x40) {
            return std::vector<can_msg>{};   // the client's aborts
          }
          const can_msg own = expedited_upload_answer(kNode, index_of(request),
              request.data[3], kValue);
          if (spoiled.fetch_sub(1) <= 0) {
            return std::vector<can_msg>{own};
          }
          return std::vector<can_msg>{expedited_upload_answer(kNode, 0x1018, 4, 0), own};
        });
    tap.clear();
    Bytes out;
    std::string failure;
    EXPECT_EQ(stack->sdo_read_own_answer(kNode, kInput, 0, out, &failure), c.read) << failure;
    if (c.read) {
      EXPECT_EQ(out, (Bytes{0xFE, 0xCA, 0x00, 0x00}));
      EXPECT_GE(initiations_to(tap, kNode), 4U) << "both spoiled, then fence and input";
    } else {
      EXPECT_EQ(initiations_to(tap, kNode), 4U) << "as many spared as counted";
      EXPECT_EQ(failure, "SDO answers later than " + std::to_string(kPatientSdoTimeoutMs) +
        " ms") << "an answer to nothing asked is a late one";
    }
  }
}

// A board that answers every request late but within the time-out, and one
// of them after it: that late answer costs the attempt it came too late for,
// and no other. The next attempt waits for it, so that it meets no later
// request (the library would abort such a request for an answer that names
// another object, and the answer to the retry, late in its turn, would meet
// the next one), and every call that follows goes through at its first
// attempt. Writes and reads alike, as a configuration makes them.
TEST_F(SdoTest, OneLateAnswerCostsOneAttemptOfTheCallsThatFollow)
{
  constexpr uint16_t kFirst = 0x2010;
  constexpr int kCalls = 4;
  for (uint16_t index = kFirst; index < kFirst + kCalls; ++index) {
    board->insert_object(ObjectSpec::integer(index, 0, sim::DataType::Unsigned8,
      Access::ReadWrite, 0));
  }
  restart_stack(200);
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "writes" : "reads");
    tap.clear();
    board->clear_logs();
    // The first answer later than the time-out, by less than the next
    // attempt's wait for it; the others half the time-out late.
    board->set_sdo_delay(300ms);
    auto calls = std::async(std::launch::async, [&] {
          std::string failed;
          for (uint16_t index = kFirst; index < kFirst + kCalls; ++index) {
            Bytes out;
            const bool done = write ?
              stack->sdo_write(10, index, 0, {static_cast<uint8_t>(index)}) :
              stack->sdo_read(10, index, 0, out) && out == Bytes{static_cast<uint8_t>(index)};
            failed += done ? "" : hex(index) + " ";
          }
          return failed;
        });
    ASSERT_TRUE(eventually([&] {return !board->sdo_log().empty();}));
    board->set_sdo_delay(100ms);
    EXPECT_EQ(calls.get(), "");
    board->set_sdo_delay(0ms);
    EXPECT_EQ(client_aborts_to(tap, 10), std::vector<uint32_t>{kAbortTimedOut})
      << "only the attempt the late answer came too late for failed";
    EXPECT_EQ(initiations_to(tap, 10), static_cast<std::size_t>(kCalls + 1));
  }
}

TEST_F(SdoTest, ASilentBoardTimesOutOnEveryAttempt)
{
  restart_stack(100);
  // The caller's own wait runs on a clock that never moves: each attempt
  // must end by the library's time-out alone, the caller waiting no longer.
  SteppedClock clock;
  stack->set_sdo_wait_clock(clock.function());
  board->set_silent(true);
  const auto begin = std::chrono::steady_clock::now();
  auto read = std::async(std::launch::async, [&] {
        Bytes out = {7};
        const bool ok = stack->sdo_read(10, 0x1000, 0, out);
        return ok || !(out.empty() || out == Bytes{7});
      });
  const bool ended = read.wait_for(kPatience) == std::future_status::ready;
  EXPECT_TRUE(ended) << "an attempt waited beyond the library's time-out";
  run_clock_until_ready(clock, read);
  EXPECT_FALSE(read.get()) << "the read succeeded or reported bytes";
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 3 * 100ms);
  EXPECT_EQ(requests_to(tap, 10), 3u);
  EXPECT_EQ(client_aborts_to(tap, 10),
    (std::vector<uint32_t>{kAbortTimedOut, kAbortTimedOut, kAbortTimedOut}));
}

TEST_F(SdoTest, TransfersToOneNodeAreSerialisedAndToTwoNodesOverlap)
{
  // A time-out well above the boards' answer time, so that no attempt is
  // repeated however loaded the machine is.
  stack.reset();
  config.sdo_timeout_ms = 2000;
  auto other = add_board(11);  // joins the running bus
  start_stack();
  ASSERT_TRUE(wait_booted_and_sdo_ready(10));
  ASSERT_TRUE(wait_booted_and_sdo_ready(11));
  board->set_sdo_delay(30ms);
  other->set_sdo_delay(30ms);

  // Two readers released together.
  auto read_twice = [&](uint8_t first, uint8_t second) {
      tap.clear();
      std::promise<void> go;
      std::shared_future<void> start = go.get_future().share();
      auto read = [&](uint8_t node) {
          start.wait();
          Bytes o;
          return stack->sdo_read(node, 0x1000, 0, o);
        };
      auto a = std::async(std::launch::async, read, first);
      auto b = std::async(std::launch::async, read, second);
      go.set_value();
      EXPECT_TRUE(a.get());
      EXPECT_TRUE(b.get());
    };

  read_twice(10, 10);
  EXPECT_EQ(sdo_ids(tap, 10), (std::vector<uint32_t>{0x60A, 0x58A, 0x60A, 0x58A}));

  // Both requests must be out before either board answers, so the answers
  // take longer than a loaded machine may take to run the second reader.
  board->set_sdo_delay(400ms);
  other->set_sdo_delay(400ms);
  read_twice(10, 11);
  std::vector<uint32_t> order;
  for (const auto & f : tap.frames()) {
    if ((f.id & 0x780) == 0x600 || (f.id & 0x780) == 0x580) {
      order.push_back(f.id & 0x780);
    }
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], 0x600u);
  EXPECT_EQ(order[1], 0x600u) << "the second node was asked before the first answered";
}

TEST_F(SdoTest, ARetryOfOneCallerGoesOutBeforeAnotherCallersRequest)
{
  // The library queues the requests of a node by itself; only the stack's
  // own order keeps a caller's attempts together: another caller's request
  // that arrives during the first attempt waits for all of them.
  board->force_sdo_abort(0x1000, 0, kAbortGeneral);
  board->set_sdo_delay(50ms);  // well inside the time-out
  auto first = std::async(std::launch::async, [&] {
        Bytes o;
        return stack->sdo_read(10, 0x1000, 0, o);
      });
  ASSERT_TRUE(tap.wait_for_count(0x60A, 1, 2s));
  auto second = std::async(std::launch::async, [&] {
        Bytes o;
        return stack->sdo_read(10, 0x1018, 1, o);
      });
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(second.get());
  std::vector<uint16_t> requested;
  for (const auto & f : tap.frames()) {
    if (f.id == 0x60A && f.data[0] != 0x80) {
      requested.push_back(static_cast<uint16_t>(f.data[1] | f.data[2] << 8));
    }
  }
  EXPECT_EQ(requested, (std::vector<uint16_t>{0x1000, 0x1000, 0x1000, 0x1018}));
}

// Upload segment requests the client sent to `node`.
std::size_t segment_requests_to(const vcan::Tap & tap, uint8_t node)
{
  std::size_t n = 0;
  for (const auto & f : tap.frames()) {
    n += f.id == 0x600u + node && (f.data[0] & 0xE0) == 0x60 ? 1 : 0;
  }
  return n;
}

// Upload segment requests to `node` since its last initiate request.
std::size_t segments_of_last_attempt(const vcan::Tap & tap, uint8_t node)
{
  std::size_t n = 0;
  for (const auto & f : tap.frames()) {
    if (f.id != 0x600u + node) {
      continue;
    }
    if ((f.data[0] & 0xE0) == 0x40) {
      n = 0;
    }
    n += (f.data[0] & 0xE0) == 0x60 ? 1 : 0;
  }
  return n;
}

TEST_F(SdoTest, AnUploadThatNeverEndsIsAbortedAndTheNodeServesTheNextRead)
{
  constexpr uint8_t kNode = 20;
  // The library's time-out counts from the last segment and never comes; the
  // caller's wait of the time-out + 50 ms ends each attempt. That wait runs
  // on a clock the test moves.
  restart_stack(kPatientSdoTimeoutMs);
  constexpr int64_t kAttemptNs = (kPatientSdoTimeoutMs + 50) * int64_t{1000000};
  SteppedClock clock;
  stack->set_sdo_wait_clock(clock.function());
  EndlessUploadServer server(bus_name, kNode);
  auto read = std::async(std::launch::async, [&] {
        Bytes out;
        return stack->sdo_read(kNode, EndlessUploadServer::kEndlessIndex, 0, out);
      });
  const ReadEnder ender(clock, read);
  // A segment answered after an abort may spoil the next attempt (the
  // library aborts it itself); every other attempt streams until the
  // caller's wait ends it at its end on the clock, and not a millisecond
  // before. An attempt's start is known when the one before was ended by
  // that wait: the clock has shown that end ever since. After the library's
  // own abort it may have begun at an earlier time the clock showed, and only
  // its end is checked.
  constexpr int64_t kMillisecondNs = 1000000;
  std::optional<int64_t> start = clock.now();
  std::size_t capped = 0;
  std::size_t seen_attempts = 0;
  for (std::size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(eventually([&] {
        return read.wait_for(0s) == std::future_status::ready ||
        (initiations_to(tap, kNode) > seen_attempts && segments_of_last_attempt(tap, kNode) > 2);
      }));
    if (read.wait_for(0s) == std::future_status::ready) {
      break;
    }
    seen_attempts = initiations_to(tap, kNode);
    const std::size_t cancels = cancels_to(tap, kNode);
    const std::size_t aborts = client_aborts_to(tap, kNode).size();
    ASSERT_TRUE(clock.wait_reads());  // its wait has taken its start
    if (start) {
      // Streaming a millisecond before its end, it is not ended: its wait
      // has seen that time (the third read is one after it would have
      // cancelled), and segments still flow.
      clock.set(*start + kAttemptNs - kMillisecondNs);
      const std::size_t segments = segment_requests_to(tap, kNode);
      ASSERT_TRUE(clock.wait_reads(3));
      ASSERT_TRUE(eventually([&] {
          return segment_requests_to(tap, kNode) > segments + 2 ||
          client_aborts_to(tap, kNode).size() > aborts;
        }));
      EXPECT_EQ(cancels_to(tap, kNode), cancels) << "ended before its end";
    }
    // At its end it is aborted, unless a stray segment ended it first.
    const int64_t end = (start ? *start : clock.now()) + kAttemptNs;
    clock.set(end);
    EXPECT_TRUE(eventually([&] {return client_aborts_to(tap, kNode).size() > aborts;}))
      << "not ended at its end; aborts " << ::testing::PrintToString(client_aborts_to(tap, kNode))
      << ", attempts " << initiations_to(tap, kNode);
    const std::size_t cancelled = cancels_to(tap, kNode) - cancels;
    capped += cancelled;
    start = cancelled > 0 ? std::optional<int64_t>(end) : std::nullopt;
  }
  EXPECT_GE(capped, 1u);
  const bool ended = read.wait_for(kPatience) == std::future_status::ready;
  run_clock_until_ready(clock, read);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(read.get());
  EXPECT_EQ(initiations_to(tap, kNode), 3u);
  stack->set_sdo_wait_clock({});
  Bytes out;

  // The client's last word on the endless upload is its abort.
  std::vector<can_msg> from_client;
  for (const auto & f : tap.frames()) {
    if (f.id == 0x600u + kNode) {
      from_client.push_back(f);
    }
  }
  ASSERT_FALSE(from_client.empty());
  const can_msg & last = from_client.back();
  EXPECT_EQ(last.data[0], 0x80) << "the abandoned upload was not aborted";
  EXPECT_EQ(last.data[1] | (last.data[2] << 8), EndlessUploadServer::kEndlessIndex);

  // The node's transfers no longer wait behind it: the next read succeeds
  // (a segment answered after the abort may still spoil its first attempt).
  ASSERT_TRUE(stack->sdo_read(kNode, 0x1000, 0, out));
  EXPECT_EQ(out, (Bytes{0x78, 0x56, 0x34, 0x12}));
  // And the upload streams no more: no segment is asked for between two reads.
  const std::size_t segments = segment_requests_to(tap, kNode);
  ASSERT_TRUE(stack->sdo_read(kNode, 0x1000, 0, out));
  EXPECT_EQ(segment_requests_to(tap, kNode), segments);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
