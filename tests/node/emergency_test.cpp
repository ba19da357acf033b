// Emergency supervision: the rules as one table of record and request
// sequences, checked through the NMT broadcasts on the bus and the events;
// the ordering of concurrent sequences; and the whole road from a board's
// input to the bus.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "bridge_node_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{


class EmergencyTest : public BridgeNodeTest
{
protected:
  /// The board joins with its input read as `input`, is started and is
  /// onboarded, as the rescan does when it returns.
  void come_online(const std::string & board, CanBridgeNode::EmergencyInput input)
  {
    // An unreadable input is the only case that carries a reason text, which the input-read event
    // quotes, for example reason="SDO read failed".
    const bool unreadable = input == CanBridgeNode::EmergencyInput::Unreadable;
    // The object named in the event depends only on the board: "power_board" gets "0x2000:1" and
    // any other board name gets "0x2500:1".
    node->emergency_source_joined(board, input,
      board == "power_board" ? "0x2000:1" : "0x2500:1", unreadable ? "SDO read failed" : "");
    // The calls run in the order a returning source goes through: its input read, then its start,
    // then its settle, and only then its onboarding. The table's Read step stops after the first
    // call, and a released reading made that way releases nothing.
    node->emergency_source_started(board);
    node->emergency_source_settled(board, false);
    // Any board other than "power_board" is given the self-clean board's node id.
    auto handle = std::make_shared<NodeHandle>(board == "power_board" ? kPowerId : kSelfCleanId);
    NodeHardwareInfo info;
    info.node_id = handle->node_id;
    info.board_name = board;
    handle->set_identity(info, &test_support::shipped_board(board));
    // The handle is set to Working before it is handed to onboarding, so the node takes it as a
    // running board.
    handle->state = NodeState::Working;
    node->onboard_new_node(handle);
  }

  /// The two sources report released: the start-up reconciliation (one 0x11).
  void both_released()
  {
    // Power is reported first and self-clean second. The single 0x11 goes out only once both
    // sources have reported, as the first rule case checks.
    node->update_emergency_from_device_data(power_record(kPowerReleased));
    node->update_emergency_from_device_data(self_clean_record(int64_t{0}));
  }
};

using Input = CanBridgeNode::EmergencyInput;
using SourceLoss = EmergencySources::Loss;

// One action of a rule case. The kind chooses which of the other fields the loop reads; the fields
// it does not read keep their defaults.
struct Step
{
  /// Online: the board named by the record joins with `input`, is started
  /// and onboarded; Read: its input is read before its start, which does not
  /// come (yet); Lost: it is lost for `cause`.
  enum Kind { Record, Stop, Recover, Health, Advance, Online, Read, Lost } kind;
  // For Record this is the whole data fed to the node. For Online, Read and Lost only its
  // board_name is used.
  DeviceData record;
  // The clock advance, read only by Advance.
  std::chrono::milliseconds by{0};
  bool recovered = false;  ///< expected answer of Recover
  // The input reading given to the board by Online and Read.
  Input input = Input::Released;
  // The loss cause passed by Lost.
  SourceLoss cause = SourceLoss::None;
};

// These helpers fill only the leading fields by aggregate initialisation, so every later field
// keeps its default, for example recovered stays false and cause stays None.
Step rec(DeviceData record) {return {Step::Record, std::move(record)};}
Step stop() {return {Step::Stop, {}};}
Step recover(bool ok) {return {Step::Recover, {}, 0ms, ok};}
Step health() {return {Step::Health, {}};}
Step advance(std::chrono::milliseconds by) {return {Step::Advance, {}, by};}
// The record carries just the board name, which is how the loop finds the board for the Online,
// Read and Lost kinds.
Step on_board(Step::Kind kind, const std::string & board, Input input,
  SourceLoss cause)
{
  DeviceData record;
  record.board_name = board;
  return {kind, std::move(record), 0ms, false, input, cause};
}
Step online(const std::string & board, Input input)
{
  return on_board(Step::Online, board, input, SourceLoss::None);
}
Step read(const std::string & board, Input input)
{
  return on_board(Step::Read, board, input, SourceLoss::None);
}
// The input is unused for a loss. The cause defaults to a heartbeat timeout, the cause most cases
// expect in their event text.
Step lost(
  const std::string & board,
  SourceLoss cause = SourceLoss::HeartbeatTimeout)
{
  return on_board(Step::Lost, board, Input::Released, cause);
}

