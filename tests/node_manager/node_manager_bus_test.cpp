// The node manager on the real master, on an in-process virtual bus, with
// the shipped boards simulated from their own configuration files.
#include "node_manager_bus_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

TEST_F(NodeManagerBusTest, DiscoveryIdentifiesConfiguresAndStartsTheShippedBoards)
{
  // Nothing below waits for a periodic heartbeat, and the slow producer time is also what the
  // configuration check expects at 0x1017.
  config.heartbeat_period_ms = kSlowHeartbeatMs;
  start();
  const auto ready = discover();
  // ids sorts the handles, so this compares the three board ids whatever order discovery returned
  // them in.
  ASSERT_EQ(ids(ready), (std::vector<uint8_t>{kPower, kSelfClean, kTools}));
  const std::map<uint8_t, std::string> names = {
    {kPower, "power_board"}, {kSelfClean, "selfclean_board"}, {kTools, "tools_board"}};
  // One snapshot of the tapped frames, taken after discovery, is checked for all three boards.
  const auto frames = tap.frames();
  for (const auto & [id, name] : names) {
    SCOPED_TRACE(name);
    NodeHandlePtr node = manager->get_node(id);
    const NodeHardwareInfo info = node->hardware_info();
    EXPECT_EQ(info.board_name, name);
    EXPECT_EQ(info.fw_board_name, name);
    EXPECT_EQ(info.program_mode, 2);
    EXPECT_EQ(info.device_type, config.get_board_config_by_name(name)->device_type);
    EXPECT_FALSE(info.device_names.empty());
    EXPECT_EQ(node->board_config(), config.get_board_config_by_name(name));
    EXPECT_EQ(state_of(id), NodeState::Working);
    EXPECT_TRUE(manager->heartbeat_owned_by_lely(*node));
    // The SDO writes seen for this node must equal expected_configuration exactly: each PDO's
    // disable, mapping and enable steps, then the heartbeat time. An extra, missing or reordered
    // write fails.
    EXPECT_EQ(sdo_writes(frames, id),
      expected_configuration(*node->board_config(), id, kSlowHeartbeatMs));
    // NMT Start follows the configuration.
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const can_msg & m) {
        // An NMT frame on COB-ID 0, two bytes long, whose command byte is 0x01 and whose second
        // byte is this node's id.
        return m.id == 0 && m.len == 2 && m.data[0] == 0x01 && m.data[1] == id;
      }));
    EXPECT_TRUE(sims[id]->node()->wait_for_state(sim::NmtState::Operational, 1000ms));
    // The board now produces at the configured time rather than its 100 ms power-on time.
    EXPECT_EQ(sims[id]->node()->read_uint(0x1017, 0), kSlowHeartbeatMs);
    EXPECT_TRUE(wait_event(id, NodeEvent::StateChanged, NodeState::Working));
  }
  EXPECT_TRUE(log.contains("event=node_discovery_done count=3"));
}

TEST_F(NodeManagerBusTest, LifecycleBoardIsBootedByTheMaster)
{
  config.nmt_lifecycle_enabled = true;
  config.nmt_slave_nodes = {kTools};
  start();
  const auto ready = discover();
  ASSERT_EQ(ids(ready), (std::vector<uint8_t>{kPower, kSelfClean, kTools}));
  // Node id 18 is kTools (0x12) in decimal.
  EXPECT_TRUE(log.contains("event=node_boot_started node_id=18"));
  ASSERT_TRUE(wait_event(kTools, NodeEvent::StateChanged, NodeState::Working));
  EXPECT_TRUE(log.wait_for("event=node_boot_completed node_id=18", 2s));
  EXPECT_EQ(manager->get_node(kTools)->board_name(), "tools_board");
  EXPECT_TRUE(manager->heartbeat_owned_by_lely(*manager->get_node(kTools)));
  // The manager itself programs no PDO of a lifecycle board.
  for (const SdoWrite & write : sdo_writes(tap.frames(), kTools)) {
    // Every SDO write seen for the tools board must lie outside 0x1400 to 0x1BFF.
    EXPECT_FALSE(write.index >= 0x1400 && write.index < 0x1C00) << write;
  }
}

