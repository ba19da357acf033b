// The actuator move on a scripted context: what it asks of the board, in which
// order, and what it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "velmarin_can_bridge/service/actuator_move_op.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

/// Records every call; answers operations from a table (success by default)
/// and the wait with a fixed outcome.
class ScriptedContext : public OperationContext
{
public:
  // Each call records its operation, target and payload. It then answers with the scripted failure
  // if the operation is listed in failing, and otherwise with success and "<operation> ok".
  OperateResult operate(
    const std::string & board, const std::string & device, const std::string & operation,
    const std::vector<uint8_t> & payload) override
  {
    calls.push_back(operation);
    boards.push_back(board + "/" + device);
    // Payloads are keyed by operation, so a repeated operation keeps only its last payload.
    payloads[operation] = payload;
    const auto it = failing.find(operation);
    if (it != failing.end()) {
      return {false, {}, it->second};
    }
    return {true, {}, operation + " ok"};
  }

  // The wait is recorded, along with its timeout and predicate for later checks, and answers with
  // reached without ever calling the predicate.
  bool wait_for_data(
    const std::string & board, const std::string & device, DataPredicate predicate,
    std::chrono::milliseconds timeout) override
  {
    calls.push_back("wait");
    boards.push_back(board + "/" + device);
    waited = timeout;
    this->predicate = std::move(predicate);
    return reached;
  }

  std::vector<std::string> calls;
  std::vector<std::string> boards;
  std::map<std::string, std::vector<uint8_t>> payloads;
  std::map<std::string, std::string> failing;
  bool reached = true;
  // -1 ms marks that no wait was made; every real wait records a positive timeout.
  std::chrono::milliseconds waited{-1};
  DataPredicate predicate;
};

// The default request is a valid move: a 4-byte payload and a 2500 ms timeout.
OperationRequest move(std::vector<uint8_t> payload = {1, 2, 3, 4}, int64_t timeout_ms = 2500)
{
  OperationRequest r;
  r.operation = "actuator_move";
  r.board_name = "tools_board";
  r.device_name = "motor";
  r.payload = std::move(payload);
  r.timeout_ms = timeout_ms;
  return r;
}

TEST(ActuatorMoveOpTest, NameAndBudget)
{
  ActuatorMoveOp op;
  EXPECT_EQ(op.name(), "actuator_move");
  // 15000 ms is the operation's own budget, which is also the wait used when a request gives no
  // positive timeout.
  EXPECT_EQ(op.timeout_ms(), 15000);
  EXPECT_TRUE(op.resource_keys(move()).empty());
}

TEST(ActuatorMoveOpTest, EveryPathAsksForTheStepsItShould)
{
  struct Case
  {
    const char * name;
    std::function<void(OperationRequest &, ScriptedContext &)> shape;
    bool success;
    std::string message;
    std::vector<std::string> calls;
  };
  // This is the full path, in the order the steps are expected.
  const std::vector<std::string> all = {"enable", "set_target", "wait", "disable"};
  const std::vector<Case> cases = {
    {"reached", [](auto &, auto &) {}, true, "Actuator move complete", all},
    {"time-out", [](auto &, ScriptedContext & c) {c.reached = false;}, false,
      "Timeout waiting for target reached", all},
    {"disable fails after the move", [](auto &, ScriptedContext & c) {
        // A disable that fails after the target was reached does not change the result, which
        // comes from the wait.
        c.failing["disable"] = "no";
      }, true, "Actuator move complete", all},
    {"enable fails", [](auto &, ScriptedContext & c) {c.failing["enable"] = "SDO down";},
      false, "enable failed: SDO down", {"enable"}},
    {"set_target fails", [](auto &, ScriptedContext & c) {
        // When set_target fails, disable is still tried, and the message reports the set_target
        // error, not disable's.
        c.failing["set_target"] = "RPDO send failed";
        c.failing["disable"] = "also failed";
      }, false, "set_target failed: RPDO send failed", {"enable", "set_target", "disable"}},
    {"no board", [](OperationRequest & r, auto &) {r.board_name.clear();}, false,
      "board_name and device_name are required", {}},
    {"no device", [](OperationRequest & r, auto &) {r.device_name.clear();}, false,
      "board_name and device_name are required", {}},
    {"3-byte payload", [](OperationRequest & r, auto &) {r.payload = {1, 2, 3};}, false,
      "payload too short (need at least 4 bytes for target_position)", {}},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    ActuatorMoveOp op;
    ScriptedContext context;
    OperationRequest request = move();
    // Each case reshapes the request or the context before execute runs.
    c.shape(request, context);
    const ActionResult result = op.execute(context, request);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_TRUE(result.data.empty());
    EXPECT_EQ(context.calls, c.calls);
    for (const std::string & target : context.boards) {
      EXPECT_EQ(target, "tools_board/motor");
    }
    if (!context.calls.empty()) {
      // enable always goes out with an empty payload.
      EXPECT_TRUE(context.payloads["enable"].empty());
    }
    if (context.payloads.count("disable") != 0) {
      EXPECT_TRUE(context.payloads["disable"].empty());
    }
  }
}

