// Cost of the simulated boards per frame, against the wire: a 1 Mbit/s bus
// carries about 9,000 frames/s (about 110 us per frame), and an expedited SDO
// round trip takes about 0.25 ms on the wire.
#include <benchmark/benchmark.h>

#include <memory>

#include "velmarin_sim/slave_node.hpp"

namespace
{

using namespace velmarin_can_bridge::sim;

// The node id; SDO requests then go to COB-ID 0x605 and RPDO1 to 0x205.
constexpr uint8_t kId = 5;

std::unique_ptr<SlaveNode> make_node(size_t * sent)
{
  NodeOptions options;
  // TPDO1 carries 16 + 32 bits and fires every 10 ms of simulated time; RPDO1 writes 0x2000:3. The
  // 64-character string at 0x2001 is too long for an expedited upload.
  options.communication.tpdo[0].mapping = {{0x2000, 1, 16}, {0x2000, 2, 32}};
  options.communication.tpdo[0].event_timer_ms = 10;
  options.communication.rpdo[0].mapping = {{0x2000, 3, 16}};
  auto node = std::make_unique<SlaveNode>(kId, ObjectTable{
      ObjectSpec::integer(0x2000, 1, DataType::Unsigned16, Access::ReadWrite, 1),
      ObjectSpec::integer(0x2000, 2, DataType::Unsigned32, Access::ReadWrite, 2),
      ObjectSpec::integer(0x2000, 3, DataType::Unsigned16, Access::ReadWrite, 3),
      ObjectSpec::string(0x2001, 0, Access::ReadOnly, std::string(64, 'x')),
    }, options);
  // Counts every frame the node emits; the SDO benchmarks report this count as their items.
  node->set_frame_sink([sent](const Frame &) {++*sent;});
  node->power_on();
  // NMT start for this node, so that its PDOs are active.
  node->handle_frame(Frame(0x000, {0x01, kId}));
  return node;
}

Frame request(std::initializer_list<uint8_t> bytes)
{
  // SDO requests are always 8 bytes long, so the length is set after building the frame.
  Frame f(0x600 + kId, bytes);
  f.len = 8;
  return f;
}

void BM_ExpeditedSdoUpload(benchmark::State & state)
{
  size_t sent = 0;
  auto node = make_node(&sent);
  // Initiate upload (0x40) of 0x2000 sub 1, with the index in little-endian order.
  const Frame upload = request({0x40, 0x00, 0x20, 0x01});
  for (auto _ : state) {
    node->handle_frame(upload);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_ExpeditedSdoUpload);

void BM_SegmentedSdoUpload64Bytes(benchmark::State & state)
{
  size_t sent = 0;
  auto node = make_node(&sent);
  const Frame initiate = request({0x40, 0x01, 0x20, 0x00});
  // Segment requests with the toggle bit clear and set. A 64-byte value at 7 bytes per segment
  // takes ten segments, hence the loop of ten.
  const Frame segments[] = {request({0x60}), request({0x70})};
  for (auto _ : state) {
    node->handle_frame(initiate);
    for (int i = 0; i < 10; ++i) {
      node->handle_frame(segments[i % 2]);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_SegmentedSdoUpload64Bytes);

void BM_RpdoConsumption(benchmark::State & state)
{
  size_t sent = 0;
  auto node = make_node(&sent);
  uint8_t v = 0;
  for (auto _ : state) {
    // Changes the value on each frame, so that successive RPDOs carry different data.
    node->handle_frame(Frame(0x200 + kId, {++v, 0}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpdoConsumption);

void BM_TimeStepWithTpdos(benchmark::State & state)
{
  size_t sent = 0;
  auto node = make_node(&sent);
  for (auto _ : state) {
    // Steps simulated time, so TPDO1's event timer fires as time passes.
    node->advance();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimeStepWithTpdos);

}  // namespace

BENCHMARK_MAIN();