TEST_F(NodeManagerBusTest, UnknownIgnoredAndLateNodes)
{
  // An unknown board, the OTA master's own id, and a board that answers no
  // SDO during discovery.
  auto unknown = std::make_shared<sim::SlaveNode>(0x30,
      sim::communication_objects(0x30, {}));
  boards.add(unknown);
  auto ota_master = std::make_shared<sim::SlaveNode>(126, sim::communication_objects(126, {}));
  boards.add(ota_master);
  sims[kTools]->node()->set_silent(true);
  config.sdo_retry_count = 1;  // the silent board's reads wait out one time-out each
  start();
  // discover also waits until 0x30 has been heard, so its failed identity is logged before the
  // checks below.
  const auto ready = discover({0x30});
  EXPECT_EQ(ids(ready), (std::vector<uint8_t>{kPower, kSelfClean}));
  // 126 is the configured OTA master id and is ignored, so discovery excludes it and creates no
  // record.
  EXPECT_EQ(manager->get_node(126), nullptr);
  EXPECT_TRUE(log.contains("event=node_discovery_excluded node_id=126"));
  ASSERT_NE(manager->get_node(0x30), nullptr);
  EXPECT_FALSE(manager->get_node(0x30)->is_identified());
  // 0x30 is logged in decimal, as node_id=48.
  EXPECT_TRUE(log.contains("event=node_identity_read_failed node_id=48"));
  EXPECT_TRUE(log.contains("event=node_identity_read_failed node_id=18"));

  sims[kTools]->node()->set_silent(false);
  // Moves the manager's clock past the one-second wait from first sight, so the now-answering
  // tools board qualifies for the rescan.
  skip_a_second();
  const auto late = manager->rescan_uninitialized();
  EXPECT_EQ(ids(late), std::vector<uint8_t>{kTools});
  EXPECT_EQ(state_of(kTools), NodeState::Working);
  // Three boards plus the unidentified 0x30.
  EXPECT_EQ(manager->get_all_nodes().size(), 4u);
}

TEST_F(NodeManagerBusTest, HeartbeatLossRemovalAndComeBack)
{
  start();
  ASSERT_EQ(discover().size(), 3u);
  forget_events();
  // The master's consumer supervises from the first heartbeat after its
  // configuration on.
  ASSERT_TRUE(wait_operational_heartbeat(kTools));
  sims[kTools]->node()->drop_out();
  // Losing the heartbeat puts the dropped board into Error, while the other boards keep working.
  ASSERT_TRUE(eventually([&] {return state_of(kTools) == NodeState::Error;}, 2000ms));
  EXPECT_EQ(state_of(kPower), NodeState::Working);
  // Each pass runs supervision and absence handling, and repeats until the absent board's record
  // is removed.
  ASSERT_TRUE(eventually([&] {
      rescan_pass();
      return manager->get_node(kTools) == nullptr;
    }, 2000ms));
  EXPECT_TRUE(log.contains("event=node_offline node_id=18"));
  EXPECT_TRUE(log.contains("event=node_removed node_id=18 board=tools_board"));

  sims[kTools]->node()->come_back();
  // A heartbeat from the returning board lists it again before it is configured.
  ASSERT_TRUE(eventually([&] {return manager->get_node(kTools) != nullptr;}, 2000ms));
  skip_a_second();
  std::vector<NodeHandlePtr> again;
  // Rescan passes repeat until one of them initialises the returned board.
  ASSERT_TRUE(eventually([&] {
      again = rescan_pass();
      return !again.empty();
    }, 2000ms));
  EXPECT_EQ(ids(again), std::vector<uint8_t>{kTools});
  EXPECT_EQ(state_of(kTools), NodeState::Working);
  EXPECT_TRUE(sims[kTools]->node()->wait_for_state(sim::NmtState::Operational, 1000ms));
}

TEST_F(NodeManagerBusTest, ALifecycleBoardSwitchedOffAndOnWorksAgainBySupervisionAlone)
{
  config.nmt_lifecycle_enabled = true;
  config.nmt_slave_nodes = {kTools};
  start();
  ASSERT_EQ(discover().size(), 3u);
  ASSERT_TRUE(wait_event(kTools, NodeEvent::StateChanged, NodeState::Working));
  ASSERT_TRUE(manager->heartbeat_owned_by_lely(*manager->get_node(kTools)));
  forget_events();
  ASSERT_TRUE(wait_operational_heartbeat(kTools));
  // Off for longer than the consumer time: absence, then removal.
  sims[kTools]->node()->drop_out();
  ASSERT_TRUE(eventually([&] {return state_of(kTools) == NodeState::Error;}, 2000ms));
  ASSERT_TRUE(eventually([&] {
      rescan_pass();
      return manager->get_node(kTools) == nullptr;
    }, 2000ms));
  EXPECT_EQ(state_of(kPower), NodeState::Working);

  // On again: rediscovered, booted by the master and configured.
  sims[kTools]->node()->come_back();
  ASSERT_TRUE(eventually([&] {return manager->get_node(kTools) != nullptr;}, 2000ms));
  skip_a_second();
  // Passes repeat until the master's boot and the configuration bring the board to Working; this
  // allows more time than the plain board gets.
  ASSERT_TRUE(eventually([&] {
      rescan_pass();
      return state_of(kTools) == NodeState::Working;
    }, 4000ms));
  EXPECT_TRUE(sims[kTools]->node()->wait_for_state(sim::NmtState::Operational, 1000ms));
}

