// The lease that reserves a node for a firmware download.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

class NodeOtaLeaseTest : public NodeManagerTest
{
protected:
  // Every test starts with a manager, nodes 5 and 7 booted, and empty master logs.
  void SetUp() override
  {
    manager();
    master.bootup(5);
    master.bootup(7);
    master.clear_logs();
  }
};

TEST_F(NodeOtaLeaseTest, RefusalsAreSilent)
{
  // Id 0, ids above 127, and the unlisted id 9 are refused with an empty optional.
  for (uint8_t id : {uint8_t{0}, uint8_t{128}, uint8_t{255}, uint8_t{9}}) {
    EXPECT_FALSE(manager().acquire_ota_session(id).has_value());
  }
  auto first = manager().acquire_ota_session(5);
  ASSERT_TRUE(first.has_value());
  log.clear();
  // A second lease on an already leased node is refused without logging anything.
  EXPECT_FALSE(manager().acquire_ota_session(5).has_value());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(manager().is_ota_session_active(5));
  EXPECT_EQ(first->node_id, 5);
  EXPECT_EQ(first->manager, &manager());
}

TEST_F(NodeOtaLeaseTest, MovesResetsAndAssignments)
{
  {
    auto lease = manager().acquire_ota_session(5);
    // Moving a lease leaves the source with a null manager and id 0. Resetting the source then
    // releases nothing, and the moved lease releases the node when its scope ends.
    CanOpenNodeManager::OtaSessionLease moved(std::move(*lease));
    EXPECT_EQ(lease->manager, nullptr);
    EXPECT_EQ(lease->node_id, 0);
    lease.reset();  // the moved-from lease releases nothing
    EXPECT_TRUE(manager().is_ota_session_active(5));
  }
  EXPECT_FALSE(manager().is_ota_session_active(5));

  auto lease = manager().acquire_ota_session(5);
  // A second reset is a no-op: the count of 2 is the moved lease's release plus this one.
  lease->reset();
  lease->reset();
  EXPECT_EQ(count_event("node_ota_released"), 2u);  // one per reservation so far

  auto five = manager().acquire_ota_session(5);
  auto seven = manager().acquire_ota_session(7);
  *seven = std::move(*five);
  EXPECT_FALSE(manager().is_ota_session_active(7));
  EXPECT_TRUE(manager().is_ota_session_active(5));
  EXPECT_EQ(seven->node_id, 5);
  CanOpenNodeManager::OtaSessionLease empty;
}

TEST_F(NodeOtaLeaseTest, SupervisionIsSuspendedAndRestored)
{
  NodeHandlePtr lely = manager().get_node(5);
  // For a consumer-owned node, acquiring suspends the consumer and releasing resumes it. Consumer
  // ownership is kept.
  manager().set_heartbeat_owner(*lely, true);
  auto lease = manager().acquire_ota_session(5);
  EXPECT_EQ(master.calls(), std::vector<std::string>{"suspend 5"});
  EXPECT_EQ(line_of("node_ota_reserved"),
    "[canopen] lang=zh event=node_ota_reserved node_id=5 节点 5 已保留用于 CiA 302-3 OTA。");
  master.clear_logs();
  lease.reset();
  EXPECT_EQ(master.calls(), std::vector<std::string>{"resume 5"});
  EXPECT_TRUE(manager().heartbeat_owned_by_lely(*lely));
  EXPECT_EQ(line_of("node_ota_released", "en"),
    "[canopen] lang=en event=node_ota_released node_id=5 Node 5 released from CiA 302-3 OTA.");

  // Node 7 is supervised locally. It was suspended at acquire, and its release makes no master
  // call, so the node stays under local checks.
  NodeHandlePtr local = manager().get_node(7);
  {
    auto other = manager().acquire_ota_session(7);
    master.clear_logs();
  }  // released by destruction
  EXPECT_EQ(master.calls(), std::vector<std::string>{"suspend 7"});
  EXPECT_FALSE(manager().heartbeat_owned_by_lely(*local));
  EXPECT_FALSE(manager().is_ota_session_active(7));
}

TEST_F(NodeOtaLeaseTest, FailedSuspendAndRestoreAreWarnings)
{
  NodeHandlePtr node = manager().get_node(5);
  manager().set_heartbeat_owner(*node, true);
  // A failed suspend still grants the lease. The node falls back to local supervision and a
  // warning is logged.
  master.suspend_result = false;
  auto lease = manager().acquire_ota_session(5);
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE(manager().heartbeat_owned_by_lely(*node));
  EXPECT_EQ(count_event("node_ota_hb_suspend_failed"), 1u);
  // A failed resume leaves the node under local supervision and logs a warning.
  master.resume_result = false;
  lease.reset();
  EXPECT_FALSE(manager().heartbeat_owned_by_lely(*node));
  EXPECT_EQ(line_of("node_ota_hb_restore_failed", "en"),
    "[canopen] lang=en event=node_ota_hb_restore_failed node_id=5 Could not restore lely "
    "heartbeat consumer state; falling back to check_heartbeats() only.");
}

