// Tool claws: polling until confirmed, failures, retries, the state cache and
// the handling around a self-clean board emergency.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmarin_can_bridge/business_layer/bottom_compat/bottom_compat_orchestrator.hpp"
#include "scripted_gateway.hpp"

namespace velmarin_can_bridge::business_layer::bottom_compat
{
namespace
{

using testing::answer_fail;
using testing::answer_ok;
using testing::GatewayCall;
using testing::ScriptedGateway;
using testing::SinkRecorder;
using Request = BottomCompatOrchestrator::Request;
using Clock = std::chrono::steady_clock;

// Keeps the claw tests fast and single-shot: no pump delay, a 10 ms poll, a 500 ms timeout and no
// retries, so each failure below reads "after 1 attempts".
BottomCompatConfig claw_config()
{
  BottomCompatConfig config;
  config.pump_valve_delay_ms = 0;
  config.tools_claw_poll_interval_ms = 10;
  config.tools_claw_timeout_ms = 500;
  config.tools_claw_retry_count = 0;
  config.tools_claw_retry_delay_ms = 0;
  return config;
}

// Members are built in declaration order. sinks and gateway therefore exist before the
// orchestrator constructor takes the gateway and the sinks' callbacks; moving orchestrator above
// them would hand it unbuilt objects.
struct Rig
{
  explicit Rig(BottomCompatConfig config = claw_config())
  : gateway(std::make_shared<ScriptedGateway>()),
    orchestrator(gateway, std::move(config), sinks.debug_sink(), sinks.event_sink("info"),
      sinks.event_sink("warn"))
  {
  }

  // Sends a type 0 request with only the claw fields set. Select is 1-based: select 1 drives
  // motor1 and the cached claw_state(0), and select 2 drives motor2 and claw_state(1).
  BottomCompatResult claw(int32_t command, int32_t select)
  {
    Request request;
    request.type = 0;
    request.tool_claw_cmd = command;
    request.tool_claw_duty = 1;
    request.tool_claw_select = select;
    return orchestrator.handle(request);
  }

