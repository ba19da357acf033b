// Waits for device data inside complex operations, and how node states end
// and refuse them.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "service_fixture.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

/// Records with this value never complete a probe's wait; they only show
/// that the wait is registered.
constexpr int64_t kMarker = -1000;

/// What a probe's predicate saw, shared with the operation.
struct Seen
{
  void add(const DeviceData & d)
  {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(d.board_name + "/" + d.device_name + "=" + std::to_string(value_of(d)));
  }
  std::vector<std::string> all()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return records;
  }
  std::size_t count() {return all().size();}

  std::mutex mutex;
  std::vector<std::string> records;
};

/// One wait_for_data inside its own complex operation: completed by a
/// record of the board (and device) whose value is `wanted`.
class WaitProbe
{
public:
  WaitProbe(BusinessLogicService & service_in, std::string board_in, std::string device_in)
  : service(service_in), board(std::move(board_in)), device(std::move(device_in))
  {
  }

  void start(int64_t wanted, std::chrono::milliseconds timeout,
    std::function<void(const DeviceData &)> also = nullptr)
  {
    static int serial = 0;
    const std::string name = "wait_" + std::to_string(++serial);
    auto seen_in = seen;
    auto operation = std::make_unique<FnOperation>(name,
        [seen_in, wanted, timeout, also, board = board, device = device](
          OperationContext & context, const OperationRequest &) {
          const bool met = context.wait_for_data(board, device,
          [seen_in, wanted, also](const DeviceData & d) {
            seen_in->add(d);
            if (also) {
              also(d);
            }
            return value_of(d) == wanted;
          }, timeout);
          ActionResult result;
          result.success = met;
          return result;
        });
    service.register_operation(std::move(operation));
    OperationRequest request;
    request.operation = name;
    future = service.submit(request);
  }