// One row of the rule table: steps run in order on a fresh node, then broadcasts, log lines and
// absent events are checked.
struct RuleCase
{
  // Used as the scoped trace, so a failing expectation names its case.
  const char * name;
  std::vector<Step> steps;
  std::vector<uint8_t> nmt;  ///< broadcasts, in order
  std::vector<std::string> lines;  ///< bridge lines that must appear (Chinese line, from "event=")
  std::vector<std::string> absent;  ///< event keys that must not appear
};

TEST_F(EmergencyTest, RulesOfThePhysicalAndSoftwareSources)
{
  // Each wraps a field value into a record of the power source or the self-clean source, so a case
  // lists readings only.
  const auto P = [](DeviceFieldValue v) {return rec(power_record(std::move(v)));};
  const auto S = [](DeviceFieldValue v) {return rec(self_clean_record(std::move(v)));};
  // Worked example, "second source rising": P released and S 0 give the reconcile 0x11. S 1 gives
  // 0x10. P active gives a second 0x10. P released sends nothing while S is still pressed. S 0
  // finally sends 0x11, giving {0x11, 0x10, 0x10, 0x11}.
  const std::vector<RuleCase> cases = {
    {"both sources released after start: one reconciliation",
      {P(kPowerReleased), S(int64_t{0}), S(int64_t{0}), P(kPowerReleased)}, {0x11},
      {"event=startup_estop_reconcile_broadcast 启动/上线状态调和：急停源均已释放，广播 NMT 0x11 清除残留锁。"},
      {}},
    {"power input low triggers (active low)",
      {P(kPowerReleased), S(int64_t{0}), P(kPowerActive)}, {0x11, 0x10},
      {"event=physical_estop_triggered power=1 selfclean=0 物理急停触发，广播 NMT 0x10 急停。"}, {}},
    {"a double is truncated: 16.9 reads released, 15.9 active",
      {P(16.9), S(int64_t{0}), P(15.9)}, {0x11, 0x10}, {}, {}},
    {"a string is no reading",
      {P(std::string("16")), S(int64_t{0})}, {}, {}, {"startup_estop_reconcile_broadcast"}},
    {"self-clean field of any device triggers",
      {P(kPowerReleased), S(int64_t{0}), rec(self_clean_record(int64_t{1}, "anything"))},
      {0x11, 0x10}, {"event=physical_estop_triggered power=0 selfclean=1"}, {}},
    {"second source rising stops again; release needs both",
      {P(kPowerReleased), S(int64_t{0}), S(int64_t{1}), P(kPowerActive), P(kPowerReleased),
        S(int64_t{0})},
      {0x11, 0x10, 0x10, 0x11},
      {"event=physical_estop_released power=0 selfclean=0 software=0 物理急停释放，广播 NMT 0x11 恢复。"},
      {}},
    {"physical release during a software stop waits for the software recover",
      {P(kPowerReleased), S(int64_t{0}), stop(), P(kPowerActive), P(kPowerReleased),
        recover(true)},
      {0x11, 0x10, 0x10, 0x11},
      {"event=software_estop_triggered count=0 软件急停触发，已向 0 块板卡广播 NMT 0x10 急停。",
        "event=software_estop_recovered count=0 软件急停恢复：广播 NMT 0x11，0 个节点等待恢复确认。"},
      {"physical_estop_released"}},
    {"recover before both sources reported is refused as offline",
      {P(kPowerReleased), recover(false)}, {},
      {"event=software_recovery_rejected_offline 软件急停恢复被拒绝：急停源离线。"}, {}},
    {"recover while the power input is active is refused",
      {P(kPowerActive), S(int64_t{0}), recover(false)}, {0x10},
      {"event=software_recovery_rejected_hw_estop power=1 selfclean=0 软件急停恢复被拒绝：硬件急停仍 active。"},
      {}},
    {"recover without a stop, sources released: broadcasts",
      {P(kPowerReleased), S(int64_t{0}), recover(true)}, {0x11, 0x11}, {}, {}},
    {"a stop in force is broadcast again",
      {stop(), stop()}, {0x10, 0x10}, {}, {}},
    {"an active source silent too long locks until it reports",
      {P(kPowerActive), S(int64_t{0}), health(), advance(2001ms), health(), health(),
        P(kPowerReleased), health()},
      {0x10, 0x11},
      {"event=estop_source_offline_locked absent_ms=2000 急停源离线超过 2000ms 且物理急停仍 active，禁止自动恢复。",
        "event=estop_source_online_unlock 急停源已恢复上报，解除离线保护。"},
      {}},
    {"an active power source is not offline right after its reading nor within its limit",
      {P(kPowerActive), S(int64_t{0}), health(), advance(1000ms), health()},
      {0x10}, {}, {"estop_source_offline_locked"}},
    {"an active self-clean source is not offline right after its reading nor within its limit",
      {P(kPowerReleased), S(int64_t{1}), health(), advance(1000ms), health()},
      {0x10}, {}, {"estop_source_offline_locked"}},
    {"a released source may stay silent",
      {P(kPowerReleased), S(int64_t{0}), advance(5000ms), health(), recover(true)},
      {0x11, 0x11}, {}, {"estop_source_offline_locked"}},
    {"a NaN power reading is active",
      {P(kPowerReleased), S(int64_t{0}), P(std::nan(""))}, {0x11, 0x10},
      {"event=physical_estop_triggered power=1 selfclean=0"}, {}},
    {"an infinite self-clean value is active",
      {P(kPowerReleased), S(int64_t{0}), S(-HUGE_VAL)}, {0x11, 0x10},
      {"event=physical_estop_triggered power=0 selfclean=1"}, {}},
    {"a non-finite reading is a report: it holds the stop against a recover",
      {P(HUGE_VAL), S(int64_t{0}), recover(false)}, {0x10},
      {"event=software_recovery_rejected_hw_estop power=1 selfclean=0"}, {}},
    {"a source board that returns unreadable stops the robot; nothing reconciles",
      {P(kPowerReleased), S(int64_t{0}), online("power_board", Input::Unreadable), S(int64_t{0}),
        S(int64_t{0}), P(kPowerActive)},
      {0x11, 0x10},
      {"event=estop_source_input_read board=power_board input=unreadable object=0x2000:1 "
        "reason=\"SDO read failed\" 急停源节点 power_board 启动前读取急停输入：无法读取（SDO read "
        "failed），按急停处理。",
        "event=physical_estop_triggered power=1 selfclean=0"},
      {"physical_estop_released"}},
    {"a source board that returns released: its process data reconciles once",
      {P(kPowerReleased), S(int64_t{0}), online("selfclean_board", Input::Released),
        P(kPowerReleased), S(int64_t{0}), P(kPowerReleased)},
      {0x11, 0x11},
      {"event=estop_source_input_read board=selfclean_board input=released object=0x2500:1 "
        "急停源节点 selfclean_board 启动前读取急停输入：已释放。"},
      {}},
    {"a release waits for a reading of the other source",
      {S(int64_t{1}), S(int64_t{0}), P(kPowerActive)},
      {0x10, 0x10}, {}, {"physical_estop_released"}},
    {"a pressed input read before the start stops the robot",
      {P(kPowerReleased), S(int64_t{0}), online("power_board", Input::Pressed)}, {0x11, 0x10},
      {"event=estop_source_input_read board=power_board input=pressed object=0x2000:1 "
        "急停源节点 power_board 启动前读取急停输入：已按下。",
        "event=physical_estop_triggered power=1 selfclean=0"},
      {}},
    {"an unreadable input of a first start stops the robot",
      {online("selfclean_board", Input::Unreadable)}, {0x10},
      {"event=physical_estop_triggered power=0 selfclean=1"}, {}},
    {"a lost source stops the robot as a press; a second loss is none",
      {P(kPowerReleased), S(int64_t{0}), lost("power_board"),
        lost("power_board", SourceLoss::Removed)},
      {0x11, 0x10},
      {"event=estop_source_lost board=power_board cause=heartbeat_timeout 急停源节点 power_board "
        "失联（heartbeat_timeout），按急停处理。",
        "event=physical_estop_triggered power=1 selfclean=0"},
      {}},
    {"a lost source refuses a recover and locks at once, naming its loss, not a silence",
      {P(kPowerReleased), S(int64_t{0}), lost("selfclean_board", SourceLoss::UnexpectedBoot),
        recover(false), health(), advance(2001ms), health()},
      {0x11, 0x10},
      {"event=software_recovery_rejected_hw_estop power=0 selfclean=1",
        "event=estop_source_offline_locked board=selfclean_board cause=unexpected_boot 急停源 "
        "selfclean_board 尚无急停输入读数（unexpected_boot）：自动恢复等待其读数。"},
      {}},
    {"a source board being updated locks, naming the update",
      {P(kPowerReleased), S(int64_t{0}), lost("power_board", SourceLoss::FirmwareUpdate),
        health()},
      {0x11, 0x10},
      {"event=estop_source_offline_locked board=power_board cause=firmware_update"},
      {}},
    {"a lost source back released releases the stop it caused",
      {P(kPowerReleased), S(int64_t{0}), lost("selfclean_board"),
        online("selfclean_board", Input::Released)},
      {0x11, 0x10, 0x11},
      {"event=physical_estop_released power=0 selfclean=0 software=0"}, {}},
    {"a lost source's process data releases nothing before its board is back",
      {P(kPowerReleased), S(int64_t{0}), lost("power_board"), P(kPowerReleased)},
      {0x11, 0x10}, {}, {"physical_estop_released"}},
    {"after a source board returns, the reconciliation waits for both to report again",
      {P(kPowerReleased), S(int64_t{0}), online("power_board", Input::Released), S(int64_t{0}),
        S(int64_t{0}), P(kPowerActive)},
      {0x11, 0x10}, {}, {}},
    {"a source read released releases nothing until its board is about to start",
      {P(kPowerReleased), S(int64_t{0}), lost("power_board", SourceLoss::UnexpectedBoot),
        read("power_board", Input::Released), lost("power_board", SourceLoss::StartFailed),
        read("power_board", Input::Released)},
      {0x11, 0x10}, {}, {"physical_estop_released"}},
    {"a lost source back pressed keeps the stop",
      {P(kPowerReleased), S(int64_t{0}), lost("power_board"), online("power_board", Input::Pressed),
        recover(false)},
      {0x11, 0x10}, {}, {"physical_estop_released"}},
    {"a lost source back released releases nothing under a software stop",
      {P(kPowerReleased), S(int64_t{0}), stop(), lost("power_board"),
        online("power_board", Input::Released), P(kPowerReleased), recover(true)},
      {0x11, 0x10, 0x10, 0x11}, {}, {"physical_estop_released"}},
    {"a lost source back released releases nothing while the other is pressed",
      {P(kPowerReleased), S(int64_t{0}), S(int64_t{1}), lost("power_board"),
        online("power_board", Input::Released)},
      {0x11, 0x10, 0x10}, {}, {"physical_estop_released"}},
  };

  for (const RuleCase & c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh node, without a recorded stop.
    node.reset();
    // Removing the state file keeps a stop recorded by an earlier case from being found by the new
    // node.
    std::filesystem::remove(estop_state_path);
    // The frame tap and the log capture are emptied so that broadcasts and lines count this case
    // only.
    tap.clear();
    capture.clear();
    // With the offset at zero and the emergency clock frozen, only Advance steps move time. This
    // is why advance(2001ms) crosses the 2000 ms silence limit and advance(1000ms) does not.
    clock_offset_ns = 0;
    frozen_emergency_clock = true;
    // The steps are the only caller of the health check: the rescan timer,
    // which calls it too, would log its lock between two steps.
    start_node({"rescan_period_ms:=3600000"});
    // Starting a node broadcasts nothing, so each case's expected NMT list comes from its steps
    // alone.
    ASSERT_TRUE(broadcasts().empty());
    for (const Step & step : c.steps) {
      switch (step.kind) {
        case Step::Record: node->update_emergency_from_device_data(step.record); break;
        case Step::Stop: node->request_software_emergency_stop(); break;
        case Step::Recover: {
            // The count starts at -1, so the check below proves the call writes it on a refusal as
            // well as on success.
            int count = -1;
            EXPECT_EQ(node->request_software_emergency_recover(count), step.recovered);
            // Every case expects zero here; the recover events in the table log "count=0" as well.
            EXPECT_EQ(count, 0);
            break;
          }
        case Step::Health: node->check_emergency_source_health(); break;
        case Step::Advance: advance_clock(step.by); break;
        case Step::Online: come_online(step.record.board_name, step.input); break;
        // Read only joins the board, always with the power object name, and never starts it. This
        // is the state in which a released reading must release nothing.
        case Step::Read:
          node->emergency_source_joined(step.record.board_name, step.input, "0x2000:1", "");
          break;
        case Step::Lost: node->emergency_source_lost(step.record.board_name, step.cause); break;
      }
    }
    // Broadcasts are compared in full and in order, so an extra or reordered 0x10/0x11 fails the
    // case.
    EXPECT_EQ(broadcasts(), c.nmt);
    std::vector<std::string> logged;
    // Only lines that carry a bridge event are kept, so other log output cannot match an expected
    // text.
    for (const auto & line : capture.lines()) {
      if (!bridge_event(line).empty()) {
        logged.push_back(line.message);
      }
    }
    for (const std::string & expected : c.lines) {
      // A substring match that must occur exactly once, so a repeated event fails just as a
      // missing one does.
      const auto n = std::count_if(logged.begin(), logged.end(), [&](const std::string & l) {
            return l.find(expected) != std::string::npos;
          });
      EXPECT_EQ(n, 1) << expected;
    }
    // Absent entries are checked against event keys, not message text, so a key such as
    // "physical_estop_released" fails on any occurrence whatever its fields.
    const std::vector<std::string> keys = events();
    for (const std::string & key : c.absent) {
      EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0) << key;
    }
  }
}

