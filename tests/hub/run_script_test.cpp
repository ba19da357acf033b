#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "hub/child_process.hpp"
#include "hub/hub_fixture.hpp"

namespace velmarin_can_bridge::vcan_hub {
namespace {

using velmarin_can_bridge::testing::ChildProcess;
using namespace std::chrono_literals;

// The README's run command, on this build: hub and boards come up, the bus
// carries the boards' heartbeats, and Ctrl-C stops everything with status 0.
TEST(RunScript, StartsTheHubAndTheBoardsAndStopsThemOnCtrlC) {
  ChildProcess run({"/bin/bash", VELMARIN_SOURCE_DIR "/scripts/run", "--heartbeat-ms", "100"},
                   {"VELMARIN_BUILD=" VELMARIN_BINARY_DIR, "VELMARIN_RUN_SKIP_BUILD=1"});
  const std::string prefix = "scripts/run: vcan_hub serves bus can0 at 127.0.0.1:";
  std::string hub_line;
  std::vector<std::string> lines;
  while (auto line = run.read_line(60s)) {  // bridgehub boots the boards first
    lines.push_back(*line);
    if (line->compare(0, prefix.size(), prefix) == 0) hub_line = *line;
    if (line->find("Ctrl-C") != std::string::npos) break;
  }
  ASSERT_FALSE(hub_line.empty());
  EXPECT_NE(lines.back().find("Ctrl-C"), std::string::npos) << lines.back();
  const auto port = static_cast<std::uint16_t>(std::stoul(hub_line.substr(prefix.size())));

  HubClient peer("127.0.0.1", port);
  peer.join("can0");
  // The boards' process data can far outnumber the heartbeats: wait by time.
  bool heartbeat = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!heartbeat && std::chrono::steady_clock::now() < deadline) {
    const auto message = peer.read_message(2s);
    ASSERT_TRUE(message);
    heartbeat = frame_fields(*message).substr(0, 4) == "710 ";
  }
  EXPECT_TRUE(heartbeat);

  run.send_signal(SIGINT);
  EXPECT_EQ(run.wait(10s), 0);
  EXPECT_TRUE(peer.wait_closed(2s));  // the hub is gone
}

}  // namespace
}  // namespace velmarin_can_bridge::vcan_hub
