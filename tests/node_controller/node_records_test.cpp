/*
 * Checks the per-node record and its helper functions: the defaults of a new NodeHandle, the names
 * given to states, events and program modes, and the result of node_state_transition for every
 * trigger from each of the five states. A threaded test swaps the identity back and forth while a
 * reader checks that board name and hardware version never show a value that was not written.
 * steady_now_ns is checked for being non-zero and non-decreasing.
 */
#include "velmarin_can_bridge/node_manager/node_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmarin_can_bridge
{
namespace
{

TEST(NodeRecords, NewRecordIsPowerOnUnidentifiedAndEmpty)
{
  auto node = std::make_shared<NodeHandle>(0x21);
  EXPECT_EQ(node->node_id, 0x21);
  EXPECT_EQ(node->state, NodeState::PowerOn);
  // A new record has an empty board name and no board config, and so counts as unidentified.
  EXPECT_EQ(node->board_name(), "");
  EXPECT_FALSE(node->is_identified());
  EXPECT_EQ(node->board_config(), nullptr);
  EXPECT_TRUE(node->emcy_history.empty());
  EXPECT_EQ(node->error_since_ns.load(), 0);
  EXPECT_EQ(node->last_heartbeat_ns.load(), 0);
  EXPECT_EQ(node->first_seen_ns.load(), 0);
  EXPECT_FALSE(node->heartbeat_owned_by_lely);

  // The second constructor argument sets both the last heartbeat time and the first-seen time.
  NodeHandle seen(0x22, 12345);
  EXPECT_EQ(seen.last_heartbeat_ns.load(), 12345);
  EXPECT_EQ(seen.first_seen_ns.load(), 12345);
}

TEST(NodeRecords, StateAndEventNamesWithUnknownOutsideTheRange)
{
  const std::pair<int32_t, const char *> states[] = {
    {0, "PowerOn"}, {1, "Ready"}, {2, "Working"}, {3, "Emergency"}, {4, "Error"},
    {5, "Unknown"}, {-1, "Unknown"}};
  for (const auto & [value, name] : states) {
    EXPECT_STREQ(node_state_name(static_cast<NodeState>(value)), name) << value;
    EXPECT_EQ(to_string(static_cast<NodeState>(value)), name) << value;
  }
  EXPECT_STREQ(node_event_name(NodeEvent::HeartbeatTimeout), "HeartbeatTimeout");
  EXPECT_STREQ(node_event_name(static_cast<NodeEvent>(9)), "Unknown");
  // Program mode 1 is BOOT and 2 is APP; any other value, 0 here, is UNKNOWN.
  EXPECT_STREQ(program_mode_name(1), "BOOT");
  EXPECT_STREQ(program_mode_name(2), "APP");
  EXPECT_STREQ(program_mode_name(0), "UNKNOWN");
}

TEST(NodeRecords, DefaultEmcyEventIsAllZero)
{
  const EmcyEvent event{};
  EXPECT_EQ(event.code, 0);
  EXPECT_EQ(event.reg, 0);
  for (const uint8_t byte : event.mef) {
    EXPECT_EQ(byte, 0);
  }
  EXPECT_EQ(event.count, 0u);
  EXPECT_EQ(event.first_seen_ns, 0);
  EXPECT_EQ(event.last_seen_ns, 0);
}

TEST(NodeRecords, TransitionTable)
{
  using S = NodeState;
  using T = NodeStateTrigger;
  const S all[] = {S::PowerOn, S::Ready, S::Working, S::Emergency, S::Error};
  struct Row
  {
    T trigger;
    // An empty optional means that the trigger leaves that state unchanged.
    std::optional<S> expected[5];  // from PowerOn, Ready, Working, Emergency, Error
  };
  const std::optional<S> none;
  const Row rows[] = {
    {T::ConfiguredAndStarted, {S::Ready, S::Ready, S::Ready, S::Ready, S::Ready}},
    {T::BootSucceeded, {S::Working, S::Working, S::Working, S::Working, S::Working}},
    {T::EmergencyRecover, {S::Working, S::Working, S::Working, S::Working, S::Working}},
    {T::BootFailed, {S::Error, S::Error, S::Error, S::Error, S::Error}},
    {T::LocalHeartbeatTimeout, {S::Error, S::Error, S::Error, none, none}},
    {T::LelyHeartbeatTimeout, {S::Error, S::Error, S::Error, S::Error, S::Error}},
    {T::EmergencyStop, {S::Emergency, S::Emergency, S::Emergency, S::Emergency, S::Emergency}},
    {T::ErrorRecoverStarted, {S::PowerOn, S::PowerOn, S::PowerOn, S::PowerOn, S::PowerOn}},
    {T::RecoveryConfirmed, {none, none, none, none, none}},
    {T::OperationalHeartbeats, {none, none, none, none, S::Working}},
    {T::EmcyErrorReset, {none, none, none, none, S::Working}},
  };
  for (const Row & row : rows) {
    for (int i = 0; i < 5; ++i) {
      // Called without a context, RecoveryConfirmed moves no state.
      EXPECT_EQ(node_state_transition(all[i], row.trigger), row.expected[i])
        << "trigger " << static_cast<int>(row.trigger) << " from " << node_state_name(all[i]);
    }
  }
  // Recovery confirmation needs a pending recovery and the Emergency state.
  NodeStateContext pending;
  pending.estop_recovery_pending = true;
  EXPECT_EQ(node_state_transition(S::Emergency, T::RecoveryConfirmed, pending), S::Working);
  // Even with a recovery pending, only Emergency moves to Working.
  EXPECT_EQ(node_state_transition(S::Working, T::RecoveryConfirmed, pending), std::nullopt);
}

TEST(NodeRecords, IdentityIsReplacedWholeWhileOthersRead)
{
  auto node = std::make_shared<NodeHandle>(5);
  BoardConfig a;
  a.board_name = "board_a";
  BoardConfig b;
  b.board_name = "board_b";
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
      while (!stop.load()) {
        const NodeHardwareInfo info = node->hardware_info();
        const std::string name = node->board_name();
        // Name and version are read separately, so only an unknown or torn value counts as a
        // mismatch, not a name paired with the other board's version.
        if (!(name.empty() || name == "board_a" || name == "board_b") ||
          !(info.hw_version.empty() || info.hw_version == "1.0.0" || info.hw_version == "2.0.0"))
        {
          ++mismatches;
        }
      }
    });
  // The last pass, i = 1999, is odd, so board_b, version 2.0.0 and config &b remain.
  for (int i = 0; i < 2000; ++i) {
    NodeHardwareInfo info;
    info.node_id = 5;
    const bool first = (i % 2) == 0;
    info.board_name = first ? "board_a" : "board_b";
    info.hw_version = first ? "1.0.0" : "2.0.0";
    node->set_identity(std::move(info), first ? &a : &b);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(node->board_config(), &b);
  EXPECT_TRUE(node->is_identified());
  // Clearing the name alone leaves the node unidentified but keeps the stored hardware info.
  node->set_board_name("");
  EXPECT_FALSE(node->is_identified());
  EXPECT_EQ(node->hardware_info().hw_version, "2.0.0");
}

TEST(NodeRecords, SteadyNowIsNeverZeroAndMonotonic)
{
  const int64_t a = steady_now_ns();
  const int64_t b = steady_now_ns();
  EXPECT_NE(a, 0);
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace velmarin_can_bridge
