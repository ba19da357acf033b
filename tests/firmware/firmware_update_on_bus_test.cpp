#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "config/temp_dir.hpp"
#include "firmware_images.hpp"
#include "service/bridge_rig.hpp"
#include "service/service_fixture.hpp"
#include "velmarin_can_bridge/service/business_logic_service.hpp"
#include "velmarin_can_bridge/service/firmware_update_op.hpp"
#include "velmarin_can_bridge/service/lely_cia3023_ota_client.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

/// The bridge's pieces around the shipped boards: master layer, worker pool
/// with every board's controller, the firmware update with the Lely client,
/// and the tools board's firmware package in a temporary directory.
class FirmwareUpdateOnBusTest : public ::testing::Test
{
protected:
  explicit FirmwareUpdateOnBusTest(sim::BoardSetup setup = {})
  : rig(rig_bus_name(), {"config/boards/power_board.yaml", "config/boards/selfclean_board.yaml",
        "config/boards/tools_board.yaml"}, setup)
  {
    rig.config.can_device = rig.bus.name();
    rig.config.ota_master_node_id = 126;
    rig.config.ota_master_eds = std::string(VELMARIN_SOURCE_DIR) + "/config/ota_master.eds";
    rig.config.ignored_node_ids = {126};
    for (auto & entry : rig.config.board_configs) {
      if (entry.second.board_name == "tools_board") {
        entry.second.ota->firmware_directory = (dir.path() / "pkg").string();
        entry.second.ota->verify_md5 = false;
      }
    }
    dir.write("pkg/version.yaml", "fw.bin\n");
    dir.write("pkg/fw.bin", std::string(image.begin(), image.end()));
  }

  void SetUp() override
  {
    rig.start();
    service.init(2);
    for (const auto & [name, controller] : rig.controllers) {
      service.register_board(name, controller);
    }
    service.set_node_reservation_check([this](uint8_t node) {
        return rig.manager->is_ota_session_active(node);
      });
    auto update = std::make_unique<FirmwareUpdateOp>(*rig.manager, rig.config, client);
    update->set_download_limit(download_limit);
    service.register_operation(std::move(update));
  }

  void TearDown() override {service.shutdown();}

  OperationRequest update(const std::string & board)
  {
    OperationRequest r;
    r.operation = "firmware_update";
    r.board_name = board;
    return r;
  }

  /// An operation that reads the board's temperature through the context.
  void register_probe()
  {
    service.register_operation(std::make_unique<FnOperation>("probe",
      [](OperationContext & context, const OperationRequest & request) {
        const OperateResult r =
        context.operate(request.board_name, "system", "read_temperature", {});
        ActionResult out;
        out.success = r.success;
        out.message = r.message;
        return out;
      }));
  }

  std::chrono::seconds download_limit{120};
  const std::vector<uint8_t> image = firmware_image(0xAB, 5000);
  test::TempDir dir;
  BridgeRig rig;
  LelyCia3023OtaClient client;
  BusinessLogicService & service = BusinessLogicService::instance();
};

TEST_F(FirmwareUpdateOnBusTest, InstallsTheImageAndTheBoardIsSupervisedAgain)
{
  const uint8_t tools = rig.ids.at("tools_board");
  rig.tap.clear();
  auto future = service.submit(update("tools_board"));
  const ActionResult result = result_of(future, 20000ms);
  EXPECT_TRUE(result.success);
  const std::string head = "Firmware OTA completed (node=18 bytes=5000 image_id=0x000000AB): "
    "Lely OnBoot node=18 state=";
  EXPECT_EQ(result.message.rfind(head, 0), 0U) << result.message;
  EXPECT_EQ(result.message.substr(result.message.size() - 5), " es=0") << result.message;
  EXPECT_EQ(result.message.find("emergency stop"), std::string::npos) << result.message;
  const auto & target = rig.sims.at("tools_board")->node();
  EXPECT_EQ(target->program_image(), image);
  EXPECT_EQ(target->read_uint(0x1F56, 1), 0xABU);

  // Released, configured again (the new program starts with default
  // communication settings) and started by the main master.
  EXPECT_FALSE(rig.manager->is_ota_session_active(tools));
  EXPECT_EQ(rig.state_of(tools), NodeState::Working);
  EXPECT_EQ(rig.nmt_frames(), (std::vector<std::vector<uint8_t>>{{0x01, tools}}));
  EXPECT_TRUE(target->wait_for_state(sim::NmtState::Operational, 2000ms));
  EXPECT_EQ(rig.state_of(rig.ids.at("power_board")), NodeState::Working);
}

