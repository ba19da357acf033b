// PDO and heartbeat configuration, NMT Start and the lifecycle-boot result.
#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

// Builds a PdoConfig from a 1-based PDO number: as the expected writes below show, number 1 of a
// TPDO on node 5 lands on 0x1800 and 0x1A00 with COB-ID 0x180 + 5 = 0x185, and number 2 of an RPDO
// on 0x1401 and 0x1601 with 0x300 + 5 = 0x305. Transmission type defaults to 255.
PdoConfig pdo(uint8_t number, const std::string & direction, int32_t event_timer,
  std::vector<PdoMapping> mappings, uint8_t transmission = 255)
{
  PdoConfig config;
  config.pdo_index = number;
  config.direction = direction;
  config.event_timer_ms = event_timer;
  config.transmission_type = transmission;
  config.mappings = std::move(mappings);
  return config;
}

// The manager writes each mapping as index << 16 | sub << 8 | bits: for example, 0x6041, 0, 16
// becomes 0x60410010.
PdoMapping mapping(uint16_t index, uint8_t sub, uint8_t bits)
{
  PdoMapping m;
  m.od_index = index;
  m.sub_index = sub;
  m.size_bits = bits;
  return m;
}

class NodeConfigurationTest : public NodeManagerTest
{
protected:
  /// A record for node 5 matched to `board`.
  NodeHandle & matched(const BoardConfig & board, uint8_t node_id = 5)
  {
    // The record lives in node_, so the returned reference is valid only until the next call
    // replaces node_ with a new record.
    node_ = std::make_shared<NodeHandle>(node_id);
    node_->set_board_config(&board);
    return *node_;
  }
  NodeHandlePtr node_;
};

TEST_F(NodeConfigurationTest, PdoStepsAreWrittenInOrder)
{
  NodeHandle node(5);
  const auto tpdo = pdo(1, "TPDO", 100,
      {mapping(0x6041, 0, 16), mapping(0x6064, 0, 32)});
  ASSERT_TRUE(manager().configure_pdo(node, tpdo));
  // Order of steps: disable the COB-ID (bit 31), zero the map count, write each mapping, set the
  // count, then the transmission type and event timer, and last re-enable the COB-ID without bit
  // 31.
  EXPECT_EQ(master.writes(), (std::vector<SdoWrite>{
    {5, 0x1800, 1, le(0x80000000, 4)},
    {5, 0x1A00, 0, {0}},
    {5, 0x1A00, 1, le(0x60410010, 4)},
    {5, 0x1A00, 2, le(0x60640020, 4)},
    {5, 0x1A00, 0, {2}},
    {5, 0x1800, 2, {255}},
    {5, 0x1800, 5, le(100, 2)},
    {5, 0x1800, 1, le(0x185, 4)},
  }));

  struct Case
  {
    const char * name;
    PdoConfig config;
    std::vector<SdoWrite> writes;
  };
  // RPDOs and timers of 0 or less get no event-timer step. An empty mapping list writes count 0
  // twice. Direction is matched case-sensitively, so "tpdo" is configured as RPDO 1 with COB-ID
  // 0x200 + 5 = 0x205.
  const Case cases[] = {
    {"RPDO 2 has no event timer step", pdo(2, "RPDO", 100, {mapping(0x2000, 1, 8)}, 254), {
        {5, 0x1401, 1, le(0x80000000, 4)}, {5, 0x1601, 0, {0}},
        {5, 0x1601, 1, le(0x20000108, 4)}, {5, 0x1601, 0, {1}}, {5, 0x1401, 2, {254}},
        {5, 0x1401, 1, le(0x305, 4)}}},
    {"TPDO with timer 0", pdo(3, "TPDO", 0, {}), {
        {5, 0x1802, 1, le(0x80000000, 4)}, {5, 0x1A02, 0, {0}}, {5, 0x1A02, 0, {0}},
        {5, 0x1802, 2, {255}}, {5, 0x1802, 1, le(0x385, 4)}}},
    {"negative timer", pdo(4, "TPDO", -5, {}), {
        {5, 0x1803, 1, le(0x80000000, 4)}, {5, 0x1A03, 0, {0}}, {5, 0x1A03, 0, {0}},
        {5, 0x1803, 2, {255}}, {5, 0x1803, 1, le(0x485, 4)}}},
    {"lower-case direction is an RPDO", pdo(1, "tpdo", 50, {}), {
        {5, 0x1400, 1, le(0x80000000, 4)}, {5, 0x1600, 0, {0}}, {5, 0x1600, 0, {0}},
        {5, 0x1400, 2, {255}}, {5, 0x1400, 1, le(0x205, 4)}}},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // The same node is reused, so the logs are cleared and each case's writes are compared alone.
    master.clear_logs();
    EXPECT_TRUE(manager().configure_pdo(node, c.config));
    EXPECT_EQ(master.writes(), c.writes);
  }
}

