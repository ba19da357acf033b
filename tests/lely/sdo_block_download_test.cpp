// The block download of the SDO client against the simulated boards' SDO
// server, frame by frame: sub-blocks, acknowledgements, the end with the
// unused-byte count and the CRC, repeats after a lost segment, block size
// changes, and a server without block transfer.
#include <lely/co/sdo_client.hpp>
#include <lely/coapp/sdo_error.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "velmarin_sim/slave_node.hpp"

namespace {

namespace sim = velmarin_can_bridge::sim;
using lely::co::SdoClient;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint8_t kNode = 9;
constexpr uint16_t kIndex = 0x2F50;

struct Wire {
  bool to_server;
  Bytes data;
};

/// A client and a simulated board that talk through a frame queue.
class BlockLink {
 public:
  BlockLink() {
    auto object = sim::ObjectSpec::domain(kIndex, 1, sim::Access::ReadWrite, {});
    object.capacity = 1024 * 1024;
    node = std::make_shared<sim::SlaveNode>(kNode, sim::ObjectTable{object});
    node->set_frame_sink([this](const sim::Frame& f) {
      if (f.id == 0x580u + kNode) to_client.push_back(f);
    });
    node->power_on();
    to_client.clear();
  }

  /// Downloads `data`; `on_server_frame` sees each server frame before the
  /// client does. Returns the outcome.
  std::error_code download(const Bytes& data,
                           std::function<void(const Bytes&)> on_server_frame = nullptr) {
    std::error_code outcome;
    bool done = false;
    client.download(kIndex, 1, data, 1000ms,
                    [&](std::error_code ec, Bytes) { outcome = ec, done = true; }, now, true);
    while (!to_server.empty() || !to_client.empty()) {
      while (!to_server.empty()) {
        const can_msg m = to_server.front();
        to_server.pop_front();
        wire.push_back({true, Bytes(m.data, m.data + m.len)});
        node->handle_frame(sim::Frame(m.id, Bytes(m.data, m.data + m.len)));
      }
      while (!to_client.empty()) {
        const sim::Frame f = to_client.front();
        to_client.pop_front();
        wire.push_back({false, f.payload()});
        if (on_server_frame) on_server_frame(f.payload());
        can_msg m = CAN_MSG_INIT;
        m.id = f.id;
        m.len = f.len;
        std::copy(f.data.begin(), f.data.end(), m.data);
        client.on_frame(m, now);
      }
    }
    EXPECT_TRUE(done);
    return outcome;
  }

  std::size_t count(bool to_server_side, std::function<bool(const Bytes&)> pred) const {
    std::size_t n = 0;
    for (const Wire& w : wire) n += w.to_server == to_server_side && pred(w.data);
    return n;
  }

  /// The client's segments: every frame it sent but the initiate and the end.
  std::vector<Bytes> segments() const {
    std::vector<Bytes> out;
    for (const Wire& w : wire)
      if (w.to_server) out.push_back(w.data);
    if (out.size() < 2) return {};
    return std::vector<Bytes>(out.begin() + 1, out.end() - 1);
  }

  Bytes last_client_frame() const {
    for (auto it = wire.rbegin(); it != wire.rend(); ++it)
      if (it->to_server) return it->data;
    return {};
  }