TEST_F(FirmwareUpdateOnBusTest, AnUpdateDuringARobotStopEndsWithTheBoardHeld)
{
  const uint8_t tools = rig.ids.at("tools_board");
  const auto & target = rig.sims.at("tools_board")->node();
  rig.manager->emergency_stop_all();
  ASSERT_TRUE(target->wait_for_state(sim::NmtState::EmergencyStop, 2000ms));
  rig.tap.clear();
  auto future = service.submit(update("tools_board"));
  const ActionResult result = result_of(future, 20000ms);
  EXPECT_TRUE(result.success) << "the image is installed";
  EXPECT_NE(result.message.find(
      "; the robot's emergency stop held every board during the download"), std::string::npos)
    << result.message;
  const std::string tail =
    "; node configured again and held by the robot's emergency stop until the robot is recovered";
  ASSERT_GE(result.message.size(), tail.size());
  EXPECT_EQ(result.message.substr(result.message.size() - tail.size()), tail) << result.message;
  EXPECT_EQ(target->program_image(), image);

  // Configured again, then held instead of started.
  const auto frames = rig.nmt_frames();
  EXPECT_NE(std::find(frames.begin(), frames.end(), std::vector<uint8_t>{0x10, tools}),
    frames.end());
  EXPECT_EQ(std::find(frames.begin(), frames.end(), std::vector<uint8_t>{0x01, tools}),
    frames.end());
  EXPECT_EQ(rig.state_of(tools), NodeState::Emergency);
  EXPECT_TRUE(target->wait_for_state(sim::NmtState::EmergencyStop, 2000ms));

  // The robot's recover releases and starts it.
  rig.manager->emergency_recover_all();
  EXPECT_TRUE(target->wait_for_state(sim::NmtState::Operational, 2000ms));
  EXPECT_TRUE(eventually([&] {return rig.state_of(tools) == NodeState::Working;}, 3000ms));
}

TEST_F(FirmwareUpdateOnBusTest, OperationsOfALeasedBoardAreRefusedByTheContext)
{
  const uint8_t tools = rig.ids.at("tools_board");
  register_probe();
  OperationRequest request;
  request.operation = "probe";
  request.board_name = "tools_board";
  {
    auto lease = rig.manager->acquire_ota_session(tools);
    ASSERT_TRUE(lease);
    rig.tap.clear();
    auto refused = service.submit(request);
    const ActionResult result = result_of(refused, 5000ms);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Node is reserved for firmware OTA");
    EXPECT_EQ(rig.sdo_requests(tools), 0U);
  }
  auto allowed = service.submit(request);
  EXPECT_EQ(result_of(allowed, 5000ms).message.find("reserved"), std::string::npos);
  EXPECT_GT(rig.sdo_requests(tools), 0U);
}

// A board whose download never ends by itself (its flash status is never
// answered), and clients that keep asking for updates.
TEST_F(FirmwareUpdateOnBusTest, UpdatesThatPileUpAreRefusedAndAStopCancelsTheRunningAndTheWaiting)
{
  const uint8_t tools = rig.ids.at("tools_board");
  rig.sims.at("tools_board")->node()->set_sdo_unanswered(0x1F57, 1, true);
  auto running = service.submit(update("tools_board"));
  ASSERT_TRUE(eventually([&] {return rig.manager->is_ota_session_active(tools);}));
  // The image written: the download itself runs, past the checks that a stop
  // would end before it begins.
  const auto image_written = [&] {
      for (const sim::SdoAccess & access : rig.sims.at("tools_board")->node()->sdo_log()) {
        if (access.kind == sim::SdoAccess::Kind::Download && access.index == 0x1F50) {
          return true;
        }
      }
      return false;
    };
  ASSERT_TRUE(eventually(image_written, 5000ms));

  const std::string running_prefix =
    "firmware_update of tools_board refused: an update of tools_board is already running "
    "(requested at ";
  for (int i = 0; i < 3; ++i) {
    auto again = service.submit(update("tools_board"));
    ASSERT_EQ(again.wait_for(0ms), std::future_status::ready);
    const std::string message = again.get().message;
    EXPECT_EQ(message.rfind(running_prefix, 0), 0U) << message;
  }

  // The pool's other worker is free for other work: held here, so that an
  // update of another board waits in the queue.
  Gate held;
  Gate release;
  service.register_operation(std::make_unique<FnOperation>("hold",
    [&](OperationContext &, const OperationRequest &) {
      held.open();
      release.wait();
      return ok();
    }));
  auto hold = service.submit(OperationRequest{"hold", "", "", {}, 10000, {}});
  ASSERT_TRUE(held.wait());
  auto waiting = service.submit(update("power_board"));
  auto refused = service.submit(update("power_board"));
  ASSERT_EQ(refused.wait_for(0ms), std::future_status::ready);
  const std::string refusal = refused.get().message;
  EXPECT_EQ(refusal.rfind("firmware_update of power_board refused: an update of power_board is "
    "already waiting (requested at ", 0), 0U) << refusal;

  service.request_stop();
  const ActionResult ended = result_of(running);
  EXPECT_FALSE(ended.success);
  // Cancelled with its program stopped, the board stays in its boot loader;
  // no rescan comes after the stop.
  EXPECT_EQ(ended.message, "Firmware OTA failed (node=18 bytes=5000 image_id=0x000000AB): "
    "CiA 302-3 OTA cancelled; node not configured again: the program is stopping; its next "
    "start configures the board");
  EXPECT_FALSE(rig.manager->is_ota_session_active(tools));
  release.open();
  EXPECT_EQ(result_of(waiting).message,
    "firmware_update of power_board cancelled: the program is stopping");
  EXPECT_TRUE(result_of(hold).success);
}