TEST_F(NodeOtaLeaseTest, ReleaseOfANodeRemovedMeanwhileSuspends)
{
  NodeHandlePtr node = manager().get_node(5);
  manager().set_heartbeat_owner(*node, true);
  auto lease = manager().acquire_ota_session(5);
  // The record is removed while the lease is held. Releasing then suspends the consumer rather
  // than resuming it.
  manager().remove_node(5);
  master.clear_logs();
  lease.reset();
  EXPECT_EQ(master.calls(), std::vector<std::string>{"suspend 5"});
  master.clear_logs();
  log.clear();
  // Releasing an id that holds no lease does nothing.
  manager().release_ota_session(5);  // not leased: nothing
  EXPECT_TRUE(master.calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(NodeOtaLeaseTest, LeasedNodeIsLeftAloneBySupervision)
{
  // While leased, the local check, the consumer timeout and a boot-up all leave the timestamps
  // alone. The node is not reported absent and gets no events.
  config.absence_timeout_ms = 10;
  NodeHandlePtr node = manager().get_node(5);
  manager().set_node_state(*node, NodeState::Error);
  auto lease = manager().acquire_ota_session(5);
  take_events();
  const int64_t since = node->error_since_ns;
  const int64_t heard = node->last_heartbeat_ns;
  advance_ms(10000);
  manager().check_heartbeats();
  master.heartbeat_timeout(5, true);
  master.bootup(5);
  EXPECT_EQ(node->error_since_ns, since);
  EXPECT_EQ(node->last_heartbeat_ns, heard);
  EXPECT_TRUE(manager().collect_absent_nodes().empty());
  for (const RecordedEvent & e : take_events()) {
    EXPECT_NE(e.node, 5);
  }
  // EMCY and emergency stop still apply.
  master.emcy(5, 0x3000, 0);
  manager().emergency_stop_all();
  EXPECT_EQ(state_of(*node), NodeState::Emergency);
}

// Two boards whose downloads failed after the whole 120 s and left them in
// their boot loaders: node 7's boot loader beats pre-operational, node 5
// sends nothing. Both stay in Error, and the absence rules take the silent
// one away like any board silent in Error: from the download's end on, its
// silence counts; node 7 stays listed while it beats, and goes once it too
// falls silent.
TEST_F(NodeOtaLeaseTest, ABoardSilentAfterAFailedDownloadIsRemovedByTheAbsenceRules)
{
  config.absence_timeout_ms = 5000;
  for (const uint8_t id : {uint8_t{5}, uint8_t{7}}) {
    working_node(id);
    // The program-mode object is set to 1 on both boards before the failed downloads.
    // configure_after_download then fails for both.
    master.set_object(id, config.od_program_mode.index, config.od_program_mode.sub_index, {1});
  }
  {
    auto five = manager().acquire_ota_session(5);
    auto seven = manager().acquire_ota_session(7);
    advance_ms(120000);
    manager().record_ota_outcome(5, false, "CiA 302-3 OTA timed out after 120 seconds");
    manager().record_ota_outcome(7, false, "CiA 302-3 OTA timed out after 120 seconds");
  }
  EXPECT_EQ(manager().configure_after_download(5), CanOpenNodeManager::StartOutcome::Failed);
  EXPECT_EQ(manager().configure_after_download(7), CanOpenNodeManager::StartOutcome::Failed);

  // Advances in 100 ms steps, beating node 7 at 0x7F and running supervision and rescans each
  // step. It then returns the absent nodes.
  const auto step = [this](int64_t ms) {
      for (int64_t t = 0; t < ms; t += 100) {
        advance_ms(std::min<int64_t>(100, ms - t));
        master.heartbeat(7, 0x7F);
        manager().check_heartbeats();
        manager().rescan_uninitialized();
      }
      return manager().collect_absent_nodes();
    };
  // Silence counts from the download's end: after 5000 ms node 5 is not yet absent, and after 5001
  // ms it is.
  EXPECT_TRUE(step(5000).empty()) << "absent at the limit itself";
  EXPECT_EQ(step(1), std::vector<uint8_t>{5});
  EXPECT_EQ(line_of("node_offline", "en"),
    "[canopen] lang=en event=node_offline node_id=5 absent_ms=5001 Node 5 absent for 5001ms, "
    "declaring offline.");
  manager().remove_node(5);
  EXPECT_EQ(state_of(*manager().get_node(7)), NodeState::Error);

  // Beating, node 7 stays listed however long; silent, it goes.
  EXPECT_TRUE(step(60000).empty());
  EXPECT_EQ(state_of(*manager().get_node(7)), NodeState::Error);
  // After node 7 stops beating, it is not absent at 5000 ms but is at 6000 ms.
  advance_ms(5000);
  manager().check_heartbeats();
  EXPECT_TRUE(manager().collect_absent_nodes().empty());
  advance_ms(1000);
  manager().check_heartbeats();
  EXPECT_EQ(manager().collect_absent_nodes(), std::vector<uint8_t>{7});
}

TEST_F(NodeOtaLeaseTest, DestructorSwallowsReleaseFailures)
{
  // Suspending throws once armed. Arming happens after acquire, so the throw comes from the
  // release in the lease's destructor.
  class ThrowingMaster : public FakeNodeMaster
  {
  public:
    bool suspend_heartbeat_consumer(uint8_t) override
    {
      if (armed) {
        throw std::runtime_error("consumer gone");
      }
      return true;
    }
    bool armed = false;
  };
  ThrowingMaster throwing;
  ConfigLoader loader;
  load_shipped_config(loader);
  // This manager is built with a null event callback.
  CanOpenNodeManager other(throwing, loader, nullptr, rclcpp::get_logger("t"), false);
  throwing.bootup(5);
  {
    auto lease = other.acquire_ota_session(5);
    ASSERT_TRUE(lease.has_value());
    throwing.armed = true;
  }
  // The destructor catches the exception and logs it, and the node is no longer leased.
  EXPECT_TRUE(log.contains("releasing the OTA lease failed: consumer gone"));
  EXPECT_FALSE(other.is_ota_session_active(5));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
