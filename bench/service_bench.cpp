// Round trip of an empty complex operation through the worker pool: submit,
// run on a worker, result back through the future. Goal: p50 below 20 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "velmarin_can_bridge/service/business_logic_service.hpp"

namespace
{

using velmarin_can_bridge::ActionResult;
using velmarin_can_bridge::BusinessLogicService;
using velmarin_can_bridge::IComplexOperation;
using velmarin_can_bridge::OperationContext;
using velmarin_can_bridge::OperationRequest;

class EmptyOperation : public IComplexOperation
{
public:
  std::string name() override {return "empty";}
  ActionResult execute(OperationContext &, const OperationRequest &) override
  {
    ActionResult result;
    result.success = true;
    return result;
  }
  int64_t timeout_ms() override {return 1000;}
};

double percentile_us(std::vector<double> samples, double fraction)
{
  if (samples.empty()) {
    return 0.0;
  }
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

// Arguments: pool size; whether the request names a board (then the task
// checks the board and locks its whole-board key).
void BM_SubmitRoundTrip(benchmark::State & state)
{
  BusinessLogicService & service = BusinessLogicService::instance();
  service.init(static_cast<int>(state.range(0)));
  service.register_operation(std::make_unique<EmptyOperation>());
  OperationRequest request;
  request.operation = "empty";
  if (state.range(1) != 0) {
    request.board_name = "board";
    service.register_board("board", nullptr);
  }
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool success = service.submit(request).get().success;
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(success);
    samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  service.shutdown();
  state.counters["p50_us"] = percentile_us(samples, 0.50);
  state.counters["p99_us"] = percentile_us(samples, 0.99);
}
BENCHMARK(BM_SubmitRoundTrip)->Args({1, 0})->Args({4, 0})->Args({4, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