/// Boards that go to their boot loader when their program is stopped, and
/// the update's limit shortened to a second.
class BootLoaderOnBusTest : public FirmwareUpdateOnBusTest
{
protected:
  BootLoaderOnBusTest()
  : FirmwareUpdateOnBusTest(boot_loader_setup())
  {
    download_limit = std::chrono::seconds(1);
  }

  static sim::BoardSetup boot_loader_setup()
  {
    sim::BoardSetup setup;
    setup.program_download_knobs = [](sim::ProgramDownloadOptions & o) {o.reboot_on_stop = true;};
    return setup;
  }
};

TEST_F(BootLoaderOnBusTest, AFlashStatusThatNeverAnswersLeavesTheBoardInErrorByTheLimit)
{
  const uint8_t tools = rig.ids.at("tools_board");
  const auto & target = rig.sims.at("tools_board")->node();
  target->force_sdo_abort(0x1F57, 1, 0x06020000);
  register_probe();

  auto future = service.submit(update("tools_board"));
  const ActionResult result = result_of(future, 20000ms);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Firmware OTA failed (node=18 bytes=5000 image_id=0x000000AB): "
    "CiA 302-3 OTA timed out after 1 seconds; node reconfiguration failed, retried at the next "
    "rescan");
  EXPECT_FALSE(rig.manager->is_ota_session_active(tools));
  EXPECT_EQ(rig.state_of(tools), NodeState::Error);

  // Left in its boot loader, the board beats pre-operational; it stays in
  // Error and its operations are refused.
  rig.tap.clear();
  EXPECT_TRUE(rig.tap.wait_for([&](const std::vector<can_msg> & frames) {
      return std::any_of(frames.begin(), frames.end(), [&](const can_msg & m) {
        return m.id == 0x700u + tools && m.len == 1 && m.data[0] == 0x7F;
      });
    }, 3s));
  OperationRequest probe;
  probe.operation = "probe";
  probe.board_name = "tools_board";
  auto refused = service.submit(probe);
  EXPECT_EQ(result_of(refused, 5000ms).message, "Node not in operable state: Error");
  EXPECT_EQ(rig.state_of(tools), NodeState::Error);
  EXPECT_FALSE(rig.manager->error_recover(tools));

  // A later update that succeeds brings it back.
  target->clear_sdo_aborts();
  auto again = service.submit(update("tools_board"));
  const ActionResult second = result_of(again, 20000ms);
  EXPECT_TRUE(second.success) << second.message;
  EXPECT_EQ(rig.state_of(tools), NodeState::Working);
}

/// The update's limit shortened to a second, and a short absence time-out.
class SilentBoardOnBusTest : public FirmwareUpdateOnBusTest
{
protected:
  SilentBoardOnBusTest()
  {
    download_limit = std::chrono::seconds(1);
    rig.config.absence_timeout_ms = 500;
  }
};

// A board that falls silent before its update sends nothing through it nor
// after it: the update fails, and the board, in Error, is then taken off the
// list by the absence rules like any silent board, rather than listed on.
TEST_F(SilentBoardOnBusTest, ABoardSilentThroughItsUpdateIsRemovedByTheAbsenceRules)
{
  const uint8_t tools = rig.ids.at("tools_board");
  rig.sims.at("tools_board")->node()->set_silent(true);
  auto future = service.submit(update("tools_board"));
  const ActionResult result = result_of(future, 60000ms);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message.rfind(
      "Firmware OTA failed (node=18 bytes=5000 image_id=0x000000AB): ", 0), 0U) << result.message;
  const std::string tail = "; node reconfiguration failed, retried at the next rescan";
  ASSERT_GE(result.message.size(), tail.size());
  EXPECT_EQ(result.message.substr(result.message.size() - tail.size()), tail);
  EXPECT_EQ(rig.state_of(tools), NodeState::Error);

  EXPECT_TRUE(eventually([&] {
      const std::vector<uint8_t> absent = rig.manager->collect_absent_nodes();
      return std::find(absent.begin(), absent.end(), tools) != absent.end();
    }, 10000ms)) << "still listed in Error, silent";
  EXPECT_EQ(rig.manager->remove_node(tools), "tools_board");
  EXPECT_EQ(rig.state_of(rig.ids.at("power_board")), NodeState::Working);
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
