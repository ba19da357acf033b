/*
 * Exercises the per-RPDO shadow. An operation refills this byte image from the node by SDO reads,
 * patches it and sends it, and flush_periodic_rpdo resends from it. A resend is expected only
 * while the shadow is synced, the node is Working and a full retransmit period has passed since
 * the last send or shadow write. Invalidation stops resends until the next refill. The tests also
 * cover strict and lenient refills with their bilingual log lines, width clipping in
 * write_od_to_shadow, and concurrent callers. The Gate classes park a fake-stack hook on a worker
 * thread so the test can watch what a concurrent flush or invalidation does meanwhile.
 */
#include <gtest/gtest.h>
#include <rclcpp/testing/log_capture.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "controller_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Nanoseconds per millisecond, because flush_periodic_rpdo takes steady-clock times in
// nanoseconds.
constexpr int64_t kMs = 1000000;

class RpdoShadowTest : public ControllerTest
{
protected:
  /// Patches RPDO1's target velocity through an operation (syncs and sends).
  void patch_rpdo1(Bytes value = {1, 2, 3, 4})
  {
    // RPDO1 holds the controlword at bytes 0 and 1, mode at byte 2 and target_velocity at bytes 3
    // to 6, so the default payload appears as 1 2 3 4 from byte 3. The ASSERT below leaves only
    // this helper, not the calling test.
    OperationConfig op = op_of("pdo_write");
    op.pdo_index = 1;
    op.rpdo_field = "target_velocity";
    const OperateResult result = run("motor", op, value, "velocity");
    ASSERT_TRUE(result.success) << result.message;
  }

  // Counts the recorded sends whose index is RPDO n.
  std::size_t rpdo_sends_of(uint8_t n)
  {
    std::size_t count = 0;
    for (const StackCall & call : stack.rpdo_sends()) {
      count += call.index == n ? 1 : 0;
    }
    return count;
  }
};

// No shadow was ever synced, so even a 1 ms period resends nothing across five seconds of flushes.
TEST_F(RpdoShadowTest, FreshControllerResendsNothing)
{
  for (auto & p : board.pdo_configs) {
    p.retransmit_period_ms = 1;
  }
  const int64_t now = steady_now_ns();
  for (int i = 0; i < 5; ++i) {
    controller().flush_periodic_rpdo(now + i * 1000 * kMs);
  }
  EXPECT_TRUE(stack.calls().empty());
}

