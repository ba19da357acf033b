#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firmware_images.hpp"
#include "service/bridge_rig.hpp"
#include "support/eventually.hpp"
#include "velmarin_can_bridge/service/lely_cia3023_ota_client.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;

constexpr uint8_t kOtaMaster = 126;
const std::vector<std::string> kShippedBoards{
  "config/boards/power_board.yaml", "config/boards/selfclean_board.yaml",
  "config/boards/tools_board.yaml"};

std::string ota_eds() {return std::string(VELMARIN_SOURCE_DIR) + "/config/ota_master.eds";}

Cia3023OtaRequest request_for(const std::string & bus, uint8_t target,
  const std::vector<uint8_t> & image, uint32_t image_id)
{
  Cia3023OtaRequest r;
  r.can_interface = bus;
  r.master_eds_path = ota_eds();
  r.target_node_id = target;
  r.master_node_id = kOtaMaster;
  r.configuration_date = 15341;
  r.configuration_time = 43200000;
  r.assignment = 0x65;
  // Limits a loaded machine cannot reach; the tests of time-outs shorten them.
  r.sdo_timeout_ms = 2000ms;
  r.timeout_s = 30s;
  r.image = &image;
  r.image_id = image_id;
  return r;
}

/// The watchdog's time in a test: the watchdog reads what the test sets, and
/// each of its waits lasts until the test has moved the time to that wait's
/// end (or the run's end wakes it).
class WatchdogTime
{
public:
  /// The watchdog's clock; this object outlives the runs that use it.
  OtaBootOutcome::WatchdogClock clock()
  {
    return {[this] {return look();},
      [this](std::condition_variable & wake, std::unique_lock<std::mutex> & lock,
      int64_t until_ns) {wait(wake, lock, until_ns);}};
  }

  void set(int64_t now_ns) {now_.store(now_ns);}

  /// Waits until the watchdog waits after a look at `now_ns`: it has seen
  /// that time and not ended the run.
  bool waits_after_look_at(int64_t now_ns) const
  {
    return eventually([&] {return waiting_after_.load() == now_ns;});
  }

private:
  // Both on the watchdog's thread.
  int64_t look()
  {
    last_look_ = now_.load();
    return last_look_;
  }
  void wait(std::condition_variable & wake, std::unique_lock<std::mutex> & lock, int64_t until_ns)
  {
    waiting_after_.store(last_look_);
    while (now_.load() < until_ns &&
      wake.wait_for(lock, std::chrono::milliseconds(1)) == std::cv_status::timeout)
    {
    }
  }

  std::atomic<int64_t> now_{0};
  int64_t last_look_ = 0;
  std::atomic<int64_t> waiting_after_{-1};
};

/// Whether `message` is the boot handler's report for `node` with the error
/// status (and detail) `rest`; the NMT state is the last one the node sent,
/// which depends on whether a heartbeat came after its boot-up.
bool boot_report(const std::string & message, int node, const std::string & rest)
{
  const std::string head = "Lely OnBoot node=" + std::to_string(node) + " state=";
  const std::string tail = " es=" + rest;
  if (message.rfind(head, 0) != 0 || message.size() < head.size() + tail.size() ||
    message.compare(message.size() - tail.size(), tail.size(), tail) != 0)
  {
    return false;
  }
  const std::string state = message.substr(head.size(),
      message.size() - head.size() - tail.size());
  return state == "0" || state == "5" || state == "127";
}

/// The shipped boards on a bus with the main master running and supervising
/// them; the target of a download is leased, as the firmware update does.
class OtaClientBusTest : public ::testing::Test
{
protected:
  void start(sim::BoardSetup setup = {})
  {
    rig = std::make_unique<BridgeRig>(rig_bus_name(), kShippedBoards, setup);
    rig->start();
  }

  uint8_t id(const std::string & board) {return rig->ids.at(board);}

  Cia3023OtaRequest request(uint8_t target, const std::vector<uint8_t> & image, uint32_t image_id)
  {
    return request_for(rig->bus.name(), target, image, image_id);
  }

  std::size_t bootups_of(uint8_t node) const
  {
    const auto frames = rig->tap.frames();
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(),
           [node](const can_msg & m) {
             return m.id == 0x700u + node && m.len == 1 && m.data[0] == 0;
           }));
  }

  std::unique_ptr<BridgeRig> rig;
  LelyCia3023OtaClient client;
};

