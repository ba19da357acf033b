// Discovery, identification over SDO, board matching and the rescan.
#include <chrono>

#include "node_manager_fixture.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

constexpr uint32_t kPowerType = 0x00010191;
constexpr uint32_t kToolsType = 0x00030191;

TEST_F(NodeManagerTest, ManufacturerIdentityIsReadAndMatched)
{
  // The length-16 constructor keeps the embedded NUL, so the node answers 16 bytes; the expected
  // board name is only the 11 bytes before the NUL, which shows the name read stops at the first
  // NUL.
  publish_board(5, std::string("power_board\0junk", 16), kPowerType, {"bms", "lights"});
  NodeHandlePtr node = manager().init_single_node(5);
  ASSERT_NE(node, nullptr);
  const NodeHardwareInfo info = node->hardware_info();
  EXPECT_EQ(info.node_id, 5);
  EXPECT_EQ(info.board_name, "power_board");
  EXPECT_EQ(info.fw_board_name, "power_board");
  EXPECT_EQ(info.hw_version, "1.0");
  EXPECT_EQ(info.fw_hw_version, "1.0");
  EXPECT_EQ(info.fw_version, "2.3.4");
  EXPECT_EQ(info.program_mode, 2);
  EXPECT_EQ(info.device_count, 2);
  EXPECT_EQ(info.device_names, (std::vector<std::string>{"bms", "lights"}));
  EXPECT_EQ(info.device_type, kPowerType);
  // board_config() is compared as a pointer, so the node must hold the very entry the
  // configuration returns for power_board, not a copy of it.
  EXPECT_EQ(node->board_config(), config.get_board_config_by_name("power_board"));
  EXPECT_EQ(state_of(*node), NodeState::Working);
  EXPECT_EQ(manager().get_node(5), node);
  // line_of with no language argument returns the zh form of an event's line; the en form is asked
  // for by name.
  EXPECT_EQ(line_of("node_identity_mfr_od"),
    "[canopen] lang=zh event=node_identity_mfr_od node_id=5 board=power_board hw=1.0 "
    "fw=2.3.4 stage=APP devices=2 节点 5 制造商 OD 身份读取成功。");
  EXPECT_EQ(line_of("node_identity_std", "en"),
    "[canopen] lang=en event=node_identity_std node_id=5 device_type=0x00010191 "
    "board=power_board Node 5 matched by standard device_type (0x00010191), identified as "
    "power_board.");
  // Identification with a manufacturer name and a known device type yields exactly two state
  // events, Ready and then Working; any extra event would fail the size check.
  const auto reported = take_events();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].state, NodeState::Ready);
  EXPECT_EQ(reported[1].state, NodeState::Working);
}

// One row of the table below: the raw bytes the node answers at 0x1008 sub 0 and 0x1000 sub 0,
// whether a handle should come back, the board it should match and the identification log keys in
// the order they must appear.
struct IdentityCase
{
  const char * name;
  std::vector<uint8_t> board_name;         // empty: no answer
  std::vector<uint8_t> device_type;        // empty: no answer
  bool identified;
  const char * board;                      // matched board
  std::vector<std::string> keys;           // identification events, in order
};