// RPDO1's period is 100 ms here. Flushes at 10 to 90 ms send nothing; the one at 100 ms sends and
// stamps last_send_ns with the flush time. The next resend is then due at 200 ms, not 190.
TEST_F(RpdoShadowTest, ResendWaitsAFullPeriodAfterEachWriteOrSend)
{
  patch_rpdo1();
  const int64_t patched = controller().rpdo_shadow_state(1).last_send_ns;
  ASSERT_NE(patched, 0);
  stack.clear_calls();
  for (int64_t t = 10; t < 100; t += 10) {
    controller().flush_periodic_rpdo(patched + t * kMs);
  }
  EXPECT_TRUE(stack.rpdo_sends().empty());
  controller().flush_periodic_rpdo(patched + 100 * kMs);
  ASSERT_EQ(stack.rpdo_sends().size(), 1u);
  EXPECT_EQ(stack.rpdo_sends()[0], rpdo_call(kNodeId, 1, {0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(controller().rpdo_shadow_state(1).last_send_ns, patched + 100 * kMs);
  controller().flush_periodic_rpdo(patched + 190 * kMs);
  EXPECT_EQ(stack.rpdo_sends().size(), 1u);
  controller().flush_periodic_rpdo(patched + 200 * kMs);
  EXPECT_EQ(stack.rpdo_sends().size(), 2u);
  // RPDO2 and RPDO3 have no period and are never resent.
  EXPECT_EQ(rpdo_sends_of(2) + rpdo_sends_of(3), 0u);
}

TEST_F(RpdoShadowTest, ResendOnlyWhileWorking)
{
  patch_rpdo1();
  stack.clear_calls();
  // 1000 ms ahead is well past the period, so only the node state decides whether anything is
  // sent.
  const int64_t later = steady_now_ns() + 1000 * kMs;
  for (NodeState state : {NodeState::PowerOn, NodeState::Ready, NodeState::Emergency,
      NodeState::Error})
  {
    set_state(state);
    controller().flush_periodic_rpdo(later);
    EXPECT_TRUE(stack.calls().empty()) << node_state_name(state);
  }
  set_state(NodeState::Working);
  controller().flush_periodic_rpdo(later);
  EXPECT_EQ(stack.rpdo_sends().size(), 1u);
}

// Invalidation clears synced but keeps the bytes (byte 3 is still the patched 1) and stops
// resends. The next operation rereads all three RPDO1 entries in mapping order, including the one
// it overwrites. The node's controlword 0x0F reaches byte 0, and resends resume.
TEST_F(RpdoShadowTest, InvalidationStopsResendsUntilAnOperationRefills)
{
  patch_rpdo1();
  controller().invalidate_all_rpdo_shadows();
  const auto state = controller().rpdo_shadow_state(1);
  EXPECT_FALSE(state.synced);
  EXPECT_EQ(state.bytes[3], 1);  // bytes are kept
  stack.clear_calls();
  controller().flush_periodic_rpdo(steady_now_ns() + 1000 * kMs);
  EXPECT_TRUE(stack.calls().empty());

  stack.set_entry(0x6040, 0, {0x0F, 0x00});
  patch_rpdo1({9, 9, 9, 9});
  const auto reads = stack.calls_of(StackCall::Kind::SdoRead);
  EXPECT_EQ(reads, (std::vector<StackCall>{
    sdo_read_call(kNodeId, 0x6040, 0), sdo_read_call(kNodeId, 0x6060, 0),
    sdo_read_call(kNodeId, 0x60FF, 0)}));
  EXPECT_EQ(stack.rpdo_sends().back(), rpdo_call(kNodeId, 1, {0x0F, 0, 0, 9, 9, 9, 9}));
  stack.clear_calls();
  controller().flush_periodic_rpdo(steady_now_ns() + 1000 * kMs);
  EXPECT_EQ(stack.rpdo_sends().size(), 1u);
}

// The refill reads 0x6040 and then fails at 0x6060, which answers with no bytes. 0x60FF is never
// read, nothing is sent, and the byte already refilled stays. The retry starts over with all three
// reads and sends 0x06, the mode 3 and the payload.
TEST_F(RpdoShadowTest, StrictRefillStopsAtTheFirstFailureAndRetriesNextTime)
{
  stack.set_entry(0x6040, 0, {0x06, 0x00});
  stack.set_entry(0x6060, 0, {});  // answers with zero bytes: a failed read
  OperationConfig op = op_of("pdo_write");
  op.pdo_index = 1;
  op.rpdo_field = "target_velocity";
  EXPECT_EQ(run("motor", op, {1}).message, "RPDO shadow sync failed for motor");
  EXPECT_EQ(stack.calls_of(StackCall::Kind::SdoRead).size(), 2u);
  const auto state = controller().rpdo_shadow_state(1);
  EXPECT_FALSE(state.synced);
  EXPECT_EQ(state.bytes[0], 0x06);  // what was refilled stays refilled
  stack.set_entry(0x6060, 0, {3});
  stack.clear_calls();
  EXPECT_TRUE(run("motor", op, {1}).success);
  EXPECT_EQ(stack.calls_of(StackCall::Kind::SdoRead).size(), 3u);
  EXPECT_EQ(stack.rpdo_sends().back(), rpdo_call(kNodeId, 1, {0x06, 0, 3, 1, 0, 0, 0}));
}

// speed_limit maps 0x2700, but its sync_source sends the refill read to 0x2100/2, whose 0x34 0x12
// appear in the frame. With sync_before, the failed read of x is not fatal. It is logged at Warn
// once per language, Chinese first, and the payload 7 replaces the cached byte.
TEST_F(RpdoShadowTest, RefillReadsTheSyncSourceAndLogsNonStrictFailures)
{
  PdoMapping redirected = mapping(0x2700, 0, 16, "speed_limit");
  redirected.sync_source = 0x2100;
  redirected.sync_source_sub_index = 2;
  board.pdo_configs.push_back(pdo("RPDO", 4, {mapping(0x2000, 1, 8, "x"), redirected}));
  stack.set_entry(0x2100, 2, {0x34, 0x12});
  rclcpp::testing::LogCapture capture;
  OperationConfig op = op_of("pdo_patch");
  op.pdo_index = 4;
  op.fields = {"x"};
  op.sync_before = true;
  stack.fail_read(0x2000, 1);
  EXPECT_TRUE(run("pump", op, {7}).success);
  EXPECT_EQ(stack.calls_of(StackCall::Kind::SdoRead), (std::vector<StackCall>{
    sdo_read_call(kNodeId, 0x2000, 1), sdo_read_call(kNodeId, 0x2100, 2)}));
  EXPECT_EQ(stack.rpdo_sends().back(), rpdo_call(kNodeId, 4, {7, 0x34, 0x12}));
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
    "[canopen] lang=zh event=sdo_resync_failed device=pump od_index=0x2000 sub_index=0x01 "
    "pump SDO 重同步失败，保留缓存 shadow 字节。");
  EXPECT_EQ(messages[1],
    "[canopen] lang=en event=sdo_resync_failed device=pump od_index=0x2000 sub_index=0x01 "
    "pump SDO re-sync of 0x2000/0x01 failed, keeping cached shadow byte.");
  EXPECT_EQ(capture.lines()[0].level, rclcpp::Logger::Level::Warn);
}

// A failed periodic resend leaves last_send_ns unchanged, so the next flush, only 10 ms later,
// tries again. Each failure logs an Error line per language.
TEST_F(RpdoShadowTest, FailedResendIsLoggedAndRetriedEveryTick)
{
  patch_rpdo1();
  const int64_t patched = controller().rpdo_shadow_state(1).last_send_ns;
  stack.set_rpdo_ok(false);
  stack.clear_calls();
  rclcpp::testing::LogCapture capture;
  controller().flush_periodic_rpdo(patched + 100 * kMs);
  controller().flush_periodic_rpdo(patched + 110 * kMs);
  EXPECT_EQ(stack.rpdo_sends().size(), 2u);
  EXPECT_EQ(controller().rpdo_shadow_state(1).last_send_ns, patched);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);  // both languages, twice
  EXPECT_EQ(lines[0].level, rclcpp::Logger::Level::Error);
  EXPECT_EQ(lines[0].message,
    "[canopen] lang=zh event=rpdo_retransmit_failed node_id=33 pdo_index=1 "
    "RPDO 周期重发失败，下一周期会再试。");
  EXPECT_EQ(lines[1].message,
    "[canopen] lang=en event=rpdo_retransmit_failed node_id=33 pdo_index=1 "
    "Periodic RPDO retransmit failed; retrying next cycle.");
}

// The failed send still leaves mode 4 patched into the synced shadow, and the next resend carries
// it beside the earlier velocity.
TEST_F(RpdoShadowTest, FailedSendLeavesTheShadowPatchedForTheNextSend)
{
  patch_rpdo1();
  stack.set_rpdo_ok(false);
  OperationConfig op = op_of("pdo_write");
  op.pdo_index = 1;
  op.rpdo_field = "mode";
  EXPECT_EQ(run("motor", op, {4}).message, "RPDO send failed");
  stack.set_rpdo_ok(true);
  stack.clear_calls();
  controller().flush_periodic_rpdo(steady_now_ns() + 1000 * kMs);
  EXPECT_EQ(stack.rpdo_sends(), (std::vector<StackCall>{
    rpdo_call(kNodeId, 1, {0, 0, 4, 1, 2, 3, 4})}));
}

// write_od_to_shadow clips each value to its field: 0x6040 keeps two of the four bytes, and 0x60FF
// writes only its first byte. RPDO4's head fills 56 bits, so tail starts at byte 7 and only 0x77
// fits. The write to RPDO2 leaves synced false but sets last_send_ns, without any send.
TEST_F(RpdoShadowTest, ShadowWritesKeepToTheFieldWidthAndTheEightBytes)
{
  board.pdo_configs.push_back(pdo("RPDO", 4, {
    mapping(0x2500, 0, 56, "head"), mapping(0x2501, 0, 16, "tail")}));
  controller().write_od_to_shadow(0x6040, {0xAA, 0xBB, 0xCC, 0xDD});  // 2-byte field
  controller().write_od_to_shadow(0x60FF, {0x11});                    // 4-byte field
  EXPECT_EQ(shadow(1, 8), (Bytes{0xAA, 0xBB, 0, 0x11, 0, 0, 0, 0}));
  controller().write_od_to_shadow(0x2501, {0x77, 0x88});  // starts at byte 7
  EXPECT_EQ(shadow(4, 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x77}));
  EXPECT_EQ(controller().rpdo_shadow_state(4).length, 8);
  // Matched by index alone; sync state unchanged; nothing sent.
  controller().write_od_to_shadow(0x2000, {0x42});
  EXPECT_EQ(shadow(2, 1), Bytes{0x42});
  EXPECT_FALSE(controller().rpdo_shadow_state(2).synced);
  EXPECT_NE(controller().rpdo_shadow_state(2).last_send_ns, 0);
  // An index no RPDO maps changes nothing.
  controller().write_od_to_shadow(0x3000, {0x99});
  EXPECT_EQ(shadow(3, 4), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(stack.calls().empty());
}

/// Holds the thread that reaches it until released.
class Gate
{
public:
  // Marks arrival and wakes wait_entered, then blocks the calling thread until release. Once
  // released, any later hold returns at once.
  void hold()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] {return released_;});
  }
  // Waits at most 5 s and returns false on timeout, so the test fails instead of hanging.
  bool wait_entered()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] {return entered_;});
  }
  void release()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and signalled through the one condition variable, in both
  // directions.
  bool entered_ = false;
  bool released_ = false;
};

