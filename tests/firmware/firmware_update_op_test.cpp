/*
 * Tests FirmwareUpdateOp against the fixture's node manager and a scripted CiA 302-3 client, with
 * no real bus. Each test builds an OperationRequest, runs it through a lazily created operation
 * and checks the answer text, the node's state, the lease and what the client was handed.
 * FakeOtaClient records the request and a copy of the image, then returns a scripted result. Its
 * hook runs while the operation holds the lease, so tests can look at the node mid-download,
 * throw, or raise the stop flag. UnusedContext records a failure if the operation uses anything
 * but stop_requested.
 */
#include <gtest/gtest.h>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/temp_dir.hpp"
#include "firmware_images.hpp"
#include "node_manager/node_manager_fixture.hpp"
#include "velmarin_can_bridge/config/firmware_package_resolver.hpp"
#include "velmarin_can_bridge/service/firmware_update_op.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

// 0x12 is 18 in decimal, which is why the expected messages read node=18.
constexpr uint8_t kNode = 0x12;
constexpr uint64_t kSlot = 0x40000;

/// Records what the operation asks for and answers as scripted.
class FakeOtaClient : public ICia3023OtaClient
{
public:
  // Counts the call, keeps the request and the image, runs the hook, then returns the scripted
  // result, so every assertion on client state sees this run's values.
  Cia3023OtaResult run(const Cia3023OtaRequest & r) override
  {
    ++calls;
    request = r;
    // Copied into a vector so the bytes can still be compared after the run has returned; a
    // request without an image records an empty vector.
    image = r.image ? *r.image : std::vector<uint8_t>();
    if (during_run) {
      during_run();
    }
    return result;
  }

  int calls = 0;
  Cia3023OtaRequest request;
  std::vector<uint8_t> image;
  // The default verdict is a success; the operation puts its own prefix in front of this text, as
  // the expected messages show.
  Cia3023OtaResult result{true, "Lely OnBoot node=18 state=0 es=0"};
  // Runs inside run(), under the lease; tests use it to read the lease, throw, admit another
  // request or flip the stop flag.
  std::function<void()> during_run;
};

/// The operation must not need its context, but for whether the program
/// is stopping.
class UnusedContext : public OperationContext
{
public:
  // Atomic so the flag can be raised from the client hook or the after-check hook while the
  // operation is polling it.
  bool stop_requested() const override {return stopping;}
  std::atomic<bool> stopping{false};

  OperateResult operate(const std::string &, const std::string &, const std::string &,
    const std::vector<uint8_t> &) override
  {
    // ADD_FAILURE records the failure but lets the call return, so the test goes on and shows what
    // the operation did next.
    ADD_FAILURE() << "operate called";
    return {};
  }
  bool wait_for_data(const std::string &, const std::string &, DataPredicate,
    std::chrono::milliseconds) override
  {
    ADD_FAILURE() << "wait_for_data called";
    return false;
  }
};

/// The operation on a node manager with the tools board online as node
/// 0x12, its firmware package in a temporary directory.
class FirmwareUpdateOpTest : public NodeManagerTest
{
protected:
  // Sets every master setting the operation checks, points the tools board's package at the
  // temporary directory and writes a 700-byte image with id 0xAB (firmware_image's default size),
  // hence bytes=700 in many messages.
  FirmwareUpdateOpTest()
  {
    config.can_device = "vcan_ota";
    config.ota_master_node_id = 126;
    config.ota_master_eds = "ota_master.eds";
    // Tests change the board through this pointer; the operation reads the same entry from config.
    tools = &mutable_board("tools_board");
    tools->ota->firmware_directory = (dir.path() / "pkg").string();
    tools->ota->verify_md5 = false;
    write_image(firmware_image(0xAB));
  }

  BoardConfig & mutable_board(const std::string & name)
  {
    for (auto & entry : config.board_configs) {
      if (entry.second.board_name == name) {
        return entry.second;
      }
    }
    // Throws rather than returning a placeholder, so a missing board file fails the fixture at
    // once.
    throw std::runtime_error("no board " + name);
  }

