/*
 * Tests a CAN channel whose bus is a socketcand-style TCP hub. Each test starts a server, points
 * the controller at it through HubEnvironment, opens a CanChannel on a ChannelStack loop and
 * watches it with a ChannelReader. Frames written on the channel are checked as the text messages
 * a peer HubClient reads. Frames the peer sends are checked as the decoded frames the reader
 * collected while run_until drove the loop. The environment must be set before a CanController is
 * built, because construction is where bad addresses and bad refusal values are rejected.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <system_error>
#include <stdexcept>
#include <string>

#include "hub/hub_channel_support.hpp"
#include "hub/hub_fixture.hpp"
#include "lely/diag_capture.hpp"

namespace velmarin_can_bridge::vcan_hub {
namespace {

using namespace testing;
using lely::io::CanBusFlag;
using lely::io::CanChannel;
using lely::io::CanController;
using lely::io::CanState;

// Builds the "host:port" text the hub address takes; the loopback host keeps every hub on this
// machine.
std::string hub_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(VcanHubChannel, TradesFramesWithOtherHubClientsBothWays) {
  RunningHub hub;
  HubEnvironment environment(hub_address(hub.port()));
  ChannelStack stack;
  CanController controller("can0", 10);
  CanChannel channel(stack.poll, stack.loop.get_executor());
  channel.open(controller);
  ChannelReader reader(channel, stack.loop);
  HubClient peer = hub.join("can0");

  // Three kinds of frame go out: a standard one with data, an extended one (IDE) without, and a
  // remote one (RTR); the peer reads them in the order written.
  channel.write(can_frame(0x123, {0x01, 0x02}));
  channel.write(can_frame(0x5, {}, CAN_FLAG_IDE));
  channel.write(can_frame(0x701, {}, CAN_FLAG_RTR));
  EXPECT_EQ(frame_fields(peer.read_message(2s).value_or("")), "123 0102");
  // The extended identifier comes out as eight hex digits while the standard one has three, so the
  // width alone tells the two apart.
  EXPECT_EQ(frame_fields(peer.read_message(2s).value_or("")), "00000005 ");
  // A remote frame arrives as an rtr message instead of a frame message, so only its prefix is
  // compared.
  EXPECT_EQ(peer.read_message(2s).value_or("").substr(0, 10), "< rtr 701 ");

  peer.send_frame(make_frame(0x181, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}));
  peer.send_frame(make_frame(0x1ABCDEF0, {}));
  // Raw text asks for an extended remote frame of length 2; in describe's text, x follows an
  // extended identifier and r marks a remote frame, as in "701xr 2".
  peer.send_text("< sendrtr 00000701 2 >");
  // Incoming frames arrive only while the loop runs, so the test waits for all three before
  // indexing reader.frames.
  ASSERT_TRUE(run_until(stack.loop, [&] { return reader.frames.size() == 3; }));
  EXPECT_EQ(describe(reader.frames[0]), "181 AABBCCDDEEFF0011");
  EXPECT_EQ(describe(reader.frames[1]), "1ABCDEF0x ");
  EXPECT_EQ(describe(reader.frames[2]), "701xr 2");
  EXPECT_EQ(controller.get_state(), CanState::ACTIVE);
}

TEST(VcanHubChannel, ChannelsOfOneProcessHearEachOtherButNotThemselves) {
  RunningHub hub;
  HubEnvironment environment(hub_address(hub.port()));
  ChannelStack stack;
  CanController controller("bus7", 10);
  CanChannel a(stack.poll, stack.loop.get_executor());
  CanChannel b(stack.poll, stack.loop.get_executor());
  a.open(controller);
  // Both channels open on one controller, so they share the bus bus7.
  b.open(controller);
  ChannelReader at_a(a, stack.loop);
  ChannelReader at_b(b, stack.loop);

  // Fifty frames carry their index as the data byte, so the check at b proves both that none were
  // lost and that order was kept.
  for (std::uint8_t i = 0; i < 50; ++i) {
    a.write(can_frame(0x200, {i}));
  }
  b.write(can_frame(0x300, {}));
  // Waiting until at_a is not empty as well ensures b's frame has reached a, so the size check
  // below also shows a never heard its own fifty frames.
  ASSERT_TRUE(run_until(stack.loop,
                        [&] { return at_b.frames.size() == 50 && !at_a.frames.empty(); }));
  for (std::uint8_t i = 0; i < 50; ++i) {
    EXPECT_EQ(at_b.frames[i].data[0], i) << "in order";
  }
  EXPECT_EQ(at_a.frames.size(), 1u);
  EXPECT_EQ(describe(at_a.frames[0]), "300 ");
}

TEST(VcanHubChannel, ReportsALostHubAsBusOffAndComesBackActive) {
  // Held in a unique_ptr so the hub can be destroyed mid-test while its port is kept for the
  // restart.
  auto hub = std::make_unique<RunningHub>();
  const std::uint16_t port = hub->port();
  HubEnvironment environment(hub_address(port));
  ChannelStack stack;
  CanController controller("can0", 10);
  CanChannel channel(stack.poll, stack.loop.get_executor());
  // With CanBusFlag::ERR the channel reports state changes as error frames, which the reader
  // collects in reader.errors.
  channel.open(controller, CanBusFlag::ERR);
  ChannelReader reader(channel, stack.loop);

  hub.reset();  // the hub goes away
  // Losing the hub shows as one error frame in the BUSOFF state, and the controller's own state
  // follows it.
  ASSERT_TRUE(run_until(stack.loop, [&] { return !reader.errors.empty(); }));
  EXPECT_EQ(reader.errors[0].state, CAN_STATE_BUSOFF);
  EXPECT_EQ(controller.get_state(), CanState::BUSOFF);
  std::error_code ec;
  // The error_code overload reports through ec; while the hub is down, writes fail with
  // network_down.
  channel.write(can_frame(0x80, {}), 0, ec);
  EXPECT_EQ(ec, std::errc::network_down);

  // A new hub on the same port: the channel reconnects by itself.
  HubConfig config;
  config.port = port;
  // A bare HubServer on the old port, served on its own thread, is what the channel finds when it
  // reconnects by itself.
  HubServer restarted(config);
  std::thread serving([&] { restarted.run(); });
  // The second error frame marks the reconnection; the checks are guarded so a failed reconnect
  // does not index past the end of reader.errors.
  const bool back = run_until(stack.loop, [&] { return reader.errors.size() == 2; });
  EXPECT_TRUE(back);
  if (back) {
    EXPECT_EQ(reader.errors[1].state, CAN_STATE_ACTIVE);
    EXPECT_EQ(controller.get_state(), CanState::ACTIVE);
    HubClient peer("127.0.0.1", port);
    peer.join("can0");
    channel.write(can_frame(0x81, {1}));
    EXPECT_EQ(frame_fields(peer.read_message(2s).value_or("")), "081 01");
    peer.send_frame(make_frame(0x82, {2}));
    EXPECT_TRUE(run_until(stack.loop, [&] { return !reader.frames.empty(); }));
  }
  // run() is stopped first so the join can return.
  restarted.stop();
  serving.join();
}

TEST(VcanHubChannel, FailsClearlyWithoutAHubOrWithABadAddress) {
  std::uint16_t unused_port = 0;
  {
    // The hub is destroyed at the end of this block, leaving a port that was free a moment ago and
    // now has no listener.
    RunningHub gone;  // a port that nothing serves once it is closed
    unused_port = gone.port();
  }
  {
    HubEnvironment environment(hub_address(unused_port));
    ChannelStack stack;
    CanController controller("can0", 10);  // opening the controller does not connect
    CanChannel channel(stack.poll, stack.loop.get_executor());
    std::error_code ec;
    // The connection is made when the channel opens; with nobody listening, open fails with
    // connection_refused and leaves the channel closed.
    channel.open(controller, CanBusFlag::NONE, ec);
    EXPECT_EQ(ec, std::errc::connection_refused);
    EXPECT_FALSE(channel.is_open());
  }
  // The addresses have no port, port 0, a port above 65535, or the host nowhere; each is rejected
  // with invalid_argument while the controller is being built.
  for (const char* address : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "nowhere:1"}) {
    HubEnvironment environment(address);
    try {
      CanController controller("can0", 10);
      ADD_FAILURE() << address << " accepted";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::invalid_argument) << address;
    }
  }
  // A valid address, so the only fault left is the bus name's length.
  HubEnvironment environment("127.0.0.1:1");
  EXPECT_THROW(CanController("a bus name far too long"), std::system_error);
}

/// Sets VCAN_HUB_REFUSE_WRITES for the lifetime of the object.
class RefusalEnvironment {
 public:
  // Overwrites any value already set (third argument 1), and the destructor unsets the variable
  // instead of restoring an earlier value, so these objects must not nest.
  explicit RefusalEnvironment(const std::string& value) {
    ::setenv("VCAN_HUB_REFUSE_WRITES", value.c_str(), 1);
  }
  ~RefusalEnvironment() { ::unsetenv("VCAN_HUB_REFUSE_WRITES"); }
};

// The hub's test fault takes a CAN frame as cansend writes it, with a plain
// count of writes; anything else stops the controller naming the variable,
// its value and what is wrong with it.
TEST(VcanHubChannel, RefusedWritesTakeOnlyACanFrameAndAPlainCount) {
  HubEnvironment environment("127.0.0.1:1");  // the controller does not connect
  struct Case {
    const char* value;
    const char* reason;  // null: accepted
  };
  // Accepted: a frame with no data, and the count 2147483647. Refused: a count one above that, or
  // one with a sign, a blank, zero, nothing, or trailing letters. Also refused: identifiers above
  // 7FF or four digits long, an odd number of data digits or more than eight bytes, non-hex data,
  // and a leading blank.
  const Case cases[] = {
      {"000#1000", nullptr},
      {"7FF#0102030405060708*3", nullptr},
      {"000#", nullptr},  // a frame without data
      {"5#AB*2147483647", nullptr},
      {"000#1000* 5", "the count  5 is not a number of writes"},
      {"000#1000*+5", "the count +5 is not a number of writes"},
      {"000#1000*0", "the count 0 is not a number of writes"},
      {"000#1000*", "the count  is not a number of writes"},
      {"000#1000*5x", "the count 5x is not a number of writes"},
      {"000#1000*2147483648", "the count 2147483648 is not a number of writes"},
      {"FFF#00", "the identifier FFF is above 7FF"},
      {"800#00", "the identifier 800 is above 7FF"},
      {"0001#00", "the frame 0001#00 is not ID#DATA"},
      {"#00", "the frame #00 is not ID#DATA"},
      {"000#1", "the frame 000#1 is not ID#DATA"},
      {"000#010203040506070809", "the frame 000#010203040506070809 is not ID#DATA"},
      {"000#zz", "the frame 000#zz is not ID#DATA"},
      {" 000#00", "the frame  000#00 is not ID#DATA"},
      {"00010", "no '#' between the identifier and the data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Set before the controller is built, because construction is where the value is checked.
    RefusalEnvironment refusal(c.value);
    try {
      CanController controller("can0", 10);
      EXPECT_EQ(c.reason, nullptr) << "accepted";
    } catch (const std::system_error& error) {
      if (c.reason == nullptr) {
        ADD_FAILURE() << "refused: " << error.what();
        // The checks on the message below assume a refusal was expected, so they are skipped here.
        continue;
      }
      EXPECT_EQ(error.code(), std::errc::invalid_argument);
      const std::string text = error.what();
      // The message names the variable, quotes the value as given, and ends with this case's
      // reason.
      EXPECT_NE(text.find("VCAN_HUB_REFUSE_WRITES=\"" + std::string(c.value) + "\" is not "
                          "ID#DATA or ID#DATA*N: " + c.reason),
                std::string::npos)
          << text;
    }
  }
}

// A refusal in force is said once, however many buses open under it; the
// first N writes of its frame fail with ENOBUFS, then they pass, and other
// frames pass throughout.
TEST(VcanHubChannel, RefusedWritesAreAnnouncedOnceAndFailAsManyTimesAsAsked) {
  RunningHub hub;
  HubEnvironment environment(hub_address(hub.port()));
  RefusalEnvironment refusal("081#01*2");
  lely_test::DiagCapture diagnostics;
  ChannelStack stack;
  CanController controller("can0", 10);
  // A second controller under the same refusal must not repeat the warning: exactly one message is
  // captured.
  CanController again("can0", 10);
  EXPECT_EQ(diagnostics.count(DIAG_WARNING,
                              "VCAN_HUB_REFUSE_WRITES=081#01*2: the first 2 write(s) of the frame "
                              "081#01 fail with ENOBUFS"),
            1U);
  EXPECT_EQ(diagnostics.messages().size(), 1U);

  CanChannel channel(stack.poll, stack.loop.get_executor());
  channel.open(controller);
  HubClient peer = hub.join("can0");
  // Each attempt writes the refused frame 081#01, which fails with no_buffer_space and is not
  // sent, then 081#02, which passes; only that exact frame is refused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    channel.write(can_frame(0x81, {1}), -1, ec);
    EXPECT_EQ(ec, std::errc::no_buffer_space) << attempt;
    channel.write(can_frame(0x81, {2}), -1, ec);
    EXPECT_FALSE(ec) << attempt;
  }
  // The third write of 081#01 is past the count of 2 and goes through, so the peer reads 02, 02
  // and then 01.
  channel.write(can_frame(0x81, {1}));
  EXPECT_EQ(frame_fields(peer.read_message(2s).value_or("")), "081 02");
  EXPECT_EQ(frame_fields(peer.read_message(2s).value_or("")), "081 02");
  EXPECT_EQ(frame_fields(peer.read_message(2s).value_or("")), "081 01");
}

}  // namespace
}  // namespace velmarin_can_bridge::vcan_hub

namespace velmarin_can_bridge::vcan_hub {
namespace {

/// A socketcand server of another make: answers the handshake, then sends
/// `script` and keeps the connection open until the client closes it.
class ScriptedServer {
 public:
  // The address is zeroed, so binding to port 0 lets the kernel pick a free port, which
  // getsockname reads back; the serving thread starts only once the port is known.
  explicit ScriptedServer(std::string script) : script_(std::move(script)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("scripted server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  /// Must outlive the client's connection: the server ends when it closes.
  ~ScriptedServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends a pending accept
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Plays just enough of the protocol for a client: a greeting, one ok for each of the first two
  // commands ending in '>', then the whole script in one send, then it reads until the client
  // closes.
  void serve() {
    connection_.reset(::accept(listener_.get(), nullptr, nullptr));
    auto say = [this](std::string_view text) {
      return ::send(connection_.get(), text.data(), text.size(), MSG_NOSIGNAL) > 0;
    };
    say("< hi >");
    // One "< ok >" for "open" and one for "rawmode", then the script.
    int answered = 0;
    char buffer[256];
    while (answered < 2) {
      const ssize_t n = ::recv(connection_.get(), buffer, sizeof buffer, 0);
      // If the client closes or fails during the handshake, the script is never sent.
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        // Counting '>' bytes instead of reads handles commands that are split over two recv calls
        // or arrive together; answered++ < 2 stops further oks after the second.
        if (buffer[i] == '>' && answered++ < 2) say("< ok >");
      }
    }
    say(script_);
    // Keeps the connection open and returns once the client closes, which lets the destructor's
    // join finish.
    while (::recv(connection_.get(), buffer, sizeof buffer, 0) > 0) {
    }
  }

  std::string script_;
  UniqueFd listener_;
  UniqueFd connection_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(VcanHubChannel, ReadsWhatOtherSocketcandServersSendAndSkipsTheRest) {
  ScriptedServer server(
      "< frame 123 1.000000 11 22 33 > "    // bytes separated by blanks
      "< error 20 >< echo >"                // not frames
      "<" + std::string(400, 'x') + "> "     // overlong
      "junk < frame 124 2.5 AABB >"         // text between messages, no blank after
      "< frame 125 1.0 123 >"               // odd digits
      "< frame 126 1.0 0102030405060708 09 >"  // more than eight bytes
      "< frame 20000000 1.0 >"              // beyond 29 bits
      "< frame 127 1.0  >");                // empty
  HubEnvironment environment("127.0.0.1:" + std::to_string(server.port()));
  ChannelStack stack;
  CanController controller("can0", 10);
  CanChannel channel(stack.poll, stack.loop.get_executor());
  channel.open(controller);
  ChannelReader reader(channel, stack.loop);
  // First wait for the three acceptable frames, then give the loop 50 ms more to show that none of
  // the skipped messages yields a fourth.
  ASSERT_TRUE(run_until(stack.loop, [&] { return reader.frames.size() >= 3; }));
  EXPECT_FALSE(run_until(stack.loop, [&] { return reader.frames.size() > 3; }, 50ms));
  ASSERT_EQ(reader.frames.size(), 3u);
  EXPECT_EQ(describe(reader.frames[0]), "123 112233");
  EXPECT_EQ(describe(reader.frames[1]), "124 AABB");
  EXPECT_EQ(describe(reader.frames[2]), "127 ");
  // Closing the channel ends the server's read loop, so its thread can be joined when server,
  // declared first, is destroyed last.
  channel.close();
}

}  // namespace
}  // namespace velmarin_can_bridge::vcan_hub
