// SDO reads through an event loop held late by a long callback while the
// board answers in time. The library handles the time-outs that a frame's
// time has passed before the frame itself, so the answer finds its request
// aborted; the read must still end with the board's value, through its
// retries, and the answers left behind must not reach a later read.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stack_fixture.hpp"
#include "support/hold_gate.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::Access;
using sim::DataType;
using sim::ObjectSpec;

constexpr uint8_t kBoard = 10;
constexpr uint16_t kInputs = 0x2010;
constexpr uint16_t kOther = 0x2011;
const Bytes kInputsValue = {0x01, 0x00, 0x5A, 0xA5};
const Bytes kOtherValue = {0x77, 0x66, 0x55, 0x44};

std::size_t count_of(const vcan::Tap & tap, uint32_t id, bool aborts)
{
  std::size_t n = 0;
  for (const auto & f : tap.frames()) {
    n += f.id == id && (f.data[0] == 0x80) == aborts ? 1 : 0;
  }
  return n;
}

// Holds the stack's event loop in its on_emcy callback until released: the
// master reports the EMCY as it handles the frame, so its next read of the
// bus is already pending and a frame that comes meanwhile is read first
// when the loop goes on. The callback keeps what it waits on.
class LoopHold
{
public:
  explicit LoopHold(CanOpenStack & stack)
  {
    stack.on_emcy = [gate = gate_](uint8_t, uint16_t, uint8_t, const uint8_t *) {gate.pass();};
  }

  ~LoopHold() {release();}

  LoopHold(const LoopHold &) = delete;
  LoopHold & operator=(const LoopHold &) = delete;

  bool wait_holding() {return gate_.wait_held(kPatience);}

  void release() {gate_.release();}

private:
  test_support::HoldGate gate_;
};

class LateLoopSdoTest : public StackTest
{
protected:
  void SetUp() override
  {
    board = add_board(kBoard);
    board->insert_object(ObjectSpec::integer(kInputs, 0, DataType::Unsigned32, Access::ReadOnly,
      0xA55A0001));
    board->insert_object(ObjectSpec::integer(kOther, 0, DataType::Unsigned32, Access::ReadOnly,
      0x44556677));
    // A time-out that the board's answer always meets, however loaded the
    // machine: only the held loop makes an attempt fail. Attempts as shipped.
    config.sdo_timeout_ms = kPatientSdoTimeoutMs;
    config.sdo_retry_count = 3;
    start_stack();
    ASSERT_TRUE(wait_booted_and_sdo_ready(kBoard));
    tap.clear();
  }

  std::shared_ptr<sim::SlaveNode> board;
};

TEST_F(LateLoopSdoTest, AReadAnsweredInTimeComesThroughALateLoopWithTheBoardsValue)
{
  const struct
  {
    const char * name;
    // Requests and answers on the bus before the loop goes on.
    std::size_t exchanges;
  } cases[] = {
    // Past the library's time-out, inside the stack's wait for the attempt
    // (on an idle machine): the loop aborts the request, the stack retries.
    {"held past the time-out", 1},
    // Past the stack's wait too: it gave up on the first attempt and asked
    // again while the loop was held; the retry meets the first answer.
    {"held past the attempt", 2},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    tap.clear();
    LoopHold hold(*stack);
    board->raise_emcy(0xFF00);
    ASSERT_TRUE(hold.wait_holding());

    auto read = std::async(std::launch::async, [this] {
          Bytes out;
          const bool ok = stack->sdo_read(kBoard, kInputs, 0, out);
          return std::make_pair(ok, out);
        });
    ASSERT_TRUE(tap.wait_for_count(0x60Au, 1, kPatience));
    const auto requested = Clock::now();
    ASSERT_TRUE(eventually([&] {
        return count_of(tap, 0x60A, false) >= c.exchanges &&
        count_of(tap, 0x58A, false) >= c.exchanges;
      }));
    // The time-out of the request is behind once it has passed since the
    // request was on the bus: the loop goes on late.
    std::this_thread::sleep_until(requested + std::chrono::milliseconds(config.sdo_timeout_ms) +
      15ms);
    hold.release();

    ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
    const auto [ok, value] = read.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(value, kInputsValue);
    // The first attempt did not end with its answer: it was aborted, and
    // asked again.
    EXPECT_GE(count_of(tap, 0x60A, true), 1u);
    EXPECT_GE(count_of(tap, 0x60A, false), 2u);

    // The answers left behind reach no later read.
    stack->on_emcy = nullptr;
    Bytes other;
    EXPECT_TRUE(stack->sdo_read(kBoard, kOther, 0, other));
    EXPECT_EQ(other, kOtherValue);
    Bytes again;
    EXPECT_TRUE(stack->sdo_read(kBoard, kInputs, 0, again));
    EXPECT_EQ(again, kInputsValue);
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
