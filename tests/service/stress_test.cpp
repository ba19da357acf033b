// Many submissions, data arriving at the moment waits time out, and
// emergencies, all at once; then a shut-down racing with submitters. Meant
// for the sanitizer builds: every future gets exactly one result and no
// predicate runs once its waiter has returned.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "service_fixture.hpp"
#include "test_board.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

class StressTest : public ServiceTest
{
protected:
  void SetUp() override {start();}

  // Also called again after each shutdown in the racing test, because a new cycle starts with no
  // boards or operations.
  void start()
  {
    service.init(4);
    service.register_board("testboard", test_board.controller);
    add("wait", [this](OperationContext & context, const OperationRequest & r) {
        // The flag lives in a shared_ptr captured by value, so a predicate called after the worker
        // left still finds it and counts a late call. looked_at, by contrast, is on the worker's
        // stack.
        auto returned = std::make_shared<std::atomic<bool>>(false);
        int looked_at = 0;  // on this worker's stack, touched by the predicate
        // For a payload byte p, the wait is on "led" if p is odd and on the empty device name
        // otherwise. It looks for value p % 4 with a timeout of p % 3 ms. For example, p = 5 waits
        // on led for 1 for 2 ms, so many waits time out while data keeps arriving.
        const int64_t wanted = r.payload[0] % 4;
        const bool met = context.wait_for_data("testboard", r.payload[0] % 2 ? "led" : "",
        [this, returned, &looked_at, wanted](const DeviceData & d) {
          if (*returned) {
            ++late_predicate_calls;
          }
          ++looked_at;
          return value_of(d) == wanted;
        }, std::chrono::milliseconds(r.payload[0] % 3));
        returned->store(true);
        return met ? ok("met") : ActionResult{false, {}, "not met"};
      });
    add("move", [](OperationContext & context, const OperationRequest & r) {
        // Each move sends one RPDO through set_g.
        const OperateResult result = context.operate("testboard", "led", "set_g", r.payload);
        return ActionResult{result.success, {}, result.message};
      });
  }

  /// Submits `count` requests, alternating waits and moves on different keys.
  std::vector<std::future<ActionResult>> submit_many(int count, int seed)
  {
    // Requests with (i + seed) % 3 == 0 are moves, about one in three. For each seed 0, 1 and 2
    // over 150 requests that is exactly 50, so 150 moves in total, the RPDO count checked later.
    std::vector<std::future<ActionResult>> futures;
    for (int i = 0; i < count; ++i) {
      const bool wait = (i + seed) % 3 != 0;
      OperationRequest r = request(wait ? "wait" : "move", "testboard");
      // i + seed is at most 149 + 2 = 151, so the byte does not truncate.
      r.payload = {static_cast<uint8_t>(i + seed)};
      if (!wait && i % 2 == 0) {
        r.resource_keys = {"testboard/pdo:2"};
      }
      futures.push_back(service.submit(r));
    }
    return futures;
  }

  TestBoard test_board;
  std::atomic<int> late_predicate_calls{0};
};

/// Runs `body` on its own thread until stopped.
class Background
{
public:
  // The thread starts in the initializer. stop_ is declared before thread_, so it is already
  // constructed when the thread first reads it.
  explicit Background(std::function<void(int)> body)
  : thread_([this, body] {
        for (int i = 0; !stop_; ++i) {
          body(i);
          std::this_thread::yield();
        }
      })
  {
  }
  // Stops and joins; the current call to body finishes first.
  ~Background()
  {
    stop_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(StressTest, SubmissionsDataTimeOutsAndEmergenciesAtOnce)
{
  std::vector<std::future<ActionResult>> futures;
  {
    Background data([this](int i) {
        // Records alternate between led and motor with values 0 to 3, the values the waits look
        // for.
        service.on_device_data(record("testboard", i % 2 ? "led" : "motor", i % 4));
      });
    Background emergencies([this](int i) {
        // Alternates node 9 and node 0. Two iterations in three report Emergency and the third
        // Error, each followed by Working.
        const uint8_t node = i % 2 ? 9 : 0;
        service.on_node_state_changed(node, i % 3 ? NodeState::Emergency : NodeState::Error);
        std::this_thread::yield();
        service.on_node_state_changed(node, NodeState::Working);
        std::this_thread::sleep_for(2ms);  // mostly unblocked, so that waits also succeed
      });
    std::vector<std::future<std::vector<std::future<ActionResult>>>> submitters;
    // Three submitters run at once, each returning its 150 futures.
    for (int s = 0; s < 3; ++s) {
      submitters.push_back(std::async(std::launch::async, [this, s] {
          return submit_many(150, s);
        }));
    }
    for (auto & submitter : submitters) {
      for (auto & future : submitter.get()) {
        futures.push_back(std::move(future));
      }
    }
    for (auto & future : futures) {
      // Every future must be ready within 10 s while data and emergencies still run. The
      // Background destructors at the end of the block then stop both threads before any result is
      // read.
      ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    }
  }
  std::set<std::string> messages;
  for (auto & future : futures) {
    messages.insert(future.get().message);
  }
  for (const std::string & message : messages) {
    // Only these outcomes are allowed; any refusal or failed move would show up as another
    // message.
    EXPECT_TRUE(message == "met" || message == "not met" || message == "OK") << message;
  }
  EXPECT_EQ(late_predicate_calls, 0);
  EXPECT_EQ(test_board.stack.rpdo_sends().size(), 150u);
}

TEST_F(StressTest, ShutdownRacingWithSubmittersAnswersEveryRequest)
{
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<std::vector<std::future<ActionResult>>>> submitters;
    for (int s = 0; s < 3; ++s) {
      submitters.push_back(std::async(std::launch::async, [this, s] {
          return submit_many(60, s);
        }));
    }
    // Data keeps arriving while shutdown races the three submitters' 180 requests.
    Background data([this](int i) {service.on_device_data(record("testboard", "led", i % 4));});
    service.shutdown();
    for (auto & submitter : submitters) {
      for (auto & future : submitter.get()) {
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        const std::string message = future.get().message;
        // A request is either run to a normal result or refused by the shutdown, and either way it
        // is answered within 5 s.
        EXPECT_TRUE(message == "met" || message == "not met" || message == "OK" ||
          message == "BusinessLogicService is shutting down") << message;
      }
    }
    start();
  }
  EXPECT_EQ(late_predicate_calls, 0);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