// Drives the emergency_control service through the executor: refusals with their reasons first,
// then a stop and a recover.
TEST_F(EmergencyTest, ServiceAnswersStopAndRecover)
{
  start_node();
  start_executor();
  // One request object is reused; only its stop flag changes between calls.
  auto request = std::make_shared<CanBridgeNode::EmergencyControl::Request>();
  request->stop = false;
  // Asked before any reading, the recover is refused, and both sources are named as having no
  // reading.
  auto refused = call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  // The text callers match comes first; which source refuses, and why, after it.
  EXPECT_EQ(refused->message, "Recovery failed: hardware emergency still active or source offline "
    "(power_board: no reading of its input yet; selfclean_board: no reading of its input yet)");
  // Each refusal feeds its records, optionally loses a board, then expects the refusal's reason in
  // parentheses.
  const struct
  {
    std::vector<DeviceData> records;
    const char * lost;
    const char * why;
  } refusals[] = {
    {{power_record(kPowerActive), self_clean_record(int64_t{0})}, nullptr,
      "(power_board: input pressed)"},
    {{power_record(kPowerReleased), self_clean_record(int64_t{1})}, nullptr,
      "(selfclean_board: input pressed)"},
    {{power_record(kPowerReleased), self_clean_record(int64_t{0})}, "selfclean_board",
      "(selfclean_board: board lost (heartbeat_timeout))"},
  };
  // State carries over between refusals. The third one has both inputs released and is refused
  // only because self-clean is lost.
  for (const auto & refusal : refusals) {
    SCOPED_TRACE(refusal.why);
    for (const DeviceData & record : refusal.records) {
      node->update_emergency_from_device_data(record);
    }
    if (refusal.lost != nullptr) {
      node->emergency_source_lost(refusal.lost, SourceLoss::HeartbeatTimeout);
    }
    auto answer = call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->message, std::string("Recovery failed: hardware emergency still active or "
      "source offline ") + refusal.why);
  }
  // A lost board releases nothing until it is back.
  come_online("selfclean_board", Input::Released);
  // The sources report released again after the board's return, so no source holds the stop when
  // the service is asked.
  both_released();
  // Clearing the tap makes the final broadcast check see only the stop and the recover.
  tap.clear();

  request->stop = true;
  auto stopped = call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->success);
  // One board has been onboarded, by come_online above, so the stop reaches one board.
  EXPECT_EQ(stopped->count, 1);
  EXPECT_EQ(stopped->message, "Emergency stop sent to 1 board(s)");

  both_released();
  request->stop = false;
  auto recovered = call<CanBridgeNode::EmergencyControl>("/emergency_control", request);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->success);
  EXPECT_EQ(recovered->message, "0 board(s) recovery broadcast");
  // The recover's 0x11 follows the stop's 0x10, with nothing between them.
  EXPECT_EQ(broadcasts(), (std::vector<uint8_t>{0x10, 0x11}));
}