TEST_F(NodeManagerBusTest, UnexpectedRebootIsReconfigured)
{
  start();
  ASSERT_EQ(discover().size(), 3u);
  NodeHandlePtr before = manager->get_node(kPower);
  forget_events();
  sims[kPower]->node()->reboot();
  // A boot-up from a board that was already working puts it into Error and logs an unexpected
  // boot-up.
  ASSERT_TRUE(wait_event(kPower, NodeEvent::StateChanged, NodeState::Error));
  EXPECT_TRUE(log.contains("event=node_unexpected_bootup node_id=16 board=power_board"));
  // The rebooted board sends heartbeats at its power-on producer time; the
  // absence path removes the stale record, a heartbeat lists the board again
  // and the rescan configures it afresh.
  std::vector<NodeHandlePtr> again;
  // Each pass moves the manager's clock on by a second, past the 300 ms absence time and the
  // rescan's one-second wait, so the stale record is removed and the new one configured.
  ASSERT_TRUE(eventually([&] {
      skip_a_second();
      again = rescan_pass();
      return !again.empty();
    }, 3000ms));
  EXPECT_EQ(ids(again), std::vector<uint8_t>{kPower});
  // A new handle, not the record from before the reboot.
  EXPECT_NE(again[0], before);
  EXPECT_EQ(state_of(kPower), NodeState::Working);
  // 200 ms again, not the board's 100 ms power-on time, which shows the board was configured
  // afresh.
  EXPECT_EQ(sims[kPower]->node()->read_uint(0x1017, 0), kHeartbeatMs);
}

TEST_F(NodeManagerBusTest, BusLossAndRecovery)
{
  start();
  ASSERT_EQ(discover().size(), 3u);
  forget_events();
  // A bus-off indication marks every board BusLost and Error; the return to error-active state
  // brings each one back to Working.
  stack->inject_error_indication(CAN_STATE_BUSOFF, 0);
  for (uint8_t id : {kPower, kSelfClean, kTools}) {
    EXPECT_TRUE(wait_event(id, NodeEvent::BusLost, NodeState::Error));
  }
  stack->inject_error_indication(CAN_STATE_ACTIVE, 0);
  EXPECT_TRUE(log.wait_for("event=can_bus_restored", 2s));
  for (uint8_t id : {kPower, kSelfClean, kTools}) {
    EXPECT_TRUE(wait_event(id, NodeEvent::StateChanged, NodeState::Working));
  }
}

TEST_F(NodeManagerBusTest, EmcyFromABoard)
{
  config.heartbeat_period_ms = kSlowHeartbeatMs;
  start();
  ASSERT_EQ(discover().size(), 3u);
  forget_events();
  // A non-zero error code puts the board into Error; the code 0x0000 that follows brings it back
  // to Working.
  sims[kSelfClean]->node()->raise_emcy(0x2310);
  ASSERT_TRUE(wait_event(kSelfClean, NodeEvent::Emcy, NodeState::Error));
  sims[kSelfClean]->node()->raise_emcy(0x0000);
  ASSERT_TRUE(wait_event(kSelfClean, NodeEvent::Emcy, NodeState::Working));
  EXPECT_EQ(state_of(kSelfClean), NodeState::Working);
}