TEST_F(OtaClientBusTest, DownloadsBesideTheMainMasterAndLeavesTheOtherBoardsAlone)
{
  start();
  const uint8_t tools = id("tools_board");
  auto lease = rig->manager->acquire_ota_session(tools);
  ASSERT_TRUE(lease);
  rig->tap.clear();
  const auto image = firmware_image(0xAB, 4000);

  const Cia3023OtaResult result = client.run(request(tools, image, 0xAB));
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(boot_report(result.message, 18, "0")) << result.message;
  const auto & target = rig->sims.at("tools_board")->node();
  EXPECT_EQ(target->program_image(), image);
  EXPECT_EQ(target->read_uint(0x1F56, 1), 0xABU);

  // The private master's reset and boot of the target send no NMT command;
  // the other boards neither restart nor hear from it.
  EXPECT_TRUE(rig->nmt_frames().empty());
  EXPECT_EQ(bootups_of(kOtaMaster), 1U);
  EXPECT_EQ(bootups_of(tools), 1U);  // the new program
  for (const std::string other : {"power_board", "selfclean_board"}) {
    EXPECT_EQ(bootups_of(id(other)), 0U) << other;
    EXPECT_EQ(rig->sdo_requests(id(other)), 0U) << other;
    EXPECT_EQ(rig->state_of(id(other)), NodeState::Working) << other;
  }
}

TEST_F(OtaClientBusTest, AFlashErrorEndsTheBootWithItsDetail)
{
  sim::BoardSetup setup;
  setup.program_download_knobs = [](sim::ProgramDownloadOptions & o) {o.flash_error = 3;};
  start(setup);
  const auto image = firmware_image(0xAB);
  const Cia3023OtaResult result = client.run(request(id("tools_board"), image, 0xAB));
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(boot_report(result.message, 18,
    "I detail=Software update is required, but program download failed."))
    << result.message;
}

TEST_F(OtaClientBusTest, ASilentTargetEndsWithTheTimeOut)
{
  start();
  const uint8_t tools = id("tools_board");
  rig->sims.at("tools_board")->node()->set_silent(true);
  const auto image = firmware_image(0xAB);
  auto r = request(tools, image, 0xAB);
  r.sdo_timeout_ms = 100ms;
  r.timeout_s = 1s;
  // The boot of a silent target is retried for ever: only the watchdog ends
  // the run, at its limit on its clock, which moves when the test says so.
  // It looks at that clock at least every 100 ms of it, so the run ends
  // within 100 ms of its limit.
  WatchdogTime time;
  LelyCia3023OtaClient watched(time.clock());
  auto run = std::async(std::launch::async, [&] {return watched.run(r);});
  constexpr int64_t kLimitNs = 1000000000;
  constexpr int64_t kPollNs = 100000000;
  EXPECT_TRUE(time.waits_after_look_at(0)) << "its start time, then a wait";
  time.set(kLimitNs - 1);
  EXPECT_TRUE(time.waits_after_look_at(kLimitNs - 1)) << "no look within 100 ms";
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "ended before its limit";
  time.set(kLimitNs - 1 + kPollNs);
  const bool ended = run.wait_for(kPatience) == std::future_status::ready;
  EXPECT_TRUE(ended) << "not ended within 100 ms of its limit";
  if (!ended) {
    time.set(std::numeric_limits<int64_t>::max() / 2);
  }
  const Cia3023OtaResult result = run.get();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "CiA 302-3 OTA timed out after 1 seconds");
}

TEST_F(OtaClientBusTest, ACancelledDownloadEndsLongBeforeItsLimit)
{
  start();
  const uint8_t tools = id("tools_board");
  auto & target = *rig->sims.at("tools_board")->node();
  // A slow board and a limit of an hour: the cancellation ends the run
  // while its boot is still talking to the board.
  target.set_sdo_delay(std::chrono::milliseconds(20));
  const auto image = firmware_image(0xAB, 60000);
  auto r = request(tools, image, 0xAB);
  r.timeout_s = std::chrono::seconds(3600);
  std::atomic<bool> cancel{false};
  r.cancelled = [&cancel] {return cancel.load();};
  auto run = std::async(std::launch::async, [&] {return client.run(r);});
  ASSERT_TRUE(eventually([&] {return rig->tap.count(0x580u + tools) > 20;}));
  cancel = true;
  const bool ended = run.wait_for(kPatience) == std::future_status::ready;
  ASSERT_TRUE(ended) << "the cancellation did not end the download";
  const Cia3023OtaResult result = run.get();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "CiA 302-3 OTA cancelled");
}