// A release decided before a software stop was asked, and not yet on the
// bus when it was, is dropped: the stop is the last word, and no 0x11 follows
// its 0x10.
TEST_F(EmergencyTest, ASoftwareStopAskedWhileAReleaseIsOnItsWayDropsTheRelease)
{
  // A physical trigger sets up a release to race against; the reconcile 0x11 and the trigger 0x10
  // are already on the bus.
  start_node();
  both_released();
  node->update_emergency_from_device_data(power_record(kPowerActive));
  ASSERT_EQ(broadcasts(), (std::vector<uint8_t>{0x11, 0x10}));

  std::thread release;
  std::thread software_stop;
  {
    // The hold stops the releasing thread at its released line, with the release decided but its
    // 0x11 not yet sent, as the heading above describes.
    LineHold hold(capture, "physical_estop_released");
    release = std::thread([this] {
        node->update_emergency_from_device_data(power_record(kPowerReleased));
      });
    // The stop is only asked once the release is known to be held, so the order of the two is
    // fixed.
    ASSERT_TRUE(hold.wait_held());
    software_stop = std::thread([this] {node->request_software_emergency_stop();});
    // The stop counts at once; its frame waits for the release's sequence.
    ASSERT_TRUE(eventually([this] {return node->software_stop_active();}));
    // For 300 ms no second 0x10 appears, because the stop's frame waits for the held release
    // sequence to finish.
    EXPECT_FALSE(tap.wait_for([](const std::vector<can_msg> & frames) {
        return std::count_if(frames.begin(), frames.end(), [](const can_msg & m) {
          return m.id == 0 && m.data[0] == 0x10;
        }) > 1;
      }, 300ms));
  }
  // The threads are joined after the hold's scope has ended, which lets the release go on.
  release.join();
  software_stop.join();
  // The held release's 0x11 never reaches the bus; only the stop's 0x10 follows.
  EXPECT_EQ(broadcasts(), (std::vector<uint8_t>{0x11, 0x10, 0x10}));
  EXPECT_TRUE(node->software_stop_active());
  // The dropped release is logged exactly once.
  EXPECT_EQ(event_lines("estop_release_overtaken").size(), 1U);
}