  SinkRecorder sinks;
  std::shared_ptr<ScriptedGateway> gateway;
  BottomCompatOrchestrator orchestrator;
};

// answers are fed in turn to claw_query_state. queries is the number of queries expected and
// cached is the claw_state(1) code afterwards.
struct QueryCase
{
  std::string name;
  int32_t command;
  std::vector<OperateResult> answers;
  bool success;
  std::string message;
  std::size_t queries;
  int32_t cached;
};

TEST(BottomCompatClaws, PollsUntilTheTargetIsConfirmed)
{
  // Answers are byte pairs of action state and position. {3, 2} confirms an extend and {4, 1} a
  // home, while {3, 1} keeps an extend polling. States 5 and 6 end the command after one query.
  // The cached codes seen here are 1 after a confirmed extend, 2 after a confirmed home, 3 after
  // the failure and 4 after the abort. Failed queries count toward the queries, and a third byte
  // (7) is ignored.
  const std::vector<QueryCase> cases = {
    {"extend confirmed", 1, {answer_ok({3, 2})}, true, "", 1, 1},
    {"home confirmed", 3, {answer_ok({4, 1})}, true, "", 1, 2},
    {"running then confirmed", 1, {answer_ok({1, 0}), answer_ok({3, 1}), answer_ok({3, 2})},
      true, "", 3, 1},
    {"failed at once", 1, {answer_ok({5, 2})}, false,
      "tools_claw claw_extend failed after 1 attempts: 工具爪 claw_extend 失败，状态=失败 位置=伸出",
      1, 3},
    {"aborted with unknown position", 3, {answer_ok({6, 9})}, false,
      "tools_claw claw_home failed after 1 attempts: 工具爪 claw_home 失败，状态=中止 位置=未知(9)",
      1, 4},
    {"query failures until confirmed", 1, {answer_fail("sdo timeout"), answer_fail("again"),
        answer_ok({3, 2, 7})}, true, "", 3, 1},
  };
  for (const QueryCase & c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.gateway->script("claw_query_state", c.answers);
    const BottomCompatResult result = rig.claw(c.command, 2);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(rig.gateway->count("claw_query_state"), c.queries);
    EXPECT_EQ(rig.orchestrator.claw_state(1), c.cached);
    // The untouched claw keeps its initial code 0.
    EXPECT_EQ(rig.orchestrator.claw_state(0), 0);
    // The command write comes first, on motor<select> with an empty payload, before any query.
    EXPECT_EQ(rig.gateway->calls().front(), (GatewayCall{"selfclean_board", "motor2",
        c.command == 1 ? "claw_extend" : "claw_home", {}}));
  }
}

TEST(BottomCompatClaws, ReportsProgressOnlyWhenTheStateChanges)
{
  Rig rig;
  // The two identical "busy" failures give one claw_query_failed and the repeated {1, 0} gives one
  // claw_in_progress. {3, 1} gives a second claw_in_progress because the state changed, and {3, 2}
  // gives the success.
  rig.gateway->script("claw_query_state", {answer_fail("busy"), answer_fail("busy"),
      answer_ok({1, 0}), answer_ok({1, 0}), answer_ok({3, 1}), answer_ok({3, 2})});
  ASSERT_TRUE(rig.claw(1, 1).success);
  EXPECT_EQ(rig.sinks.event_keys(), (std::vector<std::string>{"claw_cmd_req",
      "claw_query_failed", "claw_in_progress", "claw_in_progress", "claw_cmd_succeeded"}));
  const auto events = rig.sinks.events();
  EXPECT_EQ(events[0].fields, "tool=1 action=extend cmd=1 duty=1");
  EXPECT_EQ(events[1].fields, "tool=1 action=extend reason=\"tools_claw query failed: busy\"");
  EXPECT_EQ(events[2].fields, "tool=1 action=extend action_state=running position_state=not_reached");
  EXPECT_EQ(events[3].fields, "tool=1 action=extend action_state=success position_state=home");
  EXPECT_EQ(events[4].text_zh, "工具1伸出成功。");
  EXPECT_EQ(events[4].text_en, "Tool 1 extended successfully.");
}

TEST(BottomCompatClaws, ShortAnswersTimeOutAfterOneQueryWithTheShortestTimeout)
{
  BottomCompatConfig config = claw_config();
  config.tools_claw_poll_interval_ms = 0;
  // A zero timeout is reported as 10ms in the message, so the configured value is raised to that
  // floor. The one-byte answer {3} fails as too short, and the home ends after a single query with
  // cached code 4.
  config.tools_claw_timeout_ms = 0;
  Rig rig(config);
  rig.gateway->script("claw_query_state", {answer_ok({3})});
  const BottomCompatResult result = rig.claw(3, 1);
  EXPECT_EQ(result.message,
    "tools_claw claw_home failed after 1 attempts: tools_claw claw_home timeout after 10ms");
  EXPECT_EQ(rig.gateway->count("claw_query_state"), 1u);
  EXPECT_TRUE(rig.sinks.has_debug("工具爪状态查询失败，重试中：tools_claw query result too short: bytes=1"));
  EXPECT_EQ(rig.orchestrator.claw_state(0), 4);
}

TEST(BottomCompatClaws, RetriesWithTheDelayAndKeepsTheFailedState)
{
  // -3 and 0 both give one attempt and 1 gives two, so a negative retry count acts as zero. Each
  // attempt logs claw_attempt_failed, and the command logs one claw_cmd_failed.
  for (const int64_t retries : {-3, 0, 1}) {
    SCOPED_TRACE(retries);
    BottomCompatConfig config = claw_config();
    config.tools_claw_retry_count = retries;
    config.tools_claw_retry_delay_ms = 40;
    Rig rig(config);
    rig.gateway->script("claw_extend", {answer_fail("bus off")});
    const auto start = Clock::now();
    const BottomCompatResult result = rig.claw(1, 1);
    const auto elapsed = Clock::now() - start;
    const int64_t attempts = retries > 0 ? 2 : 1;
    EXPECT_EQ(result.message, "tools_claw claw_extend failed after " + std::to_string(attempts) +
      " attempts: tools_claw claw_extend write failed: bus off");
    EXPECT_EQ(rig.gateway->count("claw_extend"), static_cast<std::size_t>(attempts));
    EXPECT_EQ(rig.sinks.count_event("claw_attempt_failed"), static_cast<std::size_t>(attempts));
    EXPECT_EQ(rig.sinks.count_event("claw_cmd_failed"), 1u);
    if (attempts == 2) {
      // The 40 ms retry delay lies between the two attempts. events[2] is the second attempt's
      // failure, numbered 2/2.
      EXPECT_GE(elapsed, std::chrono::milliseconds(40));
      EXPECT_EQ(rig.sinks.events()[2].fields,
        "tool=1 action=extend attempt=2/2 reason=\"tools_claw claw_extend write failed: bus off\"");
    }
    // A failed extend caches code 3, not the confirmed-extend code 1. The next identical request
    // is therefore written again, and it ends cached as 1.
    EXPECT_EQ(rig.orchestrator.claw_state(0), 3);
    // A failed extend is sent again.
    rig.gateway->script("claw_extend", {answer_ok()});
    rig.gateway->script("claw_query_state", {answer_ok({3, 2})});
    EXPECT_TRUE(rig.claw(1, 1).success);
    EXPECT_EQ(rig.orchestrator.claw_state(0), 1);
  }
}

TEST(BottomCompatClaws, ConfirmedTargetIsNotSentAgain)
{
  Rig rig;
  rig.gateway->simulate_claws();
  ASSERT_TRUE(rig.claw(3, 2).success);
  // After a confirmed home, the same request sends nothing, not even a query; the cached code
  // alone decides, as the debug line says.
  rig.gateway->clear_calls();
  EXPECT_TRUE(rig.claw(3, 2).success);
  EXPECT_TRUE(rig.gateway->calls().empty());
  EXPECT_TRUE(rig.sinks.has_debug("工具爪幂等：motor2 已在收回状态"));
}

// Retry count and timeout at INT64_MAX must still let a simulated extend succeed, as the test
// name's overflow rule requires.
TEST(BottomCompatClaws, HugeRetrySettingsDoNotOverflow)
{
  BottomCompatConfig config = claw_config();
  config.tools_claw_retry_count = INT64_MAX;
  config.tools_claw_timeout_ms = INT64_MAX;
  Rig rig(config);
  rig.gateway->simulate_claws();
  EXPECT_TRUE(rig.claw(1, 1).success);
}

// An emergency during polling ends the command at its next check; the claw
// is then counted as not home and new commands are refused until recovery.
TEST(BottomCompatClaws, EmergencyDuringPollingAbortsTheCommand)
{
  BottomCompatConfig config = claw_config();
  // One retry is allowed, yet only one write and one query happen below, so an emergency abort is
  // not retried.
  config.tools_claw_retry_count = 1;
  Rig rig(config);
  rig.gateway->script("claw_query_state", {answer_ok({1, 0})});
  bool triggered = false;
  // The hook joins a thread that calls on_emergency_active while handle() is still polling. That
  // call must return without waiting for the command; if it blocked on the claw lock, the join
  // would hang the test.
  rig.gateway->set_hook([&](const GatewayCall & call) {
      if (call.operation == "claw_query_state" && !triggered) {
        triggered = true;
        // From another thread, as the device-data thread would: the claw lock is busy.
        std::thread([&]() {rig.orchestrator.on_emergency_active();}).join();
      }
    });
  const BottomCompatResult result = rig.claw(1, 1);
  EXPECT_EQ(result.message, "tools_claw aborted: selfclean_board in emergency");
  EXPECT_EQ(rig.gateway->count("claw_extend"), 1u);
  EXPECT_EQ(rig.gateway->count("claw_query_state"), 1u);
  // The aborted extend is cached as 3, and the debug line says homing is needed after recovery.
  EXPECT_EQ(rig.orchestrator.claw_state(0), 3);
  EXPECT_TRUE(rig.sinks.has_debug("自清洁急停触发：恢复后需收回=是"));

  rig.gateway->clear_calls();
  // While the emergency lasts, even a home on the other claw is refused before any gateway call.
  EXPECT_EQ(rig.claw(3, 2).message, "tools_claw rejected: selfclean_board in emergency");
  EXPECT_TRUE(rig.gateway->calls().empty());
}

TEST(BottomCompatClaws, EmergencyWithEveryClawHomeNeedsNoRecovery)
{
  Rig rig;
  rig.gateway->simulate_claws();
  ASSERT_TRUE(rig.claw(3, 1).success);
  ASSERT_TRUE(rig.claw(3, 2).success);
  rig.gateway->clear_calls();
  // Both claws were confirmed home first, so the emergency marks nothing for homing. Recovery then
  // returns true, logs claw_recovery_skipped and sends nothing.
  rig.orchestrator.on_emergency_active();
  EXPECT_TRUE(rig.sinks.has_debug("自清洁急停触发：恢复后需收回=否"));
  EXPECT_TRUE(rig.orchestrator.on_emergency_recovered());
  EXPECT_EQ(rig.sinks.count_event("claw_recovery_skipped"), 1u);
  EXPECT_TRUE(rig.gateway->calls().empty());
}

TEST(BottomCompatClaws, LoweringDisabledGivesThePendingClawsUp)
{
  BottomCompatConfig config = claw_config();
  config.tools_claw_emergency_recover_lower_enabled = false;
  Rig rig(config);
  // Claws never commanded still count as needing homing, as the debug line says. With lowering
  // disabled, recovery returns true and gives them up without a gateway call.
  rig.orchestrator.on_emergency_active();
  EXPECT_TRUE(rig.sinks.has_debug("自清洁急停触发：恢复后需收回=是"));
  EXPECT_TRUE(rig.orchestrator.on_emergency_recovered());
  EXPECT_EQ(rig.sinks.count_event("claw_recovery_skipped"), 1u);
  EXPECT_TRUE(rig.gateway->calls().empty());
}

TEST(BottomCompatClaws, RecoveryBringsEveryClawHomeInOrder)
{
  Rig rig;
  rig.gateway->simulate_claws();
  // claw_execute takes the 0-based index, so this extends motor1, while motor2 stays at code 0.
  ASSERT_TRUE(rig.orchestrator.claw_execute(0, ClawState::Extend).success);
  rig.orchestrator.on_emergency_active();
  rig.gateway->clear_calls();
  EXPECT_TRUE(rig.orchestrator.on_emergency_recovered());
  const auto op = [](const std::string & device, const std::string & operation) {
      return GatewayCall{"selfclean_board", device, operation, {}};
    };
  // motor1, cached as extended, gets a readiness query, a home and a confirming query. motor2 was
  // never commanded, so it is first extended and then homed, and each step is opened and closed by
  // a query. The claws are handled in index order.
  EXPECT_EQ(rig.gateway->calls(), (std::vector<GatewayCall>{
      op("motor1", "claw_query_state"), op("motor1", "claw_home"),
      op("motor1", "claw_query_state"),
      op("motor2", "claw_query_state"), op("motor2", "claw_extend"),
      op("motor2", "claw_query_state"),
      op("motor2", "claw_query_state"), op("motor2", "claw_home"),
      op("motor2", "claw_query_state")}));
  EXPECT_EQ(rig.orchestrator.claw_state(0), 2);
  EXPECT_EQ(rig.orchestrator.claw_state(1), 2);
  EXPECT_EQ(rig.sinks.count_event("claw_recovery_completed"), 1u);
  // Nothing pending any more.
  EXPECT_TRUE(rig.orchestrator.on_emergency_recovered());
  // The count stays 1 because the completed recovery logged no skip; the skip comes from this
  // second call.
  EXPECT_EQ(rig.sinks.count_event("claw_recovery_skipped"), 1u);
}

TEST(BottomCompatClaws, RecoveryWaitsForARunningMotion)
{
  Rig rig;
  // The answer {2, 0} reads as a home still running with an unknown position. Recovery therefore
  // waits: it returns false, sends no extend, and logs two waits and one incomplete.
  rig.gateway->script("claw_query_state", {answer_ok({2, 0})});
  rig.orchestrator.on_emergency_active();
  EXPECT_FALSE(rig.orchestrator.on_emergency_recovered());
  EXPECT_EQ(rig.gateway->count("claw_extend"), 0u);
  EXPECT_EQ(rig.sinks.count_event("claw_recovery_wait_fw_ready"), 2u);
  EXPECT_EQ(rig.sinks.count_event("claw_recovery_incomplete"), 1u);
  const auto events = rig.sinks.events();
  // events[1] is the wait for tool 1, whose reason spells out the action and position states.
  EXPECT_EQ(events[1].fields,
    "tool=1 reason=\"动作尚未结束：状态=收回运行中 位置=未知\"");
  EXPECT_EQ(events[1].text_zh, "自清洁电机1（工具爪）急停恢复等待固件就绪。");
}

TEST(BottomCompatClaws, ExhaustedBudgetIsWarnedOnce)
{
  // Budgets of 0 and -5 both show as budget_ms=1, so the recovery budget has a floor of 1 ms. The
  // hook spins 2 ms on each gateway call to use that budget up.
  for (const int64_t budget : {0, -5}) {
    SCOPED_TRACE(budget);
    BottomCompatConfig config = claw_config();
    config.tools_claw_emergency_recover_budget_ms = budget;
    Rig rig(config);
    // Each readiness query fails and lets the 1 ms budget run out.
    rig.gateway->set_hook([](const GatewayCall &) {
        const auto until = Clock::now() + std::chrono::milliseconds(2);
        while (Clock::now() < until) {
          std::this_thread::yield();
        }
      });
    rig.gateway->script("claw_query_state", {answer_fail("no answer")});
    rig.orchestrator.on_emergency_active();
    EXPECT_FALSE(rig.orchestrator.on_emergency_recovered());
    // Each of the two recoveries logs claw_recovery_start, but the exceeded warning appears only
    // once and no incomplete event is logged.
    EXPECT_FALSE(rig.orchestrator.on_emergency_recovered());
    EXPECT_EQ(rig.sinks.count_event("claw_recovery_budget_exceeded"), 1u);
    EXPECT_EQ(rig.sinks.count_event("claw_recovery_incomplete"), 0u);
    EXPECT_EQ(rig.sinks.count_event("claw_recovery_start"), 2u);
    // At most the first call reached a claw before the budget ran out.
    EXPECT_LE(rig.gateway->count("claw_query_state"), 1u);
    for (const auto & event : rig.sinks.events()) {
      if (event.key == "claw_recovery_budget_exceeded") {
        EXPECT_EQ(event.fields, "budget_ms=1");
      }
    }
  }
}

TEST(BottomCompatClaws, NewEmergencyAbortsTheRecovery)
{
  Rig rig;
  rig.gateway->simulate_claws();
  bool triggered = false;
  // On the first extend, the hook raises a new emergency from another thread. Recovery sends that
  // extend to claw 0 because claw 0 was never commanded.
  rig.gateway->set_hook([&](const GatewayCall & call) {
      if (call.operation == "claw_extend" && !triggered) {
        triggered = true;
        std::thread([&]() {rig.orchestrator.on_emergency_active();}).join();
      }
    });
  rig.orchestrator.on_emergency_active();
  EXPECT_FALSE(rig.orchestrator.on_emergency_recovered());
  // Recovery stops at once: no home is sent for either claw, and claw 0 keeps code 3.
  EXPECT_EQ(rig.sinks.count_event("claw_recovery_aborted_by_estop"), 1u);
  EXPECT_EQ(rig.gateway->count("claw_home"), 0u);
  EXPECT_EQ(rig.orchestrator.claw_state(0), 3);
  // The next recovery starts over and completes.
  rig.gateway->set_hook(nullptr);
  EXPECT_TRUE(rig.orchestrator.on_emergency_recovered());
  // Both claws end at code 2, although the aborted run had sent claw 0 only an extend.
  EXPECT_EQ(rig.orchestrator.claw_state(0), 2);
  EXPECT_EQ(rig.orchestrator.claw_state(1), 2);
}

}  // namespace
}  // namespace velmarin_can_bridge::business_layer::bottom_compat