/// Blocks the master's SDO write of one value until released.
class WriteGate : public Gate
{
public:
  // Installs an SDO write hook that parks the writing thread when both the index and the data
  // match, whatever the sub-index.
  WriteGate(FakeCanOpenStack & stack, uint16_t index, Bytes value)
  {
    stack.set_write_hook([this, index, value](uint16_t i, uint8_t, const Bytes & data) {
        if (i == index && data == value) {
          hold();
        }
      });
  }
};

/// Blocks the master's first SDO read of one entry until released.
class ReadGate : public Gate
{
public:
  ReadGate(FakeCanOpenStack & stack, uint16_t index, uint8_t sub)
  : stack_(stack)
  {
    stack.set_read_hook([this, index, sub](uint16_t i, uint8_t s) {
        // exchange lets only the first matching read park; later reads of the same entry pass
        // straight through.
        if (i == index && s == sub && !passed_.exchange(true)) {
          hold();
        }
      });
  }
  // Clears the hook so the stack no longer calls into this object after it is gone.
  ~ReadGate() {stack_.set_read_hook(nullptr);}

private:
  FakeCanOpenStack & stack_;
  std::atomic<bool> passed_{false};
};

// ci402_enable, ci402_disable and ci402_set_mode each write, by SDO, an object that RPDO1 also
// carries: the controlword at byte 0 and mode at byte 2. While the write is parked, a due flush
// must wait rather than resend the old shadow, and a flush while not Working must return at once.
// Every resend recorded after the write must carry the new value.
TEST_F(RpdoShadowTest, ResendCannotSlipBetweenAMirroredWriteAndItsMirror)
{
  struct Row
  {
    const char * kind;
    Bytes payload;
    uint16_t index;      // the mirrored object, held in its SDO write
    Bytes value;
    std::size_t shadow_byte;
    std::string message;
  };
  const Row rows[] = {
    {"ci402_enable", {}, 0x6040, {0x0F, 0x00}, 0, "Motor enabled"},
    {"ci402_disable", {}, 0x6040, {0x06, 0x00}, 0, "Motor disabled"},
    {"ci402_set_mode", {1}, 0x6060, {0x01}, 2, "Mode set to 1"},
  };
  for (const Row & row : rows) {
    // Each row starts from reset and patch_rpdo1, so RPDO1 is synced and due for resends.
    reset();
    patch_rpdo1();  // RPDO1 synced, controlword and mode 0 in the shadow
    board.operations["motor"]["op"] = op_of(row.kind);
    WriteGate gate(stack, row.index, row.value);
    auto operation = std::async(std::launch::async, [&] {
        return controller().operate("motor", "op", row.payload);
      });
    ASSERT_TRUE(gate.wait_entered()) << row.kind;

    // While the new value is on its way, a due resend waits ...
    auto flush = std::async(std::launch::async, [this] {
        controller().flush_periodic_rpdo(steady_now_ns() + 1000 * kMs);
      });
    // 50 ms without returning is taken to mean the flush is waiting behind the parked write.
    EXPECT_EQ(flush.wait_for(50ms), std::future_status::timeout) << row.kind;
    // ... while a node that is not Working is skipped without waiting.
    set_state(NodeState::Emergency);
    // This flush runs on the test thread, so if it waited as well the test would hang.
    controller().flush_periodic_rpdo(steady_now_ns() + 1000 * kMs);
    set_state(NodeState::Working);

    gate.release();
    EXPECT_EQ(operation.get().message, row.message);
    // The waiting flush finishes only after the write; the later flush then guarantees at least
    // one resend after it.
    flush.get();
    controller().flush_periodic_rpdo(steady_now_ns() + 2000 * kMs);
    // Every resend after the write carries the new value.
    bool written = false;
    std::size_t resends_after = 0;
    // Calls are scanned in recorded order, and only sends after the matching SDO write are
    // checked.
    for (const StackCall & call : stack.calls()) {
      if (call == sdo_write_call(kNodeId, row.index, 0, row.value)) {
        written = true;
      } else if (written && call.kind == StackCall::Kind::SendRpdo) {
        EXPECT_EQ(call.data[row.shadow_byte], row.value[0]) << row.kind << ": " << call;
        ++resends_after;
      }
    }
    EXPECT_GE(resends_after, 1u) << row.kind;
  }
}

