// The robot's stop and release frames on a bus that refuses writes: a refused
// stop broadcast or release is written again soon after the bus takes
// writes again; a refused release is never answered as sent and never goes
// out after a later stop; and no stop frame decided before a release
// follows it on the bus.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "node_manager_fixture.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;
using Nmt = std::vector<std::pair<NmtCommand, uint8_t>>;
using ReleaseState = CanOpenNodeManager::ReleaseState;

const std::pair<NmtCommand, uint8_t> kStopToAll{NmtCommand::EmergencyStop, 0};
const std::pair<NmtCommand, uint8_t> kReleaseToAll{NmtCommand::EmergencyRecover, 0};

class ReleaseFramesTest : public NodeManagerTest
{
protected:
  std::size_t attempts_of(const std::pair<NmtCommand, uint8_t> & frame) const
  {
    const Nmt tried = master.nmt();
    return static_cast<std::size_t>(std::count(tried.begin(), tried.end(), frame));
  }

  bool sent(const std::pair<NmtCommand, uint8_t> & frame) const
  {
    const Nmt taken = master.nmt_sent();
    return std::find(taken.begin(), taken.end(), frame) != taken.end();
  }

  /// Waits until the resender has read the clock twice since now: it looked
  /// at the time and, if an attempt was due, made it; or until `done`.
  bool resender_looked(const std::function<bool()> & done = [] {return false;})
  {
    const uint64_t from = clock_reads.load();
    return eventually([&] {return done() || clock_reads.load() >= from + 2;});
  }

  /// A node held by the stop since it joined: the release starts it.
  NodeHandlePtr held_node(uint8_t id)
  {
    publish_board(id, "tools_board", config.get_board_config_by_name("tools_board")->device_type);
    NodeHandlePtr node = manager().init_single_node(id);
    EXPECT_NE(node, nullptr);
    EXPECT_TRUE(node && node->start_held);
    return node;
  }
};

// The bus refuses the frame, then takes writes again right after a refused
// attempt: on the manager's clock the frame is on the bus within 50 ms of
// that moment. The time of its write is read when the bus takes it.
TEST_F(ReleaseFramesTest, ARefusedStopOrReleaseGoesOutWithin50msOfTheBusTakingWritesAgain)
{
  struct Case
  {
    const char * name;
    std::pair<NmtCommand, uint8_t> frame;
    std::function<void()> refused;   // asks for the frame while the bus refuses it
  };
  const Case cases[] = {
    {"stop broadcast", kStopToAll, [this] {EXPECT_FALSE(manager().emergency_stop_all());}},
    {"release", kReleaseToAll, [this] {
        master.nmt_result = true;
        EXPECT_TRUE(manager().emergency_stop_all());
        master.nmt_result = false;
        EXPECT_EQ(manager().emergency_recover_all().state, ReleaseState::Owed);
      }},
  };
  constexpr int64_t kBoundMs = 50;
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    restart_manager();
    ready_node();
    std::atomic<int64_t> written_at{0};
    master.before_nmt = [&](NmtCommand command, uint8_t node, bool taken) {
        if (std::make_pair(command, node) == c.frame && taken) {
          written_at = clock_ns.load();
        }
      };
    master.clear_logs();
    master.nmt_result = false;
    c.refused();
    // The retry at once is refused too; the bus takes writes from here on.
    ASSERT_TRUE(eventually([&] {return attempts_of(c.frame) >= 2;}));
    ASSERT_TRUE(resender_looked());
    const int64_t bus_back_ns = clock_ns.load();
    master.nmt_result = true;
    const auto written = [&] {return written_at.load() != 0;};
    for (int64_t ms = 1; ms <= kBoundMs && !written(); ++ms) {
      advance_ms(1);
      ASSERT_TRUE(resender_looked(written));
    }
    ASSERT_TRUE(eventually(written, 2s)) << "not on the bus " << kBoundMs << " ms after it took "
      "writes again";
    EXPECT_LE(written_at.load() - bus_back_ns, kBoundMs * kMs);
    master.before_nmt = nullptr;
  }
}

