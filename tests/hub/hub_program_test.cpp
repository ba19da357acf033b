/*
 * Runs the built vcan_hub program as a child process and checks it from outside: its port line,
 * frame relay between two HubClients, exit status on signals and on bad options, CPU use while out
 * of descriptors, and frame exchange with python-can through a lely CanChannel. Each hub starts
 * with --port 0 and the test learns its port with read_hub_port before connecting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <string>

#include "hub/child_process.hpp"
#include "hub/hub_channel_support.hpp"
#include "hub/hub_fixture.hpp"

namespace velmarin_can_bridge::vcan_hub {
namespace {

using velmarin_can_bridge::testing::ChildProcess;
using velmarin_can_bridge::testing::read_hub_port;
using velmarin_can_bridge::testing::vcan_hub_program;
using namespace std::chrono_literals;

TEST(VcanHubProgram, PrintsItsPortServesAndExitsCleanlyOnSignals) {
  // Each signal gets a fresh hub, since the first one has exited.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ChildProcess hub({vcan_hub_program(), "--port", "0", "--quiet"});
    const std::uint16_t port = read_hub_port(hub, 5s);
    ASSERT_NE(port, 0);
    HubClient a("127.0.0.1", port);
    a.join("can0");
    HubClient b("127.0.0.1", port);
    b.join("can0");
    a.send_frame(testing::make_frame(0x80, {}));
    // "080 " is the id followed by a space and no data bytes.
    EXPECT_EQ(frame_fields(b.read_message(2s).value_or("")), "080 ");

    hub.send_signal(signal);
    // 0 means a clean exit; a death by the signal would show as 128 plus its number.
    EXPECT_EQ(hub.wait(5s), 0);
    EXPECT_TRUE(a.wait_closed(1s));
  }
}

// Started with SIGINT ignored, as a program in the background is (scripts/run
// starts it so: Ctrl-C must leave the bus to the bridge's stop), it keeps
// serving through SIGINT and stops cleanly on SIGTERM.
TEST(VcanHubProgram, KeepsSigintIgnoredOnEntryAndStopsOnSigterm) {
  // env re-ignores SIGINT after ChildProcess reset it to the default, then starts the hub with it
  // ignored.
  ChildProcess hub({"/usr/bin/env", "--ignore-signal=INT", vcan_hub_program(), "--port", "0",
                    "--quiet"});
  const std::uint16_t port = read_hub_port(hub, 5s);
  ASSERT_NE(port, 0);
  HubClient a("127.0.0.1", port);
  a.join("can0");
  HubClient b("127.0.0.1", port);
  b.join("can0");

  hub.send_signal(SIGINT);
  // A frame relayed after the SIGINT shows the hub still serves, and wait(0ms) checks once that it
  // has not exited.
  a.send_frame(testing::make_frame(0x81, {1}));
  EXPECT_EQ(frame_fields(b.read_message(2s).value_or("")), "081 01");
  EXPECT_FALSE(hub.wait(0ms).has_value());

  hub.send_signal(SIGTERM);
  EXPECT_EQ(hub.wait(5s), 0);
  EXPECT_TRUE(a.wait_closed(1s));
}

TEST(VcanHubProgram, RefusesNonLoopbackAddressesAndBadOptions) {
  // Status 1 for a refused non-loopback address, 2 for bad usage.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--port", "0", "--bind", "0.0.0.0"}, 1},
      {{"--port", "70000"}, 2},
      {{"--frobnicate"}, 2},
      {{"--port"}, 2},
  };
  for (const auto& [arguments, status] : cases) {
    std::vector<std::string> argv{vcan_hub_program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess hub(argv);
    EXPECT_EQ(hub.wait(5s), status) << arguments.back();
  }
}

/// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  // The command name sits in parentheses and may hold spaces, so parsing starts two characters
  // after the last ')', at field 3; fields 14 and 15 are utime and stime.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  return ticks;
}

TEST(VcanHubProgram, WaitsForDescriptorsWithoutSpinningWhenItRunsOut) {
  // exec replaces the shell, so hub.pid() is the hub itself and the limit of 16 descriptors
  // applies to it.
  ChildProcess hub({"/bin/bash", "-c",
                    "ulimit -n 16 && exec " + vcan_hub_program() + " --port 0 --quiet"});
  const std::uint16_t port = read_hub_port(hub, 5s);
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<HubClient>> clients;
  std::vector<bool> greeted;
  // More connections than 16 descriptors allow; the kernel completes them in the listen backlog
  // even when the hub cannot accept them.
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<HubClient>("127.0.0.1", port));  // the backlog takes it
  }
  for (auto& client : clients) {
    // Only the first read waits long, since served clients should already hold their greeting.
    greeted.push_back(client->read_message(greeted.empty() ? 2000ms : 50ms) == "< hi >");
  }
  const auto served = std::count(greeted.begin(), greeted.end(), true);
  ASSERT_GT(served, 0);
  ASSERT_LT(served, 20) << "the descriptor limit did not bite";

  const long before = cpu_ticks(hub.pid());
  std::this_thread::sleep_for(300ms);  // measuring idleness needs a span of time
  EXPECT_LE(cpu_ticks(hub.pid()) - before, 5) << "the hub spins while out of descriptors";

  // A client leaves: one that waited is served.
  const auto first_served = std::find(greeted.begin(), greeted.end(), true) - greeted.begin();
  // Closing a served client frees a descriptor, so the first client left waiting must now be
  // greeted.
  clients[static_cast<std::size_t>(first_served)]->close();
  const auto waiting = std::find(greeted.begin(), greeted.end(), false) - greeted.begin();
  EXPECT_EQ(clients[static_cast<std::size_t>(waiting)]->read_message(2s), "< hi >");
}

// Debian's python-can joins through its socketcand interface and trades
// frames with one of ours both ways.
constexpr const char* kPythonPeer = R"(
import logging, sys
import can
logging.disable(logging.WARNING)  # python-can warns about every partial read
host, port, channel = sys.argv[1], int(sys.argv[2]), sys.argv[3]
bus = can.interface.Bus(interface="socketcand", host=host, port=port, channel=channel)
print("ready", flush=True)
got = []
while len(got) < 3:
    message = bus.recv(timeout=5)
    if message is None:
        print("timed out", flush=True)
        sys.exit(3)
    got.append(message)
    print("got %X %s" % (message.arbitration_id, message.data.hex().upper()), flush=True)
for message in got:
    bus.send(can.Message(arbitration_id=message.arbitration_id + 1,
                         data=bytes(reversed(message.data)),
                         is_extended_id=message.arbitration_id + 1 > 0x7FF))
bus.shutdown()
)";

// The system interpreter, where the python3-can package installs the module.
constexpr const char* kDebianPython = "/usr/bin/python3";

bool python_can_installed() {
  // Exit 0 means the socketcand interface imports.
  ChildProcess probe({kDebianPython, "-c", "import can.interfaces.socketcand"});
  return probe.wait(10s) == 0;
}

TEST(VcanHubProgram, ExchangesFramesWithPythonCanBothWays) {
  if (::access(kDebianPython, X_OK) != 0 || !python_can_installed()) {
    GTEST_SKIP() << "python3-can is not installed (scripts/setup installs it)";
  }
  ChildProcess hub({vcan_hub_program(), "--port", "0", "--quiet"});
  const std::uint16_t port = read_hub_port(hub, 5s);
  ASSERT_NE(port, 0);
  // VCAN_HUB names the hub's address and port while the test runs, and is set before the channel
  // is opened.
  testing::HubEnvironment environment("127.0.0.1:" + std::to_string(port));
  testing::ChannelStack stack;
  lely::io::CanController controller("vcan0", 10);
  lely::io::CanChannel ours(stack.poll, stack.loop.get_executor());
  ours.open(controller);
  // A read is pending before python joins, so no reply frame is missed.
  testing::ChannelReader reader(ours, stack.loop);
  ChildProcess python({kDebianPython, "-c", kPythonPeer, "127.0.0.1", std::to_string(port),
                       "vcan0"});
  // Frames are written only after python has joined, or the hub would have no one to deliver them
  // to.
  ASSERT_EQ(python.read_line(10s).value_or("no output"), "ready");

  ours.write(testing::can_frame(0x123, {0x01, 0x02, 0xAB}));
  ours.write(testing::can_frame(0x1ABCDEF0, {}, CAN_FLAG_IDE));
  ours.write(testing::can_frame(0x7FF, {0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(python.read_line(5s).value_or("no output"), "got 123 0102AB");
  // An empty payload prints nothing after the space.
  EXPECT_EQ(python.read_line(5s).value_or("no output"), "got 1ABCDEF0 ");
  EXPECT_EQ(python.read_line(5s).value_or("no output"), "got 7FF 0001020304050607");

  // run_until drives the loop so the reader's completions run and collect frames.
  ASSERT_TRUE(testing::run_until(stack.loop, [&] { return reader.frames.size() == 3; }));
  // python answers with id plus one and reversed data: 0x123 becomes 0x124 with AB0201, and 0x7FF
  // plus one is 0x800, above 11 bits, so it is sent extended ("800x").
  EXPECT_EQ(testing::describe(reader.frames[0]), "124 AB0201");
  EXPECT_EQ(testing::describe(reader.frames[1]), "1ABCDEF1x ");
  EXPECT_EQ(testing::describe(reader.frames[2]), "800x 0706050403020100");
  // python exits 0 after shutdown; a 5 s receive time-out would make it exit with 3.
  EXPECT_EQ(python.wait(5s), 0);
}

}  // namespace
}  // namespace velmarin_can_bridge::vcan_hub