// A flusher thread keeps resending and writing mode 1 into RPDO1 while the main thread runs 200
// velocity operations and invalidates the shadows every 50th time. Every operation must succeed,
// and the last payload byte, 199, must remain at byte 3.
TEST_F(RpdoShadowTest, ConcurrentOperationsAndFlushes)
{
  patch_rpdo1();
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
      int64_t t = steady_now_ns();
      while (!stop.load()) {
        t += 100 * kMs;
        controller().flush_periodic_rpdo(t);
        controller().write_od_to_shadow(0x6060, {1});
      }
    });
  OperationConfig op = op_of("pdo_write");
  op.pdo_index = 1;
  op.rpdo_field = "target_velocity";
  board.operations["motor"]["velocity"] = op;
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(controller().operate("motor", "velocity", {uint8_t(i), 0, 0, 0}).success);
    if (i % 50 == 0) {
      controller().invalidate_all_rpdo_shadows();
    }
  }
  stop = true;
  flusher.join();
  EXPECT_EQ(shadow(1, 4)[3], 199);
}

TEST_F(RpdoShadowTest, InvalidationNeverWaitsForARefillInFlight)
{
  // The emergency release invalidates the shadows on the CAN event-loop
  // thread, which also delivers the SDO answers that a refill waits for: it
  // must not wait for the refill's hold of the shadows.
  patch_rpdo1();
  controller().invalidate_all_rpdo_shadows();
  stack.clear_calls();
  // Parks the refill at its second read, after 0x6040 has been read.
  ReadGate gate(stack, 0x6060, 0);
  auto operation = std::async(std::launch::async, [this] {
      return controller().operate("motor", "velocity", {5, 6, 7, 8});
    });
  ASSERT_TRUE(gate.wait_entered());

  auto invalidation = std::async(std::launch::async, [this] {
      controller().invalidate_all_rpdo_shadows();
    });
  // Recorded before the gate is released. The release happens either way, so neither thread is
  // left waiting.
  const bool returned_at_once = invalidation.wait_for(2s) == std::future_status::ready;
  gate.release();
  invalidation.get();
  EXPECT_TRUE(returned_at_once);
  EXPECT_EQ(operation.get().message, "OK");

  // The invalidation came after the refill had begun, so it still holds
  // afterwards: no resend, and the next operation reads the node again.
  stack.clear_calls();
  controller().flush_periodic_rpdo(steady_now_ns() + 1000 * kMs);
  EXPECT_TRUE(stack.calls().empty());
  EXPECT_FALSE(controller().rpdo_shadow_state(1).synced);
  patch_rpdo1({9, 9, 9, 9});
  EXPECT_EQ(
    stack.calls_of(StackCall::Kind::SdoRead),
    (std::vector<StackCall>{sdo_read_call(kNodeId, 0x6040, 0), sdo_read_call(kNodeId, 0x6060, 0),
      sdo_read_call(kNodeId, 0x60FF, 0)}));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