// A release the bus refuses is not answered as sent and starts no held node;
// it is written again until it goes out, the held node's Start after it, and
// then its confirmations count from its write.
TEST_F(ReleaseFramesTest, ARefusedReleaseIsWrittenAgainUntilItGoesOutThenStartsTheHeldNodes)
{
  NodeHandlePtr started = ready_node(5);
  ASSERT_TRUE(manager().emergency_stop_all());
  NodeHandlePtr held = held_node(6);
  master.clear_logs();
  log.clear();
  master.nmt_result = false;
  const CanOpenNodeManager::Release release = manager().emergency_recover_all();
  EXPECT_EQ(release.state, ReleaseState::Owed);
  EXPECT_FALSE(manager().robot_stop_in_force());
  ASSERT_TRUE(eventually([&] {return attempts_of(kReleaseToAll) >= 2;}));
  EXPECT_EQ(manager().wait_for_release(release.number, 0ms), ReleaseState::Owed);
  EXPECT_TRUE(master.nmt_sent().empty()) << "no Start before its 0x11";
  EXPECT_EQ(line_of("estop_recovery_broadcast_failed", "en"),
    "[canopen] lang=en event=estop_recovery_broadcast_failed pending=2 NMT 0x11 recovery "
    "broadcast could not be sent: it is sent again at once and at a short interval until it "
    "goes out (never after a later emergency stop); 2 node(s) stay held until then.");
  EXPECT_EQ(count_event("estop_recovery_broadcast"), 0u);
  // Owed, the release is the resender's: the confirmation check sends nothing.
  advance_ms(2001);
  const std::size_t before_check = attempts_of(kReleaseToAll);
  manager().check_emergency_recovery_timeouts();
  EXPECT_EQ(count_event("node_estop_recovery_retry"), 0u);
  EXPECT_LE(attempts_of(kReleaseToAll), before_check + 1) << "at most the resender's own";

  master.nmt_result = true;
  advance_ms(50);
  ASSERT_TRUE(eventually([&] {return sent(kReleaseToAll);}));
  EXPECT_EQ(manager().wait_for_release(release.number, 0ms), ReleaseState::Sent);
  EXPECT_EQ(master.nmt_sent(), (Nmt{kReleaseToAll, {NmtCommand::Start, 6}}));
  ASSERT_TRUE(eventually([&] {return !line_of("estop_recovery_broadcast_resent", "en").empty();}));
  // Its confirmations count from its write: no resend 2 s after the ask.
  advance_ms(1000);
  manager().check_emergency_recovery_timeouts();
  EXPECT_EQ(count_event("node_estop_recovery_retry"), 0u);
  master.heartbeat(5, 0x05);
  master.heartbeat(6, 0x05);
  EXPECT_EQ(state_of(*started), NodeState::Working);
  EXPECT_EQ(state_of(*held), NodeState::Working);
}

// A stop that comes while a refused release is owed drops it: the release is
// never written after the stop's frame, however long the bus was refusing,
// and its wait answers that a stop came first.
TEST_F(ReleaseFramesTest, AnOwedReleaseNeverGoesOutAfterALaterStop)
{
  NodeHandlePtr node = ready_node(5);
  ASSERT_TRUE(manager().emergency_stop_all());
  held_node(6);
  master.clear_logs();
  master.nmt_result = false;
  const CanOpenNodeManager::Release release = manager().emergency_recover_all();
  ASSERT_EQ(release.state, ReleaseState::Owed);
  ASSERT_TRUE(eventually([&] {return attempts_of(kReleaseToAll) >= 2;}));
  master.nmt_result = true;
  manager().emergency_stop_all();
  EXPECT_EQ(manager().wait_for_release(release.number, 0ms), ReleaseState::Dropped);
  // The retries due later, and one asked when the bus is reported back, find
  // nothing owed.
  advance_ms(100);
  ASSERT_TRUE(resender_looked());
  const uint64_t before_look = clock_reads.load();
  manager().on_bus_status_changed(true);
  ASSERT_TRUE(eventually([&] {return clock_reads.load() > before_look;}));
  EXPECT_EQ(master.nmt_sent(), (Nmt{kStopToAll}));
  EXPECT_EQ(state_of(*node), NodeState::Emergency);
  EXPECT_TRUE(manager().robot_stop_in_force());
}

// A repeated stop to a node not held is decided under the node's state lock;
// a recover between that decision and its write must not see its 0x11
// followed by the node's 0x10. The recover is run from inside the write of
// the repeated stop and given time to write its 0x11; held off by the stop's
// gate it writes after the 0x10, which the order below pins.
TEST_F(ReleaseFramesTest, ARepeatedStopDecidedBeforeARecoverIsNeverWrittenAfterItsRelease)
{
  ready_node(5);
  ASSERT_TRUE(manager().emergency_stop_all());
  master.clear_logs();
  std::future<CanOpenNodeManager::Release> recover;
  master.before_nmt = [&](NmtCommand command, uint8_t node, bool) {
      if (command != NmtCommand::EmergencyStop || node != 5 || recover.valid()) {
        return;
      }
      recover = std::async(std::launch::async, [this] {return manager().emergency_recover_all();});
      // Only bounds how long a release that nothing holds back gets to show.
      eventually([&] {return sent(kReleaseToAll);}, 200ms);
    };
  advance_ms(100);
  master.heartbeat(5, 0x05);   // not held a period after the stop: the stop again
  ASSERT_TRUE(recover.valid()) << "the stop was not repeated";
  EXPECT_EQ(recover.get().state, ReleaseState::Sent);
  master.before_nmt = nullptr;
  const Nmt taken = master.nmt_sent();
  const auto release = std::find(taken.begin(), taken.end(), kReleaseToAll);
  ASSERT_NE(release, taken.end());
  EXPECT_TRUE(std::none_of(release, taken.end(), [](const auto & frame) {
      return frame.first == NmtCommand::EmergencyStop;
    })) << "a stop frame after the release";
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