  // Writes the version file naming fw.bin, the image itself, and an md5 file in the "hash, two
  // spaces, name" form, so the package passes even when verify_md5 is turned on.
  void write_image(const std::vector<uint8_t> & image)
  {
    dir.write("pkg/version.yaml", "fw.bin\n");
    dir.write("pkg/fw.bin", std::string(image.begin(), image.end()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(image.data(), image.size(), md, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      // High nibble first, then the low one, giving two lowercase hex digits per digest byte.
      hex += "0123456789abcdef"[md[i] >> 4];
      hex += "0123456789abcdef"[md[i] & 0xF];
    }
    dir.write("pkg/fw.bin.md5", hex + "  fw.bin\n");
  }

  // Built on first use, after the fixture and the test have set up config; kept for the rest of
  // the test so hooks such as set_after_image_check survive between runs.
  FirmwareUpdateOp & op()
  {
    if (!op_) {
      op_.emplace(manager(), config, client);
    }
    return *op_;
  }

  // The payload defaults to empty because the operation refuses any payload.
  ActionResult run(const std::string & board = "tools_board", std::vector<uint8_t> payload = {})
  {
    OperationRequest request;
    request.operation = "firmware_update";
    request.board_name = board;
    request.payload = std::move(payload);
    return op().execute(context, request);
  }

  // Only node kNode's reservation is checked.
  bool leased() const {return manager_->is_ota_session_active(kNode);}

  test::TempDir dir;
  UnusedContext context;
  BoardConfig * tools = nullptr;
  FakeOtaClient client;
  std::optional<FirmwareUpdateOp> op_;
};

TEST_F(FirmwareUpdateOpTest, NameAndBudget)
{
  EXPECT_EQ(op().name(), "firmware_update");
  // The operation's budget is 300000 ms, i.e. five minutes.
  EXPECT_EQ(op().timeout_ms(), 300000);
}

TEST_F(FirmwareUpdateOpTest, HandsTheImageToTheClientUnderTheLeaseAndReconfiguresTheNode)
{
  // A 4096-byte image, so bytes=4096 in the message tells it apart from the fixture's default
  // image.
  const auto image = firmware_image(0xAB, 4096);
  write_image(image);
  working_node(kNode, "tools_board");
  bool leased_during_run = false;
  // Captures the lease at the moment the client runs; after the run it must be gone again.
  client.during_run = [&] {leased_during_run = leased();};
  // Cleared so that writes() afterwards holds only the writes of the reconfiguration that follows
  // the download.
  master.clear_logs();

  const ActionResult result = run();
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.data.empty());
  EXPECT_EQ(result.message,
    "Firmware OTA completed (node=18 bytes=4096 image_id=0x000000AB): "
    "Lely OnBoot node=18 state=0 es=0");
  EXPECT_TRUE(leased_during_run);
  EXPECT_FALSE(leased());

  ASSERT_EQ(client.calls, 1);
  const Cia3023OtaRequest & r = client.request;
  EXPECT_EQ(r.can_interface, "vcan_ota");
  // A relative EDS name is looked up under the package share directory's config folder.
  EXPECT_EQ(r.master_eds_path,
    ament_index_cpp::get_package_share_directory("velmarin_can_bridge") +
    "/config/ota_master.eds");
  EXPECT_EQ(r.target_node_id, kNode);
  EXPECT_EQ(r.master_node_id, 126);
  // The shipped board file asks for no configuration check.
  EXPECT_EQ(r.configuration_date, 0U);
  EXPECT_EQ(r.configuration_time, 0U);
  EXPECT_EQ(r.assignment, 0x65U);
  EXPECT_EQ(r.sdo_timeout_ms, std::chrono::milliseconds(6000));
  // Without set_download_limit the client is given 120 seconds.
  EXPECT_EQ(r.timeout_s, std::chrono::seconds(120));
  EXPECT_EQ(client.image, image);
  EXPECT_EQ(r.image_id, 0xABU);

  // The new program starts with default communication settings: the node
  // is configured again after the lease, and is Working.
  EXPECT_FALSE(master.writes().empty());
  // The reconfiguration after the lease brings the node back to Working.
  EXPECT_EQ(state_of(*manager().get_node(kNode)), NodeState::Working);
}

TEST_F(FirmwareUpdateOpTest, AFailedReconfigurationStillReportsTheInstalledImage)
{
  working_node(kNode, "tools_board");
  // Failing the write of object 0x1017 sub 0 makes the reconfiguration fail; the answer is still a
  // success because the image was installed, with the reconfiguration tail added and the node left
  // in Error.
  master.fail_write(kNode, 0x1017, 0);
  const ActionResult result = run();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message,
    "Firmware OTA completed (node=18 bytes=700 image_id=0x000000AB): "
    "Lely OnBoot node=18 state=0 es=0; node reconfiguration failed, retried at the next rescan");
  EXPECT_EQ(state_of(*manager().get_node(kNode)), NodeState::Error);
}

