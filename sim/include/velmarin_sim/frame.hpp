// One classic CAN frame as the simulated boards see it, and the clock they run on.
//
// The slave core is independent of the CAN transport: it takes frames in and hands
// frames out through a sink, and reads time from an injectable clock, so that the
// same code runs on the virtual bus and in deterministic unit tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

namespace velmarin_can_bridge::sim
{

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
/// Source of the current time; tests inject a manual clock.
using ClockFunction = std::function<TimePoint()>;

/// A classic CAN frame with an 11-bit identifier (CANopen uses no extended ids).
struct Frame
{
  uint32_t id = 0;
  uint8_t len = 0;
  bool rtr = false;
  std::array<uint8_t, 8> data{};

  Frame() = default;
  Frame(uint32_t cob_id, std::initializer_list<uint8_t> bytes);
  Frame(uint32_t cob_id, const std::vector<uint8_t> & bytes);

  std::vector<uint8_t> payload() const { return {data.begin(), data.begin() + len}; }
  bool operator==(const Frame & other) const;
  bool operator!=(const Frame & other) const { return !(*this == other); }
};

/// Receives the frames a node transmits. Called with the node's lock held: it must
/// not call back into the node.
using FrameSink = std::function<void(const Frame &)>;

/// CANopen function codes of the predefined connection set (CiA 301).
namespace cob
{
constexpr uint32_t kNmt = 0x000;
constexpr uint32_t kSync = 0x080;
constexpr uint32_t kEmcy = 0x080;
constexpr uint32_t kTpdo1 = 0x180;
constexpr uint32_t kRpdo1 = 0x200;
constexpr uint32_t kSdoTx = 0x580;  ///< server to client
constexpr uint32_t kSdoRx = 0x600;  ///< client to server
constexpr uint32_t kHeartbeat = 0x700;
}  // namespace cob

}  // namespace velmarin_can_bridge::sim
