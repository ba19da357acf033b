// The worker pool: life cycle, registries, resource keys, failures and the
// order and concurrency of tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "service_fixture.hpp"
#include "test_board.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

// The answer to any submission before init, after shutdown, or left queued at shutdown.
constexpr char kRefused[] = "BusinessLogicService is shutting down";

TEST(ComplexOperationRecordsTest, Defaults)
{
  const OperationRequest request;
  EXPECT_TRUE(request.operation.empty());
  EXPECT_TRUE(request.board_name.empty());
  EXPECT_TRUE(request.device_name.empty());
  EXPECT_TRUE(request.payload.empty());
  // Requests default to a 10000 ms timeout.
  EXPECT_EQ(request.timeout_ms, 10000);
  EXPECT_TRUE(request.resource_keys.empty());

  const ActionResult result;
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.data.empty());
  EXPECT_TRUE(result.message.empty());

  FnOperation plain("plain", [](OperationContext &, const OperationRequest &) {return ok();});
  // The qualified call reaches the base class's resource_keys, bypassing FnOperation's override;
  // for a default request it gives none.
  EXPECT_TRUE(plain.IComplexOperation::resource_keys(request).empty());
}

using SubmissionTest = ServiceTest;

TEST_F(SubmissionTest, RefusedUntilInitAndAfterShutdownAndFreshAfterEachCycle)
{
  auto before = service.submit(request("echo"));
  // Refused submissions come back already ready, without queuing.
  ASSERT_EQ(before.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(before.get().message, kRefused);

  service.init(1);
  add("echo", [](OperationContext &, const OperationRequest &) {return ok("echo");});
  // A null controller is accepted; the board only has to be registered for requests that name it.
  service.register_board("b", nullptr);
  EXPECT_EQ(run(request("echo", "b")).message, "echo");
  service.on_node_state_changed(0, NodeState::Emergency);

  service.shutdown();
  auto after = service.submit(request("echo"));
  ASSERT_EQ(after.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(after.get().message, kRefused);
  // A second shutdown in a row returns at once.
  service.shutdown();  // nothing left to do

  // A new cycle starts with no operations, no boards and no emergency.
  service.init(2);
  // The registry was cleared by the shutdown, so the earlier echo is unknown.
  EXPECT_EQ(run(request("echo")).message, "Unknown operation: echo");
  add("echo", [](OperationContext & context, const OperationRequest &) {
      const bool waited = context.wait_for_data("b", "", [](const DeviceData &) {return true;},
      0ms);
      return ok(waited ? "waited" : "not blocked");
    });
  // Board "b" was also cleared, so the board check fails before execute runs.
  EXPECT_EQ(run(request("echo", "b")).message, "Board not registered: b");
  EXPECT_EQ(run(request("echo")).message, "not blocked");
}

/// Counts the admission tickets alive.
struct CountedTicket
{
  // Increments the shared counter on construction and decrements it on destruction, so live is the
  // number of tickets alive.
  explicit CountedTicket(std::atomic<int> & live_in) : live(live_in) {++live;}
  ~CountedTicket() {--live;}
  std::atomic<int> & live;
};

TEST_F(SubmissionTest, ARefusedRequestIsAnsweredAtOnceAndAnAdmittedOneHoldsItsTicketUntilItRan)
{
  service.init(1);
  service.register_board("b", nullptr);
  Gate busy_started;
  Gate release;
  // busy occupies the only worker, so the admitted request stays queued while the later ones are
  // submitted.
  add("busy", [&](OperationContext &, const OperationRequest &) {
      busy_started.open();
      release.wait();
      return ok();
    });
  std::atomic<int> live{0};
  std::atomic<int> runs{0};
  std::atomic<int> live_during_run{-1};
  auto operation = std::make_unique<FnOperation>("once",
      [&](OperationContext &, const OperationRequest &) {
        ++runs;
        live_during_run = live.load();
        return ok("ran");
      });
  // Admission is decided at submission: a throw becomes an "Exception: " result, a live ticket
  // makes the request refused, and otherwise a new ticket is issued.
  operation->admit_ = [&](const OperationRequest & r) {
      IComplexOperation::Admission admission;
      if (r.board_name == "throws") {
        throw std::runtime_error("admission failed");
      }
      if (live > 0) {
        admission.refusal = "once of " + r.board_name + " refused";
      } else {
        admission.ticket = std::make_shared<CountedTicket>(live);
      }
      return admission;
    };
  service.register_operation(std::move(operation));

  auto busy = service.submit(request("busy"));
  ASSERT_TRUE(busy_started.wait());
  // Gets the ticket, raising live to 1, and queues behind busy.
  auto admitted = service.submit(request("once", "b"));  // waits behind the busy worker
  auto refused = service.submit(request("once", "b"));
  ASSERT_EQ(refused.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(refused.get().message, "once of b refused");
  auto thrown = service.submit(request("once", "throws"));
  ASSERT_EQ(thrown.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(thrown.get().message, "Exception: admission failed");
  // Neither the refusal nor the throw created a ticket, so only the queued request's ticket is
  // alive.
  EXPECT_EQ(live.load(), 1);

  release.open();
  EXPECT_EQ(result_of(admitted).message, "ran");
  // The ticket was alive while execute ran and is gone by the time the result is read.
  EXPECT_EQ(live_during_run.load(), 1);
  EXPECT_EQ(live.load(), 0) << "the ticket outlived the result";
  EXPECT_EQ(runs.load(), 1);

  // A request answered without running gives its ticket back too.
  EXPECT_EQ(run(request("once", "unregistered")).message, "Board not registered: unregistered");
  EXPECT_EQ(live.load(), 0);
  EXPECT_TRUE(result_of(busy).success);
}

TEST_F(SubmissionTest, AStopRequestRefusesNewWorkAndTellsRunningAndQueuedOperations)
{
  service.init(1);
  Gate started;
  add("long", [&](OperationContext & context, const OperationRequest &) {
      started.open();
      // Polls stop_requested, so it reports "stopped" only if request_stop reaches a task that is
      // already running.
      const bool stopped = eventually([&] {return context.stop_requested();});
      return ok(stopped ? "stopped" : "never told");
    });
  add("queued", [](OperationContext & context, const OperationRequest &) {
      // Refused at once; a wait that went on would outlast the test's patience.
      const bool waited =
        context.wait_for_data("", "", [](const DeviceData &) {return true;}, 2 * kPatience);
      // This task was queued when the stop came. It still runs, sees the stop, and has its wait
      // refused at once.
      return ok(std::string(context.stop_requested() ? "told" : "not told") +
        (waited ? ", waited" : ", wait refused"));
    });
  auto running = service.submit(request("long"));
  ASSERT_TRUE(started.wait());
  auto queued = service.submit(request("queued"));
  service.request_stop();
  EXPECT_EQ(result_of(running).message, "stopped");
  EXPECT_EQ(result_of(queued).message, "told, wait refused");
  // After request_stop, new submissions are refused immediately.
  auto late = service.submit(request("queued"));
  ASSERT_EQ(late.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(late.get().message, kRefused);

  // A new start forgets the stop.
  service.shutdown();
  service.init(1);
  add("queued", [](OperationContext & context, const OperationRequest &) {
      return ok(context.stop_requested() ? "told" : "not told");
    });
  EXPECT_EQ(run(request("queued")).message, "not told");
}

TEST_F(SubmissionTest, PoolSizeBelowOneStartsOneWorker)
{
  // A size of 0 or below still starts one worker; each round shuts down so the next init starts a
  // fresh pool.
  for (const int size : {0, -3}) {
    service.init(size);
    add("echo", [](OperationContext &, const OperationRequest &) {return ok();});
    EXPECT_TRUE(run(request("echo")).success) << size;
    service.shutdown();
  }
}

TEST_F(SubmissionTest, OneWorkerRunsTasksInSubmissionOrder)
{
  service.init(1);
  Gate first_started;
  Gate release;
  std::mutex mutex;
  std::vector<int> started;
  // Each step records its payload byte, and step 1 blocks until release.
  add("step", [&](OperationContext &, const OperationRequest & r) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        started.push_back(r.payload.at(0));
      }
      if (r.payload.at(0) == 1) {
        first_started.open();
        release.wait();
      }
      return ok();
    });
  std::vector<std::future<ActionResult>> futures;
  for (uint8_t i = 1; i <= 3; ++i) {
    OperationRequest r = request("step");
    r.payload = {i};
    futures.push_back(service.submit(r));
  }
  ASSERT_TRUE(first_started.wait());
  // With the one worker held by step 1, step 3 cannot finish within 20 ms, and neither step 2 nor
  // step 3 has started.
  EXPECT_EQ(futures[2].wait_for(20ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(started, std::vector<int>{1});
  }
  release.open();
  for (auto & future : futures) {
    EXPECT_TRUE(result_of(future).success);
  }
  // All three tasks have returned, so started holds their bytes in submission order.
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
}

TEST_F(SubmissionTest, ReRegistrationReplacesTheOperationButNotUnderARunningTask)
{
  service.init(2);
  int destroyed = 0;
  // Registering under an existing name destroys the replaced operation at once when no task uses
  // it: destroyed is 1 before anything is submitted.
  add("op", [](OperationContext &, const OperationRequest &) {return ok("first");})
  .on_destroy = [&destroyed] {++destroyed;};
  add("op", [](OperationContext &, const OperationRequest &) {return ok("second");});
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(run(request("op")).message, "second");

  // Replaced while it runs: it lives on until its task is done with it.
  Gate started;
  Gate release;
  Gate gone;
  add("op", [&](OperationContext &, const OperationRequest &) {
      started.open();
      release.wait();
      return ok("third");
    }).on_destroy = [&gone] {gone.open();};
  auto running = service.submit(request("op"));
  ASSERT_TRUE(started.wait());
  // Replaced while "third" runs; the running task keeps the old one alive.
  add("op", [](OperationContext &, const OperationRequest &) {return ok("fourth");});
  EXPECT_FALSE(gone.is_open());
  release.open();
  EXPECT_EQ(result_of(running).message, "third");
  EXPECT_EQ(run(request("op")).message, "fourth");
  EXPECT_TRUE(gone.wait());  // dropped by its task right after the result
  // A null operation is rejected with invalid_argument.
  EXPECT_THROW(service.register_operation(nullptr), std::invalid_argument);
}

TEST_F(SubmissionTest, LocksTheRequestsKeysAndTheOperationsOrTheWholeBoard)
{
  service.init(1);
  service.register_board("b", nullptr);
  service.register_board("c", nullptr);
  // Built on the test thread, which holds no key, before any task runs.
  const KeyProbe keys({"b", "b/__board__", "b/pdo:1", "b/pdo:2", "c/__board__", "c/sdo:1"});
  std::vector<std::string> own_keys;
  std::set<std::string> held;
  add("probe", [&](OperationContext &, const OperationRequest &) {
      // Records which probed keys are held while the operation executes.
      held = keys.held();
      return ok();
    }, [&own_keys](const OperationRequest &) {return own_keys;});

  struct Case
  {
    const char * name;
    std::string board;
    std::vector<std::string> request_keys;
    std::vector<std::string> operation_keys;
    std::set<std::string> held;
  };
  // With neither request nor operation keys, the request's board is locked as "<board>/__board__",
  // and with no board nothing is locked. Otherwise only the union of both key lists is held. For
  // example, "both" holds b/pdo:2 and c/sdo:1 but not c/__board__.
  const std::vector<Case> cases = {
    {"no keys: the whole board", "b", {}, {}, {"b/__board__"}},
    {"no keys, no board: nothing, no board check", "", {}, {}, {}},
    {"request keys, sorted and de-duplicated", "b", {"c/sdo:1", "b/pdo:1", "b/pdo:1"}, {},
      {"b/pdo:1", "c/sdo:1"}},
    {"the operation's keys alone", "b", {}, {"c/sdo:1"}, {"c/sdo:1"}},
    {"both", "c", {"b/pdo:2"}, {"c/sdo:1"}, {"b/pdo:2", "c/sdo:1"}},
    {"a key without a slash names a board", "", {"b"}, {}, {"b"}},
  };
  for (const Case & c : cases) {
    held.clear();
    own_keys = c.operation_keys;
    const ActionResult result = run(request("probe", c.board, c.request_keys));
    EXPECT_TRUE(result.success) << c.name << ": " << result.message;
    EXPECT_EQ(held, c.held) << c.name;
  }
}

TEST_F(SubmissionTest, EveryKeysBoardMustBeRegistered)
{
  service.init(1);
  int executed = 0;
  add("op", [&executed](OperationContext &, const OperationRequest &) {
      ++executed;
      return ok();
    });
  struct Case
  {
    std::vector<std::string> registered;
    OperationRequest request;
    std::string message;
  };
  // A key's board is the text before '/', or the whole key when there is none: "x" names board x
  // and "/pdo:1" names the empty board. The first missing board in sorted order is reported: with
  // neither registered, c/sdo:1 and b/pdo:1 report b.
  const std::vector<Case> cases = {
    {{"b"}, request("op", "b", {"b/pdo:1", "c/sdo:1"}), "Board not registered: c"},
    {{"c"}, request("op", "b", {"c/sdo:1", "b/pdo:1"}), "Board not registered: b"},
    {{}, request("op", "", {"c/sdo:1", "b/pdo:1"}), "Board not registered: b"},
    {{}, request("op", "b"), "Board not registered: b"},
    {{"b"}, request("op", "", {"x"}), "Board not registered: x"},
    {{"b"}, request("op", "", {"/pdo:1"}), "Board not registered: "},
    {{"b", "c"}, request("op", "b", {"b/pdo:1", "c/sdo:1"}), "done"},
    // Unknown operations fail before any board is looked at.
    {{}, request("nope", "ghost", {"ghost/pdo:1"}), "Unknown operation: nope"},
  };
  for (const Case & c : cases) {
    for (const char * board : {"b", "c"}) {
      // Both boards are cleared before every case; unregistering an absent board is accepted.
      service.unregister_board(board);
    }
    for (const std::string & board : c.registered) {
      service.register_board(board, nullptr);
    }
    executed = 0;
    const ActionResult result = run(c.request);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.success, c.message == "done") << c.message;
    // Only the fully registered case executes, and exactly once.
    EXPECT_EQ(executed, c.message == "done" ? 1 : 0) << c.message;
  }
}

TEST_F(SubmissionTest, ExceptionsInsideAndOutsideTheOperationBecomeResults)
{
  service.init(1);  // the one worker must survive every case
  service.register_board("b", nullptr);
  struct Case
  {
    const char * name;
    FnOperation::Execute execute;
    FnOperation::Keys keys;
    std::string message;
  };
  const FnOperation::Execute fine = [](OperationContext &, const OperationRequest &) {
      return ok();
    };
  // Throws from execute and from resource_keys both become failed results. A std::exception gives
  // "Exception: " plus its what(), and anything else gives a fixed message.
  const std::vector<Case> cases = {
    {"standard exception in execute",
      [](OperationContext &, const OperationRequest &) -> ActionResult {
        throw std::runtime_error("arm jammed");
      }, nullptr, "Exception: arm jammed"},
    {"anything else in execute",
      [](OperationContext &, const OperationRequest &) -> ActionResult {throw 7;},
      nullptr, "Unknown exception in operation"},
    {"standard exception while collecting keys", fine,
      [](const OperationRequest &) -> std::vector<std::string> {
        throw std::out_of_range("no such axis");
      }, "Exception: no such axis"},
    {"anything else while collecting keys", fine,
      [](const OperationRequest &) -> std::vector<std::string> {throw 7;},
      "Unknown exception in operation"},
  };
  for (const Case & c : cases) {
    // Re-registering "op" in each case replaces the previous throwing operation.
    add("op", c.execute, c.keys);
    const ActionResult result = run(request("op", "b"));
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_TRUE(result.data.empty()) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    add("next", fine);
    // After each failure the same single worker must still run a plain operation.
    EXPECT_TRUE(run(request("next", "b")).success) << c.name;
  }
}

TEST_F(SubmissionTest, OverlappingKeysRunOneAfterTheOtherDisjointOnesTogether)
{
  service.init(4);
  for (const char * board : {"b", "c", "d", "e"}) {
    service.register_board(board, nullptr);
  }
  // Gate holds a mutex and cannot move, so the map builds each entry in place. It is filled before
  // any task runs, so the tasks' at() calls never insert.
  std::map<int, Gate> started;
  std::map<int, Gate> release;
  for (int i = 0; i < 8; ++i) {
    started[i];
    release[i];
  }
  add("hold", [&](OperationContext &, const OperationRequest & r) {
      const int id = r.payload.at(0);
      started.at(id).open();
      release.at(id).wait();
      return ok();
    });
  auto submit = [&](int id, std::vector<std::string> keys) {
      OperationRequest r = request("hold", "", std::move(keys));
      r.payload = {static_cast<uint8_t>(id)};
      return service.submit(r);
    };

  // b/pdo:2 is shared: the second waits for the first.
  auto first = submit(0, {"b/pdo:1", "b/pdo:2"});
  ASSERT_TRUE(started[0].wait());
  auto second = submit(1, {"b/pdo:3", "b/pdo:2"});
  // second shares b/pdo:2 with first, so it cannot start while first holds the key; it starts only
  // after first is released.
  EXPECT_FALSE(started[1].wait(30ms));
  release[0].open();
  EXPECT_TRUE(result_of(first).success);
  ASSERT_TRUE(started[1].wait());
  release[1].open();
  EXPECT_TRUE(result_of(second).success);

  // Four disjoint sets run at once on the four workers.
  std::vector<std::future<ActionResult>> futures;
  const char * boards[] = {"b", "c", "d", "e"};
  for (int i = 0; i < 4; ++i) {
    // Four tasks on different boards' keys must all start before any is released, which needs all
    // four workers at once.
    futures.push_back(submit(2 + i, {std::string(boards[i]) + "/pdo:1"}));
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(started[2 + i].wait()) << i;
  }
  for (int i = 0; i < 4; ++i) {
    release[2 + i].open();
    EXPECT_TRUE(result_of(futures[i]).success);
  }
}

class ContextOperateTest : public ServiceTest
{
protected:
  void SetUp() override
  {
    service.init(2);
    service.register_board("testboard", controller);
    add("operate", [](OperationContext & context, const OperationRequest & r) {
        // Forwards the request's board, device and payload to set_g through the context.
        const OperateResult result = context.operate(r.board_name, r.device_name, "set_g", r.payload);
        ActionResult out;
        out.success = result.success;
        out.data = result.data;
        out.message = result.message;
        return out;
      });
  }

  TestBoard test_board;
  FakeCanOpenStack & stack = test_board.stack;
  // The same shared_ptr the service is given at registration.
  std::shared_ptr<CanOpenNodeController> controller = test_board.controller;
};

TEST_F(ContextOperateTest, ReachesTheRegisteredBoardsController)
{
  service.register_board("nullboard", nullptr);
  struct Case
  {
    std::string board;
    std::string device;
    std::string message;
  };
  // Only led is configured with set_g; motor's failure comes back from the controller unchanged.
  const std::vector<Case> cases = {
    {"testboard", "led", "OK"},
    {"testboard", "motor", "Unconfigured operation: motor/set_g"},
  };
  for (const Case & c : cases) {
    OperationRequest r = request("operate", c.board);
    r.device_name = c.device;
    r.payload = {0xAA};
    EXPECT_EQ(run(r).message, c.message);
  }
  // Only the led case sent anything: a single RPDO on PDO 2 of the board's node, carrying the
  // payload byte.
  EXPECT_EQ(stack.rpdo_sends(), (std::vector<StackCall>{rpdo_call(kNodeId, 2, {0, 0xAA, 0, 0, 0,
      0, 0})}));

  // Boards that are not (or no longer) there are refused without a controller.
  add("elsewhere", [](OperationContext & context, const OperationRequest & r) {
      // device_name carries the board name here, so one operation can target several boards.
      const OperateResult result = context.operate(r.device_name, "led", "set_g", {1});
      return ActionResult{false, {}, result.message};
    });
  // context.operate tells an unregistered board apart from one registered with a null controller;
  // neither reaches a stack.
  for (const auto & [board_name, message] : std::vector<std::pair<std::string, std::string>>{
      {"ghost", "Board not found: ghost"}, {"nullboard", "Controller null for board: nullboard"}})
  {
    OperationRequest r = request("elsewhere");
    r.device_name = board_name;
    EXPECT_EQ(run(r).message, message);
  }
  // A board that has been unregistered is refused like one never registered, and the send count
  // stays at 1.
  service.unregister_board("testboard");
  OperationRequest gone = request("elsewhere");
  gone.device_name = "testboard";
  EXPECT_EQ(run(gone).message, "Board not found: testboard");
  EXPECT_EQ(stack.rpdo_sends().size(), 1u);
}

TEST_F(ContextOperateTest, AnOperationReentersTheKeysItHolds)
{
  // The board operation locks testboard/pdo:2, which the task already holds.
  for (const std::vector<std::string> & keys : std::vector<std::vector<std::string>>{
      {"testboard/pdo:2"}, {}, {"testboard/pdo:2", "testboard/__board__"}})
  {
    OperationRequest r = request("operate", "testboard", keys);
    r.device_name = "led";
    r.payload = {0x01};
    EXPECT_EQ(run(r).message, "OK");
  }
  // Each of the three runs sent exactly once.
  EXPECT_EQ(stack.rpdo_sends().size(), 3u);
}

// A move holds one key of the board and, while it runs, locks another through
// the board's operation; an update of the board asked meanwhile locks every
// key of the board. Had the update taken keys while the move held one, the
// two would wait on each other for ever.
TEST_F(ContextOperateTest, AnUpdateAskedWhileAMoveRunsWaitsForItHoldingNothing)
{
  // Probes only the key the nested set_g takes.
  const KeyProbe probe({"testboard/pdo:2"});
  Gate move_started;
  Gate update_asked;
  std::atomic<bool> move_done{false};
  std::atomic<bool> update_after_move{false};
  add("move", [&](OperationContext & context, const OperationRequest & r) {
      move_started.open();
      update_asked.wait();
      // Gives an update that takes keys at once the time to take the one
      // the board's operation needs.
      eventually([&] {return probe.held().count("testboard/pdo:2") != 0;}, 300ms);
      const OperateResult nested = context.operate(r.board_name, "led", "set_g", {0x01});
      move_done = true;
      return ActionResult{nested.success, {}, nested.message};
    });
  // Lists every key of the board, including the move's sdo key.
  FnOperation & update = add("update", [&](OperationContext &, const OperationRequest &) {
      update_after_move = move_done.load();
      return ok();
    }, [](const OperationRequest & r) {
      const std::string & b = r.board_name;
      return std::vector<std::string>{b + "/__board__", b + "/pdo:1", b + "/pdo:2", b + "/sdo:0",
        b + "/sdo:24640"};
    });
  // Set before the update is submitted, as the field's contract requires.
  update.alone = true;

  // The move holds only testboard/sdo:24640 while it runs.
  auto move = service.submit(request("move", "testboard", {"testboard/sdo:24640"}));
  ASSERT_TRUE(move_started.wait());
  auto updated = service.submit(request("update", "testboard"));
  update_asked.open();

  // A cycle never ends: the test stops here rather than hang in the pool's shutdown.
  for (auto * future : {&move, &updated}) {
    // Aborts instead of failing the expectation, because blocked tasks would make TearDown's
    // shutdown hang while joining the workers.
    if (future->wait_for(kPatience) != std::future_status::ready) {
      std::fprintf(stderr, "a move and an update of one board wait on each other\n");
      std::abort();
    }
  }
  const ActionResult moved = move.get();
  EXPECT_TRUE(moved.success) << moved.message;
  EXPECT_TRUE(updated.get().success);
  // A true value means the update ran only after the move had finished.
  EXPECT_TRUE(update_after_move.load()) << "the update ran beside the move";
}

// Shut-down answers what is still queued without running it, lets the
// running task end and answers every request, the callback form included.
TEST_F(ContextOperateTest, ShutdownAnswersTheQueuedTasksWithoutRunningThemAndRefusesNewOnes)
{
  service.shutdown();
  // Restarts with one worker, so a single slow task keeps every later request queued.
  service.init(1);
  service.register_board("testboard", controller);
  Gate started;
  Gate release;
  add("slow", [&](OperationContext &, const OperationRequest &) {
      started.open();
      release.wait();
      return ok("slow");
    });
  // If it ran, it would wait and operate. Getting the refusal instead shows it never ran.
  add("queued", [](OperationContext & context, const OperationRequest &) {
      const bool waited = context.wait_for_data(
        "testboard", "", [](const DeviceData &) {return true;}, 10s);
      const OperateResult result = context.operate("testboard", "led", "set_g", {0x55});
      return ok(std::string(waited ? "waited" : "wait refused") + ", " + result.message);
    });
  add("noop", [](OperationContext &, const OperationRequest &) {return ok("noop");});

  auto slow = service.submit(request("slow", "testboard"));
  ASSERT_TRUE(started.wait());
  std::vector<std::future<ActionResult>> queued;
  queued.push_back(service.submit(request("queued", "testboard")));
  queued.push_back(service.submit(request("queued", "testboard")));
  std::promise<ActionResult> called_back;
  // The callback form of submit; the promise turns its answer into a future like the others.
  service.submit(request("queued", "testboard"), [&called_back](ActionResult result) {
      called_back.set_value(std::move(result));
    });
  queued.push_back(called_back.get_future());
  // Runs on another thread because shutdown blocks until the busy worker finishes.
  auto stopping = std::async(std::launch::async, [this] {service.shutdown();});

  // Once shut-down has begun, new requests are answered at once.
  std::vector<std::future<ActionResult>> early;
  // Submits noops until one comes back ready at once, which shows shutdown has begun. Noops
  // submitted before that are queued behind slow and must get the refusal too.
  for (;;) {
    auto probe = service.submit(request("noop"));
    if (probe.wait_for(0ms) == std::future_status::ready) {
      EXPECT_EQ(probe.get().message, kRefused);
      break;
    }
    early.push_back(std::move(probe));
    std::this_thread::sleep_for(1ms);
  }
  // Shutdown does not return while slow still runs.
  EXPECT_EQ(stopping.wait_for(20ms), std::future_status::timeout);  // joins the busy worker
  release.open();
  ASSERT_EQ(stopping.wait_for(2s), std::future_status::ready);
  // Once shutdown has returned, every result is already there, so 0 ms waits suffice.
  EXPECT_EQ(result_of(slow, 0ms).message, "slow");
  for (auto & future : queued) {
    EXPECT_EQ(result_of(future, 0ms).message, kRefused);
  }
  for (auto & future : early) {
    EXPECT_EQ(result_of(future, 0ms).message, kRefused);
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