TEST_F(OtaClientBusTest, ADownloadCancelledBeforeItsBootSendsTheBoardNothing)
{
  start();
  const uint8_t tools = id("tools_board");
  const auto image = firmware_image(0xAB);
  auto r = request(tools, image, 0xAB);
  r.cancelled = [] {return true;};
  rig->tap.clear();
  const Cia3023OtaResult result = client.run(r);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "CiA 302-3 OTA cancelled");
  EXPECT_EQ(rig->sdo_requests(tools), 0U);
  EXPECT_TRUE(rig->sims.at("tools_board")->node()->program_image().empty());
}

TEST_F(OtaClientBusTest, AFlashStatusThatNeverAnswersEndsByTheCallersLimit)
{
  // The boot polls the flash status until it shows the flash done: an
  // aborted or unanswered read is asked again, and only the caller's limit
  // ends the run.
  struct Case
  {
    const char * what;
    std::function<void(sim::SlaveNode &)> knob;
  };
  const Case cases[] = {
    {"aborted", [](sim::SlaveNode & n) {n.force_sdo_abort(0x1F57, 1, 0x06020000);}},
    {"unanswered", [](sim::SlaveNode & n) {n.set_sdo_unanswered(0x1F57, 1, true);}},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.what);
    start();
    auto & target = *rig->sims.at("tools_board")->node();
    c.knob(target);
    const auto image = firmware_image(0xAB);
    auto r = request(id("tools_board"), image, 0xAB);
    // Long enough for the download on a loaded machine; an unanswered
    // status read is given up after its SDO time-out and asked again.
    r.sdo_timeout_ms = 500ms;
    r.timeout_s = 8s;
    const Cia3023OtaResult result = client.run(r);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "CiA 302-3 OTA timed out after 8 seconds");
    // The image arrived; the board was asked for its flash status again and again.
    EXPECT_EQ(target.program_image(), image);
    rig.reset();
  }
}

TEST_F(OtaClientBusTest, AResultAfterTheTimeOutIsIgnored)
{
  sim::BoardSetup setup;
  setup.program_download_knobs = [](sim::ProgramDownloadOptions & o) {o.flash_time = 1500ms;};
  start(setup);
  const auto image = firmware_image(0xAB);
  auto r = request(id("tools_board"), image, 0xAB);
  r.timeout_s = 1s;
  const Cia3023OtaResult result = client.run(r);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "CiA 302-3 OTA timed out after 1 seconds");
}

TEST_F(OtaClientBusTest, TwoTargetsAtOnce)
{
  start();
  const auto image_a = firmware_image(0xA1, 3000);
  const auto image_b = firmware_image(0xB2, 2000);
  rig->tap.clear();
  Cia3023OtaResult a;
  Cia3023OtaResult b;
  std::thread other([&] {
      LelyCia3023OtaClient second;
      b = second.run(request(id("selfclean_board"), image_b, 0xB2));
    });
  a = client.run(request(id("tools_board"), image_a, 0xA1));
  other.join();
  EXPECT_TRUE(a.success) << a.message;
  EXPECT_TRUE(b.success) << b.message;
  EXPECT_EQ(rig->sims.at("tools_board")->node()->read_uint(0x1F56, 1), 0xA1U);
  EXPECT_EQ(rig->sims.at("selfclean_board")->node()->read_uint(0x1F56, 1), 0xB2U);
  EXPECT_TRUE(rig->nmt_frames().empty());
  EXPECT_EQ(bootups_of(id("power_board")), 0U);
  EXPECT_EQ(rig->state_of(id("power_board")), NodeState::Working);
}

std::size_t entries_of(const char * dir)
{
  std::size_t n = 0;
  if (DIR * d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) {
      ++n;
    }
    ::closedir(d);
  }
  return n;
}