TEST_F(EmergencyTest, APhysicalTriggerDuringARecoverReachesTheBusLast)
{
  // Reaches a software stop over released sources, so the following recover is allowed.
  start_node();
  both_released();
  node->request_software_emergency_stop();
  ASSERT_EQ(broadcasts(), (std::vector<uint8_t>{0x11, 0x10}));

  std::thread recovering;
  std::thread trigger;
  {
    // The recover is held at its recovered line, in the middle of its sequence.
    LineHold hold(capture, "software_estop_recovered");
    recovering = std::thread([this] {
        int count = 0;
        EXPECT_TRUE(node->request_software_emergency_recover(count));
      });
    ASSERT_TRUE(hold.wait_held());
    trigger = std::thread([this] {
        node->update_emergency_from_device_data(power_record(kPowerActive));
      });
    // The trigger is not even decided while the recover's sequence runs.
    EXPECT_FALSE(eventually([this] {return node->power_source_active();}, 300ms));
    // No third 0x10/0x11 frame appears during the hold, so the trigger's frame cannot go ahead of
    // the recover's.
    EXPECT_FALSE(tap.wait_for([](const std::vector<can_msg> & frames) {
        return std::count_if(frames.begin(), frames.end(), [](const can_msg & m) {
          return m.id == 0 && (m.data[0] == 0x10 || m.data[0] == 0x11);
        }) > 2;
      }, 300ms));
  }
  recovering.join();
  trigger.join();
  // Once released, the recover's 0x11 goes first and the trigger's 0x10 last, leaving the robot
  // stopped.
  EXPECT_EQ(broadcasts(), (std::vector<uint8_t>{0x11, 0x10, 0x11, 0x10}));
}

