// Helpers of the simulated-board tests: a manual clock, a node wired to a frame
// recorder, and builders of master-side frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "velmarin_sim/frame.hpp"
#include "velmarin_sim/object_dictionary.hpp"
#include "velmarin_sim/slave_node.hpp"

namespace velmarin_can_bridge::sim::test
{

/// A clock that only moves when told to.
class ManualClock
{
public:
  TimePoint now() const { return now_; }
  void advance(std::chrono::microseconds d) { now_ += d; }
  ClockFunction function() { return [this] {return now_;}; }

private:
  TimePoint now_{std::chrono::seconds(1000)};
};

/// A slave node on a manual clock whose transmitted frames are recorded.
class NodeHarness
{
public:
  explicit NodeHarness(uint8_t node_id, const ObjectTable & objects = {},
    NodeOptions options = {})
  {
    options.clock = clock.function();
    node = std::make_shared<SlaveNode>(node_id, objects, std::move(options));
    node->set_frame_sink([this](const Frame & f) {sent.push_back(f);});
  }

  /// Powers on and forgets the boot-up message.
  void boot()
  {
    node->power_on();
    sent.clear();
  }

  /// Frames sent since the last call.
  std::vector<Frame> take()
  {
    std::vector<Frame> out;
    out.swap(sent);
    return out;
  }

  /// Sends a frame to the node and returns what it answered at once.
  std::vector<Frame> exchange(const Frame & frame)
  {
    sent.clear();
    node->handle_frame(frame);
    return take();
  }

  /// Moves the clock in steps of `step` for `total`, advancing the node each step.
  void run_for(std::chrono::milliseconds total,
    std::chrono::milliseconds step = std::chrono::milliseconds(1))
  {
    for (auto t = std::chrono::milliseconds(0); t < total; t += step) {
      clock.advance(step);
      node->advance();
    }
  }

  void nmt(uint8_t command, uint8_t target) { node->handle_frame(Frame(0x000, {command, target})); }

  ManualClock clock;
  std::shared_ptr<SlaveNode> node;
  std::vector<Frame> sent;
};

inline Frame sdo_request(uint8_t node_id, std::initializer_list<uint8_t> bytes)
{
  Frame f(0x600u + node_id, bytes);
  f.len = 8;
  return f;
}

inline Frame expedited_upload(uint8_t node_id, uint16_t index, uint8_t sub)
{
  return sdo_request(node_id, {0x40, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
      sub});
}

/// Expedited download of 1..4 bytes with size indication.
inline Frame expedited_download(uint8_t node_id, uint16_t index, uint8_t sub,
  const std::vector<uint8_t> & data)
{
  Frame f = sdo_request(node_id, {static_cast<uint8_t>(0x23 | ((4 - data.size()) << 2)),
        static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub});
  for (size_t i = 0; i < data.size() && i < 4; ++i) {
    f.data[4 + i] = data[i];
  }
  return f;
}

inline uint32_t abort_code_of(const Frame & f)
{
  return static_cast<uint32_t>(from_le_bytes(f.data.data() + 4, 4));
}

/// CRC-16-CCITT of SDO block transfers.
inline uint16_t crc16(const std::vector<uint8_t> & data)
{
  uint16_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

/// Downloads `data` by SDO block transfer as a client would; returns the abort
/// code (0 on success).
inline uint32_t block_download(NodeHarness & h, uint8_t node_id, uint16_t index, uint8_t sub,
  const std::vector<uint8_t> & data)
{
  const auto size = static_cast<uint32_t>(data.size());
  auto answer = h.exchange(sdo_request(node_id, {0xC6, static_cast<uint8_t>(index),
      static_cast<uint8_t>(index >> 8), sub, static_cast<uint8_t>(size),
      static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
      static_cast<uint8_t>(size >> 24)}));
  if (answer.size() != 1 || answer[0].data[0] == 0x80) {
    return answer.empty() ? ~0U : abort_code_of(answer[0]);
  }
  const uint8_t block_size = answer[0].data[4];
  size_t offset = 0;
  uint8_t seq = 0;
  while (offset < data.size() || data.empty()) {
    ++seq;
    const bool last = offset + 7 >= data.size();
    Frame segment = sdo_request(node_id, {static_cast<uint8_t>((last ? 0x80 : 0) | seq)});
    for (size_t i = 0; i < 7 && offset + i < data.size(); ++i) {
      segment.data[1 + i] = data[offset + i];
    }
    offset += 7;
    answer = h.exchange(segment);
    if (!answer.empty() && answer[0].data[0] == 0x80) {
      return abort_code_of(answer[0]);
    }
    if (seq == block_size || last) {
      seq = 0;
    }
    if (last) {
      break;
    }
  }
  const auto unused = static_cast<uint8_t>((7 - data.size() % 7) % 7);
  const uint16_t crc = crc16(data);
  answer = h.exchange(sdo_request(node_id, {static_cast<uint8_t>(0xC1 | (unused << 2)),
      static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}));
  if (answer.empty()) {
    return ~0U;
  }
  return answer[0].data[0] == 0xA1 ? 0U : abort_code_of(answer[0]);
}

}  // namespace velmarin_can_bridge::sim::test