TEST_F(NodeConfigurationTest, FailingMapStepStopsThatPdoOnly)
{
  BoardConfig board;
  board.board_name = "b";
  board.pdo_configs = {
    pdo(1, "TPDO", 0, {mapping(0x6041, 0, 16), mapping(0x6064, 0, 32)}),
    pdo(2, "TPDO", 0, {mapping(0x6041, 0, 16)}),
  };
  NodeHandle & node = matched(board);
  // Fails PDO 1's second mapping, step 3 counting from 0 (disable, clear, map, map). That gives 4
  // writes of PDO 1, then 6 of PDO 2 (no timer step at timer 0), then the heartbeat write.
  master.fail_write(5, 0x1A00, 2);
  EXPECT_TRUE(manager().configure_node(node));
  const auto writes = master.writes();
  ASSERT_EQ(writes.size(), 4u + 6u + 1u);
  EXPECT_EQ(writes[3], (SdoWrite{5, 0x1A00, 2, le(0x60640020, 4)}));
  EXPECT_EQ(writes[4], (SdoWrite{5, 0x1801, 1, le(0x80000000, 4)}));
  EXPECT_EQ(writes[10], (SdoWrite{5, 0x1017, 0, le(100, 2)}));
  EXPECT_EQ(line_of("node_pdo_step_failed"),
    "[canopen] lang=zh event=node_pdo_step_failed node_id=5 pdo_index=0x1800 step=3 "
    "action=map 节点 5 PDO 0x1800 步骤 3（map）失败。");
  EXPECT_EQ(line_of("node_pdo_step_failed", "en"),
    "[canopen] lang=en event=node_pdo_step_failed node_id=5 pdo_index=0x1800 step=3 "
    "action=map Node 5 PDO 0x1800 step 3 (map) failed.");
  EXPECT_EQ(line_of("node_pdo_config_failed", "en"),
    "[canopen] lang=en event=node_pdo_config_failed node_id=5 pdo_index=0x1800 Node 5 PDO "
    "0x1800 config failed, continuing.");
  EXPECT_EQ(count_event("node_pdo_step_failed"), 1u);
  // A failed PDO does not fail the node: configure_node still returns true.
  EXPECT_EQ(state_of(node), NodeState::Ready);
}

TEST_F(NodeConfigurationTest, SkippedPdosStillGetHeartbeatAndStart)
{
  BoardConfig board;
  // skip_pdo_config wins over a non-empty pdo_configs: only the heartbeat producer write and NMT
  // Start follow.
  board.skip_pdo_config = true;
  board.pdo_configs = {pdo(1, "TPDO", 0, {})};
  NodeHandle & node = matched(board);
  EXPECT_TRUE(manager().configure_node(node));
  EXPECT_EQ(master.writes(), (std::vector<SdoWrite>{{5, 0x1017, 0, le(100, 2)}}));
  EXPECT_EQ(master.nmt(), (std::vector<std::pair<NmtCommand, uint8_t>>{
    {NmtCommand::Start, 5}}));
  EXPECT_EQ(count_event("node_pdo_skipped"), 1u);
  EXPECT_EQ(line_of("node_pdo_skipped", "en"),
    "[canopen] lang=en event=node_pdo_skipped node_id=5 Node 5 skip PDO config, using "
    "firmware defaults.");
}