// The power board confirms a recovery through its released input even while
// its heartbeat is paused; an active input while the recovery is pending
// stops it again instead.
TEST_F(EmergencyTest, ThePowerInputConfirmsARecoveryWithoutAHeartbeat)
{
  add_boards({"power_board"});
  // Power readings only from the test: the board's own inputs go elsewhere.
  // A long heartbeat period: the paused heartbeat must not time out (and the
  // board go to Error) however slowly a loaded machine runs the steps.
  start_node({"bottom_compat_power_digital_device:=test_input", "heartbeat_period_ms:=10000"});
  // The device name matches the parameter given at start, so these records are taken as the power
  // input.
  const auto power_input = [](int64_t di_ch1) {
      DeviceData record = power_record(di_ch1);
      record.device_name = "test_input";
      return record;
    };
  // The board's configuration has no such input to read before the start:
  // the board is held until the test's readings release it.
  EXPECT_EQ(node->node_state("power_board"), NodeState::Emergency);
  // As if its input had been read released before its start.
  node->emergency_source_joined("power_board", Input::Released, "0x2000:1", "");
  node->emergency_source_started("power_board");
  node->update_emergency_from_device_data(power_input(kPowerReleased));
  node->update_emergency_from_device_data(self_clean_record(int64_t{0}));
  // Both sources are released, so the board is let out to Working.
  ASSERT_TRUE(eventually([&] {return node->node_state("power_board") == NodeState::Working;}));
  // Cleared so the later contains checks see only lines from the recovery onward.
  capture.clear();

  node->request_software_emergency_stop();
  ASSERT_TRUE(eventually([&] {return node->node_state("power_board") == NodeState::Emergency;}));
  // Object 0x1017 is the CANopen producer heartbeat time; writing zero stops the board's
  // heartbeat.
  sim_node("power_board")->write(0x1017, 0, {0, 0});  // heartbeat paused
  int count = 0;
  // One board, the power board, is left awaiting confirmation of the recovery.
  ASSERT_TRUE(node->request_software_emergency_recover(count));
  EXPECT_EQ(count, 1);

  // An active reading while the recovery is pending triggers a new stop instead of confirming.
  node->update_emergency_from_device_data(power_input(kPowerActive));
  ASSERT_TRUE(wait_event("physical_estop_triggered"));
  EXPECT_EQ(node->node_state("power_board"), NodeState::Emergency);
  EXPECT_FALSE(capture.contains("event=node_estop_recovery_confirmed"));

  // The released reading alone confirms the recovery; no operational heartbeat is involved, as the
  // last check shows.
  node->update_emergency_from_device_data(power_input(kPowerReleased));
  ASSERT_TRUE(wait_event("physical_estop_released"));
  EXPECT_TRUE(eventually([&] {return node->node_state("power_board") == NodeState::Working;}));
  EXPECT_TRUE(capture.contains("event=node_estop_recovery_confirmed"));
  EXPECT_FALSE(capture.contains("event=node_estop_recovery_operational_hb"));
}