TEST_F(NodeManagerBusTest, EmergencyStopAndRecoveryConfirmedByHeartbeats)
{
  config.heartbeat_period_ms = kSlowHeartbeatMs;
  start();
  ASSERT_EQ(discover().size(), 3u);
  tap.clear();
  manager->emergency_stop_all();
  for (uint8_t id : {kPower, kSelfClean, kTools}) {
    EXPECT_EQ(state_of(id), NodeState::Emergency);
    // Waits until the manager has handled each board's held heartbeat, so that no Operational
    // heartbeat from before the stop can be mistaken for a recovery.
    ASSERT_TRUE(wait_held_heartbeat_handled(id));
  }
  // The recovery broadcast is lost once: the manager resends it after the
  // time-out, and the boards' Operational heartbeats confirm.
  bus.drop_frames(0x000, 1);
  tap.clear();
  forget_events();
  manager->emergency_recover_all();
  // 201 ms on the manager's clock, one past the 200 ms recovery time-out, so the check resends the
  // broadcast.
  skip(estop_timeout + 1ms);
  manager->check_emergency_recovery_timeouts();
  for (uint8_t id : {kPower, kSelfClean, kTools}) {
    EXPECT_TRUE(wait_event(id, NodeEvent::StateChanged, NodeState::Working));
  }
  EXPECT_EQ(tap.count(0x000), 2u);
  // timeout_ms=200 is the fixture's estop_timeout.
  EXPECT_TRUE(log.contains("event=node_estop_recovery_retry node_id=16 timeout_ms=200"));
}

TEST_F(NodeManagerBusTest, BoardThatNeverConfirmsStaysInEmergency)
{
  config.heartbeat_period_ms = kSlowHeartbeatMs;
  start();
  ASSERT_EQ(discover().size(), 3u);
  tap.clear();
  manager->emergency_stop_all();
  for (uint8_t id : {kPower, kSelfClean, kTools}) {
    ASSERT_TRUE(wait_held_heartbeat_handled(id));
  }
  // With no count given, every NMT frame is dropped until the faults are cleared.
  bus.drop_frames(0x000);   // no recovery reaches the boards
  manager->emergency_recover_all();
  // Three time-outs, each with its resend, and none of them reaches the boards.
  for (int i = 0; i < 3; ++i) {
    skip(estop_timeout + 1ms);
    manager->check_emergency_recovery_timeouts();
  }
  EXPECT_TRUE(log.contains("event=node_estop_recovery_still_emergency node_id=18"));
  EXPECT_EQ(state_of(kTools), NodeState::Emergency);
  EXPECT_EQ(tap.count(0x000) >= 2u, true);
  bus.clear_frame_faults();
  // With the bus clear, a single recovery of one board succeeds and returns it to Working at once.
  EXPECT_TRUE(manager->emergency_recover(kTools));
  EXPECT_EQ(state_of(kTools), NodeState::Working);
}

TEST_F(NodeManagerBusTest, OtaLeaseSuspendsAndRestoresSupervision)
{
  start();
  ASSERT_EQ(discover().size(), 3u);
  forget_events();
  const uint32_t heartbeat_id = 0x700u + kTools;
  ASSERT_TRUE(wait_operational_heartbeat(kTools));  // the consumer is armed
  {
    auto lease = manager->acquire_ota_session(kTools);
    ASSERT_TRUE(lease.has_value());
    // The lease is held while the tools board's heartbeats are dropped on the bus.
    bus.drop_frames(heartbeat_id);
    // Several consumer times pass without a time-out.
    EXPECT_FALSE(wait_event(kTools, NodeEvent::HeartbeatTimeout, NodeState::Error, 400ms));
    EXPECT_EQ(state_of(kTools), NodeState::Working);
    bus.clear_frame_faults();
    tap.clear();
    // Two fresh heartbeats after the fault is cleared show the board is beating again before the
    // lease ends.
    ASSERT_TRUE(tap.wait_for_count(heartbeat_id, 2, 1000ms));
  }  // released by destruction: the consumer supervises again
  EXPECT_TRUE(manager->heartbeat_owned_by_lely(*manager->get_node(kTools)));
  // The end of the lease leaves the node to be configured again.
  EXPECT_EQ(state_of(kTools), NodeState::Error);
  EXPECT_EQ(manager->configure_after_download(kTools), CanOpenNodeManager::StartOutcome::Started);
  EXPECT_EQ(state_of(kTools), NodeState::Working);
  EXPECT_TRUE(manager->heartbeat_owned_by_lely(*manager->get_node(kTools)));
  tap.clear();
  ASSERT_TRUE(tap.wait_for_count(heartbeat_id, 2, 1000ms));  // arms the consumer
  bus.drop_frames(heartbeat_id);
  // Once the consumer has been re-armed, dropping the heartbeats again now produces a time-out.
  EXPECT_TRUE(wait_event(kTools, NodeEvent::HeartbeatTimeout, NodeState::Error));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