// A failed download keeps the client's verdict and releases the node; the
// board is configured again when its application still runs, and left to
// the rescan while its boot loader runs.
TEST_F(FirmwareUpdateOpTest, AFailedDownloadKeepsTheClientsVerdictAndReleasesTheNode)
{
  // The program mode read from od_program_mode picks the case: 2 (application) gets
  // reconfiguration writes and Working; 1 (boot loader) gets no writes, the tail and Error.
  struct Case
  {
    const char * name;
    uint8_t program_mode;
    const char * tail;
    NodeState state;
  };
  const Case cases[] = {
    {"its application runs", 2, "", NodeState::Working},
    {"its boot loader runs", 1, "; node reconfiguration failed, retried at the next rescan",
      NodeState::Error},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is restarted for a clean node in each case, so the operation built against it is
    // built again too.
    op_.reset();
    restart_manager();
    working_node(kNode, "tools_board");
    master.set_object(kNode, config.od_program_mode.index, config.od_program_mode.sub_index,
      {c.program_mode});
    client.result = {false, "CiA 302-3 OTA timed out after 120 seconds"};
    master.clear_logs();
    const ActionResult result = run();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message,
      std::string("Firmware OTA failed (node=18 bytes=700 image_id=0x000000AB): "
      "CiA 302-3 OTA timed out after 120 seconds") + c.tail);
    EXPECT_FALSE(leased());
    // Writes appear exactly when the program mode is 2.
    EXPECT_EQ(master.writes().empty(), c.program_mode != 2);
    EXPECT_EQ(state_of(*manager().get_node(kNode)), c.state);
  }
}

TEST_F(FirmwareUpdateOpTest, TheDownloadLimitCanBeShortenedForTests)
{
  working_node(kNode, "tools_board");
  op().set_download_limit(std::chrono::seconds(2));
  run();
  EXPECT_EQ(client.request.timeout_s, std::chrono::seconds(2));
}

/// A failed download may leave the board in its boot loader: the node is in
/// Error with the outcome's text, and only a later successful download or a
/// recovery that finds the application running brings it back.
class FailedDownloadTest : public FirmwareUpdateOpTest
{
protected:
  // The operation's prefix followed by the client's text; fail_download also expects the
  // reconfiguration tail after it.
  static constexpr const char * kFailure =
    "Firmware OTA failed (node=18 bytes=700 image_id=0x000000AB): Lely OnBoot node=18 "
    "state=127 es=I detail=Software update is required, but program download failed.";

  /// The download fails and leaves the board in its boot loader: it is not
  /// configured again at the end of the update.
  void fail_download()
  {
    working_node(kNode, "tools_board");
    // Program mode 1 makes the operation find the boot loader running, so it skips
    // reconfiguration.
    set_program_mode(1);
    client.result = {false, "Lely OnBoot node=18 state=127 es=I detail=Software update is "
      "required, but program download failed."};
    // Drains earlier events so the count below covers this update only.
    take_events();
    ASSERT_EQ(run().message,
      std::string(kFailure) + "; node reconfiguration failed, retried at the next rescan");
    // Restores a succeeding client so later runs in the same test succeed.
    client.result = {true, "Lely OnBoot node=18 state=0 es=0"};
    EXPECT_EQ(count_event("node_ota_application_not_running"), 1U);
  }

  void set_program_mode(uint8_t mode)
  {
    master.set_object(kNode, config.od_program_mode.index, config.od_program_mode.sub_index,
      {mode});
  }

  NodeState state() {return state_of(*manager().get_node(kNode));}
};

TEST_F(FailedDownloadTest, LeavesTheNodeInErrorWithTheOutcome)
{
  fail_download();
  EXPECT_EQ(state(), NodeState::Error);
  EXPECT_FALSE(leased());
  // The failure yields exactly one event, a StateChanged to Error, and the English log line
  // carries the full failure text.
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event, NodeEvent::StateChanged);
  EXPECT_EQ(events[0].state, NodeState::Error);
  EXPECT_NE(line_of("node_ota_failed", "en").find(kFailure), std::string::npos)
    << line_of("node_ota_failed", "en");
}