// The full path from a simulated board input through the node to NMT frames on the bus.
TEST_F(EmergencyTest, BoardInputsStopAndReleaseTheBus)
{
  add_boards();
  start_node();
  // Both sources report released from the start: one reconciliation.
  ASSERT_TRUE(wait_event("startup_estop_reconcile_broadcast"));
  // Waits for the bus to show exactly the reconcile, printing the frames seen if it does not.
  EXPECT_TRUE(broadcasts_become({0x11})) << ::testing::PrintToString(broadcasts());

  sim_node("power_board")->write(0x2000, 1, {0x80});  // emergency input low
  ASSERT_TRUE(wait_event("physical_estop_triggered"));
  // A board that is not a source, tools_board, also enters Emergency on the physical trigger.
  EXPECT_TRUE(eventually([&] {return node->node_state("tools_board") == NodeState::Emergency;}));
  EXPECT_TRUE(broadcasts_become({0x11, 0x10})) << ::testing::PrintToString(broadcasts());

  // Writing the at-rest value releases the input and brings the 0x11 recovery.
  sim_node("power_board")->write(0x2000, 1, {kPowerAtRest});
  ASSERT_TRUE(wait_event("physical_estop_released"));
  EXPECT_TRUE(broadcasts_become({0x11, 0x10, 0x11})) << ::testing::PrintToString(broadcasts());
  // The power board confirms through its released input; every board is Working again.
  for (const char * board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_TRUE(eventually([&] {return node->node_state(board) == NodeState::Working;}))
      << board;
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