TEST(ActuatorMoveOpTest, PassesTheFirstFourPayloadBytesAsTheyStand)
{
  ActuatorMoveOp op;
  ScriptedContext context;
  // The first four bytes go out exactly as given, with no byte reordering, and the extra bytes
  // 0x55 and 0x66 are dropped.
  op.execute(context, move({0xF0, 0xFF, 0x00, 0x80, 0x55, 0x66}));
  EXPECT_EQ(context.payloads["set_target"], (std::vector<uint8_t>{0xF0, 0xFF, 0x00, 0x80}));
}

TEST(ActuatorMoveOpTest, WaitsTheRequestsTimeOutOrItsOwn)
{
  // A timeout of zero or below falls back to the operation's 15000 ms, while a positive timeout is
  // used as is, even 1 ms.
  for (const auto & [requested, waited] : std::vector<std::pair<int64_t, int64_t>>{
      {0, 15000}, {-1, 15000}, {2500, 2500}, {1, 1}})
  {
    ActuatorMoveOp op;
    ScriptedContext context;
    op.execute(context, move({0, 0, 0, 0}, requested));
    EXPECT_EQ(context.waited, std::chrono::milliseconds(waited)) << requested;
  }
}

TEST(ActuatorMoveOpTest, OnlyAnIntegerStatuswordWithBit10ShowsTheTargetReached)
{
  struct Case
  {
    const char * name;
    std::function<void(DeviceData &)> fill;
    bool reached;
  };
  // Only an int64 field named exactly "statusword" counts. 0x0437 has bit 10 (0x400), while 0x0237
  // lacks it. A double 1024.0 or a string "1024" fails despite its value, and the key's case
  // matters.
  const std::vector<Case> cases = {
    {"bit 10 set", [](DeviceData & d) {d.fields["statusword"] = int64_t{0x0437};}, true},
    {"only bit 10", [](DeviceData & d) {d.fields["statusword"] = int64_t{0x400};}, true},
    {"bit 10 clear", [](DeviceData & d) {d.fields["statusword"] = int64_t{0x0237};}, false},
    {"double with the bit", [](DeviceData & d) {d.fields["statusword"] = 1024.0;}, false},
    {"string", [](DeviceData & d) {d.fields["statusword"] = std::string("1024");}, false},
    {"no field", [](DeviceData & d) {d.fields["position"] = int64_t{0x400};}, false},
    {"other case", [](DeviceData & d) {d.fields["StatusWord"] = int64_t{0x400};}, false},
  };
  for (const Case & c : cases) {
    DeviceData data;
    data.board_name = "tools_board";
    data.device_name = "motor";
    c.fill(data);
    EXPECT_EQ(ActuatorMoveOp::target_reached(data), c.reached) << c.name;
  }
}

/// Hands the wait's predicate the drive's records in order, as the CAN
/// event loop would after the target; the wait succeeds at the first record
/// the predicate accepts and times out when none does.
class DriveRecords : public ScriptedContext
{
public:
  using Record = std::function<void(DeviceData &)>;