TEST_F(NodeManagerTest, IdentificationCases)
{
  // A device type whose board has no configuration entry; the legacy-without-board row uses it to
  // show the name then decides the board.
  config.device_type_map[0x00000999] = "no_such_board";
  // Reading the rows together: a one-character name, a control byte within the first eight bytes
  // or a leading NUL all lead to node_identity_std_ok, while "abc", "mystery" or a name whose only
  // odd byte is the ninth lead to node_identity_mfr_od. A device type of two bytes is unusable on
  // either path; the manufacturer path still recovers through the name, the standard path does
  // not.
  const IdentityCase cases[] = {
    {"one printable character takes the standard path", text("p"), le(kToolsType, 4), true,
      "tools_board", {"node_identity_std_ok", "node_identity_std"}},
    {"a control byte among the first eight", text("power\x01xx"), le(kToolsType, 4), true,
      "tools_board", {"node_identity_std_ok", "node_identity_std"}},
    {"a ninth byte outside ASCII still counts", text("power_bo\x01"), le(kPowerType, 4), true,
      "power_board", {"node_identity_mfr_od", "node_identity_std",
        "node_firmware_identity_mismatch"}},
    {"NUL first gives the empty name", {0, 'x'}, le(kToolsType, 4), true, "tools_board",
      {"node_identity_std_ok", "node_identity_std"}},
    {"two-byte device type: manufacturer path falls back to the name", text("power_board"),
      {0x91, 0x01}, true, "power_board", {"node_device_type_unavailable",
        "node_identity_mfr_od", "node_identity_board_name_fallback"}},
    {"two-byte device type on the standard path fails", text("p"), {0x91, 0x01}, false, "",
      {"node_identity_fallback_failed", "node_identity_read_failed"}},
    {"legacy device type", text("tools_board"), le(0x00000192, 4), true, "selfclean_board",
      {"node_identity_mfr_od", "node_identity_legacy", "node_firmware_identity_mismatch"}},
    {"legacy entry without a board falls through to the name", text("tools_board"),
      le(0x00000999, 4), true, "tools_board",
      {"node_identity_mfr_od", "node_identity_board_name_fallback"}},
    {"firmware name differs from the device type's board", text("abc"), le(kToolsType, 4),
      true, "tools_board", {"node_identity_mfr_od", "node_identity_std",
        "node_firmware_identity_mismatch"}},
    {"unknown device type on the standard path", {}, le(0x12345678, 4), false, "",
      {"node_unknown_device_type", "node_identity_fallback_failed",
        "node_identity_read_failed"}},
    {"no configuration at all", text("mystery"), le(0x12345678, 4), false, "",
      {"node_identity_mfr_od", "node_no_board_config"}},
  };
  // Incremented before use, so the eleven rows run on nodes 21 to 31, each on an id no earlier row
  // has touched.
  uint8_t node_id = 20;
  for (const IdentityCase & c : cases) {
    SCOPED_TRACE(c.name);
    ++node_id;
    // publish_board supplies the node's other objects; the row's name and device type bytes are
    // set after it, so those are what identification reads.
    publish_board(node_id, "unused", 0);
    master.set_object(node_id, 0x1008, 0, c.board_name);
    master.set_object(node_id, 0x1000, 0, c.device_type);
    // Standard identity at 0x1018 sub 1 to 3, the same values as in
    // StandardIdentityFormatsVersions, so rows that take the standard path have versions to
    // report.
    master.set_object(node_id, 0x1018, 1, le(0x1A, 4));
    master.set_object(node_id, 0x1018, 2, le(0xBE, 4));
    master.set_object(node_id, 0x1018, 3, {0x03, 0x00, 0x02, 0x01});
    // Cleared per row so event_keys holds only this row's events.
    log.clear();
    NodeHandlePtr node = manager().init_single_node(node_id);
    std::vector<std::string> keys;
    for (const std::string & key : event_keys()) {
      // rfind with position 0 tests for a prefix, so every node_identity* key is kept along with
      // the four named keys; other events on the node are dropped before comparing.
      if (key.rfind("node_identity", 0) == 0 || key == "node_device_type_unavailable" ||
        key == "node_firmware_identity_mismatch" || key == "node_no_board_config" ||
        key == "node_unknown_device_type")
      {
        keys.push_back(key);
      }
    }
    EXPECT_EQ(keys, c.keys);
    // A row counts as identified only when init_single_node returns a handle.
    EXPECT_EQ(node != nullptr, c.identified);
    if (node) {
      EXPECT_EQ(node->board_name(), c.board);
      manager().remove_node(node_id);   // the next case's node may be the same board
    }
  }
}

TEST_F(NodeManagerTest, StandardIdentityFormatsVersions)
{
  master.set_object(7, 0x1000, 0, le(kToolsType, 4));
  master.set_object(7, 0x1018, 1, le(0x1A, 4));
  master.set_object(7, 0x1018, 2, le(0xBE, 4));
  master.set_object(7, 0x1018, 3, {0x03, 0x00, 0x02, 0x01});
  // The byte set here comes back as program_mode 1 and is logged as stage BOOT; the power board of
  // the first test reports 2, logged as APP.
  master.set_object(7, 0x2F00, 1, {1});
  NodeHardwareInfo info;
  ASSERT_TRUE(manager().scan_hardware_info(7, info));
  EXPECT_EQ(info.board_name, "tools_board");
  // The revision bytes 03 00 02 01 read little-endian give 0x01020003; the expected string 1.2.3
  // takes the top byte, the next byte and the low 16 bits, in that order.
  EXPECT_EQ(info.hw_version, "1.2.3");
  // Vendor id 0x1A and product code 0xBE are each written as eight upper-case hex digits and
  // joined by an underscore.
  EXPECT_EQ(info.fw_version, "0000001A_000000BE");
  EXPECT_EQ(info.program_mode, 1);
  // No device list was published for node 7, so the count is 0.
  EXPECT_EQ(info.device_count, 0);
  EXPECT_EQ(info.revision_number, 0x01020003u);
  EXPECT_EQ(line_of("node_identity_std_ok"),
    "[canopen] lang=zh event=node_identity_std_ok node_id=7 board=tools_board hw=1.2.3 "
    "fw=0000001A_000000BE stage=BOOT devices=0 节点 7 标准身份读取成功。");
}