TEST_F(OtaClientBusTest, RunsLeaveNoDescriptorOrThreadBehind)
{
  sim::BoardSetup setup;
  setup.software_id = 0xAB;  // already installed: each run boots without a download
  start(setup);
  const auto image = firmware_image(0xAB);
  const auto r = request(id("tools_board"), image, 0xAB);
  ASSERT_TRUE(client.run(r).success);
  const std::size_t fds = entries_of("/proc/self/fd");
  const std::size_t threads = entries_of("/proc/self/task");
  for (int i = 0; i < 50; ++i) {
    const Cia3023OtaResult result = client.run(r);
    ASSERT_TRUE(result.success) << i << ": " << result.message;
  }
  EXPECT_EQ(entries_of("/proc/self/fd"), fds);
  EXPECT_EQ(entries_of("/proc/self/task"), threads);
}

TEST(OtaClientSetupTest, ValidatesTheRequestInOrder)
{
  const std::vector<uint8_t> image = firmware_image(0xAB);
  const std::vector<uint8_t> empty;
  const struct
  {
    const char * name;
    std::function<void(Cia3023OtaRequest &)> change;
    std::string message;
  } cases[] = {
    {"no interface, no EDS", [](auto & r) {r.can_interface.clear(); r.master_eds_path.clear();},
      "CAN interface is empty"},
    {"no EDS", [](auto & r) {r.master_eds_path.clear();}, "Master EDS path is empty"},
    {"target 0", [](auto & r) {r.target_node_id = 0;}, "Invalid target CANopen node ID"},
    {"target 128", [](auto & r) {r.target_node_id = 128;}, "Invalid target CANopen node ID"},
    {"target 255", [](auto & r) {r.target_node_id = 255;}, "Invalid target CANopen node ID"},
    {"master 0", [](auto & r) {r.master_node_id = 0;}, "Invalid OTA master CANopen node ID"},
    {"master 200", [](auto & r) {r.master_node_id = 200;}, "Invalid OTA master CANopen node ID"},
    {"same ids", [](auto & r) {r.master_node_id = r.target_node_id;},
      "OTA master CANopen node ID must differ from target node ID"},
    {"no image", [](auto & r) {r.image = nullptr;}, "Firmware image is empty"},
    {"empty image", [&](auto & r) {r.image = &empty;}, "Firmware image is empty"},
    {"image id 0", [](auto & r) {r.image_id = 0;}, "OTA image ID is zero"},
    {"not a slave", [](auto & r) {r.assignment = 0x64;},
      "OTA assignment does not request a program download: 0x00000064"},
    {"not booted", [](auto & r) {r.assignment = 0x61;},
      "OTA assignment does not request a program download: 0x00000061"},
    {"no software check", [](auto & r) {r.assignment = 0x45;},
      "OTA assignment does not request a program download: 0x00000045"},
    {"keep-alive", [](auto & r) {r.assignment = 0x75;},
      "OTA assignment does not request a program download: 0x00000075"},
    {"unknown interface", [](auto & r) {r.can_interface = "nonexistent_can9";},
      "Lely OTA setup failed: CanController: No such device; VCAN_HUB=host:port opens every "
      "interface name as a bus of that vcan_hub"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    Cia3023OtaRequest r = request_for("nonexistent_can9", 18, image, 0xAB);
    r.master_eds_path = "/nonexistent/ota_master.eds";
    c.change(r);
    const Cia3023OtaResult result = LelyCia3023OtaClient().run(r);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST(OtaClientSetupTest, SetupFailuresAreResults)
{
  const std::string bus = rig_bus_name();
  vcan::VirtualBus keep(bus);
  const std::vector<uint8_t> image = firmware_image(0xAB);
  const std::string master_eds = std::string(VELMARIN_SOURCE_DIR) + "/canopen/master_general.eds";
  for (const std::string & eds : {std::string("/nonexistent/ota_master.eds"), master_eds}) {
    SCOPED_TRACE(eds);
    Cia3023OtaRequest r = request_for(bus, 18, image, 0xAB);
    r.master_eds_path = eds;
    const Cia3023OtaResult result = LelyCia3023OtaClient().run(r);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message.rfind("Lely OTA setup failed: ", 0), 0U) << result.message;
  }
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
