/*
 * Tests HubServer in-process through RunningHub and HubClient: the handshake, delivery of frames
 * to the other raw-mode clients of the same bus, error answers that leave the connection in use,
 * and limits on clients, queued bytes, message length and bind address. read_raw appears where an
 * answer must arrive with nothing after it, and read_message where messages are taken one at a
 * time.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hub/hub_fixture.hpp"
#include "vcan_hub/wire_text.hpp"

namespace velmarin_can_bridge::vcan_hub {
namespace {

using namespace testing;

TEST(HubServer, AnswersTheHandshakeExactlyWithNothingAfterIt) {
  RunningHub hub;
  HubClient client = hub.connect();
  // Exact equality means nothing follows the greeting or either answer in the same read.
  EXPECT_EQ(client.read_raw(2s), "< hi >");
  client.send_text("< open can0 >");
  EXPECT_EQ(client.read_raw(2s), "< ok >");
  client.send_text("< rawmode >");
  EXPECT_EQ(client.read_raw(2s), "< ok >");
}

TEST(HubServer, KeepsFramesBackBrieflyAfterTheRawModeAnswer) {
  // A client that reads the answer with one read must see it alone even
  // when the bus is busy.
  HubLimits limits;
  // The hold is made long enough that frames from the busy client fall inside it.
  limits.join_hold = 300ms;
  RunningHub hub(limits);
  HubClient busy = hub.join("can0");
  HubClient joining = hub.connect();
  EXPECT_EQ(joining.read_raw(2s), "< hi >");
  joining.send_text("< open can0 >");
  EXPECT_EQ(joining.read_raw(2s), "< ok >");
  joining.send_text("< rawmode >");
  // Both frames go in one write, so the hub takes them either before or after it handles the
  // rawmode.
  busy.send_text("< send 80 0 >< send 80 0 >");  // may arrive before the rawmode
  busy.send_frame(make_frame(0x123, {1}));
  EXPECT_EQ(joining.read_raw(2s), "< ok >");
  auto message = joining.read_message(2s);
  ASSERT_TRUE(message);
  // The frames sent while the switch was in flight either all come or none do.
  if (frame_fields(*message) == "080 ") {
    EXPECT_EQ(frame_fields(*joining.read_message(1s)), "080 ");
    message = joining.read_message(1s);
  }
  EXPECT_EQ(frame_fields(*message), "123 01");
}

TEST(HubServer, DeliversEveryFrameToTheOtherClientsOfItsBusOnly) {
  RunningHub hub;
  HubClient a = hub.join("can0");
  HubClient b = hub.join("can0");
  HubClient other_bus = hub.join("can1");

  a.send_frame(make_frame(0x123, {0x11, 0x22, 0xAB}));
  b.send_frame(make_frame(0x1ABCDEF0, {}));
  HubFrame request = make_frame(0x701, {});
  request.remote = true;
  // A remote request carries length 1 and no data bytes.
  request.length = 1;
  b.send_frame(request);

  const auto at_b = b.read_message(2s);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(frame_fields(*at_b), "123 1122AB");
  const auto first_at_a = a.read_message(2s);
  ASSERT_TRUE(first_at_a);
  EXPECT_EQ(frame_fields(*first_at_a), "1ABCDEF0 ");
  const auto second_at_a = a.read_message(2s);
  ASSERT_TRUE(second_at_a);
  // The timestamp between varies, so only both ends of the rtr message are checked.
  EXPECT_EQ(second_at_a->substr(0, 10), "< rtr 701 ");
  EXPECT_EQ(second_at_a->substr(second_at_a->size() - 4), " 1 >");

  // Neither the sender nor the other bus hears anything.
  EXPECT_FALSE(b.read_message(50ms));
  EXPECT_FALSE(other_bus.read_message(50ms));
}

TEST(HubServer, BcmModeClientsMaySendButReceiveNothing) {
  RunningHub hub;
  HubClient listener = hub.join("can0");
  // This client opens the bus but never sends rawmode, so it stays in bcm mode.
  HubClient sender = hub.connect();
  EXPECT_EQ(sender.read_raw(2s), "< hi >");
  sender.send_text("< open can0 >");
  EXPECT_EQ(sender.read_raw(2s), "< ok >");
  sender.send_frame(make_frame(0x181, {7}));
  EXPECT_EQ(frame_fields(*listener.read_message(2s)), "181 07");
  listener.send_frame(make_frame(0x182, {8}));
  EXPECT_FALSE(sender.read_message(50ms));

  // A raw-mode client that switches back stops receiving.
  listener.send_text("< bcmmode >");
  // Switching back is answered with a plain ok, and from then on frames stop.
  EXPECT_EQ(listener.read_message(2s).value_or(""), "< ok >");
  sender.send_frame(make_frame(0x183, {9}));
  EXPECT_FALSE(listener.read_message(50ms));
}

TEST(HubServer, AnswersMalformedInputWithAnErrorAndKeepsServingTheClient) {
  HubLimits limits;
  // 64 is far below the 200-digit message sent later.
  limits.max_message_length = 64;
  RunningHub hub(limits);
  HubClient sender = hub.join("can0");
  HubClient listener = hub.join("can0");

  const std::pair<const char*, const char*> cases[] = {
      {"< send 123 9 1 2 3 4 5 6 7 8 9 >", "< error bad length >"},  // oversized frame
      {"< send 123 2 1 >", "< error data does not match length >"},
      {"< send zz 0 >", "< error bad identifier >"},
      {"< subscribe 0 0 123 >", "< error unknown command >"},
      {"< open can1 >", "< error bus already open >"},
      {"garbage", "< error text outside a message >"},
      {"< send 123 1 ", "< error message not closed >"},  // cut by the next message
      {"< echo >", "< echo >"},
  };
  for (const auto& [input, answer] : cases) {
    SCOPED_TRACE(input);
    sender.send_text(input);
    // The echo after each case shows that the case drew exactly one reply, and that the connection
    // still works.
    sender.send_text("< echo >");
    const auto reply = sender.read_message(2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, answer);
    EXPECT_EQ(sender.read_message(2s).value_or(""), "< echo >");
  }
  // An overlong line is dropped up to its end, then the stream resumes.
  sender.send_text("< send 123 1 " + std::string(200, '0') + " >< send 124 1 1 >");
  EXPECT_EQ(sender.read_message(2s).value_or(""), "< error message too long >");

  // Only the one valid frame of all that reached the listener.
  const auto delivered = listener.read_message(2s);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(frame_fields(*delivered), "124 01");
  EXPECT_FALSE(listener.read_message(50ms));
}

TEST(HubServer, RefusesFramesBeforeABusIsOpen) {
  RunningHub hub;
  HubClient client = hub.connect();
  EXPECT_EQ(client.read_raw(2s), "< hi >");
  client.send_text("< send 123 0 >< rawmode >");
  EXPECT_EQ(client.read_message(2s).value_or(""), "< error no bus open >");
  EXPECT_EQ(client.read_message(2s).value_or(""), "< error no bus open >");
}

TEST(HubServer, SurvivesAClientThatVanishesMidMessage) {
  RunningHub hub;
  HubClient listener = hub.join("can0");
  {
    HubClient vanishing = hub.join("can0");
    // Both must be served before the cut, so the hub really holds a half-read message when the
    // connection drops.
    ASSERT_TRUE(hub.wait_for_clients(2));
    vanishing.send_text("< send 123 2 11");
  }
  // Back to one client means the hub has dropped the vanished one and its partial message.
  ASSERT_TRUE(hub.wait_for_clients(1));
  HubClient next = hub.join("can0");
  next.send_frame(make_frame(0x124, {2}));
  // The cut frame never reaches the bus; the next one does.
  EXPECT_EQ(frame_fields(listener.read_message(2s).value_or("")), "124 02");
}

TEST(HubServer, DisconnectsAClientThatDoesNotReadInsteadOfGrowing) {
  HubLimits limits;
  // The queue limit is kept small, so a client that never reads is dropped early.
  limits.max_queued_bytes = 64 * 1024;
  RunningHub hub(limits);
  HubClient sender = hub.join("can0");
  HubClient reader = hub.join("can0");
  HubClient stalled = hub.join("can0");  // never reads

  // Far more, in the end, than the socket buffers and the queue hold together.
  std::string batch;
  for (int i = 0; i < 1000; ++i) {
    // Each message is 38 bytes, so a batch is 38,000 bytes and 1000 frames.
    batch += "< send 100 8 11 22 33 44 55 66 77 88 >";
  }
  // The cap ends the loop if no drop ever happens; the checks after it then fail.
  constexpr std::size_t kMaxBatches = 400;
  std::size_t batches = 0;
  std::size_t received = 0;
  while (hub.server().slow_client_drops() == 0 && batches < kMaxBatches) {
    sender.send_text(batch);
    ++batches;
    // The reader keeps up, so it stays connected and misses nothing.
    while (received < batches * 1000) {
      const auto message = reader.read_message(2s);
      ASSERT_TRUE(message) << "after " << received << " frames";
      ASSERT_EQ(frame_fields(*message), "100 1122334455667788");
      ++received;
    }
  }
  EXPECT_TRUE(stalled.wait_closed(5s));
  // Exactly one drop, the stalled client, and the sender and reader remain connected.
  EXPECT_EQ(hub.server().slow_client_drops(), 1u);
  EXPECT_TRUE(hub.wait_for_clients(2));
}

TEST(HubServer, SixteenClientsEachReceiveEveryFrameOfTheOthersInOrder) {
  constexpr int kClients = 16;
  constexpr int kFramesEach = 40;
  RunningHub hub;
  std::vector<HubClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(hub.join("can0"));
  }
  // Let every join hold pass, so no client's first frames race its switch.
  for (int round = 0; round < kFramesEach; ++round) {
    for (int i = 0; i < kClients; ++i) {
      // Each client sends ids 0x100 plus its index, with the round number as its one data byte.
      clients[i].send_frame(make_frame(0x100 + i, {static_cast<std::uint8_t>(round)}));
    }
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    std::map<std::string, int> next_round;
    for (int n = 0; n < (kClients - 1) * kFramesEach; ++n) {
      const auto message = clients[i].read_message(2s);
      ASSERT_TRUE(message) << "after " << n << " frames";
      const std::string fields = frame_fields(*message);
      const std::string id = fields.substr(0, 3);
      ASSERT_NE(id, std::to_string(100 + i)) << "own frame echoed";
      // The data byte is hex, so round 17 arrives as "11" and parses back to 17.
      const int round = std::stoi(fields.substr(4), nullptr, 16);
      // Rounds from each sender must arrive in order 0, 1, 2 and so on, each one counted
      // separately in the map.
      EXPECT_EQ(round, next_round[id]++) << "from " << id;
    }
    // Every one of the other 15 clients was heard from.
    EXPECT_EQ(next_round.size(), static_cast<std::size_t>(kClients - 1));
    EXPECT_FALSE(clients[i].read_message(0ms));
  }
}

TEST(HubServer, RefusesClientsBeyondItsLimit) {
  HubLimits limits;
  // With two allowed, the third connection is refused with an error and closed, while the first
  // two keep exchanging frames.
  limits.max_clients = 2;
  RunningHub hub(limits);
  HubClient first = hub.join("can0");
  HubClient second = hub.join("can0");
  HubClient third = hub.connect();
  EXPECT_EQ(third.read_message(2s).value_or(""), "< error too many clients >");
  EXPECT_TRUE(third.wait_closed(2s));
  first.send_frame(make_frame(0x1, {}));
  EXPECT_EQ(frame_fields(second.read_message(2s).value_or("")), "001 ");
}

TEST(HubServer, ServesTheLoopbackOnlyUnlessAllowed) {
  HubConfig config;
  config.bind_address = "0.0.0.0";
  // A non-loopback address is refused unless allow_remote is set, and an address that does not
  // parse is always refused.
  EXPECT_THROW(HubServer{config}, std::runtime_error);
  config.bind_address = "not-an-address";
  EXPECT_THROW(HubServer{config}, std::runtime_error);
  config.bind_address = "localhost";
  HubServer local(config);
  // "localhost" resolves to the loopback address, and a port is assigned.
  EXPECT_EQ(local.address(), "127.0.0.1");
  EXPECT_NE(local.port(), 0);
  config.bind_address = "0.0.0.0";
  config.allow_remote = true;
  EXPECT_NO_THROW(HubServer{config});
}

TEST(HubServer, StopsPromptlyWithClientsConnectedAndClosesThem) {
  auto hub = std::make_unique<RunningHub>();
  HubClient client = hub->join("can0");
  HubClient half = hub->connect();
  half.send_text("< open ca");
  ASSERT_TRUE(hub->wait_for_clients(2));
  // Destroying the hub stops and joins its thread while one client is joined and another is
  // mid-message; both connections must close within 2 s.
  hub.reset();
  EXPECT_TRUE(client.wait_closed(2s));
  EXPECT_TRUE(half.wait_closed(2s));
}

}  // namespace
}  // namespace velmarin_can_bridge::vcan_hub