TEST_F(NodeConfigurationTest, HeartbeatProducerAndConsumerTimes)
{
  BoardConfig board;
  board.skip_pdo_config = true;
  NodeHandle & node = matched(board);
  // The manager is built before the loop; the period changed in each case still reaches
  // configure_heartbeat.
  manager();
  const std::pair<int32_t, std::string> cases[] = {
    {1000, "consumer 5 1500"}, {70000, "consumer 5 6696"}};
  for (const auto & [period, call] : cases) {
    config.heartbeat_period_ms = period;
    master.clear_logs();
    EXPECT_TRUE(manager().configure_heartbeat(node));
    EXPECT_EQ(master.writes(), (std::vector<SdoWrite>{
      {5, 0x1017, 0, le(static_cast<uint16_t>(period), 2)}}));
    EXPECT_EQ(master.calls(), std::vector<std::string>{call});
    EXPECT_TRUE(manager().heartbeat_owned_by_lely(node));
  }
  // Checks the bytes of the truncated 4464 (0x1170) from the last case, little-endian.
  EXPECT_EQ(master.writes()[0].data, (std::vector<uint8_t>{0x70, 0x11}));

  // A refused consumer set-up is not fatal: the call still succeeds, but the heartbeat is no
  // longer owned by lely.
  master.consumer_result = false;
  EXPECT_TRUE(manager().configure_heartbeat(node));
  EXPECT_FALSE(manager().heartbeat_owned_by_lely(node));
  EXPECT_EQ(count_event("node_lely_hb_consumer_failed"), 1u);
}

TEST_F(NodeConfigurationTest, FailuresOfHeartbeatAndStart)
{
  BoardConfig board;
  board.skip_pdo_config = true;
  NodeHandle & node = matched(board);
  // A failed heartbeat write ends configuration before any NMT command is sent.
  master.fail_write(5, 0x1017, 0);
  EXPECT_FALSE(manager().configure_node(node));
  EXPECT_TRUE(master.nmt().empty());
  EXPECT_EQ(count_event("node_heartbeat_config_failed"), 1u);

  NodeHandle & other = matched(board, 6);
  // With Start refused, the node keeps PowerOn instead of moving on.
  master.command_result = false;
  master.clear_logs();
  EXPECT_FALSE(manager().configure_node(other));
  EXPECT_EQ(count_event("node_nmt_start_failed"), 1u);
  EXPECT_EQ(state_of(other), NodeState::PowerOn);

  // A record with no board config is refused before any SDO write.
  NodeHandle unmatched(7);
  master.clear_logs();
  EXPECT_FALSE(manager().configure_node(unmatched));
  EXPECT_TRUE(master.writes().empty());
}

TEST_F(NodeConfigurationTest, ConfigurationFailureOfANewNode)
{
  publish_board(5, "power_board", 0x00010191);
  master.fail_write(5, 0x1017, 0);
  // A failed first configuration leaves no record listed and reports the node once, in Error.
  EXPECT_EQ(manager().init_single_node(5), nullptr);
  EXPECT_EQ(manager().get_node(5), nullptr);
  EXPECT_EQ(count_event("node_config_failed"), 1u);
  const auto reported = take_events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].state, NodeState::Error);
}

