// The firmware update as docs/firmware-update.md tells a user to do it: its
// shell steps build a package for each board and point a copy of the params
// file at them, then bridgehub runs with that file against board_sim on a
// vcan_hub, and each of the page's robot_call commands updates its board.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "programs/dds_domain_claim.hpp"
#include "programs/program_support.hpp"
#include "support/eventually.hpp"

namespace
{

using namespace velmarin_can_bridge::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPage = VELMARIN_SOURCE_DIR "/docs/firmware-update.md";
const std::string kDocumentedRobotCall = "build/run/sim/robot_call ";

std::vector<std::string> page_lines()
{
  std::ifstream in(kPage);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The page's ```bash blocks, in order, as one script.
std::string shell_steps(const std::vector<std::string> & lines)
{
  std::string script;
  bool inside = false;
  for (const std::string & line : lines) {
    if (!inside && line == "```bash") {
      inside = true;
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      script += line + "\n";
    }
  }
  return script;
}

// The page's robot_call commands that update a board, as robot_call's arguments.
std::vector<std::vector<std::string>> update_commands(const std::vector<std::string> & lines)
{
  std::vector<std::vector<std::string>> commands;
  for (const std::string & line : lines) {
    if (line.rfind(kDocumentedRobotCall + "complex firmware_update ", 0) != 0) {
      continue;
    }
    std::istringstream words(line.substr(kDocumentedRobotCall.size()));
    std::vector<std::string> arguments;
    for (std::string word; words >> word;) {
      arguments.push_back(word);
    }
    commands.push_back(arguments);
  }
  return commands;
}

class FirmwareUpdateOnHub : public ::testing::Test
{
protected:
  FirmwareUpdateOnHub()
  {
    char pattern[] = "/tmp/velmarin_firmware_home_XXXXXX";
    home_ = ::mkdtemp(pattern);
  }
  ~FirmwareUpdateOnHub() override
  {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  void TearDown() override
  {
    if (bridge_) {bridge_->send_signal(SIGINT);}
  }

  // The programs' environment; robot_call waits up to `wait` seconds.
  std::vector<std::string> environment(int wait = 10) const
  {
    return {"PATH=" + sudo_.dir(), "VELMARIN_DDS=1",
      "ROS_DOMAIN_ID=" + std::to_string(domain_claim_.id()), vcan_hub_,
      "ROBOT_CALL_TIMEOUT_S=" + std::to_string(wait), "CYCLONEDDS_URI="};
  }

  // The system as scripts/run starts it, with the params file given.
  void start_system(const std::string & params)
  {
    hub_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{vcan_hub_program(), "--port", "0"});
    const auto port = read_hub_port(*hub_, 10s);
    ASSERT_NE(port, 0);
    vcan_hub_ = "VCAN_HUB=127.0.0.1:" + std::to_string(port);
    boards_ = std::make_unique<ChildProcess>(
      merged_output_command(board_sim_program(), {"--bus", "can0"}), environment());
    Outcome boards_out;
    ASSERT_TRUE(read_until(*boards_, boards_out, "board_sim: running", 15s)) << boards_out.all();
    std::vector<std::string> arguments{"--ros-args", "--params-file", params,
      "-p", "can_device:=can0", "-p", "software_estop_state_file:=" + home_ + "/software_estop"};
    append_parameters(arguments, kLoadedMachineParameters);
    bridge_ = std::make_unique<ChildProcess>(merged_output_command(kBridgehub, arguments),
      environment());
    ASSERT_TRUE(read_until(*bridge_, bridge_out_, "event=container_ready", 25s))
      << bridge_out_.all();
  }

  Outcome robot_call(const std::vector<std::string> & arguments, int wait = 10)
  {
    return run_to_end(kRobotCall, arguments, environment(wait), std::chrono::seconds(wait + 10));
  }

  bool boards_reach(const std::string & state, int boards)
  {
    return boards_reach_by_status([this](const std::vector<std::string> & arguments) {
          return robot_call(arguments);
        }, state, boards, kPatience);
  }

  FakeSudo sudo_;
  DdsDomainClaim domain_claim_{201, 30};
  std::string home_;
  std::string vcan_hub_;
  std::unique_ptr<ChildProcess> hub_;
  std::unique_ptr<ChildProcess> boards_;
  std::unique_ptr<ChildProcess> bridge_;
  Outcome bridge_out_;
};

TEST_F(FirmwareUpdateOnHub, EachBoardIsUpdatedByFollowingThePage)
{
  const std::vector<std::string> lines = page_lines();
  ASSERT_FALSE(lines.empty()) << kPage;
  const std::string script = shell_steps(lines);
  ASSERT_NE(script.find("md5sum"), std::string::npos) << script;

  // The steps, in the checkout's top folder, with a home of the test's own.
  const Outcome steps = run_to_end("/bin/bash",
      {"-euo", "pipefail", "-c", "cd \"$0\" && " + script, VELMARIN_SOURCE_DIR},
      {"HOME=" + home_}, 60s);
  ASSERT_EQ(steps.status, 0) << steps.all();
  const std::string packages = home_ + "/velmarin-firmware";
  for (const std::string board : {"power_board", "selfclean_board", "tools_board"}) {
    EXPECT_EQ(steps.matching("firmware_directory: " + packages + "/" + board).size(), 1U)
      << steps.all();
  }

  start_system(packages + "/can_bridge.params.yaml");
  if (HasFatalFailure()) {return;}
  ASSERT_TRUE(boards_reach("Working", 3));

  const auto commands = update_commands(lines);
  ASSERT_EQ(commands.size(), 3U);
  for (const auto & command : commands) {
    const std::string & board = command.back();
    // The page's time-out: long enough for the robot's bus.
    const Outcome update = robot_call(command, 300);
    EXPECT_EQ(update.status, 0) << update.all();
    EXPECT_EQ(update.matching("success=1 data=- message=Firmware OTA completed (node=").size(), 1U)
      << update.all();
    std::ifstream manifest(packages + "/" + board + "/version.yaml");
    std::string image;
    manifest >> image;
    const std::string id = image.substr(board.size() + 1, 8);
    EXPECT_EQ(update.matching(" image_id=0x" + id + "): ").size(), 1U) << update.all();
    EXPECT_EQ(board_sim_command(*boards_, "read " + board + " 0x1F56:1").find(
        "ok " + board + " 0x1F56:1 " + std::to_string(std::stoul(id, nullptr, 16)) + " "), 0U);
    // The board is configured again, and any stop its download caused ends.
    EXPECT_TRUE(boards_reach("Working", 3)) << board;
  }

  bridge_->send_signal(SIGINT);
  const auto status = bridge_->wait(15s);
  bridge_out_.lines.push_back(bridge_->read_rest(2s));
  EXPECT_EQ(status, 0) << bridge_out_.all();
  EXPECT_FALSE(bridge_out_.has_sanitizer_report()) << bridge_out_.all();
  bridge_.reset();
}

}  // namespace
