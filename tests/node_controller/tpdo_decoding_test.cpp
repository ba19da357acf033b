/*
 * Checks how the controller decodes TPDO frames into DeviceData records by each TPDO's mapping
 * layout. It also checks how it hands each record to every registered data callback, and how it
 * finds power-button release edges on TPDO 1. Row tables pair a layout or a frame sequence with
 * the expected outcome. The power-button callback runs detached, so TriggerCounter counts its
 * calls under a mutex and the tests wait on that count with a time-out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <stdexcept>

#include "controller_fixture.hpp"
#include "support/eventually.hpp"

namespace velmarin_can_bridge::testing
{
namespace
{

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// len defaults to the byte count. Passing it explicitly lets a test declare more bytes than it
// fills (15 below) or an empty frame. Bytes past 8 are dropped to fit the data array.
CanFrame frame_of(const Bytes & bytes, int len = -1)
{
  CanFrame frame;
  frame.id = 0x180 + kNodeId;
  frame.len = static_cast<uint8_t>(len < 0 ? bytes.size() : len);
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
    frame.data[i] = bytes[i];
  }
  return frame;
}

using Fields = std::unordered_map<std::string, DeviceFieldValue>;

TEST_F(ControllerTest, TpdoMappingTable)
{
  struct Row
  {
    const char * name;
    std::vector<PdoMapping> layout;
    CanFrame frame;
    Fields expected;
  };
  // Fields are read little-endian and sign-extended from their mapped width. 16-bit {0x00, 0x80}
  // is 0x8000, giving -32768. 40-bit {1,0,0,0,0x80} is 2^39+1, giving -549755813887. A mapping
  // under 8 bits reads 0 and uses no byte. A field that does not fit fully in the frame is
  // dropped. Unnamed fields are keyed "od_" plus the decimal index (0x2001 is 8193), so the later
  // one overwrites. A length of 15 is capped at 8, so field c misses out.
  const std::vector<Row> rows = {
    {"1 byte signed", {mapping(0x2200, 1, 8, "a")}, frame_of({0xFE}), {{"a", int64_t{-2}}}},
    {"2 bytes little-endian", {mapping(0x2200, 1, 16, "a")}, frame_of({0x34, 0x12}),
      {{"a", int64_t{4660}}}},
    {"2 bytes sign bit", {mapping(0x2200, 1, 16, "a")}, frame_of({0x00, 0x80}),
      {{"a", int64_t{-32768}}}},
    {"3 bytes", {mapping(0x2200, 1, 24, "a")}, frame_of({0xFF, 0xFF, 0x7F}),
      {{"a", int64_t{0x7FFFFF}}}},
    {"4 bytes all ones", {mapping(0x2200, 1, 32, "a")}, frame_of({0xFF, 0xFF, 0xFF, 0xFF}),
      {{"a", int64_t{-1}}}},
    {"5 bytes", {mapping(0x2200, 1, 40, "a")}, frame_of({1, 0, 0, 0, 0x80}),
      {{"a", int64_t{-549755813887}}}},
    {"6 bytes", {mapping(0x2200, 1, 48, "a")}, frame_of({0, 0, 0, 0, 0, 1}),
      {{"a", int64_t{1} << 40}}},
    {"7 bytes", {mapping(0x2200, 1, 56, "a")}, frame_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      {{"a", int64_t{-1}}}},
    {"8 bytes as they are", {mapping(0x2200, 1, 64, "a")},
      frame_of({0, 0, 0, 0, 0, 0, 0, 0x80}), {{"a", INT64_MIN}}},
    {"four fields in one frame",
      {mapping(0x2200, 1, 8, "a"), mapping(0x2200, 2, 16, "b"), mapping(0x2200, 3, 8, "c"),
        mapping(0x2200, 4, 32, "d")},
      frame_of({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
      {{"a", int64_t{1}}, {"b", int64_t{0x0302}}, {"c", int64_t{4}}, {"d", int64_t{0x08070605}}}},
    {"sub-byte mapping takes no byte",
      {mapping(0x2200, 1, 1, "bit"), mapping(0x2200, 2, 8, "a")}, frame_of({0x7F}),
      {{"bit", int64_t{0}}, {"a", int64_t{127}}}},
    {"short frame keeps what fits", {mapping(0x2200, 1, 16, "a"), mapping(0x2200, 2, 16, "b")},
      frame_of({1, 0, 2}), {{"a", int64_t{1}}}},
    {"empty frame", {mapping(0x2200, 1, 8, "a")}, frame_of({}), {}},
    {"unnamed fields keyed by index, later wins",
      {mapping(0x2001, 1, 8), mapping(0x2001, 2, 8)}, frame_of({5, 6}),
      {{"od_8193", int64_t{6}}}},
    {"length field above 8 reads 8 bytes at most",
      {mapping(0x2200, 1, 32, "a"), mapping(0x2200, 2, 32, "b"), mapping(0x2200, 3, 8, "c")},
      frame_of({1, 0, 0, 0, 2, 0, 0, 0}, 15), {{"a", int64_t{1}}, {"b", int64_t{2}}}},
  };
  // Each row starts clean and installs its layout as TPDO 2, which it then decodes.
  for (const Row & row : rows) {
    reset();
    board.pdo_configs.push_back(pdo("TPDO", 2, row.layout));
    const DeviceData data = controller().parse_tpdo(2, row.frame);
    EXPECT_EQ(data.fields, row.expected) << row.name;
    EXPECT_EQ(data.board_name, "testboard") << row.name;
    EXPECT_NE(data.timestamp_ns, 0) << row.name;
  }
}

TEST_F(ControllerTest, TpdoDeviceIsTheFirstMappingThatBelongsToOne)
{
  // 0x1001 belongs to no device and 0x6041 belongs to motor, so TPDO 2 is attributed to motor
  // while still decoding all three fields. TPDO 3 maps only 0x1001 and gets no device.
  board.pdo_configs.push_back(pdo("TPDO", 2, {
    mapping(0x1001, 0, 8, "register"), mapping(0x6041, 0, 16, "statusword"),
    mapping(0x3000, 2, 8, "inputs")}));
  board.pdo_configs.push_back(pdo("TPDO", 3, {mapping(0x1001, 0, 8, "register")}));
  const DeviceData motor = controller().parse_tpdo(2, frame_of({0, 0x37, 0x02, 0x01}));
  EXPECT_EQ(motor.device_name, "motor");
  EXPECT_EQ(motor.device_type, "motor");
  EXPECT_EQ(motor.fields.size(), 3u);
  const DeviceData none = controller().parse_tpdo(3, frame_of({1}));
  EXPECT_EQ(none.device_name, "");
  EXPECT_EQ(none.device_type, "");
  // Several TPDOs of one board decode by their own layouts.
  const DeviceData first = controller().parse_tpdo(1, frame_of({0x81, 0x10, 0x00}));
  EXPECT_EQ(first.device_name, "io");
  EXPECT_EQ(first.fields, (Fields{{"buttons", int64_t{-127}}, {"speed", int64_t{16}}}));
  // A number without layout still gives a record.
  const DeviceData bare = controller().parse_tpdo(4, frame_of({1, 2, 3}));
  EXPECT_EQ(bare.board_name, "testboard");
  EXPECT_TRUE(bare.fields.empty());
  EXPECT_EQ(bare.device_name, "");
}

TEST_F(ControllerTest, EveryCallbackGetsEveryRecordDespiteThrowingNeighbours)
{
  std::vector<std::string> seen;
  // Callbacks that throw, whether std::exception or an int, and a null callback must not keep the
  // record from the others. Re-adding "b" replaces the older "b". The delivery order is not
  // asserted, hence the sort.
  controller().add_data_callback("thrower", [](const DeviceData &) {
      throw std::runtime_error("consumer failed");
    });
  controller().add_data_callback("empty", nullptr);
  controller().add_data_callback("a", [&seen](const DeviceData & d) {seen.push_back("a" + d.board_name);});
  controller().add_data_callback("b", [&seen](const DeviceData &) {seen.push_back("b-old");});
  controller().add_data_callback("b", [&seen](const DeviceData &) {seen.push_back("b");});
  controller().add_data_callback("c", [](const DeviceData &) {throw 42;});
  controller().on_tpdo_received(4, frame_of({1}));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"atestboard", "b"}));

  seen.clear();
  // Removing an unknown name is harmless, and even an empty frame still reaches the remaining
  // callback.
  controller().remove_data_callback("a");
  controller().remove_data_callback("not-there");
  controller().on_tpdo_received(1, frame_of({}, 0));
  EXPECT_EQ(seen, (std::vector<std::string>{"b"}));
}

/// Counts power-button triggers; the tests wait on it with a time-out. The
/// count lives as long as any callback copy, since those run detached.
class TriggerCounter
{
public:
  std::function<void()> callback()
  {
    // The copy captures the shared State, so a detached call can outlive this counter.
    return [state = state_] {
             std::lock_guard<std::mutex> lock(state->mutex);
             ++state->count;
             state->changed.notify_all();
           };
  }
  bool wait_for_count(int n, std::chrono::milliseconds timeout = kPatience)
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Returns false if the count has not reached n by the time-out.
    return state_->changed.wait_for(lock, timeout, [&] {return state_->count >= n;});
  }

private:
  struct State
  {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(ControllerTest, PowerButtonTriggersOnceOnEachReleaseEdge)
{
  struct Row
  {
    const char * name;
    std::vector<std::pair<uint8_t, CanFrame>> frames;  // pdo, frame
    int triggers;
  };
  // Bit 7 of byte 0 is the button: 0x80 and 0xFF are pressed, and 0x00, 0x7F and 0x01 are
  // released. The first frame only records the level, and each pressed-to-released change triggers
  // once. Empty TPDO 1 frames and frames on other TPDOs leave the level untouched.
  const std::vector<Row> rows = {
    {"press, release, press, release",
      {{1, frame_of({0x80})}, {1, frame_of({0x00})}, {1, frame_of({0x80})}, {1, frame_of({0x00})}},
      2},
    {"released at start: nothing until a press is released",
      {{1, frame_of({0x00})}, {1, frame_of({0x00})}, {1, frame_of({0x80})}, {1, frame_of({0x00})}},
      1},
    {"steady press never triggers",
      {{1, frame_of({0x80})}, {1, frame_of({0xFF})}, {1, frame_of({0x80})}}, 0},
    {"steady release after one edge",
      {{1, frame_of({0x80})}, {1, frame_of({0x7F})}, {1, frame_of({0x00})}, {1, frame_of({0x01})}},
      1},
    {"first frame only arms, even a release",
      {{1, frame_of({0x00})}}, 0},
    {"empty TPDO1 and other TPDOs do not move the detector",
      {{1, frame_of({0x80})}, {1, frame_of({}, 0)}, {2, frame_of({0x00})}, {1, frame_of({0x00})}},
      1},
  };
  for (const Row & row : rows) {
    reset();
    TriggerCounter counter;
    controller().power_button_callback = counter.callback();
    for (const auto & [n, frame] : row.frames) {
      controller().on_tpdo_received(n, frame);
    }
    if (row.triggers > 0) {
      EXPECT_TRUE(counter.wait_for_count(row.triggers)) << row.name;
    }
    // A surplus trigger runs on a thread already started: give it a moment.
    EXPECT_FALSE(counter.wait_for_count(row.triggers + 1, 50ms)) << row.name;
    controller().power_button_callback = nullptr;
  }
}

TEST_F(ControllerTest, PowerButtonWithoutCallbackLeavesTheDetectorAlone)
{
  // With no callback the frame is skipped entirely, so this press does not even arm the detector.
  controller().on_tpdo_received(1, frame_of({0x80}));  // no callback: ignored
  TriggerCounter counter;
  controller().power_button_callback = counter.callback();
  controller().on_tpdo_received(1, frame_of({0x00}));  // arms (released)
  controller().on_tpdo_received(1, frame_of({0x80}));
  controller().power_button_callback = nullptr;
  // Skipped again, so the detector still holds the press from two frames back and the next release
  // triggers.
  controller().on_tpdo_received(1, frame_of({0x00}));  // ignored, flags kept
  controller().power_button_callback = counter.callback();
  controller().on_tpdo_received(1, frame_of({0x00}));  // edge from the kept press
  EXPECT_TRUE(counter.wait_for_count(1));
  EXPECT_FALSE(counter.wait_for_count(2, 50ms));
}

}  // namespace
}  // namespace velmarin_can_bridge::testing