TEST_F(FailedDownloadTest, StaysInErrorAndListedWhileItBeats)
{
  // One heartbeat would normally be enough to recover from Error, which makes the check below
  // strict.
  config.heartbeat_recovery_count = 1;
  fail_download();
  // Its boot loader beats pre-operational, and operational heartbeats do
  // not bring it back either; beating, it is never absent.
  const int64_t step = std::max<int64_t>(1, config.heartbeat_period_ms / 2);
  for (int64_t waited = 0; waited <= 2 * config.absence_timeout_ms; waited += step) {
    advance_ms(step);
    // Alternates a pre-operational beat (0x7F) on even steps with an operational one (0x05) on odd
    // steps, for twice the absence time-out: the node is never absent and never leaves Error.
    manager().on_heartbeat(kNode, (waited / step) % 2 == 0 ? 0x7F : 0x05);
    manager().check_heartbeats();
    ASSERT_TRUE(manager().collect_absent_nodes().empty()) << waited << " ms";
  }
  EXPECT_EQ(state(), NodeState::Error);
}

TEST_F(FailedDownloadTest, RecoveryWaitsForTheApplication)
{
  fail_download();
  master.clear_logs();
  // Clears the log so the event count below holds only these two refusals.
  log.clear();
  // Still in the boot loader, or a program mode that cannot be read.
  set_program_mode(1);
  // Recovery is refused while the program mode reads 1 and again when the object reads empty; each
  // refusal logs node_ota_application_not_running and writes nothing.
  EXPECT_FALSE(manager().error_recover(kNode));
  master.set_object(kNode, config.od_program_mode.index, config.od_program_mode.sub_index,
    {});
  EXPECT_FALSE(manager().error_recover(kNode));
  EXPECT_EQ(state(), NodeState::Error);
  EXPECT_TRUE(master.writes().empty());
  EXPECT_EQ(count_event("node_ota_application_not_running"), 2U);

  set_program_mode(2);
  EXPECT_TRUE(manager().error_recover(kNode));
  EXPECT_EQ(state(), NodeState::Working);
  // The mark is gone: a later Error recovers from heartbeats again.
  config.heartbeat_recovery_count = 1;
  // After the recovery, one operational heartbeat takes a fresh Error back to Working, which shows
  // the failed download's mark was cleared.
  manager().set_node_state(*manager().get_node(kNode), NodeState::Error);
  manager().on_heartbeat(kNode, 0x05);
  EXPECT_EQ(state(), NodeState::Working);
}

TEST_F(FailedDownloadTest, ASuccessfulUpdateBringsItBack)
{
  fail_download();
  set_program_mode(1);  // the new program is not asked: the download says it runs
  const ActionResult result = run();
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(state(), NodeState::Working);
}

TEST_F(FirmwareUpdateOpTest, AClientThatThrowsLeavesNoLeaseBehind)
{
  working_node(kNode, "tools_board");
  // The exception passes out of execute, yet the lease is released on the way out.
  client.during_run = [] {throw std::runtime_error("boom");};
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_FALSE(leased());
}

