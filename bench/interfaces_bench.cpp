// Cost of the CDR encoding of interface types.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <velmarin_protocol/msg/board_report.hpp>
#include <velmarin_protocol/srv/board_operate.hpp>

namespace
{

namespace cdr = velmarin_interfaces::cdr;

velmarin_protocol::msg::BoardReport make_report()
{
  velmarin_protocol::msg::BoardReport report;
  report.header.stamp.sec = 1700000000;
  report.board_name = "power_board";
  report.device_name = "digital_in";
  report.device_type = "digital_input";
  for (int i = 0; i < 8; ++i) {
    diagnostic_msgs::msg::KeyValue field;
    field.key = "di_ch" + std::to_string(i);
    field.value = std::to_string(i * 1000);
    report.fields.push_back(field);
  }
  return report;
}

velmarin_protocol::srv::BoardOperate::Request make_kib_request()
{
  velmarin_protocol::srv::BoardOperate::Request request;
  request.device_name = "firmware";
  request.operation = "write";
  request.payload.assign(1024, 0x5a);
  return request;
}

template<typename T>
void serialize(benchmark::State & state, const T & message)
{
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) {
    cdr::serialize_message(message, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template<typename T>
void deserialize(benchmark::State & state, const T & message)
{
  const std::vector<std::uint8_t> bytes = cdr::serialize_message(message);
  T decoded;
  for (auto _ : state) {
    cdr::deserialize_message(bytes, decoded);
    benchmark::DoNotOptimize(&decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_SerializeBoardReport(benchmark::State & state) {serialize(state, make_report());}
void BM_DeserializeBoardReport(benchmark::State & state) {deserialize(state, make_report());}
void BM_SerializeKibRequest(benchmark::State & state) {serialize(state, make_kib_request());}
void BM_DeserializeKibRequest(benchmark::State & state) {deserialize(state, make_kib_request());}

BENCHMARK(BM_SerializeBoardReport);
BENCHMARK(BM_DeserializeBoardReport);
BENCHMARK(BM_SerializeKibRequest);
BENCHMARK(BM_DeserializeKibRequest);

}  // namespace

BENCHMARK_MAIN();