  std::shared_ptr<sim::SlaveNode> node;
  SdoClient::Time now{0};
  std::deque<can_msg> to_server;
  std::deque<sim::Frame> to_client;
  std::vector<Wire> wire;
  SdoClient client{kNode, [this](const can_msg& m) { to_server.push_back(m); }};
};

Bytes pattern(std::size_t n) {
  Bytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  return data;
}

bool is_ack(const Bytes& d) { return d[0] == 0xA2; }

TEST(SdoBlockDownload, ShapesTheEndByTheLastSegmentAndTheCrc) {
  const struct {
    std::size_t size;
    uint8_t block_size;
    bool crc;
    uint8_t end_command;  // 0xC1 | unused bytes << 2
  } cases[] = {
      {8, 127, true, 0xC1 | (6 << 2)},   // last segment of 1 byte
      {14, 127, true, 0xC1},             // last segment of 7 bytes
      {100, 5, true, 0xC1 | (5 << 2)},   // 15 segments in sub-blocks of 5
      {100, 5, false, 0xC1 | (5 << 2)},  // no CRC offered: zeros in its place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, block size " + std::to_string(c.block_size) +
                 (c.crc ? " with CRC" : " without CRC"));
    BlockLink link;
    link.node->set_sdo_block_size(c.block_size);
    link.node->set_sdo_block_crc_offered(c.crc);
    const Bytes data = pattern(c.size);
    EXPECT_FALSE(link.download(data));
    EXPECT_EQ(link.node->read(kIndex, 1), data);
    // Initiate with the size, the server's answer with its block size.
    EXPECT_EQ(link.wire.front().data,
              (Bytes{0xC6, 0x50, 0x2F, 0x01, static_cast<uint8_t>(c.size), 0, 0, 0}));
    EXPECT_EQ(link.wire[1].data, (Bytes{static_cast<uint8_t>(c.crc ? 0xA4 : 0xA0), 0x50, 0x2F,
                                        0x01, c.block_size, 0, 0, 0}));
    const std::size_t segments = (c.size + 6) / 7;
    EXPECT_EQ(link.segments().size(), segments);
    EXPECT_EQ(link.segments().back()[0], 0x80 | ((segments - 1) % c.block_size + 1));
    EXPECT_EQ(link.count(false, is_ack), (segments + c.block_size - 1) / c.block_size);
    const uint16_t crc = c.crc ? SdoClient::crc16(data.data(), data.size()) : 0;
    EXPECT_EQ(link.last_client_frame(),
              (Bytes{c.end_command, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), 0,
                     0, 0, 0, 0}));
    EXPECT_EQ(link.wire.back().data, (Bytes{0xA1, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(SdoBlockDownload, ALostSegmentIsSentAgainFromTheAcknowledgedOne) {
  BlockLink link;
  link.node->set_sdo_block_size(5);
  link.node->drop_sdo_block_segment_once(3);
  const Bytes data = pattern(70);  // 10 segments
  EXPECT_FALSE(link.download(data));
  EXPECT_EQ(link.node->read(kIndex, 1), data);
  // The first acknowledgement confirms segments 1 and 2; 3 to 5 come again,
  // numbered from 1.
  std::vector<Bytes> acks;
  for (const Wire& w : link.wire)
    if (!w.to_server && is_ack(w.data)) acks.push_back(w.data);
  ASSERT_GE(acks.size(), 1u);
  EXPECT_EQ(acks[0][1], 2);
  EXPECT_EQ(link.segments().size(), 13u);
}

TEST(SdoBlockDownload, TheServerMayChangeTheBlockSizeBetweenSubBlocks) {
  BlockLink link;
  link.node->set_sdo_block_size(4);
  bool changed = false;
  const Bytes data = pattern(84);  // 12 segments: 4, then 3 + 3 + 2
  EXPECT_FALSE(link.download(data, [&](const Bytes&) {
    if (!changed) link.node->set_sdo_block_size(3);
    changed = true;
  }));
  EXPECT_EQ(link.node->read(kIndex, 1), data);
  std::vector<uint8_t> ack_sizes;
  for (const Wire& w : link.wire)
    if (!w.to_server && is_ack(w.data)) ack_sizes.push_back(w.data[2]);
  EXPECT_EQ(ack_sizes, (std::vector<uint8_t>{3, 3, 3, 3}));
  // No sequence number above the block size in force.
  std::vector<uint8_t> sequence;
  for (const Bytes& d : link.segments()) sequence.push_back(d[0] & 0x7F);
  EXPECT_EQ(sequence, (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 1, 2, 3, 1, 2}));
}

TEST(SdoBlockDownload, AServerWithoutBlockTransferAbortsTheInitiate) {
  BlockLink link;
  link.node->set_sdo_block_supported(false);
  const std::error_code ec = link.download(pattern(20));
  EXPECT_EQ(ec.value(), 0x05040001);
  EXPECT_EQ(link.wire.size(), 2u);
}

TEST(SdoBlockDownload, TwoHundredFiftySixKibibytesInSubBlocksOf127) {
  BlockLink link;
  const Bytes data = pattern(256 * 1024);
  EXPECT_FALSE(link.download(data));
  EXPECT_EQ(link.node->read(kIndex, 1), data);
  EXPECT_EQ(link.segments().size(), 37450u);
  EXPECT_EQ(link.count(false, is_ack), 295u);
  EXPECT_EQ(link.wire.size(), 37450u + 295u + 4u);
}

}  // namespace