// Each case adds one more defect than the previous check needs. For example, "no board" carries a
// payload and still gets the board-name message, so the message shows which check comes first.
TEST_F(FirmwareUpdateOpTest, ChecksTheRequestAndTheBoardInOrder)
{
  working_node(kNode, "tools_board");
  struct Case
  {
    std::string name;
    std::function<void()> setup;
    std::string board;
    std::vector<uint8_t> payload;
    std::string message;
  };
  const std::vector<Case> cases{
    {"no board", [] {}, "", {1}, "Firmware update requires a board name"},
    {"payload", [] {}, "nobody", {0}, "Firmware update does not accept payload; "
      "firmware is selected by board name"},
    {"unknown board", [] {}, "nobody", {}, "OTA board profile is not configured: nobody"},
    {"no ota", [this] {tools->ota.reset();}, "tools_board", {},
      "CiA 302-3 OTA profile is not configured for board: tools_board"},
    {"no slot", [this] {tools->ota->application_slot_size = 0;}, "tools_board", {},
      "OTA application slot size is not configured for board: tools_board"},
    {"a time without a date", [this] {tools->ota->configuration_time = 43200000;},
      "tools_board", {},
      "OTA configuration date/time/assignment is not configured for board: tools_board"},
    {"a date without a time", [this] {tools->ota->configuration_date = 15341;},
      "tools_board", {},
      "OTA configuration date/time/assignment is not configured for board: tools_board"},
    {"no assignment", [this] {tools->ota->assignment = 0;}, "tools_board", {},
      "OTA configuration date/time/assignment is not configured for board: tools_board"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    // Saved and restored around each case so that every setup changes a single field only.
    const BoardConfig saved = *tools;
    c.setup();
    const ActionResult result = run(c.board, c.payload);
    *tools = saved;
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
  }
  // No case reaches the client or leaves a lease behind.
  EXPECT_EQ(client.calls, 0);
  EXPECT_FALSE(leased());
}

TEST_F(FirmwareUpdateOpTest, AnUnresolvablePackageGivesTheResolversMessage)
{
  working_node(kNode, "tools_board");
  tools->ota->firmware_directory = (dir.path() / "none").string();
  // The expected text comes from resolving the same board config directly.
  FirmwarePackageResult expected = FirmwarePackageResolver().resolve(*tools);
  ASSERT_FALSE(expected.ok);
  EXPECT_EQ(run().message, expected.message);
}

TEST_F(FirmwareUpdateOpTest, ABoardWithoutANodeIsNotOnlineBeforeItsImageIsRead)
{
  // No node is created: the offline check comes first, so the empty image's own error never shows.
  write_image({});  // would fail the image check
  EXPECT_EQ(run().message, "Board is not online: tools_board");
}

TEST_F(FirmwareUpdateOpTest, ChecksTheImage)
{
  working_node(kNode, "tools_board");
  // With a 1000-byte slot: 551 bytes cannot hold the id at offset 548 (548 + 4 = 552), 552 is the
  // smallest image that passes, 1000 fills the slot, and 1001 is too large.
  tools->ota->application_slot_size = 1000;
  auto reversed = firmware_image(0xAB);
  // The magic's bytes written in the opposite order to put_le32's little-endian write.
  reversed[512] = 0x4F;
  reversed[513] = 0x54;
  reversed[514] = 0x41;
  reversed[515] = 0x49;
  const struct
  {
    std::vector<uint8_t> image;
    std::string message;  ///< empty: passes on to the download
  } cases[] = {
    {{}, "Firmware image is empty"},
    {firmware_image(0xAB, 551), "Firmware image has no complete .fw_info block"},
    {firmware_image(0xAB, 552), ""},
    {firmware_image(0xAB, 1000), ""},
    {firmware_image(0xAB, 1001), "Firmware image exceeds the target application slot"},
    {reversed, "Firmware image has an invalid .fw_info magic"},
    {firmware_image(0), "Firmware image has a zero OTA image ID"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(std::to_string(c.image.size()) + " " + c.message);
    write_image(c.image);
    // Reset per case so each case sees only its own call.
    client.calls = 0;
    const ActionResult result = run();
    if (c.message.empty()) {
      EXPECT_TRUE(result.success) << result.message;
      EXPECT_EQ(client.calls, 1);
      EXPECT_EQ(client.image, c.image);
    } else {
      EXPECT_EQ(result.message, c.message);
      EXPECT_EQ(client.calls, 0);
    }
    EXPECT_FALSE(leased());
  }
}

TEST_F(FirmwareUpdateOpTest, AnUnreadableImageIsNamed)
{
  working_node(kNode, "tools_board");
  std::filesystem::permissions(dir.path() / "pkg" / "fw.bin", std::filesystem::perms::none);
  // Still readable, for example when run with rights to read any file; then the test cannot show
  // anything.
  if (std::ifstream(dir.path() / "pkg" / "fw.bin")) {
    GTEST_SKIP() << "running with permission to read any file";
  }
  const ActionResult result = run();
  // The resolver or the operation refuses it; either names the image.
  EXPECT_FALSE(result.success);
  EXPECT_NE(result.message.find("fw.bin"), std::string::npos) << result.message;
  EXPECT_EQ(client.calls, 0);
}

TEST_F(FirmwareUpdateOpTest, ChecksTheMasterSettingsUnderTheLeaseAndReleasesIt)
{
  working_node(kNode, "tools_board");
  // Used to build the paths expected for relative EDS names.
  const std::string share = ament_index_cpp::get_package_share_directory("velmarin_can_bridge");
  const struct
  {
    int32_t master_id;
    std::string eds;
    std::string message;
  } cases[] = {
    {0, "ota_master.eds", "OTA master CANopen node ID must be in range 1..127"},
    {128, "ota_master.eds", "OTA master CANopen node ID must be in range 1..127"},
    {kNode, "ota_master.eds", "OTA master CANopen node ID conflicts with target node 18"},
    {126, "", "OTA master EDS path is not configured"},
    {126, "missing.eds", "OTA master EDS is missing: " + share + "/config/missing.eds"},
    {126, "/nonexistent/ota.eds", "OTA master EDS is missing: /nonexistent/ota.eds"},
    {126, share + "/config", "OTA master EDS is missing: " + share + "/config"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.message);
    // Changed between runs of the same operation, so these settings are read at each run.
    config.ota_master_node_id = c.master_id;
    config.ota_master_eds = c.eds;
    const ActionResult result = run();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(leased());
  }
  EXPECT_EQ(client.calls, 0);
  // The reservation was taken and released for each of them.
  EXPECT_EQ(count_event("node_ota_reserved"), std::size(cases));
  EXPECT_EQ(count_event("node_ota_released"), std::size(cases));
}

TEST_F(FirmwareUpdateOpTest, AnAbsoluteEdsPathIsUsedAsItIs)
{
  working_node(kNode, "tools_board");
  // dir.write returns the path it wrote, an absolute path that must reach the client unchanged.
  config.ota_master_eds = dir.write("my.eds", "[FileInfo]\n");
  EXPECT_TRUE(run().success);
  EXPECT_EQ(client.request.master_eds_path, config.ota_master_eds);
}

TEST_F(FirmwareUpdateOpTest, ANodeUnderAnotherLeaseIsRefusedAndKeepsIt)
{
  working_node(kNode, "tools_board");
  // The test holds the lease; the operation is refused and the lease stays with its holder.
  auto lease = manager().acquire_ota_session(kNode);
  ASSERT_TRUE(lease);
  EXPECT_EQ(run().message, "An OTA session is already active for node 18");
  EXPECT_TRUE(leased());
  EXPECT_EQ(client.calls, 0);
}

TEST_F(FirmwareUpdateOpTest, UsesTheConfigurationTheNodeWasMatchedTo)
{
  // A second hardware version of the board, listed after the first: the
  // lookup by name finds the first, the node runs the second.
  BoardConfig v2 = *tools;
  v2.hw_version = "2.0";
  v2.ota->configuration_date = 20000;
  v2.ota->configuration_time = 43200000;
  v2.ota->firmware_directory = (dir.path() / "pkg2").string();
  dir.write("pkg2/version.yaml", "fw.bin\n");
  const auto image2 = firmware_image(0x2222, 800);
  dir.write("pkg2/fw.bin", std::string(image2.begin(), image2.end()));
  config.board_configs[ConfigLoader::board_config_key("tools_board", "2.0")] = v2;
  const BoardConfig * matched =
    config.get_board_config("tools_board", "2.0");
  ASSERT_NE(matched, nullptr);

  NodeHandlePtr node = working_node(kNode, "tools_board");
  // The node's own matched config decides the package and the date and time, not a lookup by board
  // name.
  node->set_board_config(matched);
  const ActionResult result = run();
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(client.image, image2);
  EXPECT_EQ(client.request.configuration_date, 20000U);
  EXPECT_EQ(client.request.configuration_time, 43200000U);
}

// Two board files of one board name, told apart by their device types: each
// node's update takes the package of the file it was identified by, whichever
// of the two a lookup by name would find.
TEST_F(FirmwareUpdateOpTest, EachNodeGetsThePackageOfTheFileItWasIdentifiedBy)
{
  // Rewrites the shipped board file into a second version with another device type and package;
  // replace asserts that each pattern is present, so a changed shipped file fails here.
  std::ifstream shipped(std::string(VELMARIN_SOURCE_DIR) + "/config/boards/tools_board.yaml");
  std::string text((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
  const auto replace = [&text](const std::string & from, const std::string & to) {
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
  replace("hw_version: \"1.0\"", "hw_version: \"2.0\"");
  replace("device_type: 0x00030191", "device_type: 0x00030192");
  replace("firmware_directory: /opt/velmarin/firmware/tools_board",
    "firmware_directory: " + (dir.path() / "pkg2").string());
  replace("verify_md5: true", "verify_md5: false");
  dir.write("boards/tools_board_v2.yaml", text);
  config.load_board_config_file((dir.path() / "boards/tools_board_v2.yaml").string());
  ASSERT_NE(config.get_board_config("tools_board", "2.0"), nullptr);
  dir.write("pkg2/version.yaml", "fw.bin\n");
  const auto image2 = firmware_image(0x2222, 800);
  dir.write("pkg2/fw.bin", std::string(image2.begin(), image2.end()));

  struct Case
  {
    uint32_t device_type;
    std::vector<uint8_t> image;
    uint32_t image_id;
  };
  const Case cases[] = {
    {0x00030192, image2, 0x2222},
    {0x00030191, firmware_image(0xAB), 0xAB},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.device_type);
    // Publishing the device type and then initialising the node makes it be identified anew by one
    // of the two files; the node is removed after each case.
    publish_board(kNode, "tools_board", c.device_type);
    ASSERT_NE(manager().init_single_node(kNode), nullptr);
    client.calls = 0;
    const ActionResult result = run();
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(client.calls, 1);
    EXPECT_EQ(client.image, c.image);
    EXPECT_EQ(client.request.image_id, c.image_id);
    manager().remove_node(kNode);
  }
}

// The package is changed between its check and the download, as a careless
// copy or a swap does: the download gets the bytes that were checked, and
// nothing opens the image again.
TEST_F(FirmwareUpdateOpTest, TheDownloadGetsTheCheckedBytesWhateverReplacesTheFileAfterTheCheck)
{
  working_node(kNode, "tools_board");
  // 2000 bytes, so the message's byte count shows it reports the checked image and not whatever
  // replaced it.
  const auto checked = firmware_image(0xAB, 2000);
  const std::filesystem::path image_file = dir.path() / "pkg" / "fw.bin";
  const struct
  {
    const char * name;
    std::function<void()> change;
  } cases[] = {
    {"another verified image", [&] {write_image(firmware_image(0xCD, 1500));}},
    {"the same image cut short", [&] {
        dir.write("pkg/fw.bin", std::string(checked.begin(), checked.begin() + 700));
      }},
    {"a FIFO", [&] {
        std::filesystem::remove(image_file);
        // Opening a FIFO for reading blocks until a writer appears, so any second open of the
        // image would hang the run.
        ASSERT_EQ(::mkfifo(image_file.c_str(), 0600), 0);
      }},
  };
  // Both settings are run, because md5 verification reads the file as well.
  for (const bool verify : {true, false}) {
    for (const auto & c : cases) {
      SCOPED_TRACE(std::string(c.name) + (verify ? " verified" : " unverified"));
      tools->ota->verify_md5 = verify;
      // Removed first so that a FIFO left by the previous case is not opened for writing.
      std::filesystem::remove(image_file);
      write_image(checked);
      op().set_after_image_check(c.change);
      client.calls = 0;
      const ActionResult result = run();
      EXPECT_TRUE(result.success) << result.message;
      ASSERT_EQ(client.calls, 1);
      EXPECT_EQ(client.image, checked);
      EXPECT_EQ(result.message.rfind("Firmware OTA completed (node=18 bytes=2000 ", 0), 0U)
        << result.message;
    }
  }
}

TEST_F(FirmwareUpdateOpTest, AStopBeginsNoDownloadAndCancelsARunningOne)
{
  working_node(kNode, "tools_board");
  const std::string cancelled = "firmware_update of tools_board cancelled: the program is stopping";

  // A stop raised before the run gets the short cancellation text, without the download prefix.
  context.stopping = true;  // asked before the update's turn came
  EXPECT_EQ(run().message, cancelled);
  context.stopping = false;

  op().set_after_image_check([this] {context.stopping = true;});  // asked during the checks
  EXPECT_EQ(run().message, cancelled);
  EXPECT_EQ(client.calls, 0);
  EXPECT_FALSE(leased());
  // An empty hook removes the after-check action.
  op().set_after_image_check({});
  context.stopping = false;

  // Asked during the download: the client is told, and its verdict is the answer.
  bool told_before = true;
  bool told_after = false;
  // The request's cancelled() follows the stop flag as it changes: false before it is raised, true
  // after.
  client.during_run = [&] {
      told_before = client.request.cancelled();
      context.stopping = true;
      told_after = client.request.cancelled();
    };
  client.result = {false, "CiA 302-3 OTA cancelled"};
  const ActionResult result = run();
  EXPECT_FALSE(told_before);
  EXPECT_TRUE(told_after);
  EXPECT_EQ(result.message,
    "Firmware OTA failed (node=18 bytes=700 image_id=0x000000AB): CiA 302-3 OTA cancelled");
  EXPECT_FALSE(leased());
}

// A download cancelled by the stop that leaves the board in its boot loader:
// the rescan that would configure it again never comes once the program
// stops, so the answer says what will.
TEST_F(FirmwareUpdateOpTest, ABoardLeftUnconfiguredByTheStopIsLeftToTheNextStart)
{
  working_node(kNode, "tools_board");
  // Program mode 1 with a stop during the download: no reconfiguration, the "next start" tail, and
  // the node left in Error.
  master.set_object(kNode, config.od_program_mode.index, config.od_program_mode.sub_index, {1});
  client.during_run = [&] {context.stopping = true;};
  client.result = {false, "CiA 302-3 OTA cancelled"};
  EXPECT_EQ(run().message,
    "Firmware OTA failed (node=18 bytes=700 image_id=0x000000AB): CiA 302-3 OTA cancelled; "
    "node not configured again: the program is stopping; its next start configures the board");
  EXPECT_FALSE(leased());
  EXPECT_EQ(state_of(*manager().get_node(kNode)), NodeState::Error);
}

TEST_F(FirmwareUpdateOpTest, AdmitsOneUpdatePerBoardUntilItHasReturned)
{
  working_node(kNode, "tools_board");
  OperationRequest tools_update;
  tools_update.operation = "firmware_update";
  tools_update.board_name = "tools_board";
  OperationRequest power_update = tools_update;
  power_update.board_name = "power_board";

  // An admission carries either a refusal text or a ticket; the ticket holds the board's place
  // until it is released.
  IComplexOperation::Admission first = op().admit(tools_update);
  EXPECT_TRUE(first.refusal.empty());
  EXPECT_NE(first.ticket, nullptr);
  const std::string waiting = op().admit(tools_update).refusal;
  const std::string prefix = "firmware_update of tools_board refused: an update of tools_board "
    "is already ";
  // A second request while the ticket lives is "waiting"; the size check requires a fixed-width
  // UTC timestamp closing with a parenthesis.
  EXPECT_EQ(waiting.rfind(prefix + "waiting (requested at 20", 0), 0U) << waiting;
  EXPECT_EQ(waiting.back(), ')');
  EXPECT_EQ(waiting.size(), prefix.size() + std::string("waiting (requested at ").size() +
    std::string("2026-12-14T12:40:01Z)").size()) << waiting;
  // Another board is a matter of its own.
  EXPECT_TRUE(op().admit(power_update).refusal.empty());

  std::string during_run;
  // Admitted during the run, the refusal says "running" and gives the same requested-at time, that
  // of the first request.
  client.during_run = [&] {during_run = op().admit(tools_update).refusal;};
  run();
  EXPECT_EQ(during_run.rfind(prefix + "running (requested at ", 0), 0U) << during_run;
  EXPECT_EQ(during_run.substr(during_run.find('(')), waiting.substr(waiting.find('(')));

  // Releasing the ticket frees the board for a new update.
  first.ticket.reset();
  EXPECT_TRUE(op().admit(tools_update).refusal.empty());
  OperationRequest nameless = tools_update;
  nameless.board_name.clear();
  // A request without a board name is admitted but gets no ticket, so it holds no place.
  EXPECT_TRUE(op().admit(nameless).refusal.empty());
  EXPECT_EQ(op().admit(nameless).ticket, nullptr);
}

TEST_F(FirmwareUpdateOpTest, ResourceKeysCoverTheBoardAndEveryOperationOfIt)
{
  working_node(kNode, "tools_board");
  OperationRequest request;
  request.board_name = "tools_board";
  // The board-wide key comes first, then one key per operation, resolved with the device's od_base
  // (0 when the device has no OD entry) and the PDO configs; empty keys are skipped.
  const std::vector<std::string> keys = op().resource_keys(request);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "tools_board/__board__");
  std::set<std::string> expected{"tools_board/__board__"};
  for (const auto & [device, operations] : tools->operations) {
    const auto od = tools->device_od_map.find(device);
    for (const auto & entry : operations) {
      const std::string key = resolve_resource_key(entry.second,
          od == tools->device_od_map.end() ? 0 : od->second.od_base, &tools->pdo_configs);
      if (!key.empty()) {
        expected.insert("tools_board/" + key);
      }
    }
  }
  // More than two keys, so the comparison covers real operation keys and not just the board key.
  EXPECT_GT(expected.size(), 2U);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);

  request.board_name = "nobody";
  // An unknown board gets only its board-wide key, and a request without a name gets none.
  EXPECT_EQ(op().resource_keys(request), std::vector<std::string>{"nobody/__board__"});

  request.board_name.clear();
  EXPECT_TRUE(op().resource_keys(request).empty());
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