TEST_F(NodeConfigurationTest, LifecycleBootResults)
{
  // In lifecycle mode, node 18's outcome arrives through the on_nmt_boot callback rather than from
  // init_single_node.
  config.nmt_lifecycle_enabled = true;
  config.nmt_slave_nodes = {18};
  publish_board(18, "tools_board", 0x00030191);
  NodeHandlePtr node = manager().init_single_node(18);
  ASSERT_NE(node, nullptr);
  take_events();

  // Results 'L' and 0 both lead to Working; 'B' leads to Error, and its es is logged as its
  // character code, 0x42.
  master.nmt_boot(18, 'L');
  EXPECT_EQ(state_of(*node), NodeState::Working);
  EXPECT_EQ(line_of("node_boot_completed", "en"),
    "[canopen] lang=en event=node_boot_completed node_id=18 state=5 Node 18 NMT boot "
    "completed, node ready.");

  master.clear_logs();
  // A failed boot deconfigures the node, forgets its board and drops lely's heartbeat ownership.
  master.nmt_boot(18, 'B', "no answer");
  EXPECT_EQ(state_of(*node), NodeState::Error);
  EXPECT_TRUE(node->board_name().empty());
  EXPECT_FALSE(manager().heartbeat_owned_by_lely(*node));
  EXPECT_EQ(master.calls(), std::vector<std::string>{"deconfig_node 18"});
  EXPECT_EQ(line_of("node_boot_failed"),
    "[canopen] lang=zh event=node_boot_failed node_id=18 es=0x42 what=\"no answer\" 节点 18 "
    "NMT boot 失败，标记为 Error。");

  // A refused Start after a successful boot is logged before the completion line, and the node
  // still reaches Working.
  master.command_result = false;
  log.clear();
  master.nmt_boot(18, 0);
  EXPECT_EQ(state_of(*node), NodeState::Working);
  EXPECT_EQ(event_keys(), (std::vector<std::string>{
    "node_nmt_start_failed_after_boot", "node_boot_completed"}));

  // Unknown and leased nodes: nothing happens.
  log.clear();
  master.clear_logs();
  master.nmt_boot(99, 'B');
  // The lease is kept in a variable so that it is still held when the next boot result arrives,
  // which is then ignored.
  auto lease = manager().acquire_ota_session(18);
  log.clear();
  master.nmt_boot(18, 'B');
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(state_of(*node), NodeState::Working);
}

// The event loop may deliver the boot result while boot_node is still
// returning: the outcome must be the one a later result gives.
TEST_F(NodeConfigurationTest, BootResultBeforeBootNodeReturns)
{
  config.nmt_lifecycle_enabled = true;
  config.nmt_slave_nodes = {18};
  publish_board(18, "tools_board", 0x00030191);
  struct Case
  {
    const char * name;
    NodeState before;
    bool boot_started;
    char result_es;  ///< 'x': no result during boot_node
    NodeState after;
    bool error_time_now;
    bool identified;
  };
  const Case cases[] = {
    {"failure reported at once", NodeState::PowerOn, true, 'B', NodeState::Error, true, false},
    {"success reported at once", NodeState::Error, true, 'L', NodeState::Working, false, true},
    {"start refused in Error keeps the clock", NodeState::Error, false, 'x', NodeState::Error,
      false, false},
  };
  manager();
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // A bootup lists node 18 again in each case, so get_node returns a record to set up.
    master.bootup(18);
    NodeHandlePtr node = manager().get_node(18);
    ASSERT_NE(node, nullptr);
    {
      // The state is set directly under state_mutex, so nothing is reported for this preparation.
      std::lock_guard<std::mutex> lock(node->state_mutex);
      node->state = c.before;
    }
    // The 7 ms stamp, with the clock then moved 10 ms on, shows whether error_since_ns is kept,
    // reset or restamped.
    const int64_t earlier = 7 * kMs;
    node->error_since_ns = earlier;
    advance_ms(10);
    master.boot_result = c.boot_started;
    // Delivers the boot result from inside boot_node, as the event loop may. It is reset right
    // after, so no later call fires it.
    master.during_boot_node = [&](uint8_t id) {
        if (c.result_es != 'x') {
          master.nmt_boot(id, c.result_es);
        }
      };
    const NodeHandlePtr started = manager().init_single_node(18);
    master.during_boot_node = nullptr;
    EXPECT_EQ(started != nullptr, c.boot_started);
    EXPECT_EQ(state_of(*node), c.after);
    EXPECT_EQ(node->is_identified(), c.identified);
    // A new failure stamps the current clock; a node left in Error keeps the earlier stamp; a node
    // that leaves Error has it cleared to 0.
    const int64_t expected_since =
      c.error_time_now ? clock_ns.load() : c.after == NodeState::Error ? earlier : 0;
    EXPECT_EQ(node->error_since_ns, expected_since);
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