  // The wait is first recorded through the base. The records are then fed in order to the
  // predicate, and completed_at keeps the index of the first one it accepts.
  bool wait_for_data(
    const std::string & board, const std::string & device, DataPredicate predicate,
    std::chrono::milliseconds timeout) override
  {
    // predicate is passed as an lvalue, so the base receives a copy and this one stays usable in
    // the loop.
    ScriptedContext::wait_for_data(board, device, predicate, timeout);
    for (std::size_t i = 0; i < records.size(); ++i) {
      DeviceData data;
      data.board_name = board;
      data.device_name = device;
      records[i](data);
      if (predicate(data)) {
        completed_at = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  std::vector<Record> records;
  int completed_at = -1;
};

// Builds a record whose only field is the given integer statusword.
DriveRecords::Record status(int64_t word)
{
  return [word](DeviceData & d) {d.fields["statusword"] = word;};
}

// A status the drive sent before it read the new target still shows bit 10
// for the old one; it never completes the move. What the drive sends after
// it does.
TEST(ActuatorMoveOpTest, TheFirstStatusAfterTheTargetNeverCompletesTheMove)
{
  constexpr int64_t kEnabledReached = 0x0637;   // operation enabled, target reached
  constexpr int64_t kEnabledUnderWay = 0x0237;  // operation enabled, on its way
  constexpr int64_t kQuickStopHalted = 0x0617;  // quick stop active, standing still
  const DriveRecords::Record position_only = [](DeviceData & d) {
      d.fields["position_actual"] = int64_t{0x400};
    };
  const DriveRecords::Record double_status = [](DeviceData & d) {
      d.fields["statusword"] = static_cast<double>(kEnabledReached);
    };
  struct Case
  {
    const char * name;
    std::vector<DriveRecords::Record> records;
    int completed_at;  ///< index of the completing record; -1: none
  };
  // From these cases, the first integer statusword of a wait never completes it, even with bit 10
  // set. Any later one with bit 10 does, including the quick-stop word 0x0617. Records without an
  // integer statusword neither complete the wait nor count as that first status.
  const std::vector<Case> cases = {
    {"a stale status alone", {status(kEnabledReached)}, -1},
    {"stale, under way, arrived",
      {status(kEnabledReached), status(kEnabledUnderWay), status(kEnabledReached)}, 2},
    {"stale, under way for a while",
      {status(kEnabledReached), status(kEnabledUnderWay), status(kEnabledUnderWay)}, -1},
    {"under way, arrived", {status(kEnabledUnderWay), status(kEnabledReached)}, 1},
    {"already standing at the target", {status(kEnabledReached), status(kEnabledReached)}, 1},
    {"records without a status are no status",
      {position_only, status(kEnabledReached), position_only}, -1},
    {"and do not end the wait either",
      {position_only, status(kEnabledReached), position_only, status(kEnabledReached)}, 3},
    {"a status held as a double is none", {double_status, status(kEnabledReached)}, -1},
    {"quick-stopped on the way: halted counts as reached",
      {status(kEnabledReached), status(kEnabledUnderWay), status(kQuickStopHalted)}, 2},
    {"quick-stopped before its first status",
      {status(kQuickStopHalted), status(kQuickStopHalted)}, 1},
  };
  // The last case, whose first status would complete at index 0 if an earlier run's count carried
  // over, shows that the count starts afresh with each execute.
  ActuatorMoveOp op;  // one object for every run: each wait counts on its own
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    DriveRecords context;
    context.records = c.records;
    const ActionResult result = op.execute(context, move());
    EXPECT_EQ(context.completed_at, c.completed_at);
    EXPECT_EQ(result.success, c.completed_at >= 0);
    EXPECT_EQ(result.message, c.completed_at >= 0 ?
      "Actuator move complete" : "Timeout waiting for target reached");
    // Every case here reaches the disable, whether or not the target was reached.
    EXPECT_EQ(context.calls, (std::vector<std::string>{"enable", "set_target", "wait", "disable"}));
  }
}

// The exception from the wait leaves execute as it is, and no disable is attempted after it.
TEST(ActuatorMoveOpTest, AnExceptionOfTheContextLeavesWithoutDisable)
{
  class Throwing : public ScriptedContext
  {
  public:
    bool wait_for_data(const std::string &, const std::string &, DataPredicate,
      std::chrono::milliseconds) override
    {
      calls.push_back("wait");
      throw std::runtime_error("lost");
    }
  };
  ActuatorMoveOp op;
  Throwing context;
  EXPECT_THROW(op.execute(context, move()), std::runtime_error);
  EXPECT_EQ(context.calls, (std::vector<std::string>{"enable", "set_target", "wait"}));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
