// The p-quantile (0..1) of benchmark samples, by the nearest rank; 0 for
// no samples.
#ifndef VELMARIN_BENCH_PERCENTILE_HPP_
#define VELMARIN_BENCH_PERCENTILE_HPP_

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velmarin_can_bridge::bench
{

inline double percentile(std::vector<double> samples, double p)
{
  if (samples.empty()) {
    return 0.0;
  }
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

}  // namespace velmarin_can_bridge::bench

#endif  // VELMARIN_BENCH_PERCENTILE_HPP_