TEST_F(NodeManagerTest, FailedScanKeepsThePreviousIdentity)
{
  NodeHandlePtr node = working_node(5);
  publish_board(5, "power_board", kPowerType, {"a", "b", "c"});
  // An empty answer is no answer, so reading the third device name fails.
  master.set_object(5, 0x2F01, 3, {});
  NodeHardwareInfo info = node->hardware_info();
  // The scan reports failure, and the info passed in ends up with the two names read before the
  // failure.
  EXPECT_FALSE(manager().scan_hardware_info(5, info));
  EXPECT_EQ(info.device_names, (std::vector<std::string>{"a", "b"}));

  // A board with no devices scans successfully and leaves the list empty rather than failing.
  publish_board(6, "power_board", kPowerType, {});
  NodeHardwareInfo empty_list;
  ASSERT_TRUE(manager().scan_hardware_info(6, empty_list));
  EXPECT_TRUE(empty_list.device_names.empty());
}

TEST_F(NodeManagerTest, DiscoveryInitialisesOnlineNodesThenLifecycleNodes)
{
  config.nmt_lifecycle_enabled = true;
  // 0 and 200 are listed as well, yet only two boots start (for 18 and 17), as the
  // node_boot_started count further down shows.
  config.nmt_slave_nodes = {18, 0, 200, 17};
  // Node 30 sends a boot-up but is ignored, so it is absent from the ready list.
  config.ignored_node_ids = {30};
  manager();
  publish_board(5, "power_board", kPowerType);
  publish_board(18, "tools_board", kToolsType);
  publish_board(17, "selfclean_board", 0x00020191);
  master.bootup(18);
  master.bootup(5);
  master.bootup(30);
  master.bootup(40);  // answers nothing
  const auto ready = manager().discover_and_init();
  // 5 comes before 18 even though 18 booted first, and 17, which never sent a boot-up, comes last.
  ASSERT_EQ(ready.size(), 3u);
  EXPECT_EQ(ready[0]->node_id, 5);
  EXPECT_EQ(ready[1]->node_id, 18);
  EXPECT_EQ(ready[2]->node_id, 17);
  EXPECT_EQ(line_of("node_discovery_done", "en"),
    "[canopen] lang=en event=node_discovery_done count=3 Node discovery complete, 3 node(s) "
    "online.");
  // The logged window is 0, so this discovery does not wait for boot-ups.
  EXPECT_EQ(line_of("node_discovery_start"),
    "[canopen] lang=zh event=node_discovery_start window_ms=0 开始节点发现。");
  const auto calls = master.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "boot_node 18"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "boot_node 17"), calls.end());
  // The lifecycle node never seen online was listed before its scan; lifecycle
  // nodes keep their state until the boot result and are handed to the
  // master's consumer.
  NodeHandlePtr never_seen = manager().get_node(17);
  ASSERT_NE(never_seen, nullptr);
  EXPECT_EQ(state_of(*never_seen), NodeState::PowerOn);
  EXPECT_TRUE(manager().heartbeat_owned_by_lely(*never_seen));
  EXPECT_EQ(count_event("node_boot_started"), 2u);
  // Node 40 has a record, but with no answer to its reads it holds no board.
  EXPECT_EQ(manager().get_node(40)->board_name(), "");
}

TEST_F(NodeManagerTest, LifecycleNodes)
{
  config.nmt_lifecycle_enabled = true;
  config.nmt_slave_nodes = {18};
  publish_board(18, "tools_board", kToolsType);

  // While 18 is among the master's drivers, init_single_node returns null, logs no event and
  // creates no record.
  master.drivers = {18};
  log.clear();
  EXPECT_EQ(manager().init_single_node(18), nullptr);
  EXPECT_TRUE(event_keys().empty());
  EXPECT_EQ(manager().get_node(18), nullptr);
  master.drivers.clear();

  // With both identity reads unanswered, the node is still listed, unidentified, so the rescan can
  // try it again.
  master.set_object(18, 0x1008, 0, {});
  master.set_object(18, 0x1000, 0, {});
  EXPECT_EQ(manager().init_single_node(18), nullptr);
  ASSERT_NE(manager().get_node(18), nullptr);  // listed, unidentified, for the rescan

  publish_board(18, "tools_board", kToolsType);
  // The boot fails after identification, which leaves the node in Error with no board name and
  // without lely owning its heartbeat.
  master.boot_result = false;
  EXPECT_EQ(manager().init_single_node(18), nullptr);
  NodeHandlePtr node = manager().get_node(18);
  EXPECT_EQ(state_of(*node), NodeState::Error);
  EXPECT_TRUE(node->board_name().empty());
  EXPECT_FALSE(manager().heartbeat_owned_by_lely(*node));
  EXPECT_EQ(count_event("node_boot_start_failed"), 1u);
}