  /// Feeds marker records until the predicate has seen one (the wait is
  /// registered) or the wait ended without seeing any (it was refused).
  bool registered()
  {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      service.on_device_data(record(board, device.empty() ? "any" : device, kMarker));
      if (seen->count() > 0) {
        return true;
      }
      if (future.wait_for(1ms) == std::future_status::ready) {
        return false;
      }
    }
    ADD_FAILURE() << "the wait neither registered nor ended";
    return false;
  }

  bool pending() {return future.wait_for(0ms) != std::future_status::ready;}

  /// The wait's result; nothing when it is still pending after the time-out.
  std::optional<bool> outcome(std::chrono::milliseconds timeout = kPatience)
  {
    if (future.wait_for(timeout) != std::future_status::ready) {
      return std::nullopt;
    }
    return future.get().success;
  }

  /// What the predicate saw besides the markers.
  std::vector<std::string> seen_values()
  {
    std::vector<std::string> out;
    for (const std::string & r : seen->all()) {
      if (r.find(std::to_string(kMarker)) == std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }

  BusinessLogicService & service;
  std::string board;
  std::string device;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::future<ActionResult> future;
};

class DataWaitTest : public ServiceTest
{
protected:
  void SetUp() override {service.init(4);}

  /// Whether a new wait is refused at once.
  bool waits_refused()
  {
    WaitProbe probe(service, "probe", "p");
    probe.start(1, 2s);
    if (!probe.registered()) {
      return true;
    }
    service.on_device_data(record("probe", "p", 1));
    EXPECT_EQ(probe.outcome(), true);
    return false;
  }
};

TEST_F(DataWaitTest, CompletedOnlyByARecordOfItsBoardAndDeviceThatMeetsThePredicate)
{
  WaitProbe probe(service, "b", "d");
  probe.start(42, 2s);
  ASSERT_TRUE(probe.registered());
  service.on_device_data(record("b", "other", 42));
  service.on_device_data(record("c", "d", 42));
  service.on_device_data(record("B", "d", 42));
  service.on_device_data(record("b", "d", 41));
  EXPECT_TRUE(probe.pending());
  service.on_device_data(record("b", "d", 42));
  EXPECT_EQ(probe.outcome(), true);
  service.on_device_data(record("b", "d", 42));
  EXPECT_EQ(probe.seen_values(), (std::vector<std::string>{"b/d=41", "b/d=42"}));
}

TEST_F(DataWaitTest, AnEmptyDeviceMatchesEveryDeviceOfTheBoard)
{
  WaitProbe probe(service, "b", "");
  probe.start(7, 2s);
  ASSERT_TRUE(probe.registered());
  service.on_device_data(record("c", "x", 7));
  service.on_device_data(record("b", "x", 7));
  EXPECT_EQ(probe.outcome(), true);
  EXPECT_EQ(probe.seen_values(), std::vector<std::string>{"b/x=7"});
}

TEST_F(DataWaitTest, OneRecordCompletesEveryWaitItSatisfies)
{
  WaitProbe first(service, "b", "d");
  WaitProbe second(service, "b", "");
  first.start(5, 2s);
  second.start(5, 2s);
  ASSERT_TRUE(first.registered());
  ASSERT_TRUE(second.registered());
  service.on_device_data(record("b", "d", 5));
  EXPECT_EQ(first.outcome(), true);
  EXPECT_EQ(second.outcome(), true);
}

TEST_F(DataWaitTest, AThrowingPredicateLeavesItsWaitPending)
{
  WaitProbe probe(service, "b", "d");
  probe.start(42, 2s, [](const DeviceData & d) {
      if (value_of(d) == 13) {
        throw std::runtime_error("bad record");
      }
    });
  ASSERT_TRUE(probe.registered());
  service.on_device_data(record("b", "d", 13));
  EXPECT_TRUE(probe.pending());
  service.on_device_data(record("b", "d", 42));
  EXPECT_EQ(probe.outcome(), true);
}

TEST_F(DataWaitTest, TimeOutsReturnFalseAndForgetThePredicateAtOnce)
{
  // Data from before the call does not count.
  service.on_device_data(record("b", "d", 9));
  for (const auto timeout : {30ms, 0ms, -5ms}) {
    auto token = std::make_shared<int>(0);
    WaitProbe probe(service, "b", "d");
    probe.start(9, timeout, [token](const DeviceData &) {});
    EXPECT_EQ(probe.outcome(), false) << timeout.count();
    // Only the test and the operation hold the token: the finished wait
    // dropped its predicate, and later data no longer reaches it.
    EXPECT_EQ(token.use_count(), 2) << timeout.count();
    service.on_device_data(record("b", "d", 9));
    EXPECT_TRUE(probe.seen_values().empty()) << timeout.count();
  }
}

TEST_F(DataWaitTest, DataThatArrivesWhileTheTimeOutIsTakenStillCounts)
{
  // The predicate is still deciding when the deadline passes; its "yes"
  // wins over the time-out.
  // The wait's deadline lies at most 250 ms after the first marker it saw.
  WaitProbe probe(service, "b", "d");
  auto first_marker = std::make_shared<std::chrono::steady_clock::time_point>();
  const auto slow = [first_marker](const DeviceData & d) {
      if (value_of(d) == kMarker && *first_marker == std::chrono::steady_clock::time_point{}) {
        *first_marker = std::chrono::steady_clock::now();
      }
      if (value_of(d) == 1) {
        std::this_thread::sleep_until(*first_marker + 300ms);
      }
    };
  probe.start(1, 250ms, slow);
  ASSERT_TRUE(probe.registered());
  service.on_device_data(record("b", "d", 1));
  EXPECT_EQ(probe.outcome(), true);
  service.on_device_data(record("b", "d", 1));
  EXPECT_EQ(probe.seen_values(), std::vector<std::string>{"b/d=1"});
}

TEST_F(DataWaitTest, EmergencyOrErrorOfAnyNodeOrTheMachineEndsPendingWaits)
{
  struct Case
  {
    uint8_t node;
    NodeState state;
  };
  for (const Case & c : {Case{0, NodeState::Emergency}, Case{0, NodeState::Error},
      Case{3, NodeState::Error}, Case{7, NodeState::Emergency}})
  {
    WaitProbe probe(service, "b", "d");
    probe.start(1, 10s);
    ASSERT_TRUE(probe.registered());
    service.on_node_state_changed(c.node, NodeState::Working);  // never aborts
    service.on_node_state_changed(c.node, NodeState::Ready);
    EXPECT_TRUE(probe.pending());
    service.on_node_state_changed(c.node, c.state);
    EXPECT_EQ(probe.outcome(), false) << int(c.node);
    service.on_node_state_changed(c.node, NodeState::Working);
  }

  // A wait for as long as the clock allows ends the same way.
  WaitProbe forever(service, "b", "d");
  forever.start(1, std::chrono::milliseconds::max());
  ASSERT_TRUE(forever.registered());
  service.on_node_state_changed(2, NodeState::Error);
  EXPECT_EQ(forever.outcome(), false);
}

TEST_F(DataWaitTest, NodeStatesBlockWaitsUntilEveryBlockingNodeRecovers)
{
  using S = NodeState;
  struct Case
  {
    const char * name;
    std::vector<std::pair<uint8_t, NodeState>> reports;
    bool refused;
  };
  const std::vector<Case> cases = {
    {"nothing reported", {}, false},
    {"a node in emergency", {{5, S::Emergency}}, true},
    {"that node working again", {{5, S::Emergency}, {5, S::Working}}, false},
    {"reported twice, recovered once", {{3, S::Error}, {3, S::Error}, {3, S::Ready}}, false},
    {"another node still in emergency", {{3, S::Error}, {4, S::Emergency}, {3, S::Working}}, true},
    {"machine-wide emergency", {{0, S::Emergency}}, true},
    {"machine-wide recovery", {{0, S::Emergency}, {0, S::Working}}, false},
    {"machine recovers, a node does not", {{0, S::Emergency}, {6, S::Error}, {0, S::Working}},
      true},
    {"the machine's recovery does not clear nodes", {{6, S::Error}, {0, S::Ready}}, true},
    {"node recovers, machine does not", {{0, S::Error}, {6, S::Error}, {6, S::Working}}, true},
    {"PowerOn changes nothing", {{5, S::PowerOn}, {0, S::PowerOn}}, false},
    {"PowerOn clears nothing", {{5, S::Emergency}, {5, S::PowerOn}}, true},
    {"unknown states change nothing", {{5, static_cast<S>(9)}, {5, static_cast<S>(-1)}}, false},
    {"unknown states clear nothing", {{0, S::Emergency}, {0, static_cast<S>(7)}}, true},
  };
  for (const Case & c : cases) {
    for (const auto & [node, state] : c.reports) {
      service.on_node_state_changed(node, state);
    }
    EXPECT_EQ(waits_refused(), c.refused) << c.name;
    // A fresh cycle forgets every node state.
    service.shutdown();
    service.init(4);
    EXPECT_FALSE(waits_refused()) << c.name;
  }
}

TEST_F(DataWaitTest, ShutdownEndsPendingWaits)
{
  WaitProbe probe(service, "b", "d");
  probe.start(1, 10s);
  ASSERT_TRUE(probe.registered());
  service.shutdown();  // joins the worker, so the wait must end first
  EXPECT_EQ(probe.outcome(0ms), false);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
