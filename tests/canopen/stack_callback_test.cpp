/*
 * Checks the CAN identifiers and NMT frames the stack builds, and the two callback holders: a
 * StackCallback slot that can be called, replaced or cleared from different threads, and a
 * CallbackGuard whose wrap() ties callbacks to an owner so that close() waits for a running call
 * and turns later ones into no-ops. The threaded tests assert little themselves and rely on
 * ThreadSanitizer or AddressSanitizer to report a data race or use-after-free.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "velmarin_can_bridge/canopen/callback_guard.hpp"
#include "velmarin_can_bridge/canopen/can_frame.hpp"
#include "velmarin_can_bridge/canopen/stack_callback.hpp"

namespace velmarin_can_bridge
{
namespace
{

TEST(CanFrameTest, PdoIdentifiersFollowThePredefinedConnectionSet)
{
  // TPDO1 of node 127 is 0x180 + 0x7F = 0x1FF, the highest TPDO1 identifier; RPDO4 of node 1 is
  // 0x500 + 1.
  EXPECT_EQ(kTpdoCobBase[0] + 127, 0x1FFu);
  EXPECT_EQ(kRpdoCobBase[3] + 1, 0x501u);
  EXPECT_EQ(kTpdoCobBase[3], 0x480u);
  EXPECT_EQ(kRpdoCobBase[1], 0x300u);
}

TEST(CanFrameTest, NmtFrameHasTwoBytesAndZeroPadding)
{
  // Node 0 in an NMT frame addresses every node, so the second byte stays 0 here.
  const CanFrame frame = make_nmt_frame(NmtCommand::EmergencyStop, 0);
  EXPECT_EQ(frame.id, 0u);
  EXPECT_EQ(frame.len, 2);
  EXPECT_EQ(frame.data[0], 0x10);
  EXPECT_EQ(frame.data[1], 0);
  for (int i = 2; i < 8; ++i) {
    EXPECT_EQ(frame.data[i], 0) << i;
  }
  EXPECT_EQ(make_nmt_frame(NmtCommand::Start, 5).data[1], 5);
}

TEST(StackCallbackTest, EmptySlotDoesNothingAndAssignmentReplaces)
{
  StackCallback<void(uint8_t, const CanFrame &)> slot;
  EXPECT_FALSE(slot);
  EXPECT_TRUE(slot == nullptr);
  // An empty slot must be callable without throwing, so the stack can fire callbacks nobody
  // installed.
  slot(1, CanFrame{});  // no effect, no throw

  int calls = 0;
  uint8_t seen_node = 0;
  slot = [&](uint8_t node, const CanFrame & frame) {
      ++calls;
      seen_node = node;
      EXPECT_EQ(frame.id, 0x181u);
    };
  ASSERT_TRUE(slot);
  EXPECT_TRUE(slot != nullptr);
  CanFrame frame;
  frame.id = 0x181;
  slot(1, frame);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_node, 1);

  slot = nullptr;
  EXPECT_FALSE(slot);
  slot(2, frame);
  EXPECT_EQ(calls, 1);
}

// Installing and clearing a callback while another thread invokes it is safe
// (run under ThreadSanitizer to see it).
TEST(StackCallbackTest, InstallWhileInvokedFromAnotherThread)
{
  StackCallback<void(int)> slot;
  std::atomic<bool> done{false};
  std::atomic<long> sum{0};
  std::thread invoker([&] {
      while (!done) {
        slot(1);
      }
    });
  for (int i = 0; i < 2000; ++i) {
    auto counter = std::make_shared<int>(0);
    // Each installed function owns its own counter, so replacing the slot while the invoker runs
    // frees that counter; a slot that did not keep the running function alive would show up as a
    // use-after-free.
    slot = [&sum, counter](int v) {sum += v; ++*counter;};  // counter is owned per function
    if (i % 3 == 0) {
      slot = nullptr;
    }
  }
  done = true;
  invoker.join();
  SUCCEED();
}

TEST(CallbackGuardTest, CloseWaitsForARunningCallbackAndRefusesLaterOnes)
{
  StackCallback<void(int)> slot;
  auto guard = std::make_unique<CallbackGuard>();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> release_future = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  slot = guard->wrap([&](int) {
        ++calls;
        if (calls == 1) {
          entered.set_value();
          release_future.wait();
          finished = true;
        }
      });

  std::thread loop([&] {slot(1);});
  // close() must start only once the callback is inside its body, or the timeout check below
  // proves nothing.
  entered.get_future().wait();

  auto closing = std::async(std::launch::async, [&] {guard->close();});
  // Still pending after 50 ms shows close() blocks while the callback is held at release_future.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
    << "close must wait for the running callback";
  release.set_value();
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(finished.load());
  loop.join();

  // Still installed, but a no-op once the guard is closed.
  slot(2);
  EXPECT_EQ(calls.load(), 1);
  guard.reset();
  // Calling the wrapper after the guard is destroyed must neither crash nor reach the callback.
  slot(3);  // the wrapper outlives the guard safely
  EXPECT_EQ(calls.load(), 1);
}

TEST(CallbackGuardTest, CloseFromInsideACallbackDoesNotWaitForItself)
{
  StackCallback<void()> slot;
  auto guard = std::make_unique<CallbackGuard>();
  bool closed_inside = false;
  slot = guard->wrap([&] {
        guard->close();
        closed_inside = guard->closed();
      });
  auto call = std::async(std::launch::async, [&] {slot();});
  // The 5 s bound turns a self-deadlock in close() into a test failure instead of a hang.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(closed_inside);
}

// An owner destroying itself while the loop keeps calling its callbacks: after
// close() returns nothing of the owner is touched (ThreadSanitizer/ASan see it).
TEST(CallbackGuardTest, OwnerDestroyedWhileCallbacksFire)
{
  struct Owner
  {
    explicit Owner(StackCallback<void(int)> & slot)
    {
      slot = guard.wrap([this](int v) {total += v;});
    }
    ~Owner() {guard.close();}
    long total = 0;
    CallbackGuard guard;  // declared last: closed before `total` goes away
  };

  StackCallback<void(int)> slot;
  std::atomic<bool> done{false};
  std::thread loop([&] {
      while (!done) {
        slot(1);
      }
    });
  for (int i = 0; i < 200; ++i) {
    auto owner = std::make_unique<Owner>(slot);
    // Yielding gives the loop thread a chance to call into the live owner before it is destroyed.
    std::this_thread::yield();
    owner.reset();
  }
  done = true;
  loop.join();
}

}  // namespace
}  // namespace velmarin_can_bridge