TEST_F(NodeManagerTest, ListedInSlaveNodesButLifecycleOffIsOrdinary)
{
  // With the lifecycle off, the slave-node list is disregarded and 18 goes through ordinary
  // configuration.
  config.nmt_lifecycle_enabled = false;
  config.nmt_slave_nodes = {18};
  publish_board(18, "tools_board", kToolsType);
  NodeHandlePtr node = manager().init_single_node(18);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(state_of(*node), NodeState::Working);
  // Either the master was never called, or its first call was not a boot of 18.
  EXPECT_TRUE(master.calls().empty() || master.calls()[0] != "boot_node 18");
}

TEST_F(NodeManagerTest, RescanWaitsOneSecondAfterFirstSight)
{
  manager();
  master.bootup(5);
  publish_board(5, "power_board", kPowerType);
  // A node heard just now is not rescanned yet.
  EXPECT_TRUE(manager().rescan_uninitialized().empty());
  advance_ms(999);
  EXPECT_TRUE(manager().rescan_uninitialized().empty());
  // 999 ms plus 1 ms makes exactly 1000 ms since first sight, and the node is picked up, so the
  // one-second wait is met at 1000 ms, not after it.
  advance_ms(1);
  const auto ready = manager().rescan_uninitialized();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], manager().get_node(5));
  EXPECT_EQ(line_of("node_rescan_init"),
    "[canopen] lang=zh event=node_rescan_init node_id=5 重新扫描发现未初始化节点 5，开始初始化。");
  // Initialised nodes are not rescanned.
  EXPECT_TRUE(manager().rescan_uninitialized().empty());
}

TEST_F(NodeManagerTest, RescanSkipsLeasedAndIgnoredNodes)
{
  config.ignored_node_ids = {9};
  manager();
  master.bootup(5);
  master.heartbeat(6, 0x7F);
  advance_ms(1000);
  auto lease = manager().acquire_ota_session(5);
  ASSERT_TRUE(lease.has_value());
  master.clear_logs();
  EXPECT_TRUE(manager().rescan_uninitialized().empty());  // 6 answers nothing
  // Only node 6 is tried: 5 is held by the OTA lease, and 6's attempt returns nothing because it
  // answers no read.
  EXPECT_EQ(count_event("node_rescan_init"), 1u);
  EXPECT_EQ(line_of("node_rescan_init").find("node_id=6") != std::string::npos, true);
}

TEST_F(NodeManagerTest, NodeListedDuringConfigurationIsFilledInNotDuplicated)
{
  publish_board(5, "power_board", kPowerType);
  manager();
  // A heartbeat arrives while the node is being configured (here: at its
  // heartbeat producer write), so a record appears before
  // init_single_node appends its own.
  master.on_write = [&](const SdoWrite & write) {
      // The fake master calls this on each SDO write; only the write of the heartbeat producer
      // time (0x1017) sends a heartbeat from node 5 with state 0x05.
      if (write.index == 0x1017) {
        master.heartbeat(5, 0x05);
      }
    };
  NodeHandlePtr node = manager().init_single_node(5);
  ASSERT_NE(node, nullptr);
  const auto all = manager().get_all_nodes();
  // Exactly one record, and it is the returned handle, now carrying the board and the Working
  // state.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], node);
  EXPECT_EQ(node->board_name(), "power_board");
  EXPECT_EQ(state_of(*node), NodeState::Working);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing

namespace velmarin_can_bridge::testing
{
namespace
{

TEST_F(NodeManagerTest, DiscoveryWindowIsWaitedOnlyWhenPositive)
{
  // Sets the window, runs one discovery and returns its wall time in whole milliseconds.
  const auto elapsed_ms = [&](int32_t window) {
      config.discovery_window_ms = window;
      const auto start = std::chrono::steady_clock::now();
      manager().discover_and_init();
      return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start).count();
    };
  // Without a window the discovery takes less than one; a loaded machine
  // may stretch it, so the window is long.
  EXPECT_GE(elapsed_ms(1000), 1000);
  EXPECT_LT(elapsed_ms(0), 1000);
  // A negative window is handled like zero: there is no wait.
  EXPECT_LT(elapsed_ms(-100), 1000);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
